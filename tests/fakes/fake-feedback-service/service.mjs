// A stand-in for the hosted feedback service on 127.0.0.1: it keeps every request it receives
// (headers and multipart parts) and answers from a script of replies, then with a report id.
import { createServer } from 'node:http';

function parseMultipart(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '');
  if (!match) return [];
  const boundary = Buffer.from(`--${match[1] ?? match[2]}`);
  const parts = [];
  let at = body.indexOf(boundary);
  while (at !== -1) {
    const start = at + boundary.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(boundary, start);
    if (next === -1) break;
    // Each part: CRLF, headers, a blank line, the content, CRLF.
    const chunk = body.subarray(start + 2, next - 2);
    const split = chunk.indexOf('\r\n\r\n');
    const head = chunk.subarray(0, split).toString();
    const headers = {};
    for (const line of head.split('\r\n')) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const disposition = headers['content-disposition'] ?? '';
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1],
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1],
      type: headers['content-type'],
      content: chunk.subarray(split + 4),
    });
    at = next;
  }
  return parts;
}

// replies: a list of {status, body?, location?}; once used up, 200 {"report_id": "report-N"}.
export async function startFeedbackService({ port = 0, replies = [] } = {}) {
  const requests = [];
  const server = createServer((request, response) => {
    // A browser may ask first whether the page's origin may post; that is no report.
    if (request.method === 'OPTIONS') {
      response.writeHead(204, {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': 'POST',
        'access-control-allow-headers': '*',
      });
      response.end();
      return;
    }
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      const body = Buffer.concat(chunks);
      requests.push({
        method: request.method,
        path: request.url,
        headers: request.headers,
        parts: parseMultipart(body, request.headers['content-type']),
      });
      const reply = replies.shift() ?? { status: 200, body: JSON.stringify({ report_id: `report-${requests.length}` }) };
      const headers = { 'content-type': 'application/json', 'access-control-allow-origin': '*' };
      if (reply.location) headers.location = reply.location;
      response.writeHead(reply.status, headers);
      response.end(reply.body ?? '');
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const address = server.address();
  return {
    url: `http://127.0.0.1:${address.port}`,
    requests,
    replies,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
