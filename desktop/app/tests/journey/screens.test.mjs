// How the front end's screens render in the real window (WebKitGTK), not only in Chromium: the
// workbench at 1280, 800 and 600 pixels wide, a long reply opened whole through "Read more", the
// Coding agents, Updates and Report-an-issue sections and the update notice. Each screen's text
// is checked in the page and its screenshot must be painted; the PNGs are kept in the test output
// for a person to look at.
// Environment (set by CTest): ORBIVEL_DESKTOP_TEST_BIN, ORBIVEL_FAKE_ADAPTER,
// ORBIVEL_INSTALL_ADAPTER, ORBIVEL_STAND_IN, ORBIVEL_TEST_OUTPUT. Run under tests/with-display.
import { join } from 'node:path';
import { Desktop, expect, journeyChecks, screenshot, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const output = join(required('ORBIVEL_TEST_OUTPUT'), 'screens');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

let desktop;
const { check, failures } = journeyChecks((n) => join(output, `failed-${n}.png`), () => Boolean(desktop));

// The screen once `text` shows and two frames have painted; a blank or half-drawn window has a
// handful of colours, a rendered screen hundreds.
async function screen(name, text) {
  await desktop.textShown(text);
  await desktop.jsAsync('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
  const path = join(output, `${name}.png`);
  const colours = await until(() => {
    const counted = screenshot(path);
    return counted >= 16 ? counted : 0;
  }, `a painted screenshot of ${name}`, 30_000);
  console.log(`     screenshot ${path}: ${colours} colours`);
}

// ---- the fake adapter: the first turn answers with a reply longer than the transcript keeps ----

const LONG_REPLY = `${'A long answer. '.repeat(400)}The end of the answer.`;

function adapterScript() {
  const mode = (id) => ({ mode: id, supported: true, applicationBoundary: 'workspace' });
  const models = [{ id: 'fake-model', displayName: 'Fake model', isDefault: true, supportsReasoningDefault: false }];
  const reply = (id, text) => ({
    do: 'send',
    value: {
      jsonrpc: '2.0',
      method: 'item',
      params: {
        providerSessionId: 'p1',
        turnId: '$params.turnId',
        item: { id, kind: 'message', status: 'completed', body: { text } },
      },
    },
  });
  const turn = (id, text) => ({ delay_ms: 1, before: [reply(id, text)], result: { stopReason: 'end_turn' } });
  return {
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'models.list', 'approvals'],
        },
      },
      health: { result: { status: 'ok' } },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: {
        result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models, currentModelId: 'fake-model' },
      },
      resume_session: { result: { schemaVersion: 1, bytes: 's1' } },
      apply_permission_policy: {
        result: { mode: '$params.mode', providerId: 'fake', providerVersion: '1.0.0', executionScope: 'workspace', approvalBehavior: 'ask' },
      },
      list_models: { result: { models, currentModelId: 'fake-model' } },
      start_turn: [turn('m1', LONG_REPLY), turn('m2', 'A short answer.'), turn('m3', 'Another short answer.')],
      cancel_turn: { result: null },
    },
  };
}

// ---- the page ----

const SEND = 'button.qz-composer__send';

async function prompt(text) {
  await desktop.type('textarea[aria-label="Message"]', text);
  await desktop.click(`${SEND}[aria-label="Send message"]:not([disabled])`);
}

