// Attachments through the whole workbench in Chromium, on this computer's real agent behind the
// desktop's commands in the test bridge: a PNG chosen in a new-session draft stays "Ready to
// send" until the session exists, is then announced (its file id the idempotency key) and put,
// lands in the agent's attachment store with the same SHA-256, goes with the first turn (the
// adapter is handed the agent's copy and answers), and the transcript's chip opens it in the
// reader with its image preview. Pasted text stays the text
// box's; a pasted file is attached. Screenshots in the output.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node attachments_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './composer/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

// A real PNG (the agent decodes what it keeps), RGB with noise.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function png(width, height) {
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    Buffer.from(data).copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let seed = 11;
  for (let i = 0; i < raw.length; i += 1) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    raw[i] = i % (width * 3 + 1) === 0 ? 0 : seed >>> 24;
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function filesUnder(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path));
    else found.push(path);
  }
  return found;
}

// The fake adapter: one model, PNG attachments, and a turn that answers in one part, with or
// without files. What it reads goes to `log`.
function adapterScript(log) {
  const send = (method, params) => ({ do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } });
  const reply = (status) => send('item', { turnId: '$params.turnId', item: { id: 'm1', kind: 'message', status } });
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
  const turn = {
    delay_ms: 1,
    before: [
      reply('running'),
      { do: 'sleep_ms', ms: 50 },
      send('content', { itemId: 'm1', channel: 'text', text: 'A fine picture.' }),
      { do: 'sleep_ms', ms: 50 },
      reply('completed'),
    ],
    result: { stopReason: 'end_turn' },
  };
  return JSON.stringify({
    log,
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'models.list', 'attachments.v1'],
        },
      },
      health: { result: { status: 'ok' } },
      attachment_capabilities: {
        result: {
          capabilities: {
            supported: true,
            mimeTypes: ['image/png', 'text/plain'],
            maxCount: 4,
            maxTotalBytes: 20_971_520,
            maxFileBytes: 20_971_520,
            maxImagePixels: 1_000_000,
            imageOnlyTurns: false,
          },
        },
      },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: {
        result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models, currentModelId: 'fake-model' },
      },
      apply_permission_policy: {
        result: {
          mode: '$params.mode',
          providerId: 'fake',
          providerVersion: '1.0.0',
          executionScope: 'workspace',
          approvalBehavior: 'ask',
        },
      },
      list_models: { result: { models, currentModelId: 'fake-model' } },
      start_turn: turn,
      // A turn with files comes as its own request.
      start_turn_with_attachments: turn,
      cancel_turn: { result: null },
    },
  });
}

function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-attachments-'));
  const data = join(base, 'data', 'orbivel', 'production');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
  const script = join(base, 'script.json');
  writeFileSync(script, adapterScript(join(base, 'adapter.log')));
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(data, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  mkdirSync(join(base, 'project'), { recursive: true });
  return { base, data };
}

const harness = await buildHarness();
const browser = await launch();
const { base, data } = prepare();
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: required('ORBIVEL_AGENT_BIN'),
});
const bridge = await startBridge(program);

