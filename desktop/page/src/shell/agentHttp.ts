// The answer of a raw "desktop_agent_http_request": the body went to the shell as it is, and
// comes back so: one line of JSON {status, headers}, a line feed, then the response's bytes.
export interface AgentHttpAnswer {
  status: number;
  headers: Record<string, string>;
  body: Uint8Array;
}

const INVALID = 'Invalid attachment response';

export function readHttpAnswer(value: unknown): AgentHttpAnswer {
  if (!(value instanceof Uint8Array)) throw new Error(INVALID);
  const end = value.indexOf(0x0a);
  if (end < 0) throw new Error(INVALID);
  let head: unknown;
  try {
    head = JSON.parse(new TextDecoder().decode(value.subarray(0, end)));
  } catch {
    throw new Error(INVALID);
  }
  const { status, headers } = (head ?? {}) as { status?: unknown; headers?: unknown };
  if (typeof status !== 'number' || !Number.isInteger(status) || typeof headers !== 'object' || headers === null) {
    throw new Error(INVALID);
  }
  const names: Record<string, string> = {};
  for (const [name, text] of Object.entries(headers)) {
    if (typeof text === 'string') names[name] = text;
  }
  return { status, headers: names, body: value.subarray(end + 1) };
}

// The same form, made by test shells standing in for the desktop.
export function writeHttpAnswer(answer: { status: number; headers?: Record<string, string>; body?: ArrayLike<number> }): Uint8Array {
  const head = new TextEncoder().encode(`${JSON.stringify({ status: answer.status, headers: answer.headers ?? {} })}\n`);
  const body = answer.body ?? [];
  const out = new Uint8Array(head.length + body.length);
  out.set(head);
  out.set(body instanceof Uint8Array ? body : Uint8Array.from(body), head.length);
  return out;
}
