// The turn controls in Chromium on this computer's real agent, through the desktop's commands in
// the test bridge, with two pages on one session: the fake adapter's first turn records a command
// with long output (read back piece by piece) and a long reply (read whole through "Read more")
// and asks for an
// approval, which both pages show; answered in one, it leaves both, and the adapter receives one
// answer. The second turn waits until the page stops it: the adapter is asked to cancel and the
// page shows "Response stopped"; seen to its end, the session is marked read.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node interaction_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './interaction/build.mjs';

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
  // A command whose output is larger than the history keeps inline: read as saved content.
  const output = Array.from({ length: 4000 }, (_, n) => `line ${String(n).padStart(5, '0')}`).join('\n');
  const command = {
    do: 'send',
    value: {
      jsonrpc: '2.0',
      method: 'item',
      params: {
        providerSessionId: 'p1',
        turnId: '$params.turnId',
        item: {
          id: 'cmd1',
          kind: 'command',
          status: 'completed',
          presentation: { category: 'command', title: 'Build' },
          body: { command: 'make', output },
        },
      },
    },
  };
  // A reply longer than the transcript keeps: cut there, read whole through "Read more".
  const longText = `${'A long answer. '.repeat(400)}The end of the answer.`;
  const reply = {
    do: 'send',
    value: {
      jsonrpc: '2.0',
      method: 'item',
      params: {
        providerSessionId: 'p1',
        turnId: '$params.turnId',
        item: { id: 'm1', kind: 'message', status: 'completed', body: { text: longText } },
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
        { delay_ms: 1, before: [command, reply, approval, { do: 'await_reply', id: 'a1' }], result: { stopReason: 'end_turn' } },
        { delay_ms: 1, before: [{ do: 'await_file', path: goAhead }], result: { stopReason: 'cancelled' } },
      ],
      cancel_turn: { result: null },
    },
  });
}

function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-interaction-'));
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
  mkdirSync(join(base, 'workspace'), { recursive: true });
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

async function openPage(problems, workspace) {
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  page.setDefaultTimeout(120_000);
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  await page.evaluate(([w]) => window.__turnControls.open('s1', w ?? undefined), [workspace ?? null]);
  return page;
}

const card = 'section.qz-interaction[aria-label="Approval required"]';

try {
  await check('an approval answered in one page leaves both; the adapter gets one answer; Stop stops', async () => {
    const problems = [];
    const first = await openPage(problems, join(base, 'workspace'));
    const second = await openPage(problems);

    await first.evaluate(() => window.__turnControls.turn('s1', 'Run the tests'));
    for (const page of [first, second]) await page.waitForSelector(`${card} h3:has-text("Run the tests")`);
    const buttons = await second.$$eval(`${card} .qz-interaction__actions button`, (list) =>
      list.map((b) => b.textContent),
    );
    expect(JSON.stringify(buttons) === '["Allow once","Deny"]', `buttons ${buttons}`);
    await second.click(`${card} button:has-text("Allow once")`);
    for (const page of [first, second]) await page.waitForSelector(card, { state: 'detached' });
    await until(() => adapterLines(base).some((l) => l.includes('"id":"a1"')), 'the answer at the adapter');
    await new Promise((r) => setTimeout(r, 500));
    const answers = adapterLines(base).filter((l) => l.includes('"id":"a1"'));
    expect(answers.length === 1, `the adapter received ${answers.length} answers: ${answers.join(' | ')}`);
    expect(answers[0]?.includes('allow_once'), `answer ${answers[0]}`);

    // The command's full output, piece by piece. A live item does not say that its output was
    // cut (the conversation drops the flag of live items), so the test takes the latest window.
    await first.evaluate(() => window.__turnControls.conversation.latest());
    await first.waitForSelector('details.qz-conversation__group > summary, [data-item-id="cmd1"]');
    const group = first.locator('details.qz-conversation__group > summary');
    if ((await group.count()) > 0) await group.first().click();
    await first.click('[data-item-id="cmd1"] details.qz-conversation__activity > summary');
    const panel = '[data-item-id="cmd1"] section.qz-saved-content';
    await first.waitForSelector(`${panel} button:has-text("Next part")`);
    const firstPiece = await first.textContent(panel);
    expect(firstPiece.includes('line 00000'), 'the first piece starts the output');
    expect(!(await first.isVisible(`${panel} button:has-text("First part")`)), 'no "First part" at the start');
    await first.click(`${panel} button:has-text("Next part")`);
    await first.waitForSelector(`${panel} button:has-text("First part")`);
    const secondPiece = await first.textContent(panel);
    expect(secondPiece !== firstPiece && secondPiece.includes('line 03999'), 'the next piece ends the output');
    await first.click(`${panel} button:has-text("First part")`);
    await first.waitForFunction((selector) => document.querySelector(selector)?.textContent.includes('line 00000'), panel);

    // The long reply shows its first 4,096 bytes; "Read more" loads the whole of it.
    const answer = '[data-item-id="m1"]';
    const shownReply = await first.textContent(`${answer} .qz-conversation__markdown`);
    expect(!shownReply.includes('The end of the answer.'), 'the transcript holds the cut reply');
    await first.click(`${answer} details.qz-conversation__more > summary`);
    const whole = `${answer} section.qz-saved-content pre`;
    await first.waitForFunction(
      (selector) => document.querySelector(selector)?.textContent.endsWith('The end of the answer.'),
      whole,
    );
    expect((await first.textContent(whole)).startsWith('A long answer.'), 'the whole reply from its start');
    if (output) {
      mkdirSync(output, { recursive: true });
      await first.locator(answer).screenshot({ path: join(output, 'interaction-read-more.png') });
    }
    await first.click(`${answer} details.qz-conversation__more > summary`);
    await first.waitForSelector(`${answer} section.qz-saved-content`, { state: 'detached' });

    // A turn that runs until stopped.
    await first.evaluate(() => window.__turnControls.turn('s1', 'Wait'));
    await first.waitForSelector('.qz-harness-stop button:not([disabled])');
    await first.click('.qz-harness-stop button');
    await until(() => adapterLines(base).some((l) => l.includes('"cancel_turn"')), 'cancel_turn at the adapter');
    writeFileSync(join(base, 'go-ahead'), '');
    await first.waitForSelector('.qz-conversation__turn-notice:has-text("Response stopped")');
    const cancels = adapterLines(base).filter((l) => l.includes('"cancel_turn"'));
    expect(cancels.length === 1, `${cancels.length} cancels`);
    // Seen to its end in the focused page: marked read, and the summary says so.
    await first.bringToFront();
    await first.focus('.qz-conversation__viewport');
    await first.waitForFunction(() => {
      const summary = window.__turnControls.client.summaries().find((s) => s.session_id === 's1');
      return summary && summary.latest_attention_seq > 0 && summary.last_read_seq >= summary.latest_attention_seq;
    });
    expect(problems.length === 0, problems.join('\n'));
    if (output) {
      mkdirSync(output, { recursive: true });
      await first.screenshot({ path: join(output, 'interaction-agent.png') });
    }
    await first.close();
    await second.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
