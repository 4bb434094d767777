// Navigation to an interactive start screen in Chromium, beside a blank page served the same
// way. Interactive: the frame shows the shell's answer and the client module is loaded.
// With --bridge the start screen is the page the desktop packs, served with its policy by the
// test bridge and answered by the desktop's real commands; otherwise the built folder with a
// stand-in shell.
// Usage: node bench/start.mjs <dist folder> [runs]
//        node bench/start.mjs --bridge <orbivel-desktop-bridge> [runs]
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { FAKE_SHELL, bridgeInit, launch, serve, startBridge } from '../tests/e2e/harness.mjs';

const viaBridge = process.argv[2] === '--bridge';
const target = resolve(process.argv[viaBridge ? 3 : 2] ?? 'dist');
const runs = Number(process.argv[viaBridge ? 4 : 3] ?? 15);
const BLANK = '<!doctype html><title>blank</title><p>blank</p>';
// Beside the bridge, the blank page comes from a folder that holds nothing else.
let root = target;
if (viaBridge) {
  root = mkdtempSync(join(tmpdir(), 'orbivel-blank-'));
  writeFileSync(join(root, 'index.html'), BLANK);
}
const server = await serve(root, { '/blank.html': BLANK });
const bridge = viaBridge ? await startBridge(target) : undefined;
const startUrl = bridge ? bridge.url : server.url;
const startInit = bridge ? bridgeInit(bridge.socket) : FAKE_SHELL;
const browser = await launch();

async function measure(base, path, ready) {
  const times = [];
  // One warm page: what is timed is the navigation, not the start of a renderer process.
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(startInit);
  for (let n = 0; n < runs + 1; n += 1) {
    await page.goto('about:blank');
    await page.goto(base + path, { waitUntil: 'commit' });
    await page.waitForFunction(ready, undefined, { polling: 5, timeout: 60_000 });
    const elapsed = await page.evaluate(() => performance.now());
    if (n > 0) times.push(elapsed);
  }
  await context.close();
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { median: at(0.5), p90: at(0.9), min: times[0] };
}

try {
  const blank = await measure(server.url, '/blank.html', () => document.readyState === 'complete');
  const start = await measure(startUrl, '/', () =>
    document.querySelector('.desktop-window[data-platform="linux"]') !== null &&
    performance.getEntriesByType('resource').some((e) => e.name.endsWith('/assets/libclient.wasm')) &&
    document.readyState === 'complete',
  );
  const line = (name, r) =>
    `${name.padEnd(14)} median ${r.median.toFixed(1)} ms  p90 ${r.p90.toFixed(1)} ms  min ${r.min.toFixed(1)} ms`;
  console.log(`${runs} navigations each, nothing cached (no-store)${bridge ? ', through the bridge' : ''}`);
  console.log(line('blank page', blank));
  console.log(line('start screen', start));
} finally {
  await browser.close();
  server.close();
  await bridge?.close();
}
