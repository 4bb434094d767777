// Shared by the browser tests: a static server for the built page on 127.0.0.1 and Debian's
// chromium driven by playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import { chromium } from 'playwright-core';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
};

// Serves `root`; any path that names no file gets the page document, as the shell's asset
// table does.
export async function serve(root, extra = {}) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    if (extra[path]) {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(extra[path]);
      return;
    }
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      file = join(root, 'index.html');
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.ORBIVEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Stands in for the desktop shell's script message handler: answers from a table, records
// every command in window.__commands.
export const FAKE_SHELL = `
  window.__commands = [];
  // Answers as the shell does: the result's JSON text, or the error's JSON text as the rejection.
  const answer = (message) => {
    if (message.cmd === 'desktop_window_state') {
      return { platform: 'linux', maximized: false, fullscreen: false, focused: true };
    }
    if (message.cmd.startsWith('plugin:window|')) return null;
    if (message.cmd === 'desktop_account_restore') return null;
    throw new Error(JSON.stringify('Not available in this test.'));
  };
  window.webkit = { messageHandlers: { orbivel: { postMessage: async (message) => {
    window.__commands.push(message.cmd);
    return JSON.stringify(answer(message));
  } } } };
`;

// Starts the test bridge (`orbivel-desktop-bridge`): it serves the page packed into it, with its
// policy, and the desktop's commands on a websocket of the same origin. Resolves once it
// listens; `lines` collects what it prints.
export function startBridge(program, args = []) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  // A test that ends abruptly does not leave the bridge behind.
  process.once('exit', () => child.kill('SIGTERM'));
  return new Promise((resolve, reject) => {
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        lines.push(line);
        const listening = /^listening on (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line);
        if (listening) {
          const url = listening[1];
          resolve({
            url,
            socket: url.replace(/^http/, 'ws') + '/bridge',
            lines,
            close: () =>
              new Promise((done) => {
                if (child.exitCode !== null) return done(child.exitCode);
                child.once('exit', (code) => done(code));
                child.kill('SIGTERM');
              }),
          });
        }
      }
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${program} ended with ${code} before listening`)));
  });
}

// Starts a stand-in program that talks in lines on its standard streams: `next()` resolves with
// the next line it printed (and rejects once it has ended without one), `ask(text)` writes one
// line to it and resolves with the line it answers, and `close()` ends its input and waits for it
// to go (SIGTERM after 10 s).
export function startLineProgram(program, args = []) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  process.once('exit', () => child.kill('SIGTERM'));
  const lines = [];
  const waiting = [];
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
    while (waiting.length > 0 && lines.length > 0) waiting.shift().resolve(lines.shift());
  });
  const exited = new Promise((done) => child.once('exit', done));
  child.once('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`${program} ended with ${code}`));
  });
  const next = () =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : child.exitCode !== null
        ? Promise.reject(new Error(`${program} ended with ${child.exitCode}`))
        : new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  return {
    next,
    ask: (text) => {
      child.stdin.write(text + '\n');
      return next();
    },
    close: () => {
      child.stdin.end();
      const stop = setTimeout(() => child.kill('SIGTERM'), 10_000);
      return exited.finally(() => clearTimeout(stop));
    },
  };
}

// The page's start names the bridge's socket; policy violations are kept in
// window.__violations.
export function bridgeInit(socket) {
  return `
    window.__ORBIVEL_BRIDGE__ = ${JSON.stringify(socket)};
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline')));
  `;
}

// The browser tests' runner: named checks that report and go on, and the exit status.
export function checks() {
  const results = [];
  return {
    async check(name, body) {
      try {
        await body();
        results.push(true);
        console.log(`ok   ${name}`);
      } catch (error) {
        results.push(false);
        console.log(`FAIL ${name}\n  ${error?.stack ?? error}`);
      }
    },
    finish() {
      const failed = results.filter((ok) => !ok).length;
      console.log(`${results.length - failed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}

// The value of an environment variable a check cannot run without.
export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name}`);
  return value;
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}
