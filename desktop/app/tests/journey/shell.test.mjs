// The shell as a person meets it in the real window: the page's own title bar moves, minimizes,
// maximizes and closes the real window under a window manager (openbox on the test's display),
// and after the agent is killed with SIGKILL during a turn, "Restart" and "Retry" bring it back
// on its fixed port and the same session takes a new turn.
// Environment (set by CTest): ORBIVEL_DESKTOP_TEST_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER, ORBIVEL_STAND_IN, ORBIVEL_TEST_OUTPUT. Run under tests/with-display.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { Desktop, expect, journeyChecks, alive, descendants, screenshot, sleep, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = join(required('ORBIVEL_TEST_OUTPUT'), 'shell');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

// What a person waits for after "Restart" or "Retry": the agent serving within 5 s and a new
// turn answered within 10 s. Asserted with room for two loaded cores; the figures are printed.
const SERVING_GOAL_MS = 5_000;
const TURN_GOAL_MS = 10_000;
const SLACK = 3;

let desktop;
const { check, failures } = journeyChecks((n) => join(output, `failed-${n}.png`), () => Boolean(desktop));

async function screen(name, text) {
  await desktop.textShown(text);
  await desktop.jsAsync('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
  const path = join(output, `${name}.png`);
  const colours = await until(() => {
    const counted = screenshot(path);
    return counted >= 16 ? counted : 0;
  }, `a painted screenshot of ${name}`, 30_000);
  console.log(`     screenshot ${path}: ${colours} colours`);
}

// ---- the X side: the window manager and the program's window as it sees them ----

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8', timeout: 20_000 });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${done.stderr || done.status}`);
  return done.stdout;
}

// openbox, once it has taken the screen (it names itself on the root window).
async function startWindowManager(log) {
  const child = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.on('data', (chunk) => writeFileSync(log, chunk, { flag: 'a' }));
  process.once('exit', () => child.kill('SIGKILL'));
  await until(() => /window id # 0x/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox on the display', 30_000);
  return child;
}

// The program's top-level window: its one viewable window.
async function windowId(pid) {
  return until(() => spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean)[0], 'the program\'s window', 30_000);
}

function netState(id) {
  return run('xprop', ['-id', id, '_NET_WM_STATE']);
}

function iconic(id) {
  return /window state: Iconic/.test(run('xprop', ['-id', id, 'WM_STATE']));
}

function maximized(id) {
  const state = netState(id);
  return state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
}

function position(id) {
  const text = run('xdotool', ['getwindowgeometry', id]);
  const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(text) ?? [];
  return { x: Number(x), y: Number(y) };
}

// The page's window frame as it mirrors the shell's answers.
function frame() {
  return desktop.js(`const maximize = document.querySelector('.desktop-window__controls button[data-action="maximize"]');
    const frame = document.querySelector('.desktop-window');
    return { maximized: maximize.classList.contains('is-maximized'), label: maximize.getAttribute('aria-label'),
      focused: frame.dataset.focused, error: !document.querySelector('.desktop-window__error').hidden };`);
}

// The page's calls of window operations, as they are answered (the page's own traffic, watched).
async function watchWindowCalls() {
  await desktop.js(`if (!window.journeyWindowCalls) {
      const handler = window.webkit.messageHandlers.orbivel;
      const post = handler.postMessage.bind(handler);
      window.journeyWindowCalls = [];
      handler.postMessage = async (message) => {
        try {
          const reply = await post(message);
          if (String(message?.cmd).startsWith('plugin:window|')) window.journeyWindowCalls.push({ cmd: message.cmd, ok: reply });
          return reply;
        } catch (error) {
          if (String(message?.cmd).startsWith('plugin:window|')) window.journeyWindowCalls.push({ cmd: message.cmd, error: String(error?.message ?? error) });
          throw error;
        }
      };
    }
    return null;`);
}

const windowCalls = () => desktop.js('return window.journeyWindowCalls;');

