// The Coding agents section in Chromium on this computer's real agent, through the desktop's
// commands in the test bridge, with the catalog service's stand-in offering the fake adapter as a
// package: an install from the page polls the catalog every second and keeps its notice until the
// request shows installed; the agent then lists the adapter and runs a turn with it; its sign-in
// shows a device code and opens the sign-in page through the shell, refuses a 4,097-byte secret
// and sends a valid one once; and removing it asks for confirmation first.
// The agent is its catalog test build (orbivel_catalog_agent), started by the bridge through
// ORBIVEL_ORBIVEL_BIN as a wrapper naming the stand-in's address.
// Usage (environment: ORBIVEL_CATALOG_AGENT, ORBIVEL_CATALOG_SERVICE, ORBIVEL_FAKE_ADAPTER):
//   node settings_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge, startLineProgram } from './harness.mjs';
import { buildHarness, routeHarness } from './settings/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const DEVICE_URL = 'https://sign-in.example/device';

// The fake adapter: one model whose turn streams a short answer, and two sign-in methods, the
// first flow a device code and the second an API key.
function adapterScript(log) {
  const send = (method, params) => ({ do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } });
  const reply = (status) => ({ id: 'm1', kind: 'message', status });
  const steps = [send('item', { turnId: '$params.turnId', item: reply('running') })];
  for (const part of ['The answer ', 'is forty', ' two.']) {
    steps.push({ do: 'sleep_ms', ms: 50 });
    steps.push(send('content', { itemId: 'm1', channel: 'text', text: part }));
  }
  steps.push(send('item', { turnId: '$params.turnId', item: reply('completed') }));
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
  const signedOut = { state: 'signed_out', ready: false };
  const update = (revision, progress, status, expires = '$params.expiresAtMs') => ({
    flowId: '$params.flowId',
    revision,
    progress,
    status,
    expiresAtMs: expires,
  });
  const waiting = (interaction) => ({ ...update(1, 'waiting', signedOut), interactionId: 'i1', interaction });
  return JSON.stringify({
    log,
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'models.list', 'authentication.v1'],
        },
      },
      health: { result: { status: 'ok' } },
      auth_methods: {
        result: {
          methods: [
            { id: 'device', label: 'Sign in with a code', scheme: 'oauth' },
            { id: 'key', label: 'Use an API key', scheme: 'api_key' },
          ],
          credentialChangePolicy: 'require_no_sessions',
        },
      },
      // Signed out at the endpoint's start and its first read; signed in once the key is taken.
      auth_status: [{ result: signedOut }, { result: signedOut }, { result: { state: 'authenticated', ready: true } }],
      auth_start: [
        { result: waiting({ kind: 'device_code', url: DEVICE_URL, code: 'WXYZ-0001' }) },
        { result: waiting({ kind: 'secret_input', label: 'API key' }) },
      ],
      auth_respond: { result: update(2, 'succeeded', { state: 'authenticated', ready: true }, 1) },
      auth_cancel: { result: update(3, 'cancelled', signedOut, 1) },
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
      start_turn: { delay_ms: 1, before: steps, result: { stopReason: 'end_turn' } },
      cancel_turn: { result: null },
    },
  });
}

// The stand-in offers the package; its download waits 2.5 s, so the install is seen polling.
function startCatalog(script) {
  const child = startLineProgram(required('ORBIVEL_CATALOG_SERVICE'), [required('ORBIVEL_FAKE_ADAPTER'), script, '2500']);
  return { ...child, requests: async () => (await child.ask('requests')).split(' ').slice(1) };
}

const base = mkdtempSync(join(tmpdir(), 'orbivel-settings-agent-'));
const data = join(base, 'data', 'orbivel', 'production');
mkdirSync(data, { recursive: true, mode: 0o700 });
writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
mkdirSync(join(base, 'project'));
const adapterLog = join(base, 'adapter.log');
const script = join(base, 'script.json');
writeFileSync(script, adapterScript(adapterLog));
const catalog = startCatalog(script);
const ready = /^ready (\S+)$/.exec((await catalog.next()) ?? '');
if (!ready) throw new Error('the catalog stand-in did not get ready');
const wrapper = join(base, 'orbivel');
writeFileSync(wrapper, `#!/bin/sh\nexec '${required('ORBIVEL_CATALOG_AGENT')}' --catalog '${ready[1]}' "$@"\n`);
chmodSync(wrapper, 0o755);
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: wrapper,
});
const harness = await buildHarness();
const bridge = await startBridge(program);
const browser = await launch();

// The methods the fake adapter read, in order.
function adapterMethods() {
  let text = '';
  try {
    text = readFileSync(adapterLog, 'utf8');
  } catch {
    return [];
  }
  return [...text.matchAll(/"method":"([^"]+)"/g)].map((m) => m[1]);
}

const ROW = '.qz-provider-list article:has(h4:text-is("Fake Agent"))';
const rowStatus = (page) => page.textContent(`${ROW} .qz-provider-status`);

