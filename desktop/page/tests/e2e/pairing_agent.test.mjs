// Pairing a phone from the page in Chromium, with this computer's real agent behind the test
// bridge: the page shows the agent's invitation as a QR, a phone that knows only that payload
// claims it, the page shows the phone's code and approves it, the phone is admitted with its own
// credential, and the desktop's owner view lists it among the computer's devices.
// The stand-in (desktop-pairing-stand-in) plays the desktop's control plane, the one the agent
// is linked to, and the phone; the bridge starts with the account it saved signed in.
// Usage: node pairing_agent.test.mjs <orbivel-desktop-bridge> <desktop-pairing-stand-in> [<output>]
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import QRCode from 'qrcode';
import { WebSocket } from 'ws';
import { bridgeInit, checks, expect, launch, startBridge, startLineProgram } from './harness.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const standInProgram = resolve(process.argv[3] ?? 'desktop-pairing-stand-in');
const output = process.argv[4] ? resolve(process.argv[4]) : undefined;
const { check, finish } = checks();

// The stand-in answers each step with one line.
function startStandIn(folder) {
  const standIn = startLineProgram(standInProgram, [folder]);
  return { ...standIn, step: standIn.ask };
}

const base = mkdtempSync(join(tmpdir(), 'orbivel-pairing-'));
const standIn = startStandIn(base);
const ready = await standIn.next();
const plane = /^ready (\S+)$/.exec(ready ?? '');
if (!plane) throw new Error(`the stand-in did not get ready: ${ready}`);
Object.assign(process.env, {
  HOME: base,
  XDG_DATA_HOME: join(base, 'data'),
  XDG_CONFIG_HOME: join(base, 'config'),
  XDG_CACHE_HOME: join(base, 'cache'),
  ORBIVEL_ORBIVEL_BIN: join(base, 'orbivel'),
});
const bridge = await startBridge(program, [
  '--control-plane', plane[1],
  '--trust', join(base, 'authority.pem'),
  '--saved-account', join(base, 'saved-account'),
  '--invite-on-listener',
]);
const browser = await launch();

// One command to the bridge as a page sends it; its result, or its error as a failure.
function bridgeCall(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(bridge.socket, { origin: bridge.url });
    socket.once('open', () => socket.send(JSON.stringify({ id: 1, cmd, args })));
    socket.on('message', (data) => {
      const reply = JSON.parse(String(data));
      if (reply.id !== 1) return;
      socket.close();
      if ('ok' in reply) resolve(reply.ok);
      else reject(new Error(`${cmd}: ${JSON.stringify(reply.error)}`));
    });
    socket.once('error', reject);
  });
}

const LOCAL_ROW = '.qz-connections__row:has(strong:text-is("This computer"))';

async function openMenuItem(page, label) {
  await page.click(`${LOCAL_ROW} .qz-computer-menu summary`);
  await page.click(`${LOCAL_ROW} .qz-computer-menu__items button:text-is("${label}")`);
}

try {
  await check('a phone claims the QR’s invitation, is approved with its code, admitted and listed', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 850 } });
    page.setDefaultTimeout(120_000);
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
    // The invitation as the shell handed it to the page, read off the bridge's socket.
    const links = [];
    page.on('websocket', (socket) =>
      socket.on('framereceived', ({ payload }) => {
        const found = /orbivel:\/\/pair\/v2#[A-Za-z0-9_-]+/.exec(String(payload));
        if (found) links.push(found[0]);
      }),
    );
    await page.addInitScript(bridgeInit(bridge.socket));
    await page.goto(bridge.url + '/');
    await page.waitForSelector(LOCAL_ROW);
    await openMenuItem(page, 'Connect a device');
    await page.waitForSelector('img.qz-pairing-qr');
    await page.waitForSelector('text=Waiting for a device to scan. The invitation expires after three minutes.');
    expect(links.length === 1, `${links.length} invitations crossed the socket`);
    const link = links[0];

    // The image is that invitation: every module read back from its pixels.
    const symbol = QRCode.create(link, { errorCorrectionLevel: 'M' }).modules;
    const dark = await page.$eval(
      'img.qz-pairing-qr',
      (img, size) => {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
        const modules = [];
        for (let y = 0; y < size; y += 1) {
          for (let x = 0; x < size; x += 1) {
            const at = (((4 + y) * 6 + 3) * canvas.width + (4 + x) * 6 + 3) * 4;
            modules.push(pixels[at] < 128 ? 1 : 0);
          }
        }
        return modules;
      },
      symbol.size,
    );
    const differing = dark.filter((d, n) => d !== symbol.data[n]).length;
    expect(differing === 0, `${differing} modules of the QR differ from the invitation`);

    // The phone claims with the payload alone; the page shows the code the phone shows.
    const claimed = await standIn.step(`claim ${link} Test phone`);
    const code = /^claimed (\d{6})$/.exec(claimed);
    expect(code, `claim: ${claimed}`);
    await page.waitForSelector('.qz-comparison-code');
    const shown = await page.textContent('.qz-comparison-code');
    expect(shown === `${code[1].slice(0, 3)} ${code[1].slice(3)}`, `code ${shown}, the phone's ${code[1]}`);
    expect(await page.isVisible('text=Connection request · Test phone'), 'the request does not name the phone');
    await page.click('button:text-is("Approve")');
    await page.waitForSelector('text=Device approved. Complete setup on your phone.');

    const admitted = await standIn.step('hello');
    expect(admitted === 'welcomed', `hello: ${admitted}`);

    if (output) {
      mkdirSync(output, { recursive: true });
      await page.screenshot({ path: join(output, 'pairing-approved.png') });
    }
    expect(problems.length === 0, problems.join('\n'));
    await page.close();

    // The computer's devices, as the owner view reads them through the desktop's commands,
    // list the phone.
    const own = await bridgeCall('desktop_local_access_context');
    const listed = await bridgeCall('desktop_local_access_devices', {
      computerId: own.computer_id,
      registrationEpoch: own.registration_epoch,
    });
    const names = (listed.devices ?? []).filter((d) => d.revoked !== true).map((d) => d.name);
    expect(names.includes('Test phone'), `devices ${JSON.stringify(listed)}`);
  });
} finally {
  await browser.close();
  await bridge.close();
  await standIn.close();
  rmSync(base, { recursive: true, force: true });
}
finish();
