// The real program's own start-up, nothing put in its place: orbivel-desktop-test under
// WebKitWebDriver on a display and session bus of its own. Its login shell exports a marker and
// puts a folder of openers first on the PATH, where "xdg-open" cannot start and "gio" records
// what it is asked; the agent is the real one, found through the program's override variable.
// Checked: without an agent the program stops with its message; the supervised agent and the
// openers run in the login shell's environment, the opener chain passing over the one that fails;
// a window's close request keeps the window and withdraws its pairing invitation at the agent.
// Environment (set by CTest): ORBIVEL_DESKTOP_TEST_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER, ORBIVEL_STAND_IN, ORBIVEL_CLOSE_REQUEST, ORBIVEL_TEST_OUTPUT. Run
// under tests/with-display.
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { Desktop, alive, descendants, screenshot, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = required('ORBIVEL_TEST_OUTPUT');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');
const closeRequest = required('ORBIVEL_CLOSE_REQUEST');
const MARK = 'ORBIVEL_LOGIN_MARK=from-the-login-shell';

const results = [];
let desktop;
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
      screenshot(join(output, `startup-failed-${results.length}.png`));
    }
    throw error;
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function script(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// A command through the page's own bridge to the shell: its answer, or `{ error }` with the
// sentence when the shell rejected it (the message of its {code, message}).
function command(cmd, args = {}) {
  return desktop.jsAsync(
    `try {
       return JSON.parse(await window.webkit.messageHandlers.orbivel.postMessage({ cmd: arguments[0], args: arguments[1] }));
     } catch (error) {
       const text = String(error?.message ?? error);
       try {
         return { error: JSON.parse(text).message };
       } catch {
         return { error: text };
       }
     }`,
    cmd,
    args,
  );
}

// The agent's owner API, as the desktop calls it: the HTTP status of one request.
function ownerStatus(record, method, path) {
  const [, host, port] = /^\[?([^\]]+)\]?:(\d+)$/.exec(record.addr);
  return new Promise((resolve, reject) => {
    const asked = request(
      {
        host,
        port: Number(port),
        method,
        path,
        headers: { authorization: `Bearer ${record.owner_token}` },
        // The agent's own certificate; which one it is does not matter to this question.
        rejectUnauthorized: false,
        timeout: 10_000,
      },
      (answer) => {
        answer.resume();
        answer.on('end', () => resolve(answer.statusCode));
      },
    );
    asked.on('timeout', () => asked.destroy(new Error('the owner API did not answer')));
    asked.on('error', reject);
    asked.end();
  });
}

const world = await makeWorld(() => ({ methods: {} }));
const openers = join(world.base, 'openers');
mkdirSync(openers);
// Found first but not a program: the opener chain must go on to the next candidate.
script(join(openers, 'xdg-open'), 'this is not a program\n');
const gioLog = join(world.base, 'gio.log');
script(
  join(openers, 'gio'),
  `#!/bin/sh\nprintf '%s %s\\n' "$*" "$ORBIVEL_LOGIN_MARK" >> '${gioLog}'\n` +
    `printf 'open %s\\n' "$2" >> '${join(world.base, 'opened.log')}'\n`,
);
// What a person's login files would do: export a variable, change the PATH, and leave a
// process of their own behind (out of the shell's group, holding its output open for a while),
// which must not hold up the capture.
const loginShell = join(world.base, 'marking-login-shell');
const leftBehind = join(world.base, 'left-behind');
script(
  loginShell,
  `#!/bin/sh\nexport ${MARK}\nexport PATH='${openers}':"$PATH"\n` +
    `rm -f '${leftBehind}'\nsetsid sh -c 'echo $$ > "${leftBehind}"; exec sleep 20' &\n` +
    `while [ ! -s '${leftBehind}' ]; do sleep 0.01; done\n` +
    'shift\nexec /bin/sh -c "$1"\n',
);
const env = { ...world.env, SHELL: loginShell };
const start = () => new Desktop(program, env, join(world.logs, 'desktop.log')).start();

