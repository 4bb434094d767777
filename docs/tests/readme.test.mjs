// The README as a guide that cannot drift: every command line it lists is the agent's own
// `--help` (usage and text), every option line is the option's help row, the files and links it
// names exist, and its example commands (paths, serve and its ready record, a second agent with
// --reuse, the debug endpoint, back-up and reset) do what it says, on the real `orbivel` with a
// data directory of the test's own.
// Usage: node readme.test.mjs <source folder> <orbivel>
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const source = resolve(process.argv[2]);
const agent = resolve(process.argv[3]);
const readme = readFileSync(join(source, 'README.md'), 'utf8');

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n  ${error?.stack ?? error}`);
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// The lines of one "## <title>" section.
function section(title) {
  const lines = readme.split('\n');
  const start = lines.findIndex((line) => line === `## ${title}`);
  expect(start >= 0, `the README has no section "${title}"`);
  const end = lines.findIndex((line, i) => i > start && line.startsWith('## '));
  return lines.slice(start + 1, end < 0 ? undefined : end);
}
// "- `<code>` — <text>" bullets.
function bullets(lines) {
  return lines.map((line) => /^- `([^`]+)` — (.+)$/.exec(line)).filter(Boolean).map(([, code, text]) => ({ code, text }));
}

// The program as a person runs it: under the name `orbivel`, in an environment of the test's.
function run(args, env) {
  return spawnSync(agent, args, { encoding: 'utf8', env, argv0: 'orbivel', timeout: 120_000 });
}
function home() {
  const base = mkdtempSync(join(tmpdir(), 'orbivel-readme-'));
  const env = { PATH: process.env.PATH, HOME: base };
  return { base, env, data: join(base, '.local', 'share', 'orbivel', 'production') };
}
function paths(env) {
  const reply = run(['paths'], env);
  expect(reply.status === 0, `paths exited ${reply.status}: ${reply.stderr}`);
  return JSON.parse(reply.stdout);
}

// `orbivel serve` until its first standard-output record, which is returned with the process.
// Every wait ends on the record or on the process's end.
async function serve(args, env) {
  const child = spawn(agent, ['serve', ...args], { env, argv0: 'orbivel', stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
  const first = new Promise((done) => createInterface({ input: child.stdout }).once('line', done));
  const record = await Promise.race([first, ended.then((end) => ({ end }))]);
  if (typeof record !== 'string') throw new Error(`serve ended (${JSON.stringify(record.end)}) before its record: ${stderr}`);
  return { child, record: JSON.parse(record), stderr: () => stderr, ended };
}
async function stop(served) {
  served.child.kill('SIGTERM');
  const end = await served.ended;
  expect(end.code === 0, `serve ended with ${JSON.stringify(end)}: ${served.stderr()}`);
}

await check('the README lists every command as its --help shows it', async () => {
  const listed = bullets(section('The command line')).filter((b) => b.code.startsWith('orbivel '));
  const names = listed.map((b) => b.code.split(' ').slice(1).filter((w) => /^[a-z][a-z-]*$/.test(w)).join(' '));
  for (const [i, { code, text }] of listed.entries()) {
    const words = names[i].split(' ');
    const help = run([...words, '--help']);
    expect(help.status === 0, `${code} --help exited ${help.status}: ${help.stderr}`);
    const lines = help.stdout.split('\n');
    const usage = lines.find((line) => line.startsWith('Usage: '));
    expect(usage === `Usage: ${code}`, `${names[i]}: the README shows \`${code}\`, --help "${usage}"`);
    // A command without a text of its own is described by its group's.
    let described = lines[0];
    if (described.startsWith('Usage: ')) described = run([...words.slice(0, -1), '--help']).stdout.split('\n')[0];
    expect(described === text, `${names[i]}: the README says "${text}", --help "${described}"`);
  }
  // Every command --help lists is in the README.
  const groups = ['', ...new Set(names.map((n) => n.split(' ').slice(0, -1).join(' ')).filter(Boolean))];
  for (const group of groups) {
    const help = run([...(group ? group.split(' ') : []), '--help']).stdout;
    const commands = help.split('\nCommands:\n')[1]?.split('\n\n')[0].split('\n').map((l) => l.trim().split(/\s+/)[0]) ?? [];
    for (const command of commands.filter((c) => c && c !== 'help')) {
      const full = group ? `${group} ${command}` : command;
      expect(names.includes(full) || groups.includes(full), `orbivel ${full} is not in the README`);
    }
  }
});

