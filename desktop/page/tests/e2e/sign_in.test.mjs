// A person signs in from the welcome screen of the built page in Chromium, through the test
// bridge's real sign-in commands, against the control plane and identity provider stand-ins on
// 127.0.0.1; the stand-in also plays the system browser. Then signs out from the overlay.
// The sign-in listens on any free port, not the program's fixed one: the tests beside this one
// bind ports the system picks, which can be that one (the fixed port has a test of its own).
// Usage: node sign_in.test.mjs <orbivel-desktop-bridge> <desktop-account-stand-in> [<output folder>]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, startBridge } from './harness.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const standInProgram = resolve(process.argv[3] ?? 'desktop-account-stand-in');
const output = process.argv[4] ? resolve(process.argv[4]) : undefined;
const { check, finish } = checks();

// The stand-in's output lines, and a wait for the first that matches.
function startStandIn(authority) {
  const child = spawn(standInProgram, [authority], { stdio: ['pipe', 'pipe', 'inherit'] });
  process.once('exit', () => child.kill('SIGTERM'));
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
  return {
    lines,
    send: (line) => child.stdin.write(line + '\n'),
    close: () => child.stdin.end(),
  };
}

async function lineOf(lines, prefix, from = 0, seconds = 60) {
  for (let waited = 0; waited < seconds * 10; ++waited) {
    const found = lines.slice(from).find((l) => l.startsWith(prefix));
    if (found) return found;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no line "${prefix}…" in ${JSON.stringify(lines)}`);
}

const folder = mkdtempSync(join(tmpdir(), 'orbivel-sign-in-'));
const authority = join(folder, 'authority.pem');
const standIn = startStandIn(authority);
const controlPlane = (await lineOf(standIn.lines, 'control-plane ')).slice('control-plane '.length);
const bridge = await startBridge(program, ['--control-plane', controlPlane, '--trust', authority, '--sign-in-port', '0']);
const browser = await launch();

try {
  await check('signing in from the welcome screen ends behind the gate, signing out returns', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(120_000);
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
    await page.addInitScript(bridgeInit(bridge.socket));
    await page.goto(bridge.url + '/');
    await page.waitForSelector('.qz-welcome__secondary:not([disabled])');

    const before = bridge.lines.length;
    await page.click('.qz-welcome__secondary');
    await page.waitForSelector('.qz-welcome__cancel');
    const opened = await lineOf(bridge.lines, 'open ', before);
    const address = new URL(opened.slice('open '.length));
    const redirect = /^http:\/\/127\.0\.0\.1:(\d+)\/auth\/callback$/.exec(address.searchParams.get('redirect_uri') ?? '');
    expect(redirect && Number(redirect[1]) > 0, opened);
    expect(address.searchParams.get('screen_hint') === 'sign-in', opened);
    const followedBefore = standIn.lines.length;
    standIn.send(opened);
    const followed = await lineOf(standIn.lines, 'followed ', followedBefore);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);

    // The connections screen's place behind the gate.
    await page.waitForSelector('.qz-connections', { state: 'attached' });
    expect(!(await page.$('.qz-welcome')), 'the welcome screen still shows');

    await page.click('.qz-settings-rail button[aria-label="Settings"]');
    await page.click('.qz-settings-nav button:has-text("Account")');
    await page.waitForSelector('.qz-settings-content :text("user@example.test")');
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'bridge-signed-in-settings.png') });
    }
    // Sign-out reloads this page at its root, signed out.
    const reloaded = page.waitForEvent('load');
    await page.click('.qz-settings-content button:has-text("Sign out")');
    await reloaded;
    await page.waitForSelector('.qz-welcome__secondary:not([disabled])');
    const restored = await page.evaluate(() => document.querySelector('.qz-welcome__error')?.textContent ?? null);
    expect(restored === null, `after sign-out: ${restored}`);

    const violations = await page.evaluate(() => window.__violations);
    expect(violations.length === 0, `policy violations: ${violations.join(', ')}`);
    expect(problems.length === 0, problems.join('\n  '));
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
  standIn.close();
  rmSync(folder, { recursive: true, force: true });
}

finish();
