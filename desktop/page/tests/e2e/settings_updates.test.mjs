// The Updates section in Chromium through the desktop's update commands in the test bridge, with
// the release catalog's stand-in offering a signed AppImage to this build: the release is
// downloaded and verified; with two pages (two windows) the restart is refused with its sentence;
// with one, a confirmation given 31 s after the dialog opened has expired and nothing installs,
// while a timely one replaces the AppImage and asks for the restart.
// The page's clock is Playwright's: the 31 s pass as a jump of the page's time, without waiting.
// Usage (environment: ORBIVEL_RELEASE_CATALOG_SERVICE):
//   node settings_updates.test.mjs <orbivel-desktop-bridge> [<output>]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, checks, expect, launch, required, startBridge, startLineProgram } from './harness.mjs';
import { buildHarness, routeHarness } from './settings/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

// This build's version, which the page and the bridge both run.
const RUNNING = JSON.parse(readFileSync('package.json', 'utf8')).version;
const OFFERED = '0.5.0';
const TARGET = 'x86_64-unknown-linux-gnu';
const OLD_BUILD = 'the installed build\n';

// The stand-in prints "ready <base>", then the paths served so far for each line it reads.
function startCatalog(folder) {
  const child = startLineProgram(required('ORBIVEL_RELEASE_CATALOG_SERVICE'), [folder, RUNNING, OFFERED, TARGET]);
  return { ...child, requests: async () => (await child.ask('requests')).split(' ').slice(1) };
}

const base = mkdtempSync(join(tmpdir(), 'orbivel-settings-updates-'));
for (const folder of ['data', 'config', 'cache']) mkdirSync(join(base, folder));
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
});
const appimage = join(base, 'Orbivel.AppImage');
writeFileSync(appimage, OLD_BUILD, { mode: 0o755 });
const catalog = startCatalog(base);
const ready = /^ready (\S+)$/.exec((await catalog.next()) ?? '');
if (!ready) throw new Error('the release catalog stand-in did not get ready');
const offered = readFileSync(join(base, 'offered.AppImage'), 'utf8');
const harness = await buildHarness();
const bridge = await startBridge(program, [
  '--release-catalog', ready[1],
  '--release-trust', join(base, 'authority.pem'),
  '--updater-key', join(base, 'updater.key'),
  '--appimage', appimage,
]);
const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });

