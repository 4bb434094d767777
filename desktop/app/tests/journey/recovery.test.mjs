// The real window where a person first meets trouble: a second window of a second launch, a
// folder that is not there, a coding agent whose provider picks the model, the agent killed in
// the middle of a reply, and the agent stopped (SIGSTOP) and going on again. orbivel-desktop-test
// under WebKitWebDriver supervises the real agent with the fake adapter installed, as in
// journey.test.mjs; the page's sockets keep the program's own liveness limit.
// Environment (set by CTest): as journey.test.mjs. Run under tests/with-display.
import { join } from 'node:path';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { Desktop, expect, journeyChecks, alive, descendants, runToEnd, screenshot, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = required('ORBIVEL_TEST_OUTPUT');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

let desktop;
const { check, failures } = journeyChecks((n) => join(output, `recovery-failed-${n}.png`), () => true);

// ---- the fake adapter: it lists no models; the turns of one adapter process, in order ----

function notification(method, params) {
  return { do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } };
}

const item = (id, status, text) =>
  notification('item', {
    turnId: '$params.turnId',
    item: { id, kind: 'message', status, ...(text === undefined ? {} : { body: { text } }) },
  });
const content = (id, text) => notification('content', { itemId: id, channel: 'text', text });

function firstTurns(base) {
  return [
    // 1: a whole reply, streamed.
    {
      delay_ms: 1,
      before: [item('m1', 'running'), content('m1', 'Provider '), content('m1', 'default reply.'), item('m1', 'completed')],
      result: { stopReason: 'end_turn' },
    },
    // 2: a stored reply, then one that streams until the agent is killed.
    {
      delay_ms: 1,
      before: [
        item('m2', 'running'),
        content('m2', 'Stored before the kill.'),
        item('m2', 'completed'),
        item('m3', 'running'),
        content('m3', 'Streaming when killed'),
        { do: 'await_file', path: join(base, 'never') },
      ],
      result: { stopReason: 'end_turn' },
    },
  ];
}

// A process after a restart: its turns answer at once, each in an item of its own.
function laterTurns(name) {
  return [1, 2, 3].map((n) => ({
    delay_ms: 1,
    before: [item(`${name}-${n}`, 'running'), content(`${name}-${n}`, 'Back again.'), item(`${name}-${n}`, 'completed')],
    result: { stopReason: 'end_turn' },
  }));
}

// The journey's adapter, told to list no models: whatever models its answers name, the agent
// learns of none ("provider_default").
function adapterScript(turns) {
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true }];
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  return {
    no_models: true,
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
      create_session: { result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models, currentModelId: 'fake-model' } },
      resume_session: { result: { schemaVersion: 1, bytes: 's1' } },
      apply_permission_policy: {
        result: { mode: '$params.mode', providerId: 'fake', providerVersion: '1.0.0', executionScope: 'workspace', approvalBehavior: 'ask' },
      },
      list_models: { result: { models, currentModelId: 'fake-model' } },
      start_turn: turns,
      cancel_turn: { result: null },
    },
  };
}

// ---- steps ----

const SEND = 'button.qz-composer__send';
const DISCONNECTED = 'Connection interrupted. Your loaded messages are still here.';

async function prompt(text) {
  await desktop.type('textarea[aria-label="Message"]', text);
  await desktop.click(`${SEND}[aria-label="Send message"]:not([disabled])`);
}

function turnEnded(what) {
  return until(() => desktop.js(`return document.querySelector('${SEND}')?.getAttribute('aria-label') === 'Send message';`), what);
}

const times = async (text) => (await desktop.text()).split(text).length - 1;

async function turnAnswered(text) {
  const before = await times('Back again.');
  await prompt(text);
  await until(async () => (await times('Back again.')) > before, `the answer to "${text}"`);
  await turnEnded(`the turn "${text}" ended`);
}

function agentPid() {
  return descendants(desktop.pid).find((p) => p.exe === world.agentProgram)?.pid;
}