try {
  await check('a PNG of a new session is uploaded once the session exists and previews from the transcript', async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    page.setDefaultTimeout(120_000);
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
    await page.addInitScript(bridgeInit(bridge.socket));
    await routeHarness(page, harness);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    await page.evaluate((folder) => window.__workbench.real(folder), join(base, 'project'));
    await page.waitForSelector('.qz-library__workspace:has-text("project")');
    const shot = async (name) => {
      if (!output) return;
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, `attachments-${name}.png`) });
    };
    const dock = () => page.evaluate(() => document.querySelector('.qz-composer-dock')?.textContent);

    await page.click('button[aria-label="New session in project"]');
    await page.waitForSelector('select[aria-label="Coding agent"] option[value="fake"]', { state: 'attached' });
    await page.selectOption('select[aria-label="Coding agent"]', 'fake');
    await page.waitForSelector('button[aria-label="Add attachments"]:not([disabled])').catch(async (error) => {
      throw new Error(`${error.message}; the composer reads: ${await dock()}`);
    });

    // The file goes to private storage and waits for its session.
    const content = png(160, 120);
    await page.setInputFiles('.qz-composer input[type="file"]', { name: 'shot.png', mimeType: 'image/png', buffer: content });
    await page.waitForSelector('.qz-composer__file:has-text("shot.png · Ready to send")').catch(async (error) => {
      throw new Error(`${error.message}; the composer reads: ${await dock()}`);
    });
    const stored = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('orbivel-composer-files', 1);
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const read = open.result.transaction('files').objectStore('files').getAllKeys();
            read.onsuccess = () => resolve(read.result);
            read.onerror = () => reject(read.error);
          };
        }),
    );
    expect(stored.length === 1 && /^local:[0-9a-f-]{36}$/.test(stored[0]), `private copies ${JSON.stringify(stored)}`);
    expect((await page.evaluate(() => window.__workbench.transfers)).length === 0, 'a draft uploaded before its session');
    await page.fill('textarea[aria-label="Message"]', 'Look at this');
    await page.waitForSelector('button.qz-composer__send:not([disabled])');
    await shot('1-draft');

    // Sending creates the session, uploads the file, then sends the turn with its reference.
    await page.press('textarea[aria-label="Message"]', 'Enter');
    await page
      .waitForFunction(() => window.__workbench.sent.some((r) => r.method === 'turn.start'), undefined, { timeout: 120_000 })
      .catch(async (error) => {
        const transfers = await page.evaluate(() => JSON.stringify(window.__workbench.transfers));
        throw new Error(`${error.message}; transfers ${transfers}; the composer reads: ${await dock()}`);
      });
    const fileId = stored[0].slice('local:'.length);
    const transfers = await page.evaluate(() => window.__workbench.transfers);
    const [post, put] = transfers;
    const turn = (await page.evaluate(() => window.__workbench.sent)).find((r) => r.method === 'turn.start');
    expect(
      transfers.length === 2 && post.method === 'POST' && post.idempotency_key === fileId && post.session_id === turn.session_id,
      `transfers ${JSON.stringify(transfers)}`,
    );
    expect(put.method === 'PUT' && put.bytes === content.length && typeof put.attachment_id === 'string', `put ${JSON.stringify(put)}`);
    const [reference] = turn.attachments;
    expect(
      turn.attachments.length === 1 && reference.id === put.attachment_id && reference.name === 'shot.png' && reference.sizeBytes === content.length,
      `turn attachments ${JSON.stringify(turn.attachments)}`,
    );

    // The agent keeps the same bytes.
    const digest = createHash('sha256').update(content).digest('hex');
    const kept = filesUnder(join(data, 'attachments')).filter(
      (path) => createHash('sha256').update(readFileSync(path)).digest('hex') === digest,
    );
    expect(kept.length === 1, `the agent's store holds ${kept.length} copies of the upload`);

    // The sent file leaves the composer; the transcript shows its chip, which opens the reader.
    await page.waitForFunction(() => !document.querySelector('.qz-composer__file'));
    const chip = `.qz-conversation .qz-attachment-chip:has-text("shot.png · ${Math.ceil(content.length / 1024)} KB")`;
    await page.waitForSelector(chip, { timeout: 120_000 }).catch(async (error) => {
      await shot('failed');
      throw new Error(`${error.message}; the conversation reads: ${await page.textContent('.qz-library__detail')}`);
    });
    // The adapter is handed the agent's own copy with the turn, and its answer reaches the page.
    await page
      .waitForSelector('.qz-conversation >> text=A fine picture.', { timeout: 120_000 })
      .catch(async (error) => {
        await shot('failed');
        throw new Error(`${error.message}; the conversation reads: ${await page.textContent('.qz-library__detail')}`);
      });
    const started = readFileSync(join(base, 'adapter.log'), 'utf8')
      .split('\n')
      .filter((line) => line.includes('\t'))
      .map((line) => JSON.parse(line.slice(line.indexOf('\t') + 1)))
      .filter((request) => request.method?.startsWith('start_turn'));
    const handed = started[0]?.params?.attachments ?? [];
    expect(
      started.length === 1 && started[0].method === 'start_turn_with_attachments' && handed.length === 1,
      `the adapter was asked ${JSON.stringify(started)}`,
    );
    expect(handed[0].reference.id === put.attachment_id && kept.includes(handed[0].localPath), `handed ${JSON.stringify(handed)}`);
    await shot('2-sent');
    await page.click(chip);
    await page.waitForSelector('.qz-attachment-reader img.qz-attachment-reader__image');
    await page.waitForFunction(() => {
      const image = document.querySelector('.qz-attachment-reader__image');
      return image?.complete && image.naturalWidth === 160 && image.naturalHeight === 120;
    });
    const meta = await page.textContent('.qz-attachment-reader__meta');
    expect(meta === `image/png · ${Math.ceil(content.length / 1024)} KB`, `reader meta ${meta}`);
    const source = await page.getAttribute('.qz-attachment-reader__image', 'src');
    expect(source?.startsWith('blob:'), `image source ${source}`);
    expect((await page.locator('.qz-attachment-reader a').count()) === 0, 'the reader holds a link');
    await shot('3-reader');
    await page.click('.qz-attachment-reader button:has-text("Close")');
    await page.waitForSelector('.qz-attachment-reader', { state: 'detached' });

    // Pastes: text is left to the text box; files are attached; neither reads the desktop's
    // clipboard, which only a paste of something else does.
    const paste = (kind) =>
      page.evaluate((what) => {
        const data = new DataTransfer();
        if (what === 'text') data.setData('text/plain', 'pasted words');
        if (what === 'file') data.items.add(new File([new Uint8Array([1, 2, 3])], 'notes.txt', { type: 'text/plain' }));
        const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
        document.querySelector('textarea[aria-label="Message"]').dispatchEvent(event);
        return event.defaultPrevented;
      }, kind);
    const clipboardReads = () =>
      page.evaluate(() => window.__workbench.commands.filter((c) => c === 'desktop_read_clipboard').length);
    expect((await paste('text')) === false && (await clipboardReads()) === 0, 'a text paste was taken over');
    expect((await paste('file')) === true, 'a pasted file was left to the browser');
    // In a session the file uploads at once.
    await page.waitForSelector('.qz-composer__file:has-text("notes.txt · Ready")');
    expect((await clipboardReads()) === 0, 'a pasted file read the desktop clipboard');
    expect((await paste('nothing')) === true, 'an empty paste was left to the browser');
    await page.waitForFunction(() => window.__workbench.commands.includes('desktop_read_clipboard'));
    await page.click('button[aria-label="Remove notes.txt"]:not([disabled])');
    await page.waitForSelector('.qz-composer__file', { state: 'detached' });
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
