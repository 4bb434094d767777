// The whole workbench in two Chromium pages (two devices) on one session of this computer's real
// agent, through the desktop's commands in the test bridge: the fake adapter's first turn asks for
// an approval, which both workbenches show; answered in one, it leaves both, and the adapter
// receives one answer. The second turn runs until the session menu's "Stop response" stops it:
// the adapter is asked to cancel once and the conversation shows "Response stopped". Trashed, the
// session's conversation reads back in the trash's read-only view.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node workbench_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './composer/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

function adapterScript(log, goAhead) {
  const approval = {
    do: 'send',
    value: {
      jsonrpc: '2.0',
      id: 'a1',
      method: 'request_approval',
      params: {
        providerSessionId: 'p1',
        turnId: '$params.turnId',
        toolCallId: 'call-1',
        title: 'Run the tests',
        actions: [
          { id: 'allow_once', label: 'Allow once' },
          { id: 'deny', label: 'Deny' },
        ],
      },
    },
  };
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  return JSON.stringify({
    log,
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'approvals'],
        },
      },
      health: { result: { status: 'ok' } },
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
      start_turn: [
        { delay_ms: 1, before: [approval, { do: 'await_reply', id: 'a1' }], result: { stopReason: 'end_turn' } },
        { delay_ms: 1, before: [{ do: 'await_file', path: goAhead }], result: { stopReason: 'cancelled' } },
      ],
      cancel_turn: { result: null },
    },
  });
}

function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-workbench-'));
  const data = join(base, 'data', 'orbivel', 'production');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
  const script = join(base, 'script.json');
  writeFileSync(script, adapterScript(join(base, 'adapter.log'), join(base, 'go-ahead')));
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(data, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  mkdirSync(join(base, 'project'), { recursive: true });
  return base;
}

// The lines the agent wrote to the adapter.
function adapterLines(base) {
  const path = join(base, 'adapter.log');
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => line.slice(line.indexOf('\t') + 1));
}

async function until(condition, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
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

// One device: its own page, connection and workbench.
async function openWorkbench(problems) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.setDefaultTimeout(120_000);
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const workspace = await page.evaluate((folder) => window.__workbench.real(folder), join(base, 'project'));
  await page.waitForSelector('.qz-library__workspace:has-text("project")');
  return { page, workspace };
}

const card = 'section.qz-interaction[aria-label="Approval required"]';
const session = '.qz-library__session:has-text("New session")';

try {
  await check('two workbenches: an approval answered in one leaves both; the menu stops a turn', async () => {
    const problems = [];
    const { page: first, workspace } = await openWorkbench(problems);
    const { page: second } = await openWorkbench(problems);
    const shot = async (page, name) => {
      if (!output) return;
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, `workbench-${name}.png`) });
    };

    await first.evaluate(
      (id) => window.__workbench.client.createSessionWithIdentity({ sessionId: 's1', workspaceId: id, harness: 'fake' }, 'create-s1'),
      workspace,
    );
    for (const page of [first, second]) {
      await page.click(session);
      await page.waitForSelector('.qz-library__detail--conversation');
    }
    await first.evaluate(() => window.__workbench.client.sendTurn({ sessionId: 's1', text: 'Run the tests' }));
    for (const page of [first, second]) await page.waitForSelector(`${card} h3:has-text("Run the tests")`);
    await shot(second, '1-approval');
    // The card sits between the transcript and the composer, over neither.
    const [cardBox, dockBox] = await Promise.all([second.locator(card).boundingBox(), second.locator('.qz-composer-dock').boundingBox()]);
    expect(cardBox.y + cardBox.height <= dockBox.y + 0.5, `the card ${JSON.stringify(cardBox)} overlaps the composer ${JSON.stringify(dockBox)}`);
    const buttons = await second.$$eval(`${card} .qz-interaction__actions button`, (list) => list.map((b) => b.textContent));
    expect(JSON.stringify(buttons) === '["Allow once","Deny"]', `buttons ${buttons}`);
    await second.click(`${card} button:has-text("Allow once")`);
    for (const page of [first, second]) await page.waitForSelector(card, { state: 'detached' });
    await until(() => adapterLines(base).some((l) => l.includes('"id":"a1"')), 'the answer at the adapter');
    // Time for a second answer to arrive, had one been sent.
    await new Promise((r) => setTimeout(r, 500));
    const answers = adapterLines(base).filter((l) => l.includes('"id":"a1"'));
    expect(answers.length === 1, `the adapter received ${answers.length} answers: ${answers.join(' | ')}`);
    expect(answers[0]?.includes('allow_once'), `answer ${answers[0]}`);

    // The turn ended; the next one runs until the session menu stops it.
    await first.waitForSelector('button.qz-composer__send[aria-label="Send message"]');
    await first.evaluate(() => window.__workbench.client.sendTurn({ sessionId: 's1', text: 'Wait' }));
    await first.waitForSelector('button.qz-composer__send[aria-label="Stop response"]:not([disabled])');
    await first.click('button[aria-label="Session actions for New session"]');
    const stop = '.qz-session-actions button:has-text("Stop response")';
    await first.waitForSelector(`${stop}:not([disabled])`);
    await shot(first, '2-menu');
    await first.click(stop);
    await first.waitForSelector('.qz-session-actions', { state: 'detached' });
    await until(() => adapterLines(base).some((l) => l.includes('"cancel_turn"')), 'cancel_turn at the adapter');
    writeFileSync(join(base, 'go-ahead'), '');
    for (const page of [first, second]) {
      await page.waitForSelector('.qz-conversation__turn-notice:has-text("Response stopped")');
    }
    const cancels = adapterLines(base).filter((l) => l.includes('"cancel_turn"'));
    expect(cancels.length === 1, `${cancels.length} cancels`);
    // With no turn running the menu offers no stop.
    await first.click('button[aria-label="Session actions for New session"]');
    await first.waitForSelector('.qz-session-actions button:has-text("Rename")');
    expect((await first.locator(stop).count()) === 0, 'the menu offers "Stop response" with no turn running');
    await shot(first, '3-stopped');

    // Trashed, the conversation reads back in the trash, read only.
    await first.click('.qz-session-actions button:has-text("Move to trash")');
    // A session the agent still holds open asks first.
    const confirm = first.locator('.qz-session-actions button[type="submit"]');
    const gone = first.waitForSelector(session, { state: 'detached' });
    await Promise.race([gone, confirm.click({ timeout: 10_000 }).catch(() => {})]);
    await gone;
    await first.click('button.qz-library__trash');
    await first.click('.qz-session-trash-row button:has-text("Inspect conversation")');
    const inspected = 'section[aria-label="Deleted conversation"] section.qz-conversation[aria-label="Deleted conversation"]';
    await first
      .waitForFunction((selector) => document.querySelector(selector)?.textContent.includes('Wait'), inspected)
      .catch(async (error) => {
        await shot(first, 'failed');
        const shown = await first.evaluate(() => document.querySelector('.qz-session-actions')?.textContent);
        throw new Error(`${error.message}; the trash reads: ${shown}`);
      });
    await shot(first, '4-inspected');
    expect(problems.length === 0, problems.join('\n'));
    await first.close();
    await second.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
