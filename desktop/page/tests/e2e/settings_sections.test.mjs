// The settings sections in Chromium. Appearance: the system's dark preference picks One Dark, a
// choice persists across a reload, corrupt storage offers the way back, and two pages converge on
// what one of them saves. The other sections draw without a computer or a feedback service.
// Usage: node settings_sections.test.mjs <dist folder>
import { resolve } from 'node:path';
import { checks, expect, FAKE_SHELL, launch, serve } from './harness.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const { check, finish } = checks();
const server = await serve(dist);
const browser = await launch();
const KEY = 'orbivel.appearance.v1';
const background = (page) =>
  page.evaluate(() => document.documentElement.style.getPropertyValue('--qz-background'));

async function open(context) {
  const page = await context.newPage({ viewport: { width: 1280, height: 850 } });
  page.setDefaultTimeout(60_000);
  await page.addInitScript(FAKE_SHELL);
  await page.goto(server.url + '/');
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--qz-background') !== '');
  return page;
}

async function appearance(page) {
  await page.click('button[aria-label="Settings"]');
  await page.waitForSelector('.qz-theme-choices');
}

try {
  await check('a dark system preference gives One Dark, and a chosen theme persists', async () => {
    const context = await browser.newContext({ colorScheme: 'dark' });
    const page = await open(context);
    expect((await background(page)) === '#282C34', `background ${await background(page)}`);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--qz-background') === '#FFFFFF');
    await appearance(page);
    await page.click('.qz-theme-card:has(input[value="warm-neutral"])');
    expect((await background(page)) === '#FAF7F2', `background ${await background(page)}`);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--qz-background') === '#FAF7F2');
    await context.close();
  });

  await check('corrupt storage offers Restore default themes, and two pages converge', async () => {
    const context = await browser.newContext({ colorScheme: 'light' });
    const first = await open(context);
    await first.evaluate((key) => localStorage.setItem(key, '{corrupt'), KEY);
    await first.reload();
    await appearance(first);
    const alert = await first.textContent('.qz-settings-content-wrap [role="alert"]');
    expect(alert === 'Could not read saved themes. Reset appearance to restore the built-in themes.', alert);
    await first.click('text=Restore default themes');
    const stored = await first.evaluate((key) => localStorage.getItem(key), KEY);
    expect(stored === JSON.stringify({ custom: [], preferences: {}, version: 2 }), `stored ${stored}`);

    const second = await open(context);
    await appearance(second);
    await second.click('.qz-theme-card:has(input[value="catppuccin-mocha"])');
    await first.waitForFunction(() => document.documentElement.style.getPropertyValue('--qz-background') === '#1E1E2E');
    const checked = await first.isChecked('input[value="catppuccin-mocha"]');
    expect(checked, 'the first page does not show the second page’s choice');
    await context.close();
  });
  await check('the other sections draw in the page without a computer or a service', async () => {
    const context = await browser.newContext();
    const page = await open(context);
    await page.click('button[aria-label="Settings"]');
    const section = async (label, selector) => {
      await page.click(`.qz-settings-nav >> text=${label}`);
      await page.waitForSelector(selector);
      return page.textContent('.qz-settings-content-wrap');
    };
    const agents = await section('Coding agents', '.qz-providers');
    expect(agents.includes('No computer connected'), agents);
    expect(agents.includes('Reconnect to this computer to manage coding agents.'), agents);
    // The fake shell answers no update command: the check fails with its sentence.
    const updates = await section('Updates', '.qz-updates-current');
    await page.waitForSelector('.qz-updates-error');
    const error = await page.textContent('.qz-updates-error');
    expect(error === 'Couldn’t check for updates. Check your connection and try again.', error);
    expect(updates.includes('Orbivel 0.4.10'), updates);
    const feedback = await section('Report an issue', '.qz-feedback');
    expect(feedback.includes('Feedback is unavailable in this build.'), feedback);
    await context.close();
  });
} finally {
  await browser.close();
  await server.close();
}
finish();
