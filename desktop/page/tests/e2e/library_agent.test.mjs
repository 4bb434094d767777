// The library screens in Chromium on this computer's real agent, through the desktop's commands
// in the test bridge: the folder browser lists a temporary tree and "Open folder" registers and
// selects it, the groups show and the search matches regardless of case, a 121-character name is
// refused, trashing a running session asks first and sends stop_if_running, and emptying a trash
// of three asks with the sentence.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node library_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './library/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

// A fake adapter whose turn runs until the test lets it end (the file goAhead appears), so that a
// session is still responding when it is moved to the trash, however slow the machine.
function adapterScript(goAhead) {
  const item = (status) => ({
    do: 'send',
    value: {
      jsonrpc: '2.0',
      method: 'item',
      params: { providerSessionId: 'p1', turnId: '$params.turnId', item: { id: 'm1', kind: 'message', status } },
    },
  });
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  return JSON.stringify({
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1'],
        },
      },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: { result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models: [] } },
      apply_permission_policy: {
        result: {
          mode: '$params.mode',
          providerId: 'fake',
          providerVersion: '1.0.0',
          executionScope: 'workspace',
          approvalBehavior: 'ask',
        },
      },
      list_models: { result: { models: [] } },
      start_turn: {
        delay_ms: 1,
        before: [item('running'), { do: 'await_file', path: goAhead }],
        result: { stopReason: 'cancelled' },
      },
      cancel_turn: { result: null },
    },
  });
}

function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-library-'));
  const data = join(base, 'data', 'orbivel', 'production');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
  const script = join(base, 'script.json');
  writeFileSync(script, adapterScript(join(base, 'go-ahead')));
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(data, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  for (const folder of ['tree/alpha/inner', 'tree/beta', 'tree/gamma']) mkdirSync(join(base, folder), { recursive: true });
  return base;
}

const harness = await buildHarness();
const browser = await launch();
const base = prepare();
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: required('ORBIVEL_AGENT_BIN'),
});
const bridge = await startBridge(program);

const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent.trim()));

try {
  await check('the library opens a folder, groups and searches, and guards renames and trash', async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    page.setDefaultTimeout(120_000);
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
    await page.addInitScript(bridgeInit(bridge.socket));
    await routeHarness(page, harness);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    await page.evaluate(() => window.__library.real());
    await page.waitForSelector('.qz-library__sidebar');

    // The folder browser over the temporary tree; "Open folder" registers and selects it.
    const tree = join(base, 'tree');
    await page.click('button[aria-label="Open workspace"]:not([disabled])');
    await page.waitForSelector('.qz-library__open');
    // The browser first lists the agent's default folder, and that listing sets the path field.
    // Typed while it is under way, the text could land after the listed path: a fill selects the
    // field's text and types in two steps, and a value set in between moves the caret to its end.
    await page.waitForSelector('.qz-library__open [role=status]', { state: 'detached' });
    await page.fill('.qz-library__open input', tree);
    await page.click('.qz-library__open button[type=submit]');
    await page.waitForFunction(
      () => [...document.querySelectorAll('.qz-library__folders button')].map((b) => b.textContent).join() === 'alpha,beta,gamma',
    );
    await page.fill('.qz-library__open input', '   ');
    expect(await page.isDisabled('.qz-library__open-folder'), 'a path of spaces can be opened');
    await page.fill('.qz-library__open input', join(tree, 'beta'));
    await page.click('.qz-library__open-folder');
    await page.waitForSelector('.qz-library__open', { state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.qz-library__context')?.textContent === 'beta');
    expect(
      JSON.stringify(await texts(page, '.qz-library__workspace > button:first-child')) === '["beta"]',
      'the opened workspace is listed',
    );

    // Sessions in the group; the search matches regardless of case and surrounding spaces.
    const id = await page.evaluate(async () => {
      const list = await window.__library.client.listWorkspaces();
      return list[0].workspace_id;
    });
    for (const [session, title] of [['s1', 'Release PLAN'], ['s2', 'Long running work'], ['s3', 'Compost'], ['s4', 'Notes']]) {
      await page.evaluate(([s, w, t]) => window.__library.session(s, w, t), [session, id, title]);
    }
    await page.waitForFunction(() => document.querySelectorAll('.qz-library__session').length === 4);
    await page.fill('input[type=search]', '  plan ');
    await page.waitForFunction(() => document.querySelectorAll('.qz-library__session').length === 1);
    expect((await texts(page, '.qz-library__session > span'))[0] === 'Release PLAN', 'search result');
    await page.fill('input[type=search]', '');
    await page.waitForFunction(() => document.querySelectorAll('.qz-library__session').length === 4);

    // A 121-character name is refused.
    await page.click('button[aria-label="Session actions for Notes"]');
    await page.click('dialog button:has-text("Rename")');
    await page.fill('dialog input[type=text]', 'x'.repeat(121));
    const error = await page.textContent('#qz-session-rename-error');
    expect(error === 'Enter a name with 1–120 characters and no control characters.', `error ${error}`);
    expect(await page.isDisabled('dialog button[type=submit]'), 'a 121-character name can be saved');
    await page.click('dialog .qz-session-actions > button:has-text("Cancel")');

    // Trashing a running session asks first and stops it.
    await page.evaluate(() => window.__library.turn('s2', 'take your time'));
    await page.waitForSelector('.qz-library__session:has-text("Long running work") [data-status="Responding"]');
    await page.click('button[aria-label="Session actions for Long running work"]');
    await page.click('dialog button:has-text("Move to trash")');
    await page.waitForSelector('dialog[aria-label="Move session to trash?"]');
    await page.click('dialog button:has-text("Stop and move to trash")');
    // The agent has asked the adapter to cancel: the turn may end now.
    writeFileSync(join(base, 'go-ahead'), '');
    await page.waitForFunction(() => !document.body.textContent.includes('Long running work'));
    const sent = await page.evaluate(() => window.__library.sent);
    const trash = sent.find((r) => r.action === 'trash');
    expect(trash?.session_id === 's2' && trash?.stop_if_running === true, `sent ${JSON.stringify(sent)}`);
    await page.waitForFunction(() => window.__library.summary('s2')?.trashed_at != null);

    // Three in the trash: emptying it asks with the sentence.
    await page.evaluate(() => Promise.all([window.__library.trash('s3'), window.__library.trash('s4')]));
    await page.click('.qz-library__trash');
    await page.waitForFunction(() => document.querySelectorAll('.qz-session-trash-row').length === 3);
    await page.click('button:has-text("Empty trash")');
    const sentence = await page.textContent('.qz-trash-confirmation p');
    expect(
      sentence === 'Permanently delete 3 conversations and their attachments? This cannot be undone.',
      `sentence ${sentence}`,
    );
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'library-agent.png') });
    }
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
