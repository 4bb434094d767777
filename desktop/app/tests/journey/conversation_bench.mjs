// The desktop's frame budget in the real window: a 1,200-item conversation (1,199 replies and a
// live one) with the live reply streamed at 20 parts a second for 60 s, in orbivel-desktop-test
// (WebKitGTK) supervising the real agent with the fake adapter, as the streaming journey does.
// The page collects its own frames through the automation session, as desktop/page/bench/
// conversation.mjs does in Chromium: each requestAnimationFrame's delta (the frame interval) and
// the main thread's time per frame (from the frame's start to the first task after its
// rendering), and the frames right after a batch from the shell (those that draw a part) apart.
// Baseline: the same page with the same 1,200 items while nothing streams, measured just before
// the parts start.
// Usage, with the journey's environment (see CMakeLists.txt), under tests/with-display:
//   flock /work/.bench.lock taskset -c 0,1 node conversation_bench.mjs [seconds] [items] [away]
import { rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { Desktop, until } from './driver.mjs';
import { fakeAdapterScript, makeWorld, required } from './world.mjs';

const seconds = Number(process.argv[2] ?? 60);
// The items in the conversation (1,200; fewer shows what the length of the transcript costs).
const ITEMS = Number(process.argv[3] ?? 1200);
// "away": the transcript scrolled to its top while the parts stream, so the live reply is not
// drawn: what the parts cost the page apart from drawing them.
const away = process.argv[4] === 'away';
const PARTS = seconds * 20;
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

function notification(method, params) {
  return { jsonrpc: '2.0', method, params: { providerSessionId: 'p1', ...params } };
}
const message = (id, status, text) =>
  notification('item', {
    turnId: '$params.turnId',
    item: { id, kind: 'message', status, ...(text === undefined ? {} : { body: { text } }) },
  });
// The replies of desktop/page/bench/conversation.mjs: paragraphs, lists and code, as agents write.
const replyText = (n) =>
  [
    `## Step ${n}`,
    `The parser now reads the header before the body, so a truncated frame is refused early. See https://example.com/${n}.`,
    `- first point with **bold** text\n- second point with \`code\``,
    '```ts\nconst value = read(frame);\nif (!value) return;\n```',
  ].join('\n\n');
const WORDS = 'The parser reads the header first, so a **truncated** frame is refused early; see `read(frame)`.\n';
const part = (n) => notification('content', { itemId: 'live', channel: 'text', text: n % 10 === 9 ? WORDS + '\n' : WORDS });

function streamedTurn(base) {
  // The earlier replies in bursts the agent's notification queue keeps up with (one burst of all
  // of them overflows it and fails the turn).
  const earlier = [];
  for (let n = 0; n < ITEMS - 1; n += 20) {
    const values = [];
    for (let m = n; m < Math.min(n + 20, ITEMS - 1); ++m) values.push(message(`m${m}`, 'completed', replyText(m)));
    earlier.push({ do: 'burst', values }, { do: 'sleep_ms', ms: 40 });
  }
  const parts = [];
  for (let n = 0; n < PARTS; ++n) parts.push({ do: 'sleep_ms', ms: 50 }, { do: 'send', value: part(n) });
  return {
    delay_ms: 1,
    before: [
      ...earlier,
      { do: 'send', value: message('live', 'running') },
      { do: 'await_file', path: join(base, 'go') },
      ...parts,
      { do: 'send', value: message('live', 'completed', WORDS.repeat(PARTS)) },
    ],
    result: { stopReason: 'end_turn' },
  };
}

const adapterScript = (base) => fakeAdapterScript(streamedTurn(base));

// Starts collecting frames into window.benchFrames[name]: rAF deltas and main-thread ms.
const COLLECT = `
  const name = arguments[0];
  window.benchFrames ??= {};
  // parted[n]: whether the shell handed the page something since the frame before frame n.
  const record = { deltas: [], busy: [], parted: [], receive: [], live: 0, stopped: false };
  let handed = false;
  window.benchFrames[name] = record;
  // How far the live reply grew while the parts streamed, looked at once a second: once it has
  // ended, the transcript shows the saved reply, cut to its first part.
  const growth = setInterval(() => {
    const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
    if (record.stopped) clearInterval(growth);
    else if (block) record.live = Math.max(record.live, block.textContent.length);
  }, 1000);
  // What the page does at once with what the shell hands it (events and channel messages), apart
  // from what that leaves to the frame.
  window.benchReceive ??= window.__orbivelReceive;
  window.__orbivelReceive = (batch) => {
    const start = performance.now();
    try {
      return window.benchReceive(batch);
    } finally {
      if (!record.stopped) record.receive.push(performance.now() - start);
      handed = true;
    }
  };
  let begin = 0;
  let last = 0;
  let parted = false;
  const channel = new MessageChannel();
  const tick = (now) => {
    if (last) record.deltas.push(now - last);
    last = now;
    parted = handed;
    handed = false;
    begin = performance.now();
    channel.port2.postMessage(0);
  };
  channel.port1.onmessage = () => {
    record.busy.push(performance.now() - begin);
    record.parted.push(parted);
    if (!record.stopped) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
const STOP = `const record = window.benchFrames[arguments[0]];
  record.stopped = true;
  return { deltas: record.deltas, busy: record.busy, parted: record.parted, receive: record.receive, live: record.live };`;
const LIVE = `const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
  return block ? block.textContent.length : -1;`;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
};
const ms = (value) => value.toFixed(2);
const summary = (frames) =>
  `main thread per frame p50 ${ms(quantile(frames.busy, 0.5))} ms, p95 ${ms(quantile(frames.busy, 0.95))} ms, ` +
  `max ${ms(Math.max(...frames.busy))} ms, ${frames.busy.filter((v) => v > 16).length} of ${frames.busy.length} over 16 ms; ` +
  `frame interval p50 ${ms(quantile(frames.deltas, 0.5))} ms, p95 ${ms(quantile(frames.deltas, 0.95))} ms, ` +
  `${frames.deltas.filter((v) => v > 25).length} late (>25 ms); ` +
  `${frames.receive.length} batches from the shell, each p50 ${ms(quantile(frames.receive, 0.5))} ms, p95 ${ms(quantile(frames.receive, 0.95))} ms, ` +
  `${ms(frames.receive.reduce((a, b) => a + b, 0))} ms in all` +
  withParts(frames.busy.filter((_, n) => frames.parted[n]));
// The frames that draw a part are a third of them at 20 parts a second, and hold the slow ones.
const withParts = (busy) =>
  busy.length === 0
    ? ''
    : `; main thread in the ${busy.length} frames after a batch p50 ${ms(quantile(busy, 0.5))} ms, p85 ${ms(quantile(busy, 0.85))} ms, p95 ${ms(quantile(busy, 0.95))} ms`;

async function toWorkbench(desktop) {
  const row = '.qz-connections__row';
  await desktop.element(row, 'this computer listed');
  const status = () => desktop.js(`return document.querySelector('${row} .qz-connections__status')?.textContent;`);
  if ((await status()) !== 'Active') await desktop.click(`${row} .qz-connections__connect:not([disabled])`);
  await until(async () => (await status()) === 'Active', 'this computer active', 90_000);
  await desktop.click('.qz-connections__continue:not([disabled])');
  await desktop.element('aside.qz-library__sidebar');
}

const world = await makeWorld(adapterScript);
let desktop;
try {
  desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
  await desktop.textShown('Welcome to Orbivel');
  const before = world.opened().length;
  await desktop.click('.qz-welcome__secondary:not([disabled])');
  const opened = await until(() => world.opened(before)[0], 'the sign-in address at the system opener', 60_000);
  await world.standIn.ask(opened);
  await toWorkbench(desktop);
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

  await desktop.type('textarea[aria-label="Message"]', 'Write it all');
  await desktop.click('button.qz-composer__send[aria-label="Send message"]:not([disabled])');
  // The 1,199 replies and the live one are in the conversation.
  await until(() => desktop.js(`return document.querySelector('[data-conversation-item="live"]') !== null;`), 'the live reply', 300_000);
  const rows = await desktop.js(`return document.querySelectorAll('[data-conversation-item]').length;`);
  // Settled, then the same page with nothing streaming.
  await new Promise((done) => setTimeout(done, 2000));
  await desktop.js(COLLECT, 'idle');
  await new Promise((done) => setTimeout(done, 5000));
  const idle = await desktop.js(STOP, 'idle');

  if (away) {
    // As the reader's own scroll (a wheel first): a scroll the page makes alone is taken for its
    // own, and the transcript keeps following the end.
    await desktop.js(`const viewport = document.querySelector('.qz-conversation__viewport');
      viewport.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, bubbles: true }));
      viewport.scrollTop = 0;`);
    await until(() => desktop.js(`return document.querySelector('.qz-conversation__latest') !== null;`), 'the transcript no longer following');
  }
  await desktop.js(COLLECT, 'streaming');
  // Progress on standard error, so a profiler can be attached to the window's processes while
  // the parts stream.
  console.error('streaming the parts');
  const started = performance.now();
  writeFileSync(join(world.base, 'go'), '');
  // Until the turn has ended (the composer offers to send again): every part has been through.
  // The page watches for it itself, so no script of the driver's runs while the parts stream.
  const ENDED = `const ended = () => document.querySelector('button.qz-composer__send')?.getAttribute('aria-label') === 'Send message';
    if (ended()) return true;
    return await new Promise((done) => {
      const observer = new MutationObserver(() => {
        if (!ended()) return;
        observer.disconnect();
        done(true);
      });
      observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-label'] });
      setTimeout(() => { observer.disconnect(); done(false); }, 25000);
    });`;
  const deadline = performance.now() + (seconds + 120) * 1000;
  while (!(await desktop.jsAsync(ENDED))) {
    if (performance.now() > deadline) throw new Error('the turn did not end');
  }
  const shown = await desktop.js(LIVE);
  const took = (performance.now() - started) / 1000;
  const streaming = await desktop.js(STOP, 'streaming');
  const line = (text) => console.log(`${text} (load ${loadavg()[0].toFixed(1)})`);
  line(`real window (WebKitGTK), ${rows} items in the conversation, ${PARTS} parts at 20 a second over ${took.toFixed(0)} s (the live reply grew to ${streaming.live} characters, the saved one shows ${shown}${away ? ', scrolled away from it' : ''}): ${summary(streaming)}`);
  line(`baseline the same page with nothing streaming: ${summary(idle)}`);
} finally {
  await desktop?.close();
  world.standIn.close();
}
rmSync(world.base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
