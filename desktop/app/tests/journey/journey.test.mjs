// A person's first hour in the real desktop window, as one scripted journey: orbivel-desktop-test
// under WebKitWebDriver, on a display and session bus of its own, supervising the real agent with
// the fake adapter installed, signed in through the hosted account's stand-ins. Each screen is
// screenshotted into the test output and checked: not blank, and the page holds its text.
// Environment (set by CTest): ORBIVEL_DESKTOP_TEST_BIN, ORBIVEL_AGENT_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER, ORBIVEL_ACCOUNT_STAND_IN, ORBIVEL_TEST_OUTPUT. Run under
// tests/with-display.
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { Desktop, alive, cpuSeconds, descendants, listeningPorts, screenshot, sleep, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = required('ORBIVEL_TEST_OUTPUT');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

const results = [];
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push(true);
    console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (error) {
    results.push(false);
    console.log(`FAIL ${name}\n  ${error?.stack ?? error}`);
    if (desktop) {
      console.log(`     the desktop (pid ${desktop.pid}) ${alive(desktop.pid) ? 'runs' : 'has ended'}`);
      await until(() => screenshot(join(output, `failed-${results.length}.png`)) > 0, 'a screenshot', 5_000).catch(() => {});
    }
    throw error;
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// The screen as a person sees it: the screenshot is not blank (an empty X screen or an unpainted
// view is one colour; text and frame give many) and the page holds the screen's text.
async function screen(desktop, name, text) {
  await desktop.textShown(text);
  // Two frames, so that the screen shows what the page holds.
  await desktop.jsAsync('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
  const path = join(output, `${name}.png`);
  const colours = await until(() => {
    const counted = screenshot(path);
    return counted >= 16 ? counted : 0;
  }, `a painted screenshot of ${name}`, 60_000);
  console.log(`     screenshot ${path}: ${colours} colours`);
}


// ---- the fake adapter: one model; the turns of one adapter process, in order ----

function notification(method, params) {
  return { do: 'send', value: { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } } };
}

function approval(id, title) {
  const request = {
    jsonrpc: '2.0',
    id,
    method: 'request_approval',
    params: {
      providerSessionId: 'p1',
      turnId: '$params.turnId',
      toolCallId: `call-${id}`,
      title,
      actions: [
        { id: 'allow_once', label: 'Allow once' },
        { id: 'deny', label: 'Deny' },
      ],
    },
  };
  return [{ do: 'send', value: request }, { do: 'await_reply', id }];
}

function question(id, prompt, options) {
  const request = {
    jsonrpc: '2.0',
    id,
    method: 'request_question',
    params: { providerSessionId: 'p1', turnId: '$params.turnId', prompt, options, allowCustom: false, multiple: false },
  };
  return [{ do: 'send', value: request }, { do: 'await_reply', id }];
}

function streamed(id, parts) {
  const item = (status) => notification('item', { turnId: '$params.turnId', item: { id, kind: 'message', status } });
  const steps = [item('running')];
  for (const text of parts) {
    steps.push({ do: 'sleep_ms', ms: 100 });
    steps.push(notification('content', { itemId: id, channel: 'text', text }));
  }
  steps.push(item('completed'));
  return steps;
}

// The turns of the first adapter process.
function firstTurns(base) {
  return [
    // 1: a streamed answer, then an approval it waits for.
    {
      delay_ms: 1,
      before: [...streamed('m1', ['The answer ', 'is forty', ' two.']), ...approval('a1', 'Run the tests')],
      result: { stopReason: 'end_turn' },
    },
    // 2: runs until the page stops it.
    { delay_ms: 1, before: [{ do: 'await_file', path: join(base, 'go-ahead-2') }], result: { stopReason: 'cancelled' } },
    // 3: a question the phone answers, then a reply.
    {
      delay_ms: 1,
      before: [...question('q1', 'Which colour?', ['Blue', 'Green']), ...streamed('m3', ['Green ', 'it is.'])],
      result: { stopReason: 'end_turn' },
    },
    // 4: an approval left pending across a reload and a restart.
    { delay_ms: 1, before: approval('a3', 'Deploy the site'), result: { stopReason: 'end_turn' } },
  ];
}

// A process after a restart: its turns answer at once, each in an item of its own (`item`
// names them: item ids are the session's, whichever process wrote them).
function laterTurns(item) {
  return [1, 2].map((n) => ({ delay_ms: 1, before: streamed(`${item}-${n}`, ['Back ', 'again.']), result: { stopReason: 'end_turn' } }));
}

function adapterScript(turns) {
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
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
      // The adapter's new state, nothing else.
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

// ---- the steps ----

const SEND = 'button.qz-composer__send';
// Idle CPU is measured when ORBIVEL_JOURNEY_IDLE_SECONDS names its length (60 for the budget's
// figures).
const idleSeconds = Number(process.env.ORBIVEL_JOURNEY_IDLE_SECONDS ?? 0);
// The liveness limit of the page's sockets: the program's own 10 s.
const chosenStop = process.env.ORBIVEL_JOURNEY_STOP_SECONDS;
const SOCKET_IDLE_MS = 10_000;
// How long the window is stopped: past that limit, so its overdue ping runs as the process goes
// on. ORBIVEL_JOURNEY_STOP_SECONDS=600 for ten minutes.
const STOP_SECONDS = Number(chosenStop ?? SOCKET_IDLE_MS / 1000 + 5);
// The desktop and its web processes together, idle: at most this share of one core.
const IDLE_BUDGET = 0.02;

async function prompt(desktop, text) {
  await desktop.type('textarea[aria-label="Message"]', text);
  await desktop.click(`${SEND}[aria-label="Send message"]:not([disabled])`);
}

function turnEnded(desktop, what) {
  return until(() => desktop.js(`return document.querySelector('${SEND}')?.getAttribute('aria-label') === 'Send message';`), what);
}

// A new turn in the open session, answered by a restarted adapter process (laterTurns): its
// answer is shown once more than before.
async function turnAfterRestart(desktop, text) {
  const answers = async () => (await desktop.text()).split('Back again.').length - 1;
  const before = await answers();
  await prompt(desktop, text);
  await until(async () => (await answers()) > before, 'the answer of the restarted adapter');
  await turnEnded(desktop, 'the turn after the restart ended');
}

// The agent this desktop started: its process below the desktop's, and its TLS port (the
// listening port of its own that is not its loopback owner listener: the lower of the two is
// not guaranteed, so all of them are kept).
function agentOf(desktop) {
  const agent = descendants(desktop.pid).find((p) => p.exe === world.agentProgram);
  return { pid: agent?.pid, ports: agent ? [...listeningPorts(agent.pid)] : [] };
}

// Signed in and connected to this computer: the workbench of its agent.
async function toWorkbench(desktop) {
  await desktop.element('.qz-connections');
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

// Quits as the menu's "Quit Orbivel" does, through the application's actions on the bus.
function quit(id = 'dev.orbivel.app.desktop') {
  const path = '/' + id.replaceAll('.', '/');
  return spawnSync(
    'gdbus',
    ['call', '--session', '--dest', id, '--object-path', path, '--method', 'org.gtk.Actions.Activate', 'orbivel-menu', "[<'orbivel-quit'>]", '{}'],
    { encoding: 'utf8', timeout: 60_000 },
  );
}

// The secrets on disk that logs must never show: values under secret-sounding keys of the agent's
// and the desktop's JSON records.
function collectSecrets(folders) {
  const secrets = new Set();
  const visit = (value, key = '') => {
    if (typeof value === 'string') {
      if (/token|secret|proof|credential|owner|password/i.test(key) && value.length >= 16) secrets.add(value);
    } else if (value && typeof value === 'object') {
      for (const [k, v] of Object.entries(value)) visit(v, Array.isArray(value) ? key : k);
    }
  };
  // A web process that is still ending may remove its storage's journal files meanwhile.
  const walk = (folder) => {
    let entries = [];
    try {
      entries = readdirSync(folder, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile() && (statSync(path, { throwIfNoEntry: false })?.size ?? 1 << 20) < 1 << 20) {
        try {
          visit(JSON.parse(readFileSync(path, 'utf8')));
        } catch {
          // not a JSON record
        }
      }
    }
  };
  for (const folder of folders) if (existsSync(folder)) walk(folder);
  return secrets;
}

// The secrets (and any token of the control plane's form) found in the files of `folder`.
function sweep(folder, secrets) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const text = readFileSync(join(folder, name), 'utf8');
    for (const secret of secrets) if (text.includes(secret)) found.push(`${name}: ${secret.slice(0, 6)}…`);
    const token = /\b(?:rt|at|st|code)_[0-9a-f]{32}\b/.exec(text);
    if (token) found.push(`${name}: ${token[0].slice(0, 6)}…`);
  }
  return found;
}

// After the orderly quit the program itself ends, its web processes with it.
function desktopEnds(desktop) {
  return until(() => !alive(desktop.pid), 'the desktop process to end', 60_000);
}

const world = await makeWorld((base) => adapterScript(firstTurns(base)), { ORBIVEL_TEST_SOCKET_IDLE_MS: String(SOCKET_IDLE_MS) });
let desktop;
const start = () => new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
try {
  await check('first start shows the welcome screen', async () => {
    desktop = await start();
    const url = await desktop.url();
    expect(url.startsWith('orbivel://app/'), `the window shows ${url}`);
    await desktop.element('.qz-welcome__secondary:not([disabled])');
    await screen(desktop, '1-welcome', 'Welcome to Orbivel');
  });

  await check('sign-in through the stand-ins ends on the Connections page', async () => {
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 60_000);
    const address = new URL(opened.slice('open '.length));
    expect(address.searchParams.get('screen_hint') === 'sign-in', opened);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await screen(desktop, '2-connections', 'Connections');
  });

  await check('a phone pairs: it claims the invitation, the window shows its code and approves it', async () => {
    // The invitation the shell hands the page, read as it crosses (the phone would scan it).
    await desktop.js(`const handler = window.webkit.messageHandlers.orbivel;
      const post = handler.postMessage.bind(handler);
      window.journeyInvitations = [];
      handler.postMessage = async (message) => {
        const reply = await post(message);
        const found = /orbivel:\\/\\/pair\\/v2#[A-Za-z0-9_-]+/.exec(String(reply));
        if (found) window.journeyInvitations.push(found[0]);
        return reply;
      };`);
    await desktop.click('.qz-connections__row .qz-computer-menu summary');
    await desktop.clickButton('Connect a device');
    await desktop.element('img.qz-pairing-qr');
    await screen(desktop, '2a-pairing-invitation', 'Waiting for a device to scan.');
    const links = await desktop.js('return window.journeyInvitations;');
    expect(links.length === 1, `${links.length} invitations reached the page`);
    const claimed = await world.standIn.ask(`claim ${links[0]} Test phone`);
    const code = /^claimed (\d{6})$/.exec(claimed)?.[1];
    expect(code, `claim: ${claimed}`);
    await desktop.element('.qz-comparison-code');
    const shown = await desktop.js(`return document.querySelector('.qz-comparison-code').textContent;`);
    expect(shown === `${code.slice(0, 3)} ${code.slice(3)}`, `code ${shown}, the phone's ${code}`);
    await desktop.textShown('Connection request · Test phone');
    await desktop.clickButton('Approve');
    await screen(desktop, '2b-phone-paired', 'Device approved. Complete setup on your phone.');
    const admitted = await world.standIn.ask('hello');
    expect(admitted === 'welcomed', `hello: ${admitted}`);
    await desktop.click('dialog .qz-setup-close');
    await until(async () => !(await desktop.js(`return document.querySelector('dialog[open]') !== null;`)), 'the dialog closed');
    // This computer's devices, as the window's commands read them, list the phone.
    const names = await desktop.jsAsync(`const call = async (cmd, args = {}) =>
        JSON.parse(await window.webkit.messageHandlers.orbivel.postMessage({ cmd, args }));
      const own = await call('desktop_local_access_context');
      const listed = await call('desktop_local_access_devices', { computerId: own.computer_id, registrationEpoch: own.registration_epoch });
      return (listed.devices ?? []).filter((d) => d.revoked !== true).map((d) => d.name);`);
    expect(JSON.stringify(names) === '["Test phone"]', `devices ${JSON.stringify(names)}`);
  });

  await check('"This computer" connects and its workbench opens', async () => {
    await toWorkbench(desktop);
    await screen(desktop, '3-workbench', 'Open a folder on your computer to find your sessions.');
  });

  await check('a folder opened as a workspace', async () => {
    await desktop.click('button[aria-label="Open workspace"]');
    // The browser's first listing (of the base folder, which holds the project) sets the path
    // field: typed before it lands, the path would be replaced or run into the listed one.
    await desktop.element('//button[normalize-space()="project"]', 'the first listing', undefined, 'xpath');
    const field = '.qz-library__browser input[type="text"], input[type="text"]';
    await desktop.type(field, world.project);
    await until(
      async () => (await desktop.js(`return document.querySelector('${field}').value;`)) === world.project,
      'the typed folder path',
    );
    await desktop.click('.qz-library__open-folder:not([disabled])');
    await desktop.element('button[aria-label="New session in project"]');
    await screen(desktop, '4-workspace', 'project');
  });

  await check('a new session\'s prompt streams its answer; the approval card is answered', async () => {
    await desktop.click('button[aria-label="New session in project"]');
    await desktop.element('select[aria-label="Coding agent"] option[value="fake"]');
    await desktop.click('select[aria-label="Coding agent"] option[value="fake"]');
    await until(
      () => desktop.js(`return document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Fake model';`),
      'the fake model chosen',
    );
    await prompt(desktop, 'What is the answer?');
    await desktop.textShown('The answer is forty two.');
    const card = 'section.qz-interaction[aria-label="Approval required"]';
    await desktop.element(card);
    await screen(desktop, '5-approval', 'Run the tests');
    const buttons = await desktop.js(`return [...document.querySelectorAll('${card} .qz-interaction__actions button')].map((b) => b.textContent);`);
    expect(JSON.stringify(buttons) === '["Allow once","Deny"]', `buttons ${buttons}`);
    await desktop.click(`${card} .qz-interaction__actions button:first-child`);
    await until(async () => !(await desktop.js(`return document.querySelector('${card}') !== null;`)), 'the card answered');
    await until(() => world.adapterLines().some((l) => l.includes('"id":"a1"') && l.includes('allow_once')), 'the answer at the adapter');
  });

  await check('the turn is stopped', async () => {
    await turnEnded(desktop, 'the first turn ended');
    await prompt(desktop, 'Wait for me');
    await desktop.click(`${SEND}[aria-label="Stop response"]:not([disabled])`);
    await until(() => world.adapterLines().some((l) => l.includes('"cancel_turn"')), 'cancel_turn at the adapter');
    writeFileSync(join(world.base, 'go-ahead-2'), '');
    await screen(desktop, '6-stopped', 'Response stopped');
  });

  await check('the phone answers the question the window shows; the window shows its answer', async () => {
    await turnEnded(desktop, 'the second turn ended');
    await prompt(desktop, 'Pick a colour');
    const card = 'section.qz-interaction[aria-label="Question"]';
    await desktop.element(card);
    await screen(desktop, '6a-question', 'Which colour?');
    const answered = await world.standIn.ask('answer Green');
    expect(answered === 'answered Which colour?', `the phone: ${answered}`);
    await until(async () => !(await desktop.js(`return document.querySelector('${card}') !== null;`)), 'the card gone');
    await until(() => world.adapterLines().some((l) => l.includes('"id":"q1"') && l.includes('"answers":["Green"]')), 'the answer at the adapter');
    await desktop.textShown('Green it is.');
    // The settled question in the transcript holds the phone's answer: looked at once the turn
    // has ended, so that no later change of the transcript moves or redraws the row under the
    // clicks that open it.
    await turnEnded(desktop, 'the question\'s turn ended');
    const row = 'article.qz-conversation__item[data-item-id^="question-"]';
    await desktop.click(`${row} > details > summary`);
    await desktop.click(`${row} details.qz-conversation__raw > summary`);
    await until(
      () => desktop.js(`return document.querySelector('${row} details.qz-conversation__raw pre')?.textContent.includes('"answers":["Green"]');`),
      'the answer in the transcript',
    );
    await screen(desktop, '6b-answered-by-phone', 'Green it is.');
  });

  await check('a pending approval is still there and answerable after a reload', async () => {
    await prompt(desktop, 'Deploy it');
    const card = 'section.qz-interaction[aria-label="Approval required"]';
    await desktop.element(card);
    await desktop.textShown('Deploy the site');
    await desktop.reload();
    await toWorkbench(desktop);
    await desktop.click('.qz-library__session');
    await desktop.textShown('Deploy the site');
    await desktop.element(`${card} .qz-interaction__actions button`);
    await screen(desktop, '7-pending-after-reload', 'Deploy the site');
  });

  await check('kill -9 of the agent during a turn: the failed state, then "Restart" brings the session back', async () => {
    // The turn that asked for the approval still runs.
    const agent = agentOf(desktop);
    expect(agent.pid && alive(agent.pid), `the agent ${JSON.stringify(agent)}`);
    world.script(adapterScript(laterTurns('m-after-kill')));
    const adapters = descendants(agent.pid);
    expect(adapters.length > 0, 'no adapter runs the turn');
    process.kill(agent.pid, 'SIGKILL');
    // Its adapters see their input end and go with it, whatever their turns were waiting on.
    await until(() => adapters.every((p) => !alive(p.pid)), 'the killed agent\'s adapters to end', 60_000);
    const notice = 'section.qz-agent-status';
    await desktop.element(notice, 'the failed state', 60_000);
    await screen(desktop, '8-agent-failed', 'This computer’s Agent stopped working.');
    const text = await desktop.js(`return document.querySelector('${notice}').textContent;`);
    expect(text.includes('The local Agent exited unexpectedly (signal: 9 (SIGKILL)).'), `the notice says ${text}`);
    const offered = await desktop.js(`return [...document.querySelectorAll('${notice} button')].map((b) => b.textContent);`);
    expect(JSON.stringify(offered) === '["Retry","Restart","Coding agents"]', `recovery commands ${offered}`);
    await desktop.click(`${notice} button:nth-child(2)`);
    await until(async () => !(await desktop.js(`return document.querySelector('${notice}') !== null;`)), 'the notice gone', 90_000);
    // The notice goes as soon as the desktop is starting the agent again, before its process runs.
    const next = await until(() => {
      const started = agentOf(desktop);
      return started.pid && started.pid !== agent.pid ? started : null;
    }, 'a new agent', 90_000);
    // The workbench comes back by itself once this computer is connected again.
    await until(
      () => desktop.js(`return document.querySelector('.qz-connections')?.hidden === true && document.querySelector('aside.qz-library__sidebar') !== null;`),
      'the workbench back',
      90_000,
    );
    await desktop.click('.qz-library__session');
    // Read from the new agent, not left over from the lost connection: it settled the turn the
    // kill cut off.
    await desktop.textShown('Response failed');
    for (const text of ['What is the answer?', 'The answer is forty two.', 'Wait for me', 'Response stopped', 'Deploy it', 'Deploy the site']) {
      await desktop.textShown(text);
    }
    await screen(desktop, '9-history-after-agent-restart', 'Deploy it');
  });

  await check('the resumed session takes a new turn after the agent restart', async () => {
    await turnAfterRestart(desktop, 'Are you back?');
  });

  await check(`the window stopped for ${STOP_SECONDS} s (SIGSTOP, then SIGCONT) goes on, the transcript shown once`, async () => {
    // The desktop and its web processes; the agent it supervises runs on.
    const window = [desktop.pid, ...descendants(desktop.pid).filter((p) => p.exe.includes('/webkit2gtk-')).map((p) => p.pid)];
    for (const pid of window) process.kill(pid, 'SIGSTOP');
    await sleep(STOP_SECONDS * 1000);
    for (const pid of window) process.kill(pid, 'SIGCONT');
    await turnAfterRestart(desktop, 'Anyone there?');
    const text = await desktop.text();
    const times = (line) => text.split(line).length - 1;
    for (const line of ['What is the answer?', 'The answer is forty two.', 'Wait for me', 'Pick a colour', 'Green it is.', 'Deploy it', 'Are you back?', 'Anyone there?']) {
      expect(times(line) === 1, `"${line}" shown ${times(line)} times`);
    }
    expect(times('Back again.') === 2, `"Back again." shown ${times('Back again.')} times`);
    await screen(desktop, '9b-after-stop', 'Anyone there?');
  });

  let agent;
  await check('quit stops the agent and its adapters in order; the port is closed', async () => {
    agent = agentOf(desktop);
    expect(agent.pid && alive(agent.pid), `the agent ${JSON.stringify(agent)}`);
    expect(agent.ports.length > 0, 'the agent listens on no port');
    const family = descendants(desktop.pid).filter((p) => !p.exe.includes('/webkit2gtk-'));
    world.script(adapterScript(laterTurns('m-after-restart')));
    desktop.quitting = true;
    const asked = quit();
    expect(asked.status === 0, `quit: ${asked.stderr}`);
    await until(() => family.every((p) => !alive(p.pid)), 'the agent and the adapters to end', 60_000).catch((error) => {
      const left = family.filter((p) => alive(p.pid)).map((p) => `${p.pid} ${p.exe}`);
      throw new Error(`${error.message}; left: ${left.join(', ')}`);
    });
    const open = agent.ports.filter((port) => listeningPorts().has(port));
    expect(open.length === 0, `ports ${open} still listening`);
    await desktopEnds(desktop);
    await desktop.close();
    desktop = undefined;
  });

  await check('a restart shows the whole history', async () => {
    desktop = await start();
    await toWorkbench(desktop);
    await desktop.click('.qz-library__session');
    for (const text of ['What is the answer?', 'The answer is forty two.', 'Wait for me', 'Response stopped', 'Deploy it', 'Are you back?']) {
      await desktop.textShown(text);
    }
    await screen(desktop, '10-history-after-restart', 'The answer is forty two.');
    await turnAfterRestart(desktop, 'Still there?');
  });
  // Idle CPU of the desktop and its web processes, the window shown and then minimized (no tray
  // host runs on the test's bus, so hiding minimizes): a measurement, run on request.
  if (idleSeconds > 0) {
    await check(`idle CPU over ${idleSeconds} s, shown and hidden, stays within ${IDLE_BUDGET * 100}% of a core`, async () => {
      // The share of a core each process used, by its program's name, and their sum.
      const measure = async () => {
        const family = [{ pid: desktop.pid, exe: program }, ...descendants(desktop.pid).filter((p) => p.exe.includes('/webkit2gtk-'))];
        const before = family.map((p) => cpuSeconds(p.pid));
        await sleep(idleSeconds * 1000);
        const shares = family.map((p, n) => ({ name: p.exe.split('/').pop(), share: (cpuSeconds(p.pid) - before[n]) / idleSeconds }));
        return { total: shares.reduce((sum, p) => sum + p.share, 0), shares };
      };
      const show = ({ total, shares }) =>
        `${(total * 100).toFixed(2)}% (${shares.map((p) => `${p.name} ${(p.share * 100).toFixed(2)}%`).join(', ')})`;
      // Idle begins once the page's start is over: the restarted window reads the session's
      // history and runs its first turn, a few seconds of script at full speed. The measurement
      // starts after the first 5 s quiet enough to count as idle (the time until then is shown).
      const settling = Date.now();
      await until(async () => {
        const pids = [desktop.pid, ...descendants(desktop.pid).filter((p) => p.exe.includes('/webkit2gtk-')).map((p) => p.pid)];
        const before = pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
        await sleep(5_000);
        return (pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0) - before) / 5 <= IDLE_BUDGET * 2;
      }, 'the window to settle', 120_000);
      console.log(`     settled after ${((Date.now() - settling) / 1000).toFixed(0)} s`);
      const shown = await measure();
      await desktop.minimize();
      const hidden = await measure();
      await desktop.restore().catch(() => {});
      console.log(`     idle CPU of a core: shown ${show(shown)}; hidden ${show(hidden)}`);
      expect(shown.total <= IDLE_BUDGET && hidden.total <= IDLE_BUDGET, 'over the idle budget');
    });
  }

  await check('a pending approval after quitting and starting again', async () => {
    // The agent's orderly stop ends the turn that asked; the next agent settles what it left
    // open (the turn failed, its approval denied): the restarted window shows the request
    // answered and offers nothing to answer.
    const card = 'section.qz-interaction[aria-label="Approval required"]';
    await screen(desktop, '11-approval-after-restart', 'Deploy it');
    const pending = await desktop.js(`return document.querySelector('${card}') !== null;`);
    expect(!pending, 'an approval card the agent can no longer take is offered');
  });

  await check('the last quit stops the agent again; no log or console holds a secret', async () => {
    const agent = agentOf(desktop);
    const family = descendants(desktop.pid).filter((p) => !p.exe.includes('/webkit2gtk-'));
    desktop.quitting = true;
    expect(quit().status === 0, 'quit');
    await until(() => family.every((p) => !alive(p.pid)), 'the agent and the adapters to end', 60_000);
    const open = agent.ports.filter((port) => listeningPorts().has(port));
    expect(agent.ports.length > 0 && open.length === 0, `ports ${agent.ports}: ${open} still listening`);
    await desktopEnds(desktop);
    await desktop.close();
    desktop = undefined;
    const secrets = collectSecrets([world.agentData, join(world.agentData, 'desktop')]);
    expect(secrets.size > 0, 'no secret found to look for');
    const found = sweep(world.logs, secrets);
    expect(found.length === 0, `secrets in the logs: ${found.join(', ')}`);
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
// A passing run leaves nothing behind; a failing one keeps its folder (logs, home) for a look.
// WebKit's web process outlives the window by a moment and may still write its shader cache
// into the home folder while it is removed: the removal is tried again for a few seconds.
if (failed === 0) rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
else console.log(`     the run's folder: ${world.base}`);
process.exit(failed === 0 ? 0 : 1);
