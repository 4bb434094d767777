// The built page, as the desktop packs and serves it with its policy, in Chromium against the
// desktop's real commands through the test bridge.
// Usage: node bridge.test.mjs <orbivel-desktop-bridge> [<output folder>]
import { mkdirSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join, resolve } from 'node:path';
import { checks, expect, bridgeInit, launch, startBridge } from './harness.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const bridge = await startBridge(program);
const browser = await launch();

// The status a websocket handshake from `origin` gets.
function upgrade(url, origin) {
  return new Promise((done, fail) => {
    const headers = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    };
    if (origin) headers.Origin = origin;
    const request = httpRequest(url, { headers });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      done(response.statusCode);
    });
    request.on('response', (response) => {
      response.resume();
      done(response.statusCode);
    });
    request.on('error', fail);
    request.end();
  });
}

async function open(url = bridge.url + '/', socket = bridge.socket) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
  page.setDefaultTimeout(120_000);
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(bridgeInit(socket));
  await page.goto(url);
  return { page, problems };
}

try {
  await check('the page starts on the real commands, and the window round trip works', async () => {
    const { page, problems } = await open();
    // The frame draws from desktop_window_state; the welcome gate from desktop_account_restore.
    await page.waitForSelector('.desktop-window[data-platform="linux"]');
    await page.waitForSelector('.qz-welcome__secondary:not([disabled])');
    const heading = await page.$eval('#welcome-title', (e) => e.textContent);
    expect(heading === 'Welcome to Orbivel', heading);
    // The bridge answers the operation and announces the resize; the frame reads the state anew.
    await page.click('[data-action="maximize"]');
    await page.waitForSelector('[data-action="maximize"][title="Restore"]');
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'bridge-welcome.png') });
    }
    const violations = await page.evaluate(() => window.__violations);
    expect(violations.length === 0, `policy violations: ${violations.join(', ')}`);
    expect(problems.length === 0, problems.join('\n  '));
    await page.close();
  });

  await check('both modules compile under the page policy, and inline script stays blocked', async () => {
    const { page } = await open();
    await page.waitForSelector('.desktop-window[data-platform="linux"]');
    const compiled = await page.evaluate(async () => {
      const names = [];
      for (const name of ['libclient.wasm', 'orbivel_core.wasm']) {
        const module = await WebAssembly.compileStreaming(fetch(`/assets/${name}`));
        names.push(`${name}:${WebAssembly.Module.exports(module).length > 0}`);
      }
      return names;
    });
    expect(JSON.stringify(compiled) === '["libclient.wasm:true","orbivel_core.wasm:true"]', compiled);
    expect((await page.evaluate(() => window.__violations)).length === 0, 'a module compile was refused');

    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      const image = document.createElement('img');
      image.setAttribute('onerror', 'window.__handlerRan = true;');
      image.src = '/assets/missing-image.png';
      document.body.append(image);
    });
    await page.waitForFunction(() => window.__violations.length >= 2);
    const state = await page.evaluate(() => ({
      inline: window.__inlineRan === true,
      handler: window.__handlerRan === true,
      violations: window.__violations,
    }));
    expect(!state.inline && !state.handler, `inline code ran: ${JSON.stringify(state)}`);
    expect(
      state.violations.some((v) => v.startsWith('script-src-elem')) &&
        state.violations.some((v) => v.startsWith('script-src-attr')),
      state.violations.join(', '),
    );
    await page.close();
  });

  await check('only a page of the bridge\'s own origin may open the socket', async () => {
    const foreign = bridge.url.replace('127.0.0.1', 'localhost');
    const outcomes = [];
    for (const origin of [bridge.url, foreign, 'null', undefined]) {
      outcomes.push(await upgrade(bridge.socket.replace(/^ws/, 'http'), origin));
    }
    expect(JSON.stringify(outcomes) === '[101,403,403,403]', outcomes);
  });

  await check('the bridge ends cleanly while a page is still connected', async () => {
    const second = await startBridge(program);
    const { page } = await open(second.url + '/', second.socket);
    await page.waitForSelector('.qz-welcome__secondary:not([disabled])');
    const code = await second.close();
    expect(code === 0, `the bridge ended with ${code}`);
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
}

finish();
