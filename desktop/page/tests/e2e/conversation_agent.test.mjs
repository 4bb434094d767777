// The conversation view in Chromium on this computer's real agent, through the desktop's commands
// in the test bridge: the fake adapter's turn stores ten tool items, then streams twenty parts of
// a reply while the page asks for the latest history twenty times. The page follows the stream
// to its end and shows the reply exactly once and whole.
// Usage (environment as for the agent tests: ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER): node conversation_agent.test.mjs <orbivel-desktop-bridge> [<output>]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge } from './harness.mjs';
import { buildHarness, routeHarness } from './conversation/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const TOOLS = 10;
const PARTS = 20;

function notification(method, params) {
  return { do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } };
}

function adapterScript() {
  const steps = [];
  for (let n = 0; n < TOOLS; n += 1) {
    const item = (status) => ({ id: `tool${n}`, kind: 'tool', status, presentation: { category: 'tool', title: `Step ${n}` } });
    steps.push(notification('item', { turnId: '$params.turnId', item: item('running') }));
    steps.push(notification('item', { turnId: '$params.turnId', item: item('completed') }));
  }
  const reply = (status) => ({ id: 'm1', kind: 'message', status });
  steps.push(notification('item', { turnId: '$params.turnId', item: reply('running') }));
  for (let n = 0; n < PARTS; n += 1) {
    steps.push({ do: 'sleep_ms', ms: 120 });
    steps.push(notification('content', { itemId: 'm1', channel: 'text', text: `word${n}\n` }));
  }
  steps.push(notification('item', { turnId: '$params.turnId', item: reply('completed') }));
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
      start_turn: { delay_ms: 1, before: steps, result: { stopReason: 'end_turn' } },
      cancel_turn: { result: null },
    },
  });
}

// A data folder with the fake adapter installed and an agent listening on loopback only.
function prepare() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-conversation-'));
  const data = join(base, 'data', 'orbivel', 'production');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
  const script = join(base, 'script.json');
  writeFileSync(script, adapterScript());
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(data, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  mkdirSync(join(base, 'workspace'), { recursive: true });
  return base;
}

const harness = await buildHarness();
const browser = await launch();
const base = prepare();
// The bridge, and the agent its supervisor starts, live in the temporary home.
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: required('ORBIVEL_AGENT_BIN'),
});
const bridge = await startBridge(program);

try {
  await check('a streamed reply shows once and whole while the page resubscribes twenty times', async () => {
    const page = await browser.newPage({ viewport: { width: 900, height: 320 } });
    page.setDefaultTimeout(120_000);
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
    await page.addInitScript(bridgeInit(bridge.socket));
    await routeHarness(page, harness);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    await page.evaluate((workspace) => window.__conversation.real(workspace, 's1'), join(base, 'workspace'));
    await page.waitForSelector('.qz-conversation__empty:has-text("No messages yet.")');

    await page.evaluate(() => window.__conversation.turn('s1', 'Write twenty words'));
    await page.waitForSelector('[data-conversation-item="m1"]');
    // Every resubscription brings a new window while parts keep streaming; what the page shows
    // of the reply is always parts in order, each once, and a preview that lost any of them
    // (frames sent while the page was not subscribed) says that the live output was
    // interrupted.
    const words = Array.from({ length: PARTS }, (_, n) => `word${n}`);
    const partial = [];
    let resubscribed = 0;
    for (; resubscribed < PARTS; resubscribed += 1) {
      await page.evaluate(() => window.__conversation.mounted.controller.latest());
      await page.waitForTimeout(110);
      const { text, note } = await page.evaluate(() => {
        const row = document.querySelector('[data-conversation-item="m1"]');
        return {
          text: row?.querySelector('.qz-conversation__markdown')?.innerText ?? '',
          note: row?.querySelector('.qz-conversation__note')?.textContent ?? '',
        };
      });
      const seen = text.trim() === '' ? [] : text.trim().split(/\s+/);
      const at = seen.map((word) => words.indexOf(word));
      const ordered = at.every((n, i) => n >= 0 && (i === 0 || n > at[i - 1]));
      const whole = at.every((n, i) => n === i);
      const told = whole || note.startsWith('Live output was interrupted.');
      if (!ordered || !told) partial.push(JSON.stringify({ text, note }));
    }
    expect(partial.length === 0, `the reply showed out of order or twice: ${partial.join(', ')}`);
    const reply = '[data-conversation-item="m1"] .qz-conversation__markdown';
    await page.waitForFunction(
      (selector) => {
        const row = document.querySelector('[data-conversation-item="m1"]');
        return row && !row.textContent.includes('Responding') && document.querySelector(selector)?.textContent.includes('word19');
      },
      reply,
    );
    // Settled: the page follows the end once the last window arrived.
    await page.waitForFunction(() => {
      const v = document.querySelector('.qz-conversation__viewport');
      return v.scrollHeight > v.clientHeight && v.scrollHeight - v.scrollTop - v.clientHeight <= 1;
    });
    const shown = await page.evaluate(() => ({
      reply: document.querySelector('[data-conversation-item="m1"] .qz-conversation__markdown').innerText,
      all: document.querySelector('.qz-conversation').innerText,
      group: document.querySelector('.qz-conversation__group strong')?.textContent,
      items: window.__conversation.mounted.host.snapshot().items.map((i) => `${i.item_id}:${i.kind}:${i.status}`),
      rows: document.querySelectorAll('[data-conversation-item="m1"]').length,
      jump: document.querySelector('.qz-conversation__latest') !== null,
    }));
    expect(shown.reply.trim().split(/\s+/).join(' ') === words.join(' '), `reply ${JSON.stringify(shown.reply)}`);
    for (const word of words) {
      const count = shown.all.split(/\s+/).filter((w) => w === word).length;
      expect(count === 1, `${word} shows ${count} times`);
    }
    expect(shown.rows === 1, `${shown.rows} rows for the reply`);
    expect(shown.group === `Tool activity · ${TOOLS} actions`, `group ${shown.group}; items ${shown.items}`);
    expect(!shown.jump, 'not following at the end');
    expect(resubscribed === PARTS, 'resubscriptions');
    expect(problems.length === 0, problems.join('\n'));
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'conversation-agent.png') });
    }
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