let page;
try {
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(120_000);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(bridgeInit(bridge.socket));
  // The fake adapter's row status as the page shows it, for checks inside the page.
  await page.addInitScript(() => {
    window.__fakeStatus = () =>
      [...document.querySelectorAll('.qz-provider-list article')]
        .find((a) => a.querySelector('h4')?.textContent === 'Fake Agent')
        ?.querySelector('.qz-provider-status')?.textContent ?? null;
  });
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForSelector('button[aria-label="Settings"]');
  await page.evaluate(() => window.__settings.real());
  await page.click('button[aria-label="Settings"]');
  await page.click('.qz-settings-nav >> text=Coding agents');
  const shot = async (name) => {
    if (!output) return;
    mkdirSync(output, { recursive: true });
    await page.screenshot({ path: join(output, `settings-agent-${name}.png`) });
  };

  await check('an install from the catalog polls every second; its notice stays until installed', async () => {
    await page.waitForSelector(`${ROW} button:text-is("Install"):not([disabled])`);
    expect((await rowStatus(page)) === 'Not installed', `status ${await rowStatus(page)}`);
    // From the press on, every change of the notice and of the row's status, in order.
    await page.evaluate(() => {
      window.__timeline = [];
      const note = () => {
        const pending = document.querySelector('.qz-provider-pending span')?.textContent ?? null;
        const status = window.__fakeStatus();
        const last = window.__timeline.at(-1);
        if (!last || last.pending !== pending || last.status !== status) {
          window.__timeline.push({ at: performance.now(), pending, status });
        }
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      note();
    });
    const pressed = await page.evaluate(() => performance.now());
    await page.click(`${ROW} button:text-is("Install")`);
    await page.waitForSelector('.qz-provider-pending');
    await shot('1-installing');
    await page.waitForFunction(
      () => {
        const status = window.__fakeStatus();
        return status && !['Not installed', 'Installing…'].includes(status) && !document.querySelector('.qz-provider-pending');
      },
      undefined,
      { timeout: 120_000 },
    ).catch(async (error) => {
      await shot('failed-install');
      const listed = await page.evaluate(() => window.__settings.client.queryWithSignal('adapter.catalog', {}));
      const reads = await page.evaluate(() => window.__settings.catalogReads.map(Math.round));
      const timeline = await page.evaluate(() => window.__timeline);
      throw new Error(
        `${error.message}; the agent's catalog ${listed}; served ${(await catalog.requests()).join(' ')}; ` +
          `read at ${reads.join(' ')} (pressed ${Math.round(pressed)}); timeline ${JSON.stringify(timeline)}`,
      );
    });
    await shot('2-installed');
    const timeline = await page.evaluate(() => window.__timeline);
    const reads = (await page.evaluate(() => window.__settings.catalogReads)).filter((t) => t > pressed);
    const gone = timeline.find((e) => e.at > pressed && e.pending === null && e.status !== 'Not installed');
    expect(gone, `timeline ${JSON.stringify(timeline)}`);
    // The notice showed from the press until the row was installed, never missing in between.
    const during = timeline.filter((e) => e.at > pressed && e.at < gone.at);
    expect(during.length > 0 && during.every((e) => e.pending !== null), `timeline ${JSON.stringify(timeline)}`);
    expect(timeline.some((e) => e.status === 'Installing…'), `never Installing…: ${JSON.stringify(timeline)}`);
    expect(!['Installing…', 'Not installed'].includes(gone.status), `the notice went at ${gone.status}`);
    // While the download (held 2.5 s) ran, the catalog was read about once a second.
    const polls = reads.filter((t) => t < gone.at);
    const gaps = polls.slice(1).map((t, n) => t - polls[n]);
    expect(polls.length >= 3, `catalog reads during the install: ${polls.length}`);
    expect(
      gaps.slice(1).every((g) => g >= 900 && g < 2_500),
      `gaps between catalog reads (ms): ${gaps.map(Math.round).join(', ')}`,
    );
    const served = await catalog.requests();
    expect(served.includes('/packages/fake-1.0.0.tar.gz'), `catalog requests ${served.join(' ')}`);
  });

  await check('the device code shows, and the sign-in page opens through the shell, not as a link', async () => {
    await page.click(`${ROW} button:text-is("Sign in")`);
    await page.click(`${ROW} .qz-provider-auth button:text-is("Sign in with a code")`);
    await page.waitForSelector(`${ROW} >> text=Enter this code:`);
    const code = await page.textContent(`${ROW} .qz-provider-code`);
    expect(code === 'WXYZ-0001', `code ${code}`);
    const panel = await page.innerHTML(`${ROW} .qz-provider-auth`);
    expect(!panel.includes('<a') && !panel.includes('sign-in.example'), `panel ${panel}`);
    await shot('3-device-code');
    await page.click(`${ROW} button:text-is("Open sign-in page")`);
    const opened = Date.now() + 60_000;
    while (!bridge.lines.includes(`open ${DEVICE_URL}`) && Date.now() < opened) await new Promise((r) => setTimeout(r, 100));
    expect(bridge.lines.includes(`open ${DEVICE_URL}`), `the bridge opened ${bridge.lines.filter((l) => l.startsWith('open'))}`);
    await page.click(`${ROW} button:text-is("Cancel sign-in")`);
    await page.waitForFunction(() => !document.querySelector('.qz-provider-code'));
    const cancelled = Date.now() + 60_000;
    while (!adapterMethods().includes('auth_cancel') && Date.now() < cancelled) await new Promise((r) => setTimeout(r, 100));
    expect(adapterMethods().includes('auth_cancel'), `adapter read ${adapterMethods().join(' ')}`);
  });

  await check('a 4,097-byte secret is refused and a valid one is sent exactly once', async () => {
    await page.click(`${ROW} .qz-provider-auth button:text-is("Use an API key")`);
    const field = `${ROW} .qz-provider-auth input[type=password]`;
    await page.waitForSelector(field);
    await page.fill(field, 'k'.repeat(4_097));
    await page.click(`${ROW} .qz-provider-auth button:text-is("Submit secret")`);
    await page.waitForSelector(`${ROW} .qz-provider-auth [role=alert]`);
    const refused = await page.textContent(`${ROW} .qz-provider-auth [role=alert]`);
    expect(refused === 'Enter a valid response without line breaks, then try again.', `error ${refused}`);
    expect(!adapterMethods().includes('auth_respond'), 'the long secret reached the adapter');
    await page.fill(field, 'sk-valid-secret');
    await page.click(`${ROW} .qz-provider-auth button:text-is("Submit secret")`);
    const until = Date.now() + 60_000;
    while (!adapterMethods().includes('auth_respond') && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    await page.waitForTimeout(1_000);
    const responds = adapterMethods().filter((m) => m === 'auth_respond').length;
    expect(responds === 1, `auth_respond read ${responds} times`);
    const log = readFileSync(adapterLog, 'utf8');
    expect(log.split('\n').filter((l) => l.includes('sk-valid-secret')).length === 1, 'the secret reached the adapter other than once');
    await shot('4-secret-sent');
  });

  await check('the installed adapter is listed by the agent and runs a turn', async () => {
    const listed = await page.evaluate(() => window.__settings.adapters());
    expect(JSON.stringify(listed).includes('"fake"'), `adapters.list ${JSON.stringify(listed)}`);
    await page.evaluate(([folder]) => window.__settings.turn(folder, 'fake', 'What is the answer?'), [join(base, 'project')]);
    await page.waitForFunction(
      (parts) => parts.every((p) => window.__settings.events.some((e) => e.includes(p))),
      ['The answer ', 'is forty', ' two.'],
      { timeout: 120_000 },
    ).catch(async (error) => {
      const types = await page.evaluate(() => window.__settings.events.map((e) => JSON.parse(e).type));
      throw new Error(`${error.message}; the adapter read ${adapterMethods().join(' ')}; events ${types.join(' ')}`);
    });
    expect(adapterMethods().includes('start_turn'), `adapter read ${adapterMethods().join(' ')}`);
  });

  await check('remove, once its session is unloaded, asks for confirmation; the agent then lists it no more', async () => {
    const unload = `${ROW} button:text-is("Unload sessions")`;
    if (!(await page.isVisible(`${ROW} .qz-provider-detail`))) {
      await page.click(`${ROW} .qz-provider-disclosure`);
    }
    // The turn's session is loaded: the row says so (at its next read) and offers to unload it,
    // which a removal needs first.
    await page.click(unload);
    await page.waitForSelector(unload, { state: 'detached', timeout: 120_000 });
    await page.click(`${ROW} button:text-is("Remove"):not([disabled])`);
    await page.waitForSelector('dialog[open] h2');
    await shot('5-confirm-remove');
    expect(adapterMethods().length > 0, 'no adapter log');
    // Nothing is removed before the confirmation.
    const before = await page.evaluate(() => window.__settings.adapters());
    expect(JSON.stringify(before).includes('"fake"'), `removed before confirming: ${JSON.stringify(before)}`);
    await page.click('dialog[open] button.qz-provider-danger');
    await page.waitForFunction(() => window.__fakeStatus() === 'Not installed', undefined, { timeout: 120_000 }).catch(async (error) => {
      await shot('failed-remove');
      const listed = await page.evaluate(() => window.__settings.client.queryWithSignal('adapter.catalog', {}));
      throw new Error(`${error.message}; the agent's catalog ${listed}`);
    });
    await shot('6-removed');
    const after = await page.evaluate(() => window.__settings.adapters());
    expect(!JSON.stringify(after).includes('"fake"'), `still listed: ${JSON.stringify(after)}`);
    expect(problems.length === 0, problems.join('\n'));
  });
} finally {
  await browser.close();
  await bridge.close();
  await catalog.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
