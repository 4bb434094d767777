// A 20 MiB attachment through the page in Chromium: up through the upload host (private copy,
// digest, announce, content) and down through the reader, over the desktop's commands in the test
// bridge to the real agent; beside a plain fetch and POST of the same bytes on loopback in the
// same browser and run. Wall time per direction and the page's peak JS heap while each runs
// (sampled over CDP; array buffer contents live outside that heap).
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER, and ORBIVEL_WASM_DIR):
//   node bench/attachments_browser.mjs <orbivel-desktop-bridge> [rounds] [bytes]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, launch, startBridge } from '../tests/e2e/harness.mjs';
import { buildHarness, routeHarness } from '../tests/e2e/composer/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const rounds = Number(process.argv[3] ?? 3);
const SIZE = Number(process.argv[4] ?? 20_971_520);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name}`);
  return value;
}

function adapterScript() {
  return JSON.stringify({
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['attachments.v1'],
        },
      },
      health: { result: { status: 'ok' } },
      attachment_capabilities: {
        result: {
          capabilities: {
            supported: true,
            mimeTypes: ['text/plain'],
            maxCount: 1,
            maxTotalBytes: 20_971_520,
            maxFileBytes: 20_971_520,
            imageOnlyTurns: false,
          },
        },
      },
      create_session: { result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models: [] } },
      list_models: { result: { models: [] } },
    },
  });
}

const base = mkdtempSync(join(tmpdir(), 'orbivel-bench-'));
const data = join(base, 'data', 'orbivel', 'production');
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
writeFileSync(join(base, 'script.json'), adapterScript());
const installed = spawnSync(
  required('ORBIVEL_INSTALL_ADAPTER'),
  [join(data, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), join(base, 'script.json')],
  { encoding: 'utf8' },
);
if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
mkdirSync(join(base, 'project'), { recursive: true });
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: required('ORBIVEL_AGENT_BIN'),
});

// The baseline: the same bytes from a plain loopback server, fetched and posted by a page of its
// own origin.
const content = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i += 1) content[i] = 97 + (i % 26);
const plain = http.createServer((request, response) => {
  if (request.method === 'POST') {
    let n = 0;
    request.on('data', (chunk) => (n += chunk.length));
    request.on('end', () => response.end(String(n)));
    return;
  }
  if (request.url === '/file') {
    response.setHeader('Content-Type', 'application/octet-stream');
    response.end(content);
    return;
  }
  response.setHeader('Content-Type', 'text/html');
  response.end('<!doctype html><title>plain</title>');
});
await new Promise((done) => plain.listen(0, '127.0.0.1', done));
const plainUrl = `http://127.0.0.1:${plain.address().port}`;

const harness = await buildHarness();
const browser = await launch();
const bridge = await startBridge(program);

// Runs `body` while sampling the page's JS heap; answers the peak above the start, in MiB.
async function peakHeap(page, body) {
  if (process.env.BENCH_NO_HEAP) return [await body(), 0];
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const start = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  let peak = start;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, (await cdp.send('Runtime.getHeapUsage')).usedSize);
      await new Promise((done) => setTimeout(done, 10));
    }
  })();
  try {
    const result = await body();
    return [result, (peak - start) / 1_048_576];
  } finally {
    sampling = false;
    await sampler;
    await cdp.detach();
  }
}

// uploadContent: the content request alone (its part of the upload after the private copy).
const results = { upload: [], uploadContent: [], download: [], plainPost: [], plainGet: [] };
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  page.on('pageerror', (e) => console.error(`page: ${e.message}`));
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const workspace = await page.evaluate((folder) => window.__workbench.real(folder), join(base, 'project'));
  const baseline = await browser.newPage();
  await baseline.goto(plainUrl + '/');

  for (let round = 0; round < rounds; round += 1) {
    // Upload and download are timed in the page; one heap peak covers the round's two ways.
    const [both, heap] = await peakHeap(page, () =>
      page.evaluate(([id, size, n]) => window.__workbench.transfer(id, size, n), [workspace, SIZE, round]),
    );
    results.upload.push([both.upload, heap]);
    const put = (await page.evaluate(() => window.__workbench.transfers)).filter((t) => t.method === 'PUT').at(-1);
    results.uploadContent.push([put.ms, heap]);
    results.download.push([both.download, heap]);
    const [post, postHeap] = await peakHeap(baseline, () =>
      baseline.evaluate(async (size) => {
        const bytes = new Uint8Array(size);
        for (let i = 0; i < size; i += 1) bytes[i] = 97 + (i % 26);
        const start = performance.now();
        const answer = await (await fetch('/upload', { method: 'POST', body: bytes })).text();
        if (Number(answer) !== size) throw new Error('short plain write');
        return performance.now() - start;
      }, SIZE),
    );
    results.plainPost.push([post, postHeap]);
    const [get, getHeap] = await peakHeap(baseline, () =>
      baseline.evaluate(async (size) => {
        const start = performance.now();
        const body = new Uint8Array(await (await fetch('/file')).arrayBuffer());
        if (body.length !== size) throw new Error('short plain read');
        return performance.now() - start;
      }, SIZE),
    );
    results.plainGet.push([get, getHeap]);
  }
} finally {
  await browser.close();
  await bridge.close();
  plain.close();
  rmSync(base, { recursive: true, force: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`${SIZE} bytes, ${rounds} rounds, Chromium`);
for (const [name, runs] of Object.entries(results)) {
  console.log(
    `${name.padEnd(13)} median ${median(runs.map((r) => r[0])).toFixed(0)} ms` +
      `  (runs ${runs.map((r) => r[0].toFixed(0)).join(', ')})  peak JS heap +${median(runs.map((r) => r[1])).toFixed(0)} MiB`,
  );
}
