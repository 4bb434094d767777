// The Connections page in Chromium, served by the test bridge with the desktop's policy: names
// that come from the account and the saved computers are shown as text, never as markup, and
// the page sets the window's title. The shell's commands are answered by a table in the page.
// Usage: node connections.test.mjs <orbivel-desktop-bridge> [<output folder>]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import QRCode from 'qrcode';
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

// The same signed-in shell, with the pairing commands of this computer's agent played by a
// phone that claims the invitation once the test says so, and a save of a computer that fails
// after a while.
const INVITATION = 'orbivel://pair/v2#' + 'eyJhZGRyZXNzZXMiOlsiMTkyLjE2OC4xLjIwOjQzMTAwIl19'.repeat(4);
const DIALOG_SHELL = SIGNED_IN_SHELL.replace(
  '    desktop_window_title: () => null,',
  `    desktop_window_title: () => null,
    desktop_access_owner_requests: () => ({ requests: [] }),
    desktop_pairing_start: () => ({ id: 'a'.repeat(32), invitation: ${JSON.stringify(INVITATION)}, expiresAt: 1 }),
    desktop_pairing_status: () =>
      window.__claimed
        ? { status: 'pending', request_id: 'b'.repeat(32), device_name: 'Phone', code: '123456' }
        : { status: 'waiting' },
    desktop_pairing_decide: () => ({ status: 'approved', request_id: 'b'.repeat(32) }),
    desktop_pairing_cancel: () => null,
    desktop_computers_save: () =>
      new Promise((_, reject) => setTimeout(() => reject(new Error(JSON.stringify('Invalid address.'))), 300)),`,
).replace('return table();', 'return table(message);').replace(
  'return JSON.stringify(answer(message));',
  'return JSON.stringify(await answer(message));',
);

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

  await check('pairing: the QR image is the invitation at (modules + 8) × 6 px; a claim shows "123 456"; Approve approves', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(60_000);
    await page.addInitScript(DIALOG_SHELL);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.querySelectorAll('.qz-connections__row').length === 3);
    await page.click('.qz-connections__row:nth-child(1) .qz-computer-menu summary');
    await page.click('text=Connect a device');
    await page.waitForSelector('img.qz-pairing-qr');
    await page.waitForSelector('text=Copy invitation');
    const symbol = QRCode.create(INVITATION, { errorCorrectionLevel: 'M' }).modules;
    const side = (symbol.size + 8) * 6;
    // The image read back pixel by pixel, one sample in the middle of each module.
    const read = await page.$eval(
      'img.qz-pairing-qr',
      (img, size) => {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
        const dark = [];
        for (let y = 0; y < size; y += 1) {
          for (let x = 0; x < size; x += 1) {
            const px = (4 + x) * 6 + 3;
            const py = (4 + y) * 6 + 3;
            dark.push(pixels[(py * canvas.width + px) * 4] < 128 ? 1 : 0);
          }
        }
        const corner = pixels[0] > 128 && pixels[(canvas.width * canvas.height - 1) * 4] > 128;
        return { width: img.naturalWidth, height: img.naturalHeight, dark, corner, src: img.src.slice(0, 22) };
      },
      symbol.size,
    );
    expect(read.src === 'data:image/png;base64,', `image ${read.src}`);
    expect(read.width === side && read.height === side, `image ${read.width}×${read.height}, wanted ${side}`);
    expect(read.corner, 'the quiet zone is not white');
    const mismatched = read.dark.filter((d, n) => d !== symbol.data[n]).length;
    expect(mismatched === 0, `${mismatched} modules differ from the invitation's symbol`);

    await page.evaluate(() => (window.__claimed = true));
    await page.waitForSelector('.qz-comparison-code');
    const code = await page.textContent('.qz-comparison-code');
    expect(code === '123 456', `code ${code}`);
    await page.click('button:text-is("Approve")');
    await page.waitForSelector('text=Device approved. Complete setup on your phone.');
    const decided = await page.evaluate(() => window.__commands.filter((c) => c === 'desktop_pairing_decide').length);
    expect(decided === 1, `${decided} decisions`);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('dialog'));
    expect(await page.evaluate(() => window.__commands.includes('desktop_pairing_cancel')), 'no cancel on close');
    const violations = await page.evaluate(() => window.__violations);
    expect(violations.length === 0, `policy reports: ${violations}`);
    await page.close();
  });

  await check('adding a computer: empty fields send nothing, a double submit saves once, a failure keeps the values', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(60_000);
    await page.addInitScript(DIALOG_SHELL);
    await page.goto(bridge.url + '/');
    await page.waitForFunction(() => document.querySelectorAll('.qz-connections__row').length === 3);
    await page.click('button[title="Add computer"]');
    await page.waitForSelector('form.qz-add-computer');
    const saves = () => page.evaluate(() => window.__commands.filter((c) => c === 'desktop_computers_save').length);
    await page.click('button:text-is("Add computer")');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    expect((await saves()) === 0, 'an empty form was sent');
    expect((await page.getAttribute('input[name="token"]', 'type')) === 'password', 'the credential is shown');
    await page.fill('input[name="name"]', 'Studio');
    await page.fill('input[name="address"]', '192.0.2.7:7443');
    await page.fill('input[name="token"]', 'qzg2.secret');
    await page.fill('input[name="fingerprint"]', 'ab'.repeat(32));
    await page.$eval('form.qz-add-computer', (form) => {
      form.requestSubmit();
      form.requestSubmit();
    });
    await page.waitForSelector('.qz-setup-error');
    expect((await saves()) === 1, `${await saves()} saves`);
    const error = await page.textContent('.qz-setup-error');
    expect(
      error === 'Couldn’t save this computer. Check its address, approved device credential and certificate fingerprint, then try again.',
      `error ${error}`,
    );
    const values = await page.$$eval('form.qz-add-computer input', (inputs) => inputs.map((i) => i.value));
    expect(JSON.stringify(values) === JSON.stringify(['Studio', '192.0.2.7:7443', 'qzg2.secret', 'ab'.repeat(32)]), `values ${values}`);
    await page.close();
  });
} finally {
  await browser.close();
  await bridge.close();
}
finish();
