// The journey tests' hold on the real program: WebKitWebDriver starts orbivel-desktop-test (the
// desktop built with its test settings) and drives its main window over the W3C WebDriver
// protocol, which is plain JSON over HTTP on loopback. Also the processes around it (by /proc),
// screenshots of the X screen, and bounded waits.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, openSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname } from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `condition` (sync or async) every 100 ms until it answers something truthy; that
// answer. Fails after `ms` with `what`, and the last error the condition threw.
export async function until(condition, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// ---- processes, read from /proc ----

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may hold spaces: the fields after it.
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], ppid: Number(fields[1]), pgrp: Number(fields[2]) };
  } catch {
    return undefined;
  }
}

// CPU time used so far by `pid` (user and system), in seconds; 0 once it is gone.
export function cpuSeconds(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime, in clock ticks of 1/100 s.
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

export function alive(pid) {
  const s = stat(pid);
  return s !== undefined && s.state !== 'Z' && s.state !== 'X';
}

export function executable(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

// Every live process below `pid`, with its executable.
export function descendants(pid) {
  const all = readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map((name) => ({ pid: Number(name), ...stat(name) }))
    .filter((p) => p.ppid !== undefined && p.state !== 'Z');
  const found = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const p of all) {
      if (p.ppid === parent) {
        found.push({ pid: p.pid, exe: executable(p.pid), state: p.state });
        queue.push(p.pid);
      }
    }
  }
  return found;
}

// The TCP ports listening on any address, from /proc/net/tcp; with `pid`, only that process's.
export function listeningPorts(pid) {
  let inodes;
  if (pid !== undefined) {
    inodes = new Set();
    try {
      for (const fd of readdirSync(`/proc/${pid}/fd`)) {
        let target = '';
        try {
          target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        } catch {
          continue;  // closed meanwhile
        }
        const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
        if (inode) inodes.add(inode);
      }
    } catch {
      return new Set();
    }
  }
  const ports = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length <= 9 || fields[3] !== '0A') continue;
      if (inodes && !inodes.has(fields[9])) continue;
      ports.add(parseInt(fields[1].split(':')[1], 16));
    }
  }
  return ports;
}

// ---- screenshots ----

// The whole X screen (the program's window is the only one on it) into `path`; the number of
// colours in it, 0 when it could not be taken.
export function screenshot(path) {
  mkdirSync(dirname(path), { recursive: true });
  // Bounded: a display that does not answer fails the picture, not the journey's clock.
  const bound = { timeout: 30_000, killSignal: 'SIGKILL' };
  if (spawnSync('import', ['-window', 'root', path], bound).status !== 0) return 0;
  // `convert` on the PATH may be another program's; ImageMagick's own binary.
  const counted = spawnSync('convert-im6.q16', [path, '-format', '%k', 'info:'], { encoding: 'utf8', ...bound });
  return Number.parseInt(counted.stdout, 10) || 0;
}

// What each process below `pid` is doing (state and kernel wait), for a report of a wait that
// did not end.
export function processReport(pid) {
  const wait = (p) => {
    try {
      return readFileSync(`/proc/${p}/wchan`, 'utf8');
    } catch {
      return '?';
    }
  };
  return descendants(pid)
    .map((p) => `${p.pid} ${p.state} ${wait(p.pid)} ${p.exe}`)
    .join('\n');
}

// Runs `program` to its end; its exit code. A run that has not ended after `ms` is reported with
// what its processes are doing and killed.
export async function runToEnd(program, args, options, ms = 60_000) {
  const child = spawn(program, args, { stdio: 'ignore', ...options });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const outcome = await Promise.race([ended, sleep(ms).then(() => undefined)]);
  if (outcome !== undefined) return outcome;
  const report = processReport(process.pid).split('\n').filter((line) => line.length > 0);
  child.kill('SIGKILL');
  throw new Error(`${program} ${args.join(' ')} still runs after ${ms / 1000} s:\n    ${report.join('\n    ')}`);
}

// ---- the checks of a journey ----

// Named checks run in order: each prints "ok" or "FAIL" with its time; a failed one leaves a
// screenshot of the display at `failedShot(n)` (n its number) while `windowUp()` says a window
// may be on it, and then stops the journey. `failures()` counts what failed.
// CTest ends a journey after 600 s: a check still running near then is ended first, with a report.
const journeyStarted = Date.now();
const journeyBound = 570_000;