// Every command a page sent to the bridge, in order, read off its socket.
const sent = [];
const problems = [];
async function open(name, { clock = false } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`));
  page.on('websocket', (socket) =>
    socket.on('framesent', (frame) => {
      try {
        const call = JSON.parse(frame.payload);
        if (call.cmd) sent.push({ page: name, cmd: call.cmd, args: call.args });
      } catch {
        // not a call
      }
    }),
  );
  if (clock) await page.clock.install();
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  // Its label says "Settings, update available" once the check has found the release.
  await page.click('.qz-settings-rail__settings');
  await page.click('.qz-settings-nav >> text=Updates');
  await page.waitForSelector('.qz-updates-release');
  return page;
}
const shot = async (page, name) => {
  if (!output) return;
  mkdirSync(output, { recursive: true });
  await page.screenshot({ path: join(output, `settings-updates-${name}.png`) });
};
const heading = (page) => page.textContent('.qz-updates-heading');
const error = (page) => page.textContent('.qz-updates-error').catch(() => null);
const installs = () => sent.filter((c) => c.cmd === 'desktop_install_update');
const dialogOpen = (page) => page.evaluate(() => document.querySelector('dialog')?.open === true);
const restart = 'button.qz-update-primary:text-is("Restart to update")';

let first;
try {
  first = await open('first', { clock: true });

  await check('the offered release downloads and verifies, and both pages show it ready', async () => {
    expect((await heading(first)) === `Orbivel ${OFFERED}Update available`, `heading ${await heading(first)}`);
    const notes = await first.textContent('.qz-updates-notes');
    expect(notes === 'Faster start-up.', `notes ${notes}`);
    await first.click('button.qz-update-primary:text-is("Download update")');
    await first.waitForSelector(`${restart}:not([disabled])`);
    expect((await heading(first)) === `Orbivel ${OFFERED}Ready to install`, `heading ${await heading(first)}`);
    const served = await catalog.requests();
    const download = `/catalog/v2/apps/desktop/releases/${OFFERED}/${TARGET}/Orbivel_${OFFERED}.AppImage`;
    expect(served.includes(download), `served ${served.join(' ')}`);
    expect(readFileSync(appimage, 'utf8') === OLD_BUILD, 'the download replaced the installed build');
  });

  await check('the notice offers the ready release on another section and leads to it', async () => {
    await first.click('.qz-settings-nav >> text=Appearance');
    const notice = 'aside.qz-update-notice[aria-label="Orbivel update available"]';
    await first.waitForSelector(`${notice} p:text-is("Orbivel ${OFFERED} is available.")`);
    const label = await first.getAttribute('.qz-settings-rail__settings', 'aria-label');
    expect(label === 'Settings, update available', `the rail reads ${label}`);
    const tag = await first.textContent('.qz-settings-nav__item:has-text("Updates") .qz-settings-nav__tag');
    expect(tag === 'Ready', `the navigation tag reads ${tag}`);
    await shot(first, '0-notice');
    await first.click(`${notice} button:text-is("View update")`);
    await first.waitForSelector('.qz-updates-release');
    expect((await first.$(notice)) === null, 'the notice shows on the Updates page');
  });

  await check('with two windows, Restart to update gives the sentence and no confirmation', async () => {
    const second = await open('second');
    // The shell holds the prepared update for every window.
    await second.waitForFunction(
      (want) => document.querySelector('.qz-updates-heading')?.textContent === want,
      `Orbivel ${OFFERED}Ready to install`,
    );
    await first.click(restart);
    await first.waitForSelector('.qz-updates-error');
    const said = await error(first);
    expect(said === 'Close the other Orbivel windows before installing this update.', `error ${said}`);
    expect(!(await dialogOpen(first)), 'the restart dialog opened');
    const asked = sent.filter((c) => c.page === 'first' && c.cmd === 'desktop_update_readiness').length;
    expect(asked === 1, `readiness asked ${asked} times`);
    expect(installs().length === 0, 'an installation was asked for');
    await shot(first, '1-two-windows');
    await second.close();
  });

  await check('with one window, a confirmation 31 s late has expired and nothing installs', async () => {
    // The bridge counts a page until its socket has closed: ask again until it reports one window.
    for (let tries = 0; !(await dialogOpen(first)); tries += 1) {
      expect(tries < 20, `never one window: ${await error(first)}`);
      await first.click(restart);
      await first.waitForFunction(
        () => document.querySelector('dialog')?.open === true || document.querySelector('.qz-updates-error'),
      );
      if (!(await dialogOpen(first))) await first.waitForTimeout(250);
    }
    const title = await first.textContent('dialog[open] h2');
    expect(title === 'Restart Orbivel to update?', `dialog ${title}`);
    await shot(first, '2-confirm');
    const opened = await first.evaluate(() => Date.now());
    await first.clock.setSystemTime(opened + 31_000);
    await first.click('dialog[open] button:text-is("Restart and install")');
    await first.waitForSelector('.qz-updates-error');
    const said = await error(first);
    expect(said === 'Restart confirmation expired. Check readiness again.', `error ${said}`);
    expect(!(await dialogOpen(first)), 'the dialog stayed open');
    // Give a wrongly sent installation the time to arrive.
    await first.waitForTimeout(1_000);
    expect(installs().length === 0, `installations asked: ${JSON.stringify(installs())}`);
    expect(readFileSync(appimage, 'utf8') === OLD_BUILD, 'the installed build was replaced');
    expect(!bridge.lines.some((l) => l.startsWith('exit ')), `the bridge was asked to ${bridge.lines.filter((l) => l.startsWith('exit '))}`);
    await shot(first, '3-expired');
  });

  await check('a timely confirmation installs the verified AppImage and asks for the restart', async () => {
    await first.click(restart);
    await first.waitForSelector('dialog[open]');
    await first.click('dialog[open] button:text-is("Restart and install")');
    const until = Date.now() + 60_000;
    while (!bridge.lines.some((l) => l.startsWith('exit ')) && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const exits = bridge.lines.filter((l) => l.startsWith('exit '));
    expect(exits.length === 1 && exits[0] === 'exit 2147483647', `the bridge printed ${exits.join(', ')}`);
    expect(readFileSync(appimage, 'utf8') === offered, 'the installed build is not the offered one');
    expect(
      JSON.stringify(installs().map((c) => c.args)) === JSON.stringify([{ version: OFFERED }]),
      `installations asked: ${JSON.stringify(installs())}`,
    );
    expect(problems.length === 0, problems.join('\n'));
  });
} finally {
  await browser.close();
  await bridge.close();
  await catalog.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
