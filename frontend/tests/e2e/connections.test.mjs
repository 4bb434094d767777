// The Connections page in Chromium, served by the test bridge with the desktop's policy: names
// that come from the account and the saved computers are shown as text, never as markup, and
// the page sets the window's title. The shell's commands are answered by a table in the page.
// Usage: node connections.test.mjs <orbivel-desktop-bridge> [<output folder>]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { checks, expect, launch, startBridge } from './harness.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const output = process.argv[3] ? resolve(process.argv[3]) : undefined;
const { check, finish } = checks();

const SAVED_NAME = '<img src=x onerror=alert(1)>';
const ACCOUNT_NAME = '<script>alert(2)</script><b onmouseover=alert(3)>Studio</b>';

const SIGNED_IN_SHELL = `
  window.__commands = [];
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline')));
  const answers = {
    desktop_window_state: () => ({ platform: 'linux', maximized: false, fullscreen: false, focused: true }),
    desktop_account_restore: () => ({ accountId: 'acc-1', email: 'a@example.com' }),
    desktop_computers_list: () => [{ id: 's1', name: ${JSON.stringify(SAVED_NAME)}, address: '10.0.0.2:8443' }],
    desktop_account_computers: () => ({
      computers: [{ computer_id: 'c2', name: ${JSON.stringify(ACCOUNT_NAME)}, profile_id: null, online: true,
                    state: 'active', account_access_version: 1, registration_epoch: 'e2' }],
      pending: [],
    }),
    desktop_access_saved_requests: () => [],
    desktop_window_title: () => null,
  };
  const answer = (message) => {
    if (message.cmd.startsWith('plugin:')) return null;
    const table = answers[message.cmd];
    if (!table) throw new Error(JSON.stringify('Not available in this test.'));
    return table();
  };
  window.webkit = { messageHandlers: { orbivel: { postMessage: async (message) => {
    window.__commands.push(message.cmd);
    return JSON.stringify(answer(message));
  } } } };
`;

const bridge = await startBridge(program);
const browser = await launch();
try {
  await check('names from others show as text under the policy, and the title is set', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(60_000);
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    await page.addInitScript(SIGNED_IN_SHELL);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.querySelectorAll('.qz-connections__row').length === 3);
    const names = await page.$$eval('.qz-connections__row strong', (n) => n.map((e) => e.textContent));
    const wanted = ['This computer', ACCOUNT_NAME, SAVED_NAME];
    expect(JSON.stringify(names) === JSON.stringify(wanted), `names ${JSON.stringify(names)}`);
    const statuses = await page.$$eval('.qz-connections__status', (n) => n.map((e) => e.textContent));
    expect(JSON.stringify(statuses) === '["Not connected","Access required","Saved"]', `statuses ${statuses}`);
    const injected = await page.evaluate(
      () => document.querySelectorAll('.qz-connections img, .qz-connections script, .qz-connections b, [onerror], [onmouseover]').length,
    );
    expect(injected === 0, `${injected} elements came from the names`);
    await page.hover('.qz-connections__row:nth-child(2) strong');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    expect(dialogs.length === 0, `dialogs: ${dialogs}`);
    const violations = await page.evaluate(() => window.__violations);
    expect(violations.length === 0, `policy reports: ${violations}`);
    expect(await page.evaluate(() => window.__commands.includes('desktop_window_title')), 'no window title');
    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'connections.png') });
    }
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
}
finish();