await check("the README's options of serve are its --help rows", async () => {
  const options = bullets(section('The command line')).filter((b) => b.code.startsWith('--'));
  const rows = run(['serve', '--help']).stdout.split('\n').map((line) => line.trim().split(/\s{2,}/));
  const listed = rows.filter(([label]) => label?.startsWith('--') && label !== '--help');
  expect(options.length === listed.length, `the README lists ${options.length} options, --help ${listed.length}`);
  for (const { code, text } of options) {
    const row = listed.find(([label]) => label === code);
    expect(row?.[1] === text, `${code}: the README says "${text}", --help "${row?.[1]}"`);
  }
});

await check('the files, links and make targets the README names exist', async () => {
  const makefile = readFileSync(join(source, 'Makefile'), 'utf8');
  for (const [, target] of readme.matchAll(/`make ([a-z-]+)`/g)) {
    expect(new RegExp(`^${target}:`, 'm').test(makefile), `make ${target} is not a target`);
  }
  const named = [...readme.matchAll(/\]\(([^)#]+)\)/g)].map((m) => m[1]);
  named.push(...[...readme.matchAll(/`((?:\.ci|docs|scripts)\/[^`\s]+)`/g)].map((m) => m[1]));
  expect(named.length >= 3, `only ${named.length} paths found`);
  for (const path of named) expect(existsSync(join(source, path)), `${path} does not exist`);
});

await check('`orbivel paths` prints the data directory the README gives', async () => {
  const places = [...section('Where your data lives').join('\n').matchAll(/`([^`]*orbivel\/production)`/g)].map((m) => m[1]);
  expect(places.includes('$XDG_DATA_HOME/orbivel/production') && places.includes('~/.local/share/orbivel/production'), `${places}`);
  const { base, env } = home();
  expect(paths(env).data_dir === join(base, '.local/share/orbivel/production'), 'without XDG_DATA_HOME');
  const xdg = join(base, 'xdg');
  expect(paths({ ...env, XDG_DATA_HOME: xdg }).data_dir === join(xdg, 'orbivel/production'), 'with XDG_DATA_HOME');
  rmSync(base, { recursive: true, force: true });
});

await check('serve, its ready record, a second agent with --reuse, the debug endpoint, back-up and reset', async () => {
  const { base, env, data } = home();
  try {
    // The example's fixed debug port, here any free one: the endpoint says where it listens.
    const example = /`orbivel serve --debug-address 127\.0\.0\.1:(\d+)`, then\s+`curl (http:\/\/127\.0\.0\.1:\d+(\/[^`]+))`/.exec(readme);
    expect(example, 'the README has no debug endpoint example');
    const served = await serve(['--addr', '127.0.0.1:0', '--debug-address', '127.0.0.1:0'], env);
    const ready = served.record;
    expect(ready.event === 'ready' && ready.data_dir === data, `ready ${JSON.stringify(ready)}`);
    expect(/^[0-9a-zA-Z_-]{64}$/.test(ready.owner_token ?? '') && ready.listen_addr, 'the ready record has no owner token or address');
    const endpoint = /debug endpoint (http:\/\/127\.0\.0\.1:\d+)/.exec(served.stderr())?.[1];
    expect(endpoint, `no debug endpoint on stderr: ${served.stderr()}`);
    const snapshot = await fetch(endpoint + example[3]);
    expect(snapshot.status === 200, `${example[3]}: ${snapshot.status}`);
    const body = await snapshot.text();
    expect(!body.includes(ready.owner_token), 'the debug endpoint shows the owner token');

    const owned = /\*\*Another agent already runs\*\* \(a second one stops with "([^"]+)"\)/.exec(readme.replace(/\n\s*/g, ' '))?.[1];
    expect(owned, 'the README does not say how a second agent shows');
    const second = run(['serve', '--addr', '127.0.0.1:0'], env);
    expect(second.status === 1 && second.stderr.includes(owned), `a second agent exited ${second.status}: ${second.stderr}`);
    const attached = await serve(['--reuse'], env);
    expect(attached.record.event === 'attached' && attached.record.listen_addr === ready.listen_addr, `reuse ${JSON.stringify(attached.record)}`);
    const reused = await attached.ended;
    expect(reused.code === 0, `--reuse ended with ${JSON.stringify(reused)}`);
    expect(existsSync(join(data, 'agent.runtime.json')), 'no agent.runtime.json while the agent runs');
    await stop(served);

    // What a first start leaves in the data directory, as the README's table names it.
    const table = section('Where your data lives').map((l) => /^\| `([^`]+)` \|/.exec(l)?.[1]).filter(Boolean);
    const later = { 'agent.account.json': 'the account link', 'desktop/': 'the desktop' };
    for (const name of table.filter((n) => !(n in later))) expect(existsSync(join(data, name)), `${name} is not in the data directory`);
    const fingerprint = paths(env).local_fingerprint;
    expect(fingerprint, 'no identity after the first start');

    // The README's back-up command, restored into a new home, keeps the identity.
    const backup = /\(`(tar -czpf [^`]+)`\)/.exec(readme)?.[1];
    expect(backup, 'no back-up command in the README');
    const made = spawnSync('sh', ['-c', backup], { cwd: base, env, encoding: 'utf8' });
    expect(made.status === 0, `${backup}: ${made.stderr}`);
    const restored = home();
    const restore = spawnSync('sh', ['-c', `mkdir -p .local/share/orbivel && tar -xzpf ${join(base, 'orbivel-backup.tgz')} -C .local/share/orbivel`], { cwd: restored.base, encoding: 'utf8' });
    expect(restore.status === 0, restore.stderr);
    expect(paths(restored.env).local_fingerprint === fingerprint, 'the restored copy has another identity');
    rmSync(restored.base, { recursive: true, force: true });

    // Reset: the directory moved away, the next start has a new identity.
    renameSync(data, `${data}.old`);
    const fresh = await serve(['--addr', '127.0.0.1:0'], env);
    await stop(fresh);
    const renewed = paths(env).local_fingerprint;
    expect(renewed && renewed !== fingerprint, 'the reset kept the identity');
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});

await check('a port in use fails the start, and --addr with another port serves', async () => {
  const first = home();
  const second = home();
  try {
    const served = await serve(['--addr', '127.0.0.1:0'], first.env);
    const taken = served.record.listen_addr;
    const refused = run(['serve', '--addr', taken], second.env);
    expect(refused.status === 1 && refused.stdout === '', `a second agent on ${taken} exited ${refused.status}`);
    const said = /\*\*The port is in use\*\* \(the agent stops with "([^"]+)"\)/.exec(readme.replace(/\n\s*/g, ' '))?.[1];
    expect(said, 'the README does not say how a port in use shows');
    expect(refused.stderr.includes(said) && refused.stderr.includes('startup_or_shutdown_failed'), `stderr: ${refused.stderr}`);
    const moved = await serve(['--addr', '127.0.0.1:0'], second.env);
    expect(moved.record.event === 'ready' && moved.record.listen_addr !== taken, `${JSON.stringify(moved.record)}`);
    await stop(moved);
    await stop(served);
  } finally {
    rmSync(first.base, { recursive: true, force: true });
    rmSync(second.base, { recursive: true, force: true });
  }
});

process.exit(failures === 0 ? 0 : 1);
