// The world around the program in a journey: a private home with the fake adapter installed in
// the agent's adapter store and the agent linked to a control plane, an unlocked gnome-keyring
// on the session bus (the program keeps the account in the Secret Service), the stand-in of the
// hosted parties and of a phone, a system opener that logs what it is asked to open, and a login
// shell that keeps the environment it is given.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './driver.mjs';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name}`);
  return value;
}

function script(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// The stand-in (desktop-pairing-stand-in) of both control planes, the desktop's account with its
// identity provider and the one this computer's agent is linked to, and of the phone; it also
// plays the browser for the addresses it is given. It answers each line with one line: `ask`.
function startStandIn(program, folder, log, args = []) {
  const child = spawn(program, [folder, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  process.once('exit', () => child.kill('SIGKILL'));
  const lines = [];
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
  });
  child.stderr.on('data', (chunk) => writeFileSync(log, chunk, { flag: 'a' }));
  const next = (what, ms) =>
    until(() => {
      if (lines.length > 0) return { line: lines.shift() };
      if (child.exitCode !== null) throw new Error(`the stand-in ended with ${child.exitCode}`);
      return undefined;
    }, what, ms).then(({ line }) => line);
  return {
    next,
    ask(line, ms = 60_000) {
      child.stdin.write(line + '\n');
      return next(`the stand-in's answer to "${line.split(' ')[0]}"`, ms);
    },
    close: () => child.stdin.end(),
  };
}

// The fake adapter of a journey whose one provider session has the model "fake-model" and the
// two permission modes; `startTurn` is what its start_turn does.
export function fakeAdapterScript(startTurn) {
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true }];
  const mode = (name) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  return {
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
      start_turn: startTurn,
      cancel_turn: { result: null },
    },
  };
}

// `adapterScript(base)`: the fake adapter's script (an object) for the world's folder. Each
// adapter process reads the script as it starts: `world.script(next)` gives the processes started
// from then on another one. `settings`: more of the program's environment. `standInArgs`: the
// stand-in's options after its folder (["--unlinked"]: the desktop links the agent itself).
export async function makeWorld(adapterScript, settings = {}, standInArgs = []) {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-journey-'));
  const home = join(base, 'home');
  // Where the stand-in runs the agent once and links it.
  const data = join(home, 'data');
  const agentData = join(data, 'orbivel', 'production');
  mkdirSync(agentData, { recursive: true, mode: 0o700 });
  // A port of its own, chosen by the system, so journeys side by side do not meet.
  writeFileSync(join(agentData, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
  const scriptFile = join(base, 'adapter-script.json');
  const writeScript = (value) => writeFileSync(scriptFile, JSON.stringify({ ...value, log: join(base, 'adapter.log') }));
  writeScript(adapterScript(base));
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(agentData, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), scriptFile],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);

  const bin = join(base, 'bin');
  mkdirSync(bin);
  const opened = join(base, 'opened.log');
  // The system opener: records its arguments, one line each call.
  script(join(bin, 'xdg-open'), `#!/bin/sh\nprintf 'open %s\\n' "$*" >> '${opened}'\n`);
  // The login shell: runs the capture command in the environment it got (a real login shell
  // would read the machine's profile and put its own PATH in place of the test's).
  const shell = join(bin, 'login-shell');
  script(shell, '#!/bin/sh\nshift\nexec /bin/sh -c "$1"\n');

  const project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'README.md'), '# project\n');

  const logs = join(base, 'logs');
  mkdirSync(logs);
  // It writes the desktop control plane's authority and the agent program linked to the other.
  const standIn = startStandIn(required('ORBIVEL_STAND_IN'), home, join(logs, 'stand-in.log'), standInArgs);
  const ready = await standIn.next('the stand-in ready', 120_000);
  const controlPlane = /^ready (\S+)$/.exec(ready)?.[1];
  if (!controlPlane) throw new Error(`the stand-in did not get ready: ${ready}`);

  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    PATH: `${bin}:${process.env.PATH}`,
    SHELL: shell,
    ORBIVEL_ORBIVEL_BIN: join(home, 'orbivel'),
    ORBIVEL_TEST_CONTROL_PLANE: controlPlane,
    ORBIVEL_TEST_TRUST: join(home, 'authority.pem'),
    ...settings,
  };
  // The keyring: unlocked with a password of the test's, its files in the private home.
  const keyring = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    env,
    input: 'orbivel-journey',
    encoding: 'utf8',
  });
  if (keyring.status !== 0) throw new Error(`gnome-keyring-daemon: ${keyring.stderr}`);
  const keyringPid = /GNOME_KEYRING_PID=(\d+)/.exec(keyring.stdout)?.[1];

  // The agent program the desktop starts through the stand-in's script.
  const agentProgram = /exec '([^']+)'/.exec(readFileSync(join(home, 'orbivel'), 'utf8'))?.[1];
  return {
    base,
    home,
    agentData,
    agentProgram,
    project,
    logs,
    env,
    standIn,
    keyringPid: keyringPid ? Number(keyringPid) : undefined,
    script: writeScript,
    // The addresses the program asked the system opener to open, from line `from` on.
    opened(from = 0) {
      if (!existsSync(opened)) return [];
      return readFileSync(opened, 'utf8').split('\n').filter(Boolean).slice(from);
    },
    adapterLines() {
      const path = join(base, 'adapter.log');
      if (!existsSync(path)) return [];
      return readFileSync(path, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => line.slice(line.indexOf('\t') + 1));
    },
  };
}
