// The main road of the workbench in Chromium on this computer's real agent, through the desktop's
// commands in the test bridge: a new session drafted in a workspace, its first prompt, the
// streamed answer shown in the conversation and the session listed in the sidebar. The page sends
// "session.create" and then "turn.start" under the send id fixed before it, and the draft's
// stored entry goes. Each step is screenshotted into the output folder.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node composer_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './composer/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

function notification(method, params) {
  return { do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } };
}

// A fake adapter with one model whose turn streams a short answer in three parts and ends once
// the test writes the go-ahead file.
function adapterScript(goAhead) {
  const reply = (status) => ({ id: 'm1', kind: 'message', status });
  const steps = [notification('item', { turnId: '$params.turnId', item: reply('running') })];
  // The turn runs for three seconds, so a loaded machine still draws the running composer (at
  // 1.2 s, CI's 2-core run under its parallel build saw the turn's start and end arrive at once).
  for (const part of ['The answer ', 'is forty', ' two.']) {
    steps.push({ do: 'sleep_ms', ms: 1000 });
    steps.push(notification('content', { itemId: 'm1', channel: 'text', text: part }));
  }
  steps.push({ do: 'await_file', path: goAhead });
  steps.push(notification('item', { turnId: '$params.turnId', item: reply('completed') }));
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
  return JSON.stringify({
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'models.list'],
        },
      },
      health: { result: { status: 'ok' } },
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

function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-composer-'));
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
  mkdirSync(join(base, 'project'), { recursive: true });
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

