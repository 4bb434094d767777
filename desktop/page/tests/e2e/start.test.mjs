// The built page in Chromium: it starts, loads the client module and draws its frame without a
// console error. Usage: node start.test.mjs <dist folder> [<output folder>]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { checks, expect, FAKE_SHELL, launch, serve } from './harness.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const server = await serve(dist);
const browser = await launch();
try {
  for (const path of ['/', '/connect']) {
    await check(`the page at ${path} starts and draws its frame`, async () => {
      const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
      page.setDefaultTimeout(120_000);
      const problems = [];
      page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
      page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
      page.on('requestfailed', (r) => problems.push(`request: ${r.url()}`));
      await page.addInitScript(FAKE_SHELL);
      const wasm = page.waitForResponse((r) => r.url().endsWith('/assets/libclient.wasm'));
      await page.goto(server.url + path);
      expect((await wasm).ok(), 'libclient.wasm was not served');
      await page.waitForSelector('.desktop-window[data-platform="linux"]');
      const titles = await page.$$eval('.desktop-window__controls button', (b) => b.map((x) => x.title));
      expect(JSON.stringify(titles) === '["Minimize","Maximize","Close"]', `buttons ${titles}`);
      expect((await page.title()) === 'Orbivel', 'title');
      const content = await page.$eval('.desktop-window__body > .qz-application-content', (e) => e.textContent);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
      expect(!(await page.$('[role="alert"]:not([hidden])')), `an alert shows: ${content}`);
      const height = await page.$eval('.desktop-window__titlebar', (e) => e.getBoundingClientRect().height);
      expect(height === 52, `title bar ${height} high`);
      await page.click('[data-action="minimize"]');
      await page.waitForFunction(() => window.__commands.includes('plugin:window|minimize'));
      if (output && path === '/') {
        mkdirSync(output, { recursive: true });
        await page.screenshot({ path: join(output, 'start.png') });
      }
      expect(problems.length === 0, problems.join('\n  '));
      await page.close();
    });
  }

  await check('the welcome screen and the settings overlay draw, and the overlay takes focus', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(120_000);
    await page.addInitScript(FAKE_SHELL);
    await page.goto(server.url + '/');
    await page.waitForSelector('.qz-welcome__secondary:not([disabled])');
    const heading = await page.$eval('#welcome-title', (e) => e.textContent);
    expect(heading === 'Welcome to Orbivel', heading);
    // No theme is applied here: each button's text still stands out from what lies under it.
    const unreadable = await page.$$eval('.qz-welcome__actions button', (buttons) =>
      buttons
        .map((b) => {
          let under = 'rgba(0, 0, 0, 0)';
          for (let e = b; e && under === 'rgba(0, 0, 0, 0)'; e = e.parentElement) {
            under = getComputedStyle(e).backgroundColor;
          }
          return getComputedStyle(b).color === under ? b.textContent : '';
        })
        .filter(Boolean),
    );
    expect(unreadable.length === 0, `text the colour of its background: ${unreadable}`);
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'welcome.png') });
    }
    await page.click('.qz-settings-rail button[aria-label="Settings"]');
    await page.waitForFunction(() => document.activeElement?.classList.contains('qz-settings-close'));
    await page.click('.qz-settings-nav button:has-text("Account")');
    const text = await page.$eval('.qz-settings-content', (e) => e.textContent);
    expect(text.includes('Sign in to Orbivel to connect your computers.'), text);
    if (output) await page.screenshot({ path: join(output, 'settings.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qz-settings', { state: 'detached' });
    await page.close();
  });

  await check('a module fetch that fails shows the start sentence', async () => {
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    await page.addInitScript(FAKE_SHELL);
    await page.route('**/assets/libclient.wasm', (route) => route.fulfill({ status: 404, body: 'gone' }));
    await page.goto(server.url + '/');
    const alert = await page.waitForSelector('.qz-application-content [role="alert"]');
    const text = await alert.textContent();
    expect(text === 'Could not start Orbivel. Please restart the app.', text);
    await page.close();
  });
} finally {
  await browser.close();
  server.close();
}

finish();