async function toWorkbench() {
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

// The elements of the page that can scroll although they hold nothing more than they show, or
// more than they show by a sliver: a scroll bar a person sees for no content.
const STRAY_SCROLLERS = `const scrolls = (e, axis) => {
    const [whole, shown] = axis === 'Y' ? [e.scrollHeight, e.clientHeight] : [e.scrollWidth, e.clientWidth];
    return whole > shown + 1 && (e === document.scrollingElement || /(auto|scroll)/.test(getComputedStyle(e)['overflow' + axis]));
  };
  return [document.scrollingElement, ...document.querySelectorAll('*')]
    .filter((e) => e && (scrolls(e, 'X') || scrolls(e, 'Y')))
    .map((e) => (e.className || e.tagName) + ' ' + e.scrollWidth + 'x' + e.scrollHeight + ' in ' + e.clientWidth + 'x' + e.clientHeight);`;

const world = await makeWorld((base) => adapterScript(firstTurns(base)));
try {
  await check('a second launch opens a second window whose welcome screen does not scroll', async () => {
    desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
    await desktop.textShown('Welcome to Orbivel');
    const main = await desktop.call('GET', desktop.at('/window'));
    const first = await desktop.js(STRAY_SCROLLERS);
    expect(first.length === 0, `the first window scrolls: ${first}`);
    // The launch only hands over to the running instance: it starts no agent query of its own
    // (its agent program notes each run).
    const runs = join(world.base, 'second-launch-agent-runs');
    const agent = join(world.base, 'second-launch-agent');
    writeFileSync(agent, `#!/bin/sh\necho "$*" >> '${runs}'\nexec '${world.env.ORBIVEL_ORBIVEL_BIN}' "$@"\n`, { mode: 0o755 });
    const code = await runToEnd(program, [], { env: { ...world.env, ORBIVEL_ORBIVEL_BIN: agent } });
    expect(code === 0, `the second launch ended with ${code}`);
    expect(!existsSync(runs), 'the second launch ran its agent program');
    const second = await until(async () => {
      const handles = await desktop.call('GET', desktop.at('/window/handles'));
      return handles.find((h) => h !== main);
    }, 'a second window');
    await desktop.call('POST', desktop.at('/window'), { handle: second });
    await desktop.textShown('Welcome to Orbivel');
    await desktop.jsAsync('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
    await until(() => screenshot(join(output, 'recovery-1-second-window.png')) >= 16, 'a painted screenshot');
    const scrollers = await desktop.js(STRAY_SCROLLERS);
    expect(scrollers.length === 0, `the second window scrolls: ${scrollers}`);
    await desktop.call('DELETE', desktop.at('/window'));
    await desktop.call('POST', desktop.at('/window'), { handle: main });
  });

  await check('signed in, a folder that is not there says so and its stale listing goes', async () => {
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 30_000);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await toWorkbench();
    await desktop.click('button[aria-label="Open workspace"]');
    await desktop.element('//button[normalize-space()="project"]', 'the first listing', undefined, 'xpath');
    const field = '.qz-library__open input[type="text"]';
    await desktop.type(field, join(world.project, 'not-there'));
    await desktop.clickButton('Browse');
    const error = await until(
      () => desktop.js(`return document.querySelector('.qz-library__open .qz-library__error')?.textContent;`),
      'the browser\'s error',
    );
    expect(error === 'This folder doesn’t exist. Check the path and try again.', `the browser says "${error}"`);
    const listed = await desktop.js(`return document.querySelectorAll('.qz-library__folders button').length;`);
    expect(listed === 0, `${listed} folders of the listing before are still offered`);
    await until(() => screenshot(join(output, 'recovery-2-missing-folder.png')) >= 16, 'a painted screenshot');
    await desktop.type(field, world.project);
    await until(async () => (await desktop.js(`return document.querySelector('${field}').value;`)) === world.project, 'the typed path');
    await desktop.click('.qz-library__open-folder:not([disabled])');
    await desktop.element('button[aria-label="New session in project"]');
  });

  await check('a coding agent that lists no models runs a turn with the provider\'s default', async () => {
    await desktop.click('button[aria-label="New session in project"]');
    await desktop.click('select[aria-label="Coding agent"] option[value="fake"]');
    await until(
      () => desktop.js(`return document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Provider default';`),
      'the provider\'s default offered',
    );
    await prompt('Which model answers?');
    await desktop.textShown('Provider default reply.');
    await turnEnded('the first turn ended');
    const started = world.adapterLines().filter((l) => l.includes('"start_turn"'));
    expect(started.length === 1 && !started[0].includes('fake-model'), `start_turn: ${started}`);
    await until(() => screenshot(join(output, 'recovery-3-provider-default.png')) >= 16, 'a painted screenshot');
  });

  await check('kill -9 in the middle of a reply: the turn settles once, failed, with what was stored, and no spinner', async () => {
    await prompt('Keep talking');
    await desktop.textShown('Streaming when killed');
    const agent = agentPid();
    expect(agent && alive(agent), 'no agent');
    world.script(adapterScript(laterTurns('after-kill')));
    process.kill(agent, 'SIGKILL');
    const notice = 'section.qz-agent-status';
    await desktop.element(notice, 'the failed state', 30_000);
    await desktop.click(`${notice} button:nth-child(2)`);
    await until(
      () => desktop.js(`return document.querySelector('.qz-connections')?.hidden === true && document.querySelector('aside.qz-library__sidebar') !== null;`),
      'the workbench back',
      120_000,
    );
    await desktop.click('.qz-library__session');
    await desktop.textShown('Response failed', 60_000);
    await desktop.textShown('Stored before the kill.');
    for (const text of ['Which model answers?', 'Provider default reply.', 'Keep talking']) await desktop.textShown(text);
    await until(async () => (await times('Response failed')) === 1, '"Response failed" once');
    const spinning = await desktop.js(`return [...document.querySelectorAll('.qz-conversation [role="status"]')].map((e) => e.textContent).filter((t) => t.includes('Responding'));`);
    expect(spinning.length === 0, `still shown: ${spinning}`);
    await until(() => screenshot(join(output, 'recovery-4-after-kill.png')) >= 16, 'a painted screenshot');
    await turnAnswered('Are you back?');
  });

  await check('a stopped agent shows the link lost within 15 s, and the link resumes when it goes on', async () => {
    const agent = agentPid();
    expect(agent && alive(agent), 'no agent');
    const stopped = Date.now();
    process.kill(agent, 'SIGSTOP');
    try {
      await until(async () => (await desktop.text()).includes(DISCONNECTED), 'the link shown lost', 15_000);
      console.log(`     shown lost after ${((Date.now() - stopped) / 1000).toFixed(1)} s`);
      await until(() => screenshot(join(output, 'recovery-5-stopped.png')) >= 16, 'a painted screenshot');
    } finally {
      process.kill(agent, 'SIGCONT');
    }
    await until(async () => !(await desktop.text()).includes(DISCONNECTED), 'the link back', 90_000);
    await turnAnswered('Still there?');
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
const failed = failures();
// A failing run keeps its folder (logs, home) for a look.
if (failed === 0) rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
else console.log(`     the run's folder: ${world.base}`);
process.exit(failed === 0 ? 0 : 1);