async function toWorkbench() {
  await desktop.element('.qz-connections');
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

// The window resized through WebDriver; the width the page then lays out in. The window keeps its
// minimum of 800 pixels, so a narrower ask leaves the page 800 wide.
const MIN_WIDTH = 800;
async function resize(width) {
  await desktop.call('POST', desktop.at('/window/rect'), { width, height: 850 });
  const want = Math.max(width, MIN_WIDTH);
  return until(async () => {
    const inner = await desktop.js('return window.innerWidth;');
    return inner === want ? inner : undefined;
  }, `the page ${want} pixels wide`, 30_000);
}

// What WebKitGTK makes of the rules that change with the width: the window's breakpoints, the
// composer dock's container query and the title bar's `:has()` rule, read off the computed
// styles at each width.
const LAYOUTS = {
  1280: { sidebar: '300px', shortcut: 'block', dockPadding: '48px', toolbarWrap: 'nowrap', brand: '52px' },
  800: { sidebar: '260px', shortcut: 'none', dockPadding: '20px', toolbarWrap: 'wrap', brand: '52px' },
};

function layout() {
  return desktop.js(`const style = (selector) => {
      const element = document.querySelector(selector);
      return element ? getComputedStyle(element) : {};
    };
    return {
      sidebar: style('aside.qz-library__sidebar').width,
      shortcut: style('.qz-library__search kbd').display,
      dockPadding: style('.qz-composer-dock').paddingLeft,
      toolbarWrap: style('.qz-composer__toolbar').flexWrap,
      brand: style('.desktop-window__brand').width,
    };`);
}

const settingsSection = (name) =>
  desktop.click(`//nav[contains(@class, "qz-settings-nav")]//button[normalize-space()="${name}" and not(@disabled)]`, undefined, 'xpath');

// The release an update check finds, answered in the page in place of the release catalog (the
// test build's catalog address is the shipped one).
const OFFERED = { version: '99.0.0', notes: 'Faster start-up and a clearer update notice.', filename: 'Orbivel-99.0.0.AppImage', installable: false, prepared: false };

async function offerRelease() {
  await desktop.js(`const handler = window.webkit.messageHandlers.orbivel;
    const offered = JSON.stringify(arguments[0]);
    if (!handler.journeyOffered) {
      const post = handler.postMessage.bind(handler);
      handler.journeyOffered = true;
      handler.postMessage = (message) =>
        message?.cmd === 'desktop_check_for_updates' ? Promise.resolve(offered) : post(message);
    }
    return null;`, OFFERED);
}

// ---- the journey ----

const world = await makeWorld(adapterScript);
try {
  await check('the workbench with a long reply, at 1280, 800 and 600 pixels wide, and "Read more"', async () => {
    desktop = await new Desktop(program, world.env, `${world.logs}/desktop.log`).start();
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 30_000);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await toWorkbench();
    await desktop.click('button[aria-label="Open workspace"]');
    await desktop.element('//button[normalize-space()="project"]', 'the first listing', undefined, 'xpath');
    const field = '.qz-library__browser input[type="text"], input[type="text"]';
    await desktop.type(field, world.project);
    await until(async () => (await desktop.js(`return document.querySelector('${field}').value;`)) === world.project, 'the typed folder path');
    await desktop.click('.qz-library__open-folder:not([disabled])');
    await desktop.click('button[aria-label="New session in project"]');
    await desktop.element('select[aria-label="Coding agent"] option[value="fake"]');
    await desktop.click('select[aria-label="Coding agent"] option[value="fake"]');
    await until(
      () => desktop.js(`return document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Fake model';`),
      'the fake model chosen',
    );
    await prompt('Tell me at length');
    const answer = '[data-item-id="m1"]';
    const more = `${answer} details.qz-conversation__more > summary`;
    await desktop.element(more, 'the cut reply offering "Read more"');
    const shown = await desktop.js(`return document.querySelector('${answer} .qz-conversation__markdown')?.textContent ?? '';`);
    expect(!shown.includes('The end of the answer.'), 'the transcript holds the whole reply');

    for (const width of [1280, 800, 600]) {
      const laid = await resize(width);
      console.log(`     asked for ${width} pixels: the page lays out in ${laid}`);
      const got = await layout();
      expect(Object.entries(LAYOUTS[laid]).every(([key, value]) => got[key] === value), `at ${laid} pixels the layout is ${JSON.stringify(got)}`);
      await screen(width < MIN_WIDTH ? `workbench-asked-${width}` : `workbench-${width}`, 'A long answer.');
    }
    await resize(1280);

    await desktop.click(more);
    const whole = `${answer} section.qz-saved-content pre`;
    await until(
      () => desktop.js(`return document.querySelector('${whole}')?.textContent.endsWith('The end of the answer.') ?? false;`),
      'the whole reply loaded',
    );
    // The saved text scrolls in a box of its own: its end, and the box in view.
    await desktop.js(`const pre = document.querySelector('${whole}');
      pre.scrollTop = pre.scrollHeight;
      pre.scrollIntoView({ block: 'end' });
      return null;`);
    await screen('read-more', 'The end of the answer.');
  });

  await check('the Coding agents, Updates and Report-an-issue sections and the update notice', async () => {
    await desktop.click('.qz-settings-rail__settings:not([disabled])');
    await settingsSection('Coding agents');
    await desktop.element('.qz-providers');
    await screen('coding-agents', 'Choose your coding agents');

    await offerRelease();
    await settingsSection('Updates');
    await desktop.clickButton('Check for updates');
    await desktop.element('.qz-updates-release');
    await screen('updates', `${OFFERED.version}`);

    // Found by a check, the release is offered on the other sections.
    await settingsSection('Appearance');
    const notice = 'aside.qz-update-notice[aria-label="Orbivel update available"]';
    await desktop.element(notice, 'the update notice');
    const label = await desktop.js(`return document.querySelector('.qz-settings-rail__settings')?.getAttribute('aria-label');`);
    expect(label === 'Settings, update available', `the Settings button says ${label}`);
    await screen('update-notice', `Orbivel ${OFFERED.version} is available.`);

    await settingsSection('Report an issue');
    await desktop.element('.qz-feedback');
    expect(!(await desktop.js(`return document.querySelector('${notice}') !== null;`)), 'the notice shows on Report an issue');
    await screen('report-an-issue', 'Report an issue');
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
const failed = failures();
process.exit(failed === 0 ? 0 : 1);