try {
  await check('without an agent executable the program stops with its message', async () => {
    const { ORBIVEL_ORBIVEL_BIN: _, ...withoutAgent } = env;
    const ran = spawnSync(program, [], { env: withoutAgent, encoding: 'utf8', timeout: 120_000 });
    expect(ran.status !== null && ran.status !== 0, `the program ended with ${ran.status} (${ran.signal})`);
    expect(
      ran.stderr.includes('The bundled orbivel executable could not be found'),
      `standard error: ${ran.stderr}`,
    );
    // The process the login files left behind did not cost the login environment.
    expect(!ran.stderr.includes('Could not load the login shell environment'), `standard error: ${ran.stderr}`);
  });

  await check('the program starts and shows the welcome screen', async () => {
    desktop = await start();
    await desktop.element('.qz-welcome__secondary:not([disabled])');
  });

  await check('the supervised agent runs in the login shell\'s environment', async () => {
    const started = await command('desktop_agent_start');
    expect(started.error === undefined, `desktop_agent_start: ${started.error}`);
    const agent = await until(
      () => descendants(desktop.pid).find((p) => p.exe === world.agentProgram),
      'the agent below the desktop',
    );
    const environment = readFileSync(`/proc/${agent.pid}/environ`, 'utf8').split('\0');
    expect(environment.includes(MARK), 'the agent lacks the login shell\'s variable');
    const path = environment.find((pair) => pair.startsWith('PATH='));
    expect(path?.startsWith(`PATH=${openers}:`), `the agent's ${path}`);
  });

  await check('an opener that cannot start is passed over for the next, which sees the login environment', async () => {
    const url = 'https://example.invalid/journey?step=open';
    const opened = await command('desktop_open_authentication_url', { url });
    expect(opened === null, `desktop_open_authentication_url: ${JSON.stringify(opened)}`);
    const line = await until(
      () => existsSync(gioLog) && readFileSync(gioLog, 'utf8').split('\n').find(Boolean),
      'gio asked to open',
      30_000,
    );
    expect(line === `open ${url} from-the-login-shell`, `gio was asked: ${line}`);
  });

  await check('a closed window is kept, and its pairing invitation is gone at the agent', async () => {
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the opener', 30_000);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await desktop.textShown('Connections');

    const invitation = await command('desktop_pairing_start');
    expect(invitation.error === undefined, `desktop_pairing_start: ${invitation.error}`);
    const record = JSON.parse(readFileSync(join(world.agentData, 'agent.runtime.json'), 'utf8'));
    const path = `/v2/pairing/invitations/${invitation.id}`;
    expect((await ownerStatus(record, 'GET', path)) === 200, 'the invitation is not open at the agent');

    const asked = spawnSync(closeRequest, ['Orbivel'], { env, encoding: 'utf8', timeout: 20_000 });
    expect(asked.status === 0, `close request: ${asked.stdout}${asked.stderr}`);
    const closed = 'Pairing setup was closed. Create a new invitation.';
    let status;
    await until(async () => {
      status = await command('desktop_pairing_status', { id: invitation.id });
      return status.error === closed;
    }, 'the window\'s invitation withdrawn').catch((error) => {
      throw new Error(`${error.message}; its status: ${JSON.stringify(status)}; ${asked.stderr}`);
    });
    await until(async () => (await ownerStatus(record, 'GET', path)) === 410, 'the invitation gone at the agent');
    const claimed = await world.standIn.ask(`claim ${invitation.invitation} Test phone`);
    expect(claimed === 'failed claim answered 410', `the claim: ${claimed}`);

    // The window is still there, its page and sign-in with it.
    expect(alive(desktop.pid), 'the program ended');
    expect((await desktop.text()).includes('Connections'), 'the page was not kept');
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
// A failing run keeps its folder (logs, home) for a look. A web process that is still ending may
// write its shader cache meanwhile: what it keeps writing is left to the system's temporary files.
if (failed === 0) {
  try {
    rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch (error) {
    console.log(`     left behind: ${error.message}`);
  }
} else {
  console.log(`     the run's folder: ${world.base}`);
}
process.exit(failed === 0 ? 0 : 1);
