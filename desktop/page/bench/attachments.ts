// A 20 MiB attachment uploaded by the upload host and downloaded by the reader, through the
// desktop's real commands in the test bridge to the real agent, beside a plain HTTP fetch and POST
// of the same bytes on loopback in the same run. Wall time per direction and the process's peak
// heap (JS heap plus array buffers) while each runs.
// Usage: ORBIVEL_WASM_DIR=… ORBIVEL_AGENT_BIN=… ORBIVEL_FAKE_ADAPTER=… ORBIVEL_INSTALL_ADAPTER=…
//        ORBIVEL_BRIDGE_BIN=… node node_modules/vite-node/vite-node.mjs bench/attachments.ts [rounds] [bytes]
import 'fake-indexeddb/auto';
import { File as NodeFile } from 'node:buffer';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { AttachmentHost } from '../src/attachments/reader';
import { UploadHost } from '../src/attachments/uploads';
import type { DesktopAgentClient } from '../src/agent/desktop';
import { ClientModule } from '../src/wasm/client';
import { TestBridge, connectedSession, required } from '../tests/agent/attachmentBridge';

const rounds = Number(process.argv[2] ?? 3);
// The bytes moved each way: 20 MiB unless the second argument names another size.
const SIZE = Number(process.argv[3] ?? 20_971_520);
const content = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; i += 1) content[i] = 97 + (i % 26);

const wait = async (check: () => void, timeout = 120_000) => {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      check();
      return;
    } catch (error) {
      if ((error as { final?: boolean }).final || Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
};

// Runs `body`, sampling the heap every 10 ms; answers [ms, peak MiB above the start].
async function measure(body: () => Promise<void>): Promise<[number, number]> {
  global.gc?.();
  const used = () => {
    const m = process.memoryUsage();
    return m.heapUsed + m.arrayBuffers;
  };
  const base = used();
  let peak = base;
  const timer = setInterval(() => (peak = Math.max(peak, used())), 10);
  const start = performance.now();
  await body();
  const elapsed = performance.now() - start;
  clearInterval(timer);
  peak = Math.max(peak, used());
  return [elapsed, (peak - base) / 1_048_576];
}

const plain = http.createServer((request, response) => {
  if (request.method === 'POST') {
    let n = 0;
    request.on('data', (chunk: Buffer) => (n += chunk.length));
    request.on('end', () => response.end(String(n)));
    return;
  }
  response.setHeader('Content-Type', 'application/octet-stream');
  response.end(Buffer.from(content.buffer));
});
await new Promise<void>((resolve) => plain.listen(0, '127.0.0.1', resolve));
const plainUrl = `http://127.0.0.1:${(plain.address() as { port: number }).port}/file`;

const bridge = await TestBridge.start();
const module = await ClientModule.load('libclient.wasm', {
  wasmBinary: readFileSync(join(required('ORBIVEL_WASM_DIR'), 'libclient.wasm')),
});
const { shell, connector } = await connectedSession(bridge, (check) => wait(check, 20_000));
// Failures are printed: a benchmark that fails says why. One wrapper per client, so that the
// hosts still see the same client while it lasts.
const wrapped = new WeakMap<DesktopAgentClient, DesktopAgentClient>();
const client = () => {
  const inner = connector.sessionClient() as DesktopAgentClient | undefined;
  if (!inner) return undefined;
  if (!wrapped.has(inner)) wrapped.set(inner, logged(inner));
  return wrapped.get(inner);
};
function logged(inner: DesktopAgentClient): DesktopAgentClient {
  return new Proxy(inner, {
    get(target, name, receiver) {
      const value = Reflect.get(target, name, receiver);
      if (typeof value !== 'function') return value;
      return (...args: unknown[]) => {
        const result = value.apply(target, args);
        if (result instanceof Promise) result.catch((error) => console.error(`${String(name)} failed:`, error));
        return result;
      };
    },
  });
}
const stored = new Map<string, string>();
const results: Record<string, Array<[number, number]>> = { upload: [], download: [], plainGet: [], plainPost: [] };

try {
  for (let round = 0; round < rounds; round += 1) {
    const key = `["local","s1",${round}]`;
    const uploads = new UploadHost({
      module,
      scope: 'local',
      client,
      composerKey: () => key,
      storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    });
    uploads.setSource({
      key,
      session_id: 's1',
      is_draft: false,
      connected: true,
      can_edit: true,
      supported: true,
      mime_types: ['text/plain'],
      max_files: 10,
      max_file_bytes: SIZE,
      max_total_bytes: SIZE,
      max_pixels: 0,
    });
    const file = new NodeFile([content], `big-${round}.txt`, { type: 'text/plain' }) as unknown as File;
    results.upload!.push(
      await measure(async () => {
        await uploads.attachFiles([file]);
        await wait(() => {
          const row = uploads.snapshot().rows[0];
          if (row?.phase === 'failed') throw Object.assign(new Error(`upload failed: ${row.error}`), { final: true });
          if (row?.phase !== 'ready') throw new Error('not ready');
        });
      }),
    );
    const reference = JSON.parse(uploads.snapshot().files[0]!.reference!) as { id: string };
    const reader = new AttachmentHost({ module, scope: 'local', client, shell: { present: async () => true, cancel: async () => 0 } });
    reader.select('s1', false);
    results.download!.push(
      await measure(async () => {
        reader.open({ id: reference.id, name: `big-${round}.txt`, mime_type: 'text/plain', size_bytes: SIZE }, 's1');
        await wait(() => {
          const snapshot = reader.snapshot();
          if (snapshot.error) throw Object.assign(new Error(`download failed: ${snapshot.error}`), { final: true });
          if (snapshot.ready_token === null) throw new Error('not ready');
        });
      }),
    );
    reader.dispose();
    uploads.close();
    results.plainGet!.push(
      await measure(async () => {
        const body = new Uint8Array(await (await fetch(plainUrl)).arrayBuffer());
        if (body.length !== SIZE) throw new Error('short plain read');
      }),
    );
    results.plainPost!.push(
      await measure(async () => {
        const answer = await (await fetch(plainUrl, { method: 'POST', body: content })).text();
        if (Number(answer) !== SIZE) throw new Error('short plain write');
      }),
    );
  }
} finally {
  connector.disconnect();
  void shell;
  await bridge.stop();
  plain.close();
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
for (const [name, runs] of Object.entries(results)) {
  console.log(
    `${name.padEnd(10)} median ${median(runs.map((r) => r[0])).toFixed(0)} ms` +
      `  (runs ${runs.map((r) => r[0].toFixed(0)).join(', ')})  peak heap +${median(runs.map((r) => r[1])).toFixed(0)} MiB`,
  );
}
