// A streamed reply as a person watches it in the real window: the coding agent writes the
// reply's item and its first part in one write, as real adapters do, and then the other parts
// one by one. Every part is on screen while the reply streams, in order from the first, and the
// window never says the live output was interrupted. orbivel-desktop-test under WebKitWebDriver
// supervises the real agent with the fake adapter installed, as in journey.test.mjs.
// Environment (set by CTest): as journey.test.mjs. Run under tests/with-display.
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, expect, journeyChecks, screenshot, until } from './driver.mjs';
import { fakeAdapterScript, makeWorld, required } from './world.mjs';

const output = join(required('ORBIVEL_TEST_OUTPUT'), 'streaming');
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

let desktop;
const { check, failures } = journeyChecks((n) => join(output, `failed-${n}.png`), () => Boolean(desktop));

// ---- the reply and the fake adapter that streams it ----

const PARTS = Array.from({ length: 40 }, (_, n) => (n === 39 ? 'word39.' : `word${n} `));
const WHOLE = PARTS.join('');
const INTERRUPTED = 'Live output was interrupted. The saved response will appear when available.';

function notification(method, params) {
  return { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } };
}
const item = (status, text) =>
  notification('item', {
    turnId: '$params.turnId',
    item: { id: 'm1', kind: 'message', status, ...(text === undefined ? {} : { body: { text } }) },
  });
const content = (n) => notification('content', { itemId: 'm1', channel: 'text', text: PARTS[n] });

// The test's go-ahead for part n (n = PARTS.length: the reply's end), so that each part leaves
// only once the one before it is seen on screen.
const goAhead = (base, n) => join(base, `go-${n}`);

function streamedTurn(base) {
  const paced = [];
  for (let n = 1; n <= PARTS.length; ++n) {
    paced.push({ do: 'await_file', path: goAhead(base, n) });
    if (n < PARTS.length) paced.push({ do: 'send', value: content(n) });
  }
  return {
    delay_ms: 1,
    before: [{ do: 'burst', values: [item('running'), content(0)] }, ...paced, { do: 'send', value: item('completed', WHOLE) }],
    result: { stopReason: 'end_turn' },
  };
}

const adapterScript = (base) => fakeAdapterScript(streamedTurn(base));

// ---- what the page shows ----

const SEND = 'button.qz-composer__send';

// The last reply in the conversation: its text as shown and whether it still says it is
// responding; and whether the interruption note was ever in the page since watchNote().
const REPLY = `const replies = [...document.querySelectorAll('article.qz-conversation__item')]
    .filter((a) => a.querySelector('.qz-conversation__agent'));
  const last = replies.at(-1);
  return {
    text: (last?.querySelector('.qz-conversation__markdown')?.textContent ?? '').replace(/\\s+/g, ' ').trim(),
    responding: [...(last?.querySelectorAll('[role="status"]') ?? [])].some((e) => e.textContent.includes('Responding')),
    noted: window.journeyNoteSeen === true,
  };`;

// A note shown for one frame and gone by the next look still counts: the page is watched for
// it on every change.
const watchNote = () =>
  desktop.js(`const note = ${JSON.stringify(INTERRUPTED)};
    window.journeyNoteSeen = document.body.textContent.includes(note);
    new MutationObserver(() => {
      if (document.body.textContent.includes(note)) window.journeyNoteSeen = true;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);

// Waits until the reply shows `text` (and still says it is responding, while `responding`);
// fails on the interruption note. The last reply seen is in the error.
async function replyShown(text, responding, what) {
  let seen;
  const shown = await until(async () => {
    seen = await desktop.js(REPLY);
    return seen.noted || (seen.text === text && seen.responding === responding);
  }, what, 30_000).catch((error) => {
    throw new Error(`${error.message}; the reply shows "${seen?.text}"${seen?.responding ? ', responding' : ''}`);
  });
  expect(shown && !seen.noted, `the page said "${INTERRUPTED}" while the reply showed "${seen.text}"`);
}

async function toWorkbench() {
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

const world = await makeWorld(adapterScript);
try {
  await check('signed in, a new session of the coding agent in a workspace', async () => {
    desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
    await desktop.textShown('Welcome to Orbivel');
    const before = world.opened().length;
    await desktop.click('.qz-welcome__secondary:not([disabled])');
    const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 30_000);
    const followed = await world.standIn.ask(opened);
    expect(followed === 'followed HTTP/1.1 200 OK', followed);
    await toWorkbench();
    await desktop.click('button[aria-label="Open workspace"]');
    await desktop.element('//button[normalize-space()="project"]', 'the first listing', undefined, 'xpath');
    const field = '.qz-library__open input[type="text"]';
    await desktop.type(field, world.project);
    await until(async () => (await desktop.js(`return document.querySelector('${field}').value;`)) === world.project, 'the typed path');
    await desktop.click('.qz-library__open-folder:not([disabled])');
    await desktop.click('button[aria-label="New session in project"]');
    await desktop.click('select[aria-label="Coding agent"] option[value="fake"]');
    await until(
      () => desktop.js(`return document.querySelector('.qz-composer__model .qz-composer__choice-value')?.textContent === 'Fake model';`),
      'the fake model chosen',
    );
  });

  await check('a 40-part reply whose item and first part come in one write streams every part, with no interruption note', async () => {
    await watchNote();
    await desktop.type('textarea[aria-label="Message"]', 'Count to forty');
    await desktop.click(`${SEND}[aria-label="Send message"]:not([disabled])`);
    for (let n = 0; n < PARTS.length; ++n) {
      await replyShown(PARTS.slice(0, n + 1).join('').trim(), true, `part ${n} on screen while the reply streams`);
      if (n === PARTS.length / 2) await until(() => screenshot(join(output, 'streaming-1-halfway.png')) >= 16, 'a painted screenshot');
      writeFileSync(goAhead(world.base, n + 1), '');
    }
    await replyShown(WHOLE, false, 'the whole reply, settled');
    await until(() => desktop.js(`return document.querySelector('${SEND}')?.getAttribute('aria-label') === 'Send message';`), 'the turn ended');
    const settled = await desktop.js(REPLY);
    expect(settled.text === WHOLE && !settled.noted, `settled: ${JSON.stringify(settled)}`);
    await until(() => screenshot(join(output, 'streaming-2-settled.png')) >= 16, 'a painted screenshot');
  });
} finally {
  await desktop?.close();
  world.standIn.close();
}
const failed = failures();
// A failing run keeps its folder (logs, home) for a look.
if (failed === 0) rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
else console.log(`     the run's folder: ${world.base}`);
process.exit(failed === 0 ? 0 : 1);