export function journeyChecks(failedShot, windowUp = () => true, checkBound = 300_000) {
  const results = [];
  async function check(name, body) {
    const started = Date.now();
    const bound = Math.max(1_000, Math.min(checkBound, journeyBound - (started - journeyStarted)));
    let overdue;
    try {
      // A wait nobody bounded would otherwise hold the journey until CTest kills it, with
      // nothing said of where it stood.
      await Promise.race([
        body(),
        new Promise((_, reject) => {
          overdue = setTimeout(() => {
            const report = processReport(process.pid).split('\n').filter((line) => line.length > 0);
            reject(new Error(`still running after ${bound / 1000} s; processes:\n    ${report.join('\n    ')}`));
          }, bound);
        }),
      ]);
      results.push(true);
      console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      results.push(false);
      console.log(`FAIL ${name}\n  ${error?.stack ?? error}`);
      if (windowUp()) {
        await until(() => screenshot(failedShot(results.length)) > 0, 'a screenshot', 5_000).catch(() => {});
      }
      throw error;
    } finally {
      clearTimeout(overdue);
    }
  }
  function failures() {
    const failed = results.filter((ok) => !ok).length;
    console.log(`${results.length - failed} passed, ${failed} failed`);
    return failed;
  }
  return { check, failures };
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// ---- what a start saw ----

// The kernel's log as lines; none where it cannot be read.
function kernelLog() {
  const read = spawnSync('dmesg', [], { encoding: 'utf8', timeout: 10_000, killSignal: 'SIGKILL' });
  return read.status === 0 ? read.stdout.split('\n').filter((line) => line.length > 0) : [];
}

// Watches the program that WebKitWebDriver `driver` starts for a session, so that a session that
// never comes is reported with what became of it: whether it lived, its exit where the kernel
// still showed it, the tail of `log` and the kernel's lines since.
class StartWatch {
  constructor(driver, program, log) {
    this.driver = driver;
    this.name = `/${program.split('/').pop()}`;
    this.log = log;
    this.kernelBefore = kernelLog().length;
    this.timer = setInterval(() => this.look(), 200);
    this.ended = new Promise((resolve) => { this.onEnd = resolve; });
  }

  look() {
    if (this.pid === undefined) {
      this.pid = descendants(this.driver.pid).find((p) => p.exe.endsWith(this.name))?.pid;
      return;
    }
    let fields;
    try {
      const text = readFileSync(`/proc/${this.pid}/stat`, 'utf8');
      fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    } catch {
      this.exit ??= 'gone, its status already collected by the driver';
    }
    if (fields && fields[0] !== 'Z' && fields[0] !== 'X') return;
    if (fields) {
      // A zombie's wait status: the signal in the low bits, else the exit code above them.
      const status = Number(fields[49]);
      this.exit = status & 0x7f ? `killed by signal ${status & 0x7f}` : `exit code ${status >> 8}`;
    }
    clearInterval(this.timer);
    this.onEnd();
  }

  stop() {
    clearInterval(this.timer);
  }

  report() {
    this.stop();
    let seen = `no ${this.name.slice(1)} process was seen`;
    if (this.pid !== undefined) {
      seen = this.exit === undefined
        ? `${this.name.slice(1)} ${this.pid} still runs`
        : `${this.name.slice(1)} ${this.pid} ended: ${this.exit}`;
    }
    let tail = [];
    try {
      tail = readFileSync(this.log, 'utf8').split('\n').filter((line) => line.length > 0).slice(-20);
    } catch {}
    const kernel = kernelLog().slice(this.kernelBefore).slice(-10);
    return [seen, `log ${this.log} ends:`, ...tail.map((line) => `  ${line}`),
      `kernel log since the start:${kernel.length === 0 ? ' nothing new' : ''}`,
      ...kernel.map((line) => `  ${line}`)].join('\n    ');
  }
}

// ---- the program under WebDriver ----

export class Desktop {
  // `program`: orbivel-desktop-test; `env`: its environment; `log`: file its output and
  // WebKitWebDriver's go to.
  constructor(program, env, log) {
    this.program = program;
    this.env = env;
    this.log = log;
  }

  async start() {
    // The free port found may be taken by another test before the driver binds it: the driver
    // then ends at once, and another port is tried.
    for (let attempt = 1; ; ++attempt) {
      this.port = await freePort();
      const out = openSync(this.log, 'a');
      this.driver = spawn('WebKitWebDriver', [`--port=${this.port}`, '--host=127.0.0.1'], {
        env: this.env,
        stdio: ['ignore', out, out],
      });
      this.base = `http://127.0.0.1:${this.port}`;
      const up = await until(async () => {
        if (this.driver.exitCode !== null || this.driver.signalCode !== null) return 'ended';
        const status = await fetch(`${this.base}/status`, { signal: AbortSignal.timeout(5_000) });
        return status.ok && (await status.json()).value?.ready !== undefined ? 'up' : undefined;
      }, 'WebKitWebDriver', 60_000);
      if (up === 'up') break;
      if (attempt === 3) throw new Error('WebKitWebDriver ended at start three times');
    }
    process.once('exit', () => this.driver?.kill('SIGKILL'));
    // The session's answer waits for the program's start and its first page: on a loaded machine
    // that has taken over a minute. A program that ended meanwhile never answers (the driver waits
    // on), so its end, or the bound, which leaves time for the report before CTest's limit, ends
    // the wait with what was seen.
    const watch = new StartWatch(this.driver, this.program, this.log);
    const bound = Math.max(1_000, Math.min(120_000, journeyBound - (Date.now() - journeyStarted) - 30_000));
    const request = this.call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'orbivel-desktop',
          'webkitgtk:browserOptions': { binary: this.program, args: [] },
          timeouts: { script: 30_000 },
        },
      },
    }, bound);
    // A driver's own answer to an ended program comes first, when it gives one.
    const died = watch.ended.then(() => sleep(5_000)).then(() => {
      throw new Error('the program ended before its session began');
    });
    died.catch(() => {});  // lost to a session that came first, it is no failure
    let created;
    try {
      created = await Promise.race([request, died]);
    } catch (error) {
      throw new Error(`no WebDriver session: ${error.message}\n    ${watch.report()}`);
    } finally {
      watch.stop();
    }
    this.session = created.sessionId;
    this.pid = await until(
      () => descendants(this.driver.pid).find((p) => p.exe.endsWith('/orbivel-desktop-test'))?.pid,
      'the desktop process',
      60_000,
    );
    return this;
  }

  async call(method, path, body, ms = 60_000) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ms),
    });
    const answer = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
      error.code = answer.value?.error;
      throw error;
    }
    return answer.value;
  }

  at(path) {
    return `/session/${this.session}${path}`;
  }

  // The value of a function body run in the page (arguments as `arguments`).
  js(body, ...args) {
    return this.call('POST', this.at('/execute/sync'), { script: body, args });
  }

  // The body answers a promise; its value.
  jsAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((async (...a) => { ${body} })(...Array.from(arguments).slice(0, -1)))
        .then((v) => done({ ok: v }), (e) => done({ error: String(e?.message ?? e) }));`;
    return this.call('POST', this.at('/execute/async'), { script, args }).then((r) => {
      if (r.error !== undefined) throw new Error(r.error);
      return r.ok;
    });
  }

  url() {
    return this.call('GET', this.at('/url'));
  }

  // Waits until the selector (CSS, or XPath with `using` 'xpath') matches an element; the
  // WebDriver element reference.
  async element(selector, what = selector, ms = 60_000, using = 'css selector') {
    return until(async () => {
      const found = await this.call('POST', this.at('/elements'), { using, value: selector });
      return found[0];
    }, what, ms);
  }

  // A real click (pointer events through the web view) on the first element matching. An
  // element found while the page still lays it out (not interactable yet, covered, or replaced)
  // is looked up and clicked again, within the same bound.
  async click(selector, ms = 60_000, using) {
    const deadline = Date.now() + ms;
    for (;;) {
      const element = await this.element(selector, selector, Math.max(1, deadline - Date.now()), using);
      const id = Object.values(element)[0];
      try {
        await this.call('POST', this.at(`/element/${id}/click`), {});
        return;
      } catch (error) {
        const passing = ['element not interactable', 'element click intercepted', 'stale element reference'];
        if (!passing.includes(error.code) || Date.now() > deadline) throw error;
        await sleep(100);
      }
    }
  }

  // A real click on the first enabled button whose text is `text`.
  clickButton(text, ms) {
    return this.click(`//button[normalize-space()="${text}" and not(@disabled)]`, ms, 'xpath');
  }

  // Types `text` into the first element matching (after clearing it).
  async type(selector, text) {
    const element = await this.element(selector);
    const id = Object.values(element)[0];
    await this.call('POST', this.at(`/element/${id}/clear`), {});
    await this.call('POST', this.at(`/element/${id}/value`), { text });
  }

  // The text of the page's body.
  text() {
    return this.js('return document.body.innerText;');
  }

  // Waits until the page's text holds `text`.
  async textShown(text, ms = 60_000) {
    return until(async () => (await this.text()).includes(text), `"${text}" on the page`, ms);
  }

  async minimize() {
    await this.call('POST', this.at('/window/minimize'), {});
  }

  async restore() {
    await this.call('POST', this.at('/window/rect'), { width: 1280, height: 850 });
  }

  async reload() {
    await this.call('POST', this.at('/refresh'), {});
  }

  async navigate(url) {
    await this.call('POST', this.at('/url'), { url });
  }

  // Ends the WebDriver session (the program goes with it if it still runs) and the driver.
  async close() {
    // A program that no longer answers (it quit, or hangs after its quit) gets no goodbye.
    if (this.session && this.pid && alive(this.pid) && !this.quitting) {
      await this.call('DELETE', this.at('')).catch(() => {});
    }
    this.session = undefined;
    if (this.driver && this.driver.exitCode === null) {
      const ended = new Promise((resolve) => this.driver.once('exit', resolve));
      this.driver.kill('SIGTERM');
      await Promise.race([ended, sleep(10_000)]);
      if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    }
    // A program that outlived its session is not left behind (its parent is gone by now).
    if (this.pid && alive(this.pid)) {
      process.kill(this.pid, 'SIGKILL');
      await until(() => !alive(this.pid), 'the desktop killed', 10_000).catch(() => {});
    }
  }
}
