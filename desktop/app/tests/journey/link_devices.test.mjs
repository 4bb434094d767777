// This computer linked to the account and its devices managed, in the real window: the agent
// starts unlinked below the desktop's own control plane (the stand-in's --unlinked), so signing
// in is all it takes for the desktop to link it. Then a phone pairs by QR, "Manage devices" lists
// it, revoking it closes its socket and refuses its credential, and a second account signed in
// after sign-out sees nothing of the first. Environment as journey.test.mjs.
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import { Desktop, expect, journeyChecks, alive, screenshot, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = required('ORBIVEL_TEST_OUTPUT');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

const FIRST = '3e5f7a9b-1c2d-4e6f-8a0b-2c4d6e8f0a1b';
const SECOND = '7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';
const ROW = '.qz-connections__row';

let desktop;
const { check, failures } = journeyChecks((n) => join(output, `link-failed-${n}.png`), () => Boolean(desktop));

// `over`: the colour count of the screen this one covers; a dialog over a dialog is painted a
// few frames after it opens, so the screen is taken again until it differs.
async function screen(name, text, over = 0) {
  await desktop.textShown(text);
  await desktop.jsAsync('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
  const path = join(output, `${name}.png`);
  const colours = await until(() => {
    const counted = screenshot(path);
    return counted >= 16 && counted !== over ? counted : 0;
  }, `a painted screenshot of ${name}`, 60_000);
  console.log(`     screenshot ${path}: ${colours} colours`);
  return colours;
}

// A shell command as the page sends it: its value, or {error} with its sentence (the message of
// the failure the shell sends as {code, message}).
function command(cmd, args = {}) {
  return desktop.jsAsync(
    `try {
       return { ok: JSON.parse(await window.webkit.messageHandlers.orbivel.postMessage({ cmd: arguments[0], args: arguments[1] })) };
     } catch (error) {
       const text = String(error?.message ?? error);
       try {
         return { error: String(JSON.parse(text).message) };
       } catch {
         return { error: text };
       }
     }`,
    cmd,
    args,
  );
}

// The items of this computer's menu (rendered while it is closed too).
function menuItems() {
  return desktop.js(
    `return [...document.querySelectorAll('${ROW} .qz-computer-menu__items button')].map((b) => b.textContent.trim());`,
  );
}

async function signIn() {
  const before = world.opened().length;
  await desktop.click('.qz-welcome__secondary:not([disabled])');
  const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 60_000);
  const followed = await world.standIn.ask(opened);
  expect(followed === 'followed HTTP/1.1 200 OK', followed);
  await desktop.element('.qz-connections');
}

// The agent answers its adapter's few start-up questions; no turn is run here.
const adapter = () => ({
  methods: {
    initialize: {
      result: {
        protocol: { min: 2, max: 2 },
        grammar: 1,
        adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
        capabilities: [],
      },
    },
    health: { result: { status: 'ok' } },
  },
});

const world = await makeWorld(adapter, {}, ['--unlinked']);
const figures = {};
try {
  await check('signed in and connected, this computer is linked with no other click', async () => {
    desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
    await desktop.element('.qz-welcome__secondary:not([disabled])');
    await signIn();
    await desktop.element(ROW, 'this computer listed');
    const status = () => desktop.js(`return document.querySelector('${ROW} .qz-connections__status')?.textContent;`);
    const connected = Date.now();
    if ((await status()) !== 'Active') await desktop.click(`${ROW} .qz-connections__connect:not([disabled])`);
    // The agent's own word, through the window's command: linked to this account.
    const context = await until(async () => {
      const answer = await command('desktop_local_access_context');
      if (answer.error) throw new Error(answer.error);
      return answer.ok;
    }, 'this computer linked', 60_000);
    figures.linked_ms = Date.now() - connected;
    await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
    expect(context.profile_id === 'local' && context.state === 'active', JSON.stringify(context));
    await until(async () => (await menuItems()).includes('Manage devices'), '"Manage devices" in the menu', 60_000);
    await desktop.click(`${ROW} .qz-computer-menu summary`);
    await screen('link-1-linked-row', 'Manage devices');
    await desktop.click(`${ROW} .qz-computer-menu summary`);
  });

  let invitationId;
  await check('a phone pairs by QR with the invitation id and secret', async () => {
    await desktop.js(`const handler = window.webkit.messageHandlers.orbivel;
      const post = handler.postMessage.bind(handler);
      window.journeyInvitations = [];
      handler.postMessage = async (message) => {
        const reply = await post(message);
        const found = /orbivel:\\/\\/pair\\/v2#[A-Za-z0-9_-]+/.exec(String(reply));
        if (found) window.journeyInvitations.push(found[0]);
        return reply;
      };`);
    await desktop.click(`${ROW} .qz-computer-menu summary`);
    await desktop.clickButton('Connect a device');
    await desktop.element('img.qz-pairing-qr');
    const links = await desktop.js('return window.journeyInvitations;');
    expect(links.length === 1, `${links.length} invitations reached the page`);
    const payload = JSON.parse(Buffer.from(links[0].slice(links[0].indexOf('#') + 1), 'base64url').toString('utf8'));
    invitationId = payload.invitation_id;
    const claimed = await world.standIn.ask(`claim ${links[0]} Test phone`);
    expect(/^claimed \d{6}$/.test(claimed), `claim: ${claimed}`);
    await desktop.textShown('Connection request · Test phone');
    await desktop.clickButton('Approve');
    await desktop.textShown('Device approved. Complete setup on your phone.');
    const admitted = await world.standIn.ask('hello');
    expect(admitted === 'welcomed', `hello: ${admitted}`);
    await desktop.click('dialog .qz-setup-close');
    await until(async () => !(await desktop.js(`return document.querySelector('dialog[open]') !== null;`)), 'the dialog closed');
  });

  await check('"Manage devices" lists the phone by name; "Revoke" closes its socket with 4003', async () => {
    await desktop.click(`${ROW} .qz-computer-menu summary`);
    await desktop.clickButton('Manage devices');
    await desktop.element('button[aria-label="Revoke Test phone"]');
    const devices = await screen('link-2-devices', 'Test phone');
    await desktop.click('button[aria-label="Revoke Test phone"]');
    // The confirmation opens over the devices dialog.
    await until(() => desktop.js(`return document.querySelectorAll('dialog[open]').length === 2;`), 'the confirmation open');
    await screen('link-3-confirm', 'Revoke Test phone?', devices);
    // The phone waits for its socket's end before the owner confirms.
    const ended = world.standIn.ask('ended');
    const confirmed = Date.now();
    await desktop.clickButton('Revoke access');
    const [, code, at] = /^ended (\S+) (\d+)$/.exec(await ended) ?? [];
    expect(code === '4003', `the phone's socket ended with ${code}`);
    figures.revoke_to_close_ms = Number(at) - confirmed;
    const again = await world.standIn.ask('hello');
    expect(again.startsWith('failed'), `the revoked credential: ${again}`);
    // The list, read again, shows the phone's access revoked and offers nothing more for it.
    await until(
      () =>
        desktop.js(`const row = [...document.querySelectorAll('.qz-device-row')].find((r) => r.querySelector('strong')?.textContent === 'Test phone');
          return row !== undefined && row.querySelector('[role="status"]')?.textContent === 'Access revoked' && row.querySelector('button') === null;`),
      'the phone listed as revoked',
      60_000,
    );
    await screen('link-3b-revoked', 'Access revoked');
  });

  await check('after sign-out a second account sees nothing of the first', async () => {
    await desktop.js(`document.querySelector('dialog[open] .qz-setup-close, dialog[open] button[aria-label="Close"]')?.click();`);
    await until(async () => !(await desktop.js(`return document.querySelector('dialog[open]') !== null;`)), 'the dialog closed');
    await desktop.clickButton('Sign out');
    await desktop.element('.qz-welcome__secondary:not([disabled])');
    expect((await world.standIn.ask(`account ${SECOND} second@example.test`)) === 'account', 'the second account');
    await signIn();
    const listed = await until(async () => (await command('desktop_account_computers')).ok, 'the account computers');
    expect(listed.computers.length === 0 && listed.pending.length === 0, JSON.stringify(listed));
    const context = await command('desktop_local_access_context');
    expect(context.error === 'This computer is not linked to your current account.', JSON.stringify(context));
    const pairing = await command('desktop_pairing_status', { id: invitationId });
    expect(pairing.error === 'Pairing setup was closed. Create a new invitation.', JSON.stringify(pairing));
    await desktop.element(ROW, 'this computer listed');
    const items = await menuItems();
    expect(!items.includes('Manage devices'), `the menu offers ${items}`);
    await screen('link-4-second-account', 'Connections');
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
console.log(`     figures ${JSON.stringify(figures)}`);
const failed = failures();
if (failed === 0) rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
else console.log(`     the run's folder: ${world.base}`);
process.exit(failed === 0 ? 0 : 1);