// A real click of the X pointer on the element: a window that goes away under WebDriver's own
// click leaves that click waiting for a page that no longer paints.
async function pointerClick(selector) {
  const at = await desktop.js(`const r = document.querySelector('${selector}').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  const origin = position(id);
  run('xdotool', ['mousemove', String(origin.x + at.x), String(origin.y + at.y), 'click', '1']);
}

// ---- the fake adapter ----

function notification(method, params) {
  return { do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } };
}

function streamed(id, parts, then = []) {
  const item = (status) => notification('item', { turnId: '$params.turnId', item: { id, kind: 'message', status } });
  const pause = { do: 'sleep_ms', ms: 100 };
  return [item('running'), ...parts.flatMap((text) => [pause, notification('content', { itemId: id, channel: 'text', text })]), ...then, item('completed')];
}

// Every turn of an adapter process streams its answer; with `held`, the first one then waits for
// a file that never comes, so the agent can be killed in the middle of it.
function adapterScript(name, held) {
  const mode = (id) => ({ mode: id, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
  const turn = (n) => {
    const wait = held && n === 1 ? [{ do: 'await_file', path: '/nonexistent/orbivel-never' }] : [];
    return { delay_ms: 1, before: streamed(`${name}-${n}`, ['Answer ', `from ${name}.`], wait), result: { stopReason: 'end_turn' } };
  };
  return {
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'models.list', 'approvals'],
        },
      },
      health: { result: { status: 'ok' } },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: {
        result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models, currentModelId: 'fake-model' },
      },
      resume_session: { result: { schemaVersion: 1, bytes: 's1' } },
      apply_permission_policy: {
        result: { mode: '$params.mode', providerId: 'fake', providerVersion: '1.0.0', executionScope: 'workspace', approvalBehavior: 'ask' },
      },
      list_models: { result: { models, currentModelId: 'fake-model' } },
      start_turn: [1, 2, 3].map(turn),
      cancel_turn: { result: null },
    },
  };
}

// ---- the page ----

const SEND = 'button.qz-composer__send';

async function prompt(text) {
  await desktop.type('textarea[aria-label="Message"]', text);
  await desktop.click(`${SEND}[aria-label="Send message"]:not([disabled])`);
}

async function toWorkbench() {
  await desktop.element('.qz-connections');
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

function agentOf() {
  return descendants(desktop.pid).find((p) => p.exe === world.agentProgram)?.pid;
}

// Whether something accepts connections on the agent's port now.
function accepting(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    const done = (answer) => {
      socket.destroy();
      resolve(answer);
    };
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
    socket.setTimeout(1_000, () => done(false));
  });
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Kills the agent with SIGKILL in the middle of a turn and recovers with the notice's button
// `action`; the time until the agent served again and until `text` was answered in the same
// session.
async function killAndRecover(action, name, text) {
  const agent = agentOf();
  expect(agent && alive(agent), 'no agent runs');
  const adapters = descendants(agent);
  expect(adapters.length > 0, 'no adapter runs the turn');
  world.script(adapterScript(name, true));
  // A device connected on the agent's port, as a phone on the LAN is: the killed agent's side of
  // that connection is still closing when the next agent binds the port.
  const device = connect({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => device.once('connect', resolve).once('error', reject));
  const deviceClosed = new Promise((resolve) => device.once('close', resolve));
  device.on('error', () => {});
  process.kill(agent, 'SIGKILL');
  await deviceClosed;
  const notice = 'section.qz-agent-status';
  await desktop.element(notice, 'the failed state', 30_000);
  const shown = await desktop.js(`return document.querySelector('${notice}').textContent;`);
  expect(shown.includes('The local Agent exited unexpectedly (signal: 9 (SIGKILL)).'), `the notice says ${shown}`);
  await until(() => adapters.every((p) => !alive(p.pid)), 'the killed agent\'s adapters to end', 30_000);

  const asked = Date.now();
  await desktop.clickButton(action);
  await until(async () => agentOf() !== agent && (await accepting(port)), 'the agent serving again', SERVING_GOAL_MS * SLACK * 4);
  const serving = Date.now() - asked;
  // The same session, its transcript kept, takes a new turn.
  await until(async () => !(await desktop.js(`return document.querySelector('${notice}') !== null;`)), 'the notice gone', 60_000);
  await desktop.element(`${SEND}[aria-label="Send message"]`, 'the composer ready again', 60_000);
  await prompt(text);
  await desktop.textShown(`Answer from ${name}.`, 60_000);
  const answered = Date.now() - asked;
  console.log(`     ${action}: the agent served after ${serving} ms; the new turn was answered after ${answered} ms`);
  expect(serving <= SERVING_GOAL_MS * SLACK, `the agent served only after ${serving} ms`);
  expect(answered <= TURN_GOAL_MS * SLACK, `the new turn was answered only after ${answered} ms`);
}

// ---- the journey ----

const world = await makeWorld(() => adapterScript('first', true));
// The agent keeps one port across its restarts, as it does on a person's computer: the restarted
// agent must bind it again while the killed one's connections are still closing.
const port = await freePort();
writeFileSync(join(world.agentData, 'agent.network.json'), JSON.stringify({ version: 1, listen_address: `127.0.0.1:${port}` }));
const windowManager = await startWindowManager(join(world.logs, 'openbox.log'));
let id;
try {
  await check('the page\'s title bar minimizes, maximizes, moves and closes the real window', async () => {
    desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
    await desktop.element('.qz-welcome__secondary:not([disabled])');
    id = await windowId(desktop.pid);
    await watchWindowCalls();
    const controls = '.desktop-window__controls button';

    // Maximize, then restore: the window manager's state, and the frame's button follows it.
    await desktop.click(`${controls}[data-action="maximize"]`);
    await until(() => maximized(id), 'the window maximized by the window manager', 30_000);
    await until(async () => (await frame()).maximized, 'the frame showing "Restore"', 30_000);
    expect((await frame()).label === 'Restore window', 'the maximize button does not offer "Restore window"');
    await screen('1-maximized', 'Welcome to Orbivel');
    await desktop.click(`${controls}[data-action="maximize"]`);
    await until(() => !maximized(id), 'the window restored', 30_000);
    await until(async () => !(await frame()).maximized, 'the frame showing "Maximize"', 30_000);

    // A press on the empty title bar drags the window with the real pointer until the release.
    const bar = await desktop.js(`const r = document.querySelector('.desktop-window__workbench').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
    const before = position(id);
    // Towards the middle of the 1600 x 1000 screen, away from the edges that resist a move.
    const dx = before.x + 640 > 800 ? -150 : 150;
    const dy = before.y + 425 > 500 ? -100 : 100;
    run('xdotool', ['mousemove', String(before.x + bar.x), String(before.y + bar.y)]);
    run('xdotool', ['mousedown', '1']);
    await until(async () => (await windowCalls()).some((c) => c.cmd === 'plugin:window|start_dragging'), 'the page asking to drag', 30_000);
    for (let step = 1; step <= 10; step += 1) {
      run('xdotool', ['mousemove', String(before.x + bar.x + (dx * step) / 10), String(before.y + bar.y + (dy * step) / 10)]);
      await sleep(20);
    }
    run('xdotool', ['mouseup', '1']);
    const moved = await until(() => {
      const now = position(id);
      return now.x === before.x + dx && now.y === before.y + dy ? now : undefined;
    }, `the window moved by (${dx}, ${dy}) from ${JSON.stringify(before)}`, 30_000).catch((error) => {
      throw new Error(`${error.message}; it is at ${JSON.stringify(position(id))}`);
    });
    expect(!(await frame()).maximized, 'a drag maximized the window');
    console.log(`     dragged from ${JSON.stringify(before)} to ${JSON.stringify(moved)}`);

    // Minimize: the window manager iconifies it and the frame hears it lost the focus; shown
    // again, it has it back.
    await pointerClick(`${controls}[data-action="minimize"]`);
    await until(() => iconic(id), 'the window iconified', 30_000);
    await until(async () => (await frame()).focused === 'false', 'the frame told of the lost focus', 30_000);
    run('xdotool', ['windowactivate', id]);
    await until(() => !iconic(id), 'the window shown again', 30_000);
    await until(async () => (await frame()).focused === 'true', 'the frame told of the focus', 30_000);

    const scale = await desktop.jsAsync(`return JSON.parse(await window.webkit.messageHandlers.orbivel.postMessage({ cmd: 'plugin:window|scale_factor', args: {} }));`);
    expect(scale === 1, `scale factor ${scale}`);

    // Close takes the close path: no status-notifier host runs, so the window is minimized and
    // the program keeps running.
    // WebDriver's click answers once the page paints again, which a minimized one need not.
    const closed = desktop.click(`${controls}[data-action="close"]`).catch(() => {});
    await until(() => iconic(id), 'the closed window minimized', 30_000);
    expect(alive(desktop.pid), 'closing the window ended the program');
    const failed = (await windowCalls()).filter((c) => c.error !== undefined);
    expect(failed.length === 0 && !(await frame()).error, `window operations failed: ${JSON.stringify(failed)}`);
    run('xdotool', ['windowactivate', id]);
    await until(() => !iconic(id), 'the window shown again', 30_000);
    await closed;
  });

  await check('signed in, a session\'s turn runs on this computer', async () => {
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 30_000);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await toWorkbench();
    await desktop.click('button[aria-label="Open workspace"]');
    await desktop.element('//button[normalize-space()="project"]', 'the first listing', undefined, 'xpath');
    const field = '.qz-library__browser input[type="text"], input[type="text"]';
    await desktop.type(field, world.project);
    await until(async () => (await desktop.js(`return document.querySelector('${field}').value;`)) === world.project, 'the typed folder path');
    await desktop.click('.qz-library__open-folder:not([disabled])');
    await desktop.click('button[aria-label="New session in project"]');
    await desktop.element('select[aria-label="Coding agent"] option[value="fake"]');
    await desktop.click('select[aria-label="Coding agent"] option[value="fake"]');
    await until(
      () => desktop.js(`return document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Fake model';`),
      'the fake model chosen',
    );
    await prompt('Hold on');
    await desktop.textShown('Answer from first.');
    await screen('2-turn-running', 'Answer from first.');
  });

  await check('SIGKILL during a turn, then "Restart": the agent serves again and the session answers', async () => {
    await killAndRecover('Restart', 'restarted', 'After the restart?');
    await screen('3-after-restart', 'Answer from restarted.');
  });

  await check('SIGKILL again, then "Retry": the agent serves again and the session answers', async () => {
    await killAndRecover('Retry', 'retried', 'After the retry?');
    for (const text of ['Hold on', 'After the restart?']) await desktop.textShown(text);
    await screen('4-after-retry', 'Answer from retried.');
  });
} finally {
  await desktop?.close();
  windowManager.kill('SIGKILL');
  world.standIn.close();
}
const failed = failures();
process.exit(failed === 0 ? 0 : 1);