try {
  await check('a new session takes its first prompt and shows the streamed answer', async () => {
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
    await page.waitForSelector('text=Choose a session or start a new one.');
    const shot = async (name) => {
      if (!output) return;
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, `composer-${name}.png`) });
    };
    await shot('1-workbench');

    // A draft in the workspace: choose the coding agent, wait for its models, write the prompt.
    await page.click('button[aria-label="New session in project"]');
    await page.waitForSelector('.qz-library__detail--draft h2:has-text("New session")');
    await page.waitForSelector('select[aria-label="Coding agent"] option[value="fake"]', { state: 'attached' });
    await page.selectOption('select[aria-label="Coding agent"]', 'fake');
    await page
      .waitForFunction(
        () => document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Fake model',
        undefined,
      )
      .catch(async (error) => {
        const status = await page.textContent('.qz-composer-dock');
        throw new Error(`${error.message}; the composer reads: ${status}`);
      });
    await page.fill('textarea[aria-label="Message"]', 'What is the answer?');
    await page.waitForSelector('button.qz-composer__send:not([disabled])');
    await shot('2-draft');

    // While the turn runs, the send button is the turn's stop control: watched from the press on.
    await page.evaluate(() => {
      const watch = new MutationObserver(() => {
        if (document.querySelector('button.qz-composer__send[aria-label="Stop response"]:not([disabled])')) {
          window.__stopShown = true;
          watch.disconnect();
        }
      });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await page.press('textarea[aria-label="Message"]', 'Enter');
    await page.waitForSelector('.qz-library__detail--conversation');
    await shot('3-sent');

    // The streamed answer shows in the conversation, and the session is listed in the sidebar.
    await page
      .waitForFunction(() => document.querySelector('.qz-conversation')?.textContent.includes('The answer is forty two.'))
      .catch(async (error) => {
        await shot('failed');
        const shown = await page.textContent('.qz-library__detail');
        const sent = await page.evaluate(() => JSON.stringify(window.__workbench.sent));
        throw new Error(`${error.message}; the pane reads: ${shown}; sent ${sent}`);
      });
    await page.waitForSelector('.qz-library__session:has-text("New session")');
    await shot('4-answer');
    // The same workbench as the window narrows past its breakpoints.
    for (const width of [1280, 800, 600]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(`4-answer-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    expect(await page.evaluate(() => window.__stopShown === true), 'the send button never offered "Stop response"');

    // While the turn runs (the adapter holds it open until the go-ahead), Enter sends nothing:
    // the text stays in the composer and the button still stops the turn.
    await page.fill('textarea[aria-label="Message"]', 'Not while answering');
    await page.press('textarea[aria-label="Message"]', 'Enter');
    await page.waitForTimeout(300);
    const during = await page.evaluate(() => window.__workbench.sent.length);
    expect(during === 2, `Enter during the turn sent: ${JSON.stringify(await page.evaluate(() => window.__workbench.sent))}`);
    const waiting = await page.inputValue('textarea[aria-label="Message"]');
    expect(waiting === 'Not while answering', `the composer holds ${JSON.stringify(waiting)}`);
    const button = await page.getAttribute('button.qz-composer__send', 'aria-label');
    expect(button === 'Stop response', `the send button reads ${button}`);
    // The rest starts from an empty composer, as it would without this check.
    await page.fill('textarea[aria-label="Message"]', '');
    writeFileSync(join(base, 'go-ahead'), '');

    const sent = await page.evaluate(() => window.__workbench.sent);
    expect(sent.length === 2, `sent ${JSON.stringify(sent)}`);
    const [create, turn] = sent;
    expect(create.method === 'session.create' && /^s-[0-9a-f-]{36}$/.test(create.session_id), `create ${JSON.stringify(create)}`);
    expect(
      turn.method === 'turn.start' && turn.session_id === create.session_id && turn.text === 'What is the answer?',
      `turn ${JSON.stringify(turn)}`,
    );
    expect(/^[0-9a-f-]{36}$/.test(turn.command_id) && turn.command_id !== create.command_id, 'the send id');
    const drafts = await page.evaluate(() => window.__workbench.drafts());
    expect(!drafts.some((key) => key.includes('draft:')), `drafts ${JSON.stringify(drafts)}`);
    const selected = await page.textContent('.qz-library__session[aria-current="page"]');
    expect(selected?.includes('New session'), `selected ${selected}`);

    // A send whose acknowledgement never comes survives a reload as unconfirmed; the retry
    // repeats its command id and keeps the text written since. The first turn ends first: until
    // then Enter does not send and the button stops the turn.
    await page.waitForFunction(
      () =>
        document.querySelector('button.qz-composer__send')?.getAttribute('aria-label') === 'Send message' &&
        document.querySelector('.qz-composer__status')?.textContent?.startsWith('Enter to send'),
    );
    await page.evaluate(() => {
      window.__workbench.holdTurns = true;
    });
    await page.fill('textarea[aria-label="Message"]', 'And the question?');
    await page.press('textarea[aria-label="Message"]', 'Enter');
    await page.waitForSelector('.qz-composer__status:has-text("Sending…")');
    const held = (await page.evaluate(() => window.__workbench.sent)).at(-1);
    expect(held.method === 'turn.start' && held.text === 'And the question?', `held ${JSON.stringify(held)}`);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    await page.evaluate((folder) => window.__workbench.real(folder), join(base, 'project'));
    await page.click('.qz-library__session:has-text("New session")');
    await page.waitForSelector(
      '.qz-composer__status:has-text("Send unconfirmed. Retry checks the original message; your newer draft is kept.")',
    );
    await shot('5-unconfirmed');
    await page.fill('textarea[aria-label="Message"]', 'A newer draft');
    await page.click('button[aria-label="Retry original message"]:not([disabled])');
    await page
      .waitForFunction(() => window.__workbench.sent.some((r) => r.method === 'turn.start'))
      .catch(async (error) => {
        const dock = await page.evaluate(() => document.querySelector('.qz-composer-dock')?.outerHTML);
        throw new Error(`${error.message}; ${dock}`);
      });
    const retried = (await page.evaluate(() => window.__workbench.sent)).at(-1);
    expect(retried.command_id === held.command_id && retried.text === 'And the question?', `retried ${JSON.stringify(retried)}`);
    await page.waitForSelector('.qz-composer__status:has-text("Enter to send")');
    const kept = await page.inputValue('textarea[aria-label="Message"]');
    expect(kept === 'A newer draft', `kept ${kept}`);
    await shot('6-retried');

    // A draft that cannot be saved sends nothing.
    const before = (await page.evaluate(() => window.__workbench.sent)).length;
    await page.evaluate(() => window.__workbench.failStorage());
    await page.fill('textarea[aria-label="Message"]', 'Never sent');
    await page.waitForSelector('.qz-composer__status:has-text("Can’t save your draft on this device. Try saving again.")');
    await page.press('textarea[aria-label="Message"]', 'Enter');
    await page.waitForTimeout(300);
    const after = (await page.evaluate(() => window.__workbench.sent)).length;
    expect(after === before, 'a send went out without its save');
    await shot('7-storage-failed');

    // Ctrl+K focuses the session search, and does nothing while the title bar's workbench slot
    // is inert, as it is under the settings overlay.
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    await page.focus('textarea[aria-label="Message"]');
    await page.keyboard.press('Control+K');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Search sessions');
    await page.evaluate(() => {
      const slot = document.createElement('div');
      slot.className = 'desktop-window__workbench';
      slot.inert = true;
      document.body.append(slot);
    });
    await page.focus('textarea[aria-label="Message"]');
    await page.keyboard.press('Control+K');
    await page.waitForTimeout(100);
    const still = await focused();
    expect(still === 'Message', `focus moved to ${still} under an inert workbench slot`);
    expect(problems.length === 0, problems.join('\n'));
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
