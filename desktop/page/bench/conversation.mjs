// The conversation view in Chromium, fed through the stand-in client of the browser tests' harness
// (real module, host, controller and view), under the test bridge's origin and policy:
//   B1: a window of 1,200 items: time to the first drawn rows and the heap, beside the same
//       1,200 replies written straight into the page as Markdown;
//   B2: one reply streamed at 60 parts a second up to 1 MiB and up to 8 MiB (the 8 MiB also with
//       the preview first brought near that size, then parts of 2 KiB): main-thread ms per frame
//       (the snapshot's work plus the style and layout it causes, and the whole frame) at
//       p50/p95, late frames, and the frames a long part takes to be drawn in full, beside
//       frames in which nothing streams;
//       and a 1,200-item conversation with 20 parts a second for 60 s, beside the same page idle;
//   B3: scrolling up through the 1,200 rows and down again: frame times, long tasks and rows
//       drawn, beside the same page standing still; and the layout one row's change of height
//       costs.
// Main thread per frame counts from the frame's start to the first task after its rendering.
// With --base=<frontend tree> (a checkout of an earlier commit) each benchmark runs on that
// tree's view and on this one in turn, --rounds=N times (default 2), every line marked with
// which ran: before and after measured in the same run, under the same load.
// Usage: node bench/conversation.mjs <orbivel-desktop-bridge> [--skip-8mib] [--only=...]
//        [--base=<dir>] [--rounds=N]
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { bridgeInit, launch, startBridge } from '../tests/e2e/harness.mjs';
import { buildHarness, routeHarness } from '../tests/e2e/conversation/build.mjs';

const program = resolve(process.argv[2] ?? 'orbivel-desktop-bridge');
const skipLarge = process.argv.includes('--skip-8mib');
// --only=B1,B2-8,... runs some of them: B1, B2-1, B2-8, B2-8-small, B2-steady, B3.
const only = process.argv.find((arg) => arg.startsWith('--only='))?.slice(7).split(',');
const wanted = (name) => !only || only.includes(name);
const option = (name) => process.argv.find((arg) => arg.startsWith(`--${name}=`))?.slice(name.length + 3);
const baseTree = option('base');
const rounds = Number(option('rounds') ?? (baseTree ? 2 : 1));
// --trace=<dir>: a Chromium trace of each benchmark's page, to see where a frame's time goes.
const traceDir = option('trace');
const DEFAULT_TRACE = 'devtools.timeline,blink,v8.execute,disabled-by-default-devtools.timeline';
let traces = 0;

const builds = [{ label: baseTree ? 'after' : '', harness: await buildHarness() }];
if (baseTree) builds.unshift({ label: 'base', harness: await buildHarness(resolve(baseTree)) });
const bridge = await startBridge(program);
const browser = await launch();
// The build being measured, and its label at the start of each line.
let harness = builds[0].harness;
let label = '';
let benchmark = '';
const log = (line) =>
  console.log(`${label ? `[${label}] ` : ''}${line} (load ${loadavg()[0].toFixed(1)})`);

async function open() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  page.setDefaultTimeout(300_000);
  await page.addInitScript(bridgeInit(bridge.socket));
  await routeHarness(page, harness);
  await page.goto(bridge.url + '/');
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  await page.evaluate(() => {
    // Main-thread ms of every frame from now until stop(): from the frame's start to the first
    // task after its rendering (our callbacks, style, layout and paint).
    window.__frames = () => {
      const busy = [];
      let stopped = false;
      let begin = 0;
      const channel = new MessageChannel();
      const tick = (now) => {
        begin = now;
        channel.port2.postMessage(0);
      };
      channel.port1.onmessage = () => {
        busy.push(performance.now() - begin);
        if (!stopped) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return {
        stop: () => {
          stopped = true;
          channel.port1.close();
          return busy;
        },
      };
    };
  });
  if (traceDir) {
    await browser.startTracing(page, {
      path: join(traceDir, `${benchmark}${label ? `-${label}` : ''}-${++traces}.json`),
      // ORBIVEL_BENCH_TRACE=<categories> picks others (disabled-by-default-v8.cpu_profiler for JS).
      categories: (process.env.ORBIVEL_BENCH_TRACE ?? DEFAULT_TRACE).split(','),
    });
  }
  return page;
}

async function close(page) {
  if (traceDir) await browser.stopTracing();
  await page.close();
}

// A reply of about `bytes` bytes in Markdown: paragraphs, lists and code, as agents write them.
function replyText(n) {
  return [
    `## Step ${n}`,
    `The parser now reads the header before the body, so a truncated frame is refused early. See https://example.com/${n}.`,
    `- first point with **bold** text\n- second point with \`code\``,
    '```ts\nconst value = read(frame);\nif (!value) return;\n```',
  ].join('\n\n');
}

function windowOf(count, extra = []) {
  const items = Array.from({ length: count }, (_, n) => ({ id: `m${n}`, kind: 'message', status: 'completed', body: { text: replyText(n) } }));
  items.push(...extra);
  return {
    type: 'history',
    session_id: 's1',
    cursor: items.length,
    window: {
      items: items.map((item, n) => ({ item, first_seq: n + 1, last_seq: n + 1, detail_available: false })),
      before: null,
      has_newer: false,
    },
  };
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
};
const ms = (value) => value.toFixed(2);

async function heapMb(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize } = await session.send('Runtime.getHeapUsage');
  await session.detach();
  return (usedSize / 1048576).toFixed(1);
}

// B1 ------------------------------------------------------------------------------------------
async function firstPaint() {
  const page = await open();
  await page.evaluate(() => window.__conversation.standIn('s1'));
  const before = await heapMb(page);
  const event = windowOf(1200);
  const drawn = await page.evaluate(async (e) => {
    const start = performance.now();
    window.__conversation.fake.emit(e);
    await new Promise((done) => {
      const check = () =>
        document.querySelector('[data-conversation-item="m1199"][data-conversation-mounted="true"] .qz-conversation__markdown p')
          ? done()
          : requestAnimationFrame(check);
      check();
    });
    // The frame after the rows are there is the one that paints them.
    await new Promise((done) => requestAnimationFrame(() => done()));
    return {
      ms: performance.now() - start,
      mounted: document.querySelectorAll('[data-conversation-mounted="true"]').length,
    };
  }, event);
  const after = await heapMb(page);
  // Baseline: the same replies written straight into an empty page, all of them.
  const baseline = await page.evaluate(async (texts) => {
    const root = document.createElement('div');
    document.body.replaceChildren(root);
    const start = performance.now();
    const { renderMarkdown } = window.__conversationBench;
    root.innerHTML = texts.map((t) => `<div>${renderMarkdown(t)}</div>`).join('');
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    return performance.now() - start;
  }, event.window.items.map((i) => i.item.body.text));
  log(
    `B1 1,200 items: first rows drawn in ${ms(drawn.ms)} ms (${drawn.mounted} rows mounted), heap ${before} -> ${after} MB; ` +
      `baseline all 1,200 replies as Markdown straight into the page: ${ms(baseline)} ms`,
  );
  await close(page);
}

// B2 ------------------------------------------------------------------------------------------
async function streaming(totalBytes, frames, prefill = 0) {
  const page = await open();
  await page.evaluate(() => window.__conversation.standIn('s1'));
  await page.evaluate((e) => window.__conversation.fake.emit(e), windowOf(40, [{ id: 'live', kind: 'message', status: 'running', body: {} }]));
  await page.waitForSelector('[data-conversation-item="live"][data-conversation-mounted="true"]');
  const result = await page.evaluate(
    async ({ totalBytes, frames, prefill }) => {
      const part = Math.ceil((totalBytes - prefill) / frames);
      // Paragraphs, lists and code, as a reply is written; parts end wherever the size says.
      const sample =
        'A line of the streamed reply with `code` and **bold** words, and more words after them.\n' +
        'A second line of the same paragraph, which goes on for a while before it ends.\n\n' +
        '- a point of a list\n- another point with `code`\n\n' +
        '```\nconst value = read(frame);\n```\n\n';
      const text = sample.repeat(Math.ceil(part / sample.length)).slice(0, part);
      const { fake, mounted } = window.__conversation;
      const frame = () => new Promise((done) => requestAnimationFrame((now) => done(now)));
      const send = (seq, body) =>
        fake.emit({
          type: 'stream_chunk',
          session_id: 's1',
          stream_id: 'live',
          seq,
          kind: 'harness.content',
          payload: JSON.stringify({ itemId: 'live', channel: 'text', text: body }),
        });
      // Untimed: the preview brought near its size first, in parts of 512 KiB.
      const big = sample.repeat(Math.ceil(524288 / sample.length)).slice(0, 524288);
      let seq = 0;
      for (let sent = 0; sent + big.length <= prefill; sent += big.length) {
        send(++seq, big);
        await frame();
      }
      // ...and drawn in full (a long part is drawn over several frames).
      const live = () => document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
      while (live()?.hasAttribute('data-conversation-render-stale')) await frame();
      // Frames with nothing streamed, once the page has settled: what the page costs anyway.
      await new Promise((done) => setTimeout(done, 500));
      const idle = [];
      const idleWatch = window.__frames();
      for (let n = 0; n < 120; n += 1) {
        await frame();
        const start = performance.now();
        void document.body.offsetHeight;
        idle.push(performance.now() - start);
      }
      const idleBusy = idleWatch.stop();
      // One part a frame; each frame also draws the snapshot of the part before.
      const emits = [];
      const gaps = [];
      mounted.renders.length = 0;
      mounted.updates.length = 0;
      console.timeStamp('parts');
      const watch = window.__frames();
      let last = await frame();
      for (let n = 1; n <= frames; n += 1) {
        const now = await frame();
        gaps.push(now - last);
        last = now;
        const start = performance.now();
        send(++seq, text);
        emits.push(performance.now() - start);
      }
      await frame();
      await frame();
      const busy = watch.stop();
      console.timeStamp('parts end');
      const renders = mounted.renders.slice();
      const updates = mounted.updates.slice(-renders.length);
      const perFrame = emits.map((ms, n) => ms + (renders[n] ?? 0));
      const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
      // A long part is drawn over the next frames: the frames until all of it is, and their cost.
      const shownAtLast = block.textContent.length;
      const catchUp = window.__frames();
      let later = 0;
      while (block.hasAttribute('data-conversation-render-stale') && later < 100000) {
        await frame();
        later += 1;
      }
      const catchUpBusy = catchUp.stop();
      return {
        perFrame,
        busy,
        emits,
        renders,
        updates,
        gaps,
        idle,
        idleBusy,
        shown: block.textContent.length,
        shownAtLast,
        later,
        catchUpBusy,
        preview: mounted.host.snapshot().items.at(-1).live_preview?.length ?? 0,
      };
    },
    { totalBytes, frames, prefill },
  );
  const late = result.gaps.filter((gap) => gap > 25).length;
  log(
    `B2 ${(totalBytes / 1048576).toFixed(0)} MiB, the last ${((totalBytes - prefill) / 1048576).toFixed(2)} MiB in ${frames} parts of ${Math.ceil((totalBytes - prefill) / frames)} B: main thread per frame p50 ${ms(quantile(result.perFrame, 0.5))} ms, ` +
      `p95 ${ms(quantile(result.perFrame, 0.95))} ms, max ${ms(Math.max(...result.perFrame))} ms ` +
      `(workflow and patch p95 ${ms(quantile(result.emits, 0.95))} ms, view p95 ${ms(quantile(result.renders, 0.95))} ms, of which its update before layout p95 ${ms(quantile(result.updates, 0.95))} ms); ` +
      `whole frame p50 ${ms(quantile(result.busy, 0.5))} ms, p95 ${ms(quantile(result.busy, 0.95))} ms; ` +
      `${late} of ${result.gaps.length} frames late (>25 ms); preview ${result.preview} B, shown ${result.shownAtLast} characters two frames after the last part, ` +
      `${result.shown} once all drawn ${result.later} frames later (those frames whole p50 ${ms(quantile(result.catchUpBusy, 0.5))} ms, p95 ${ms(quantile(result.catchUpBusy, 0.95))} ms); ` +
      `baseline with nothing streamed: layout p95 ${ms(quantile(result.idle, 0.95))} ms, whole frame p50 ${ms(quantile(result.idleBusy, 0.5))} ms, p95 ${ms(quantile(result.idleBusy, 0.95))} ms`,
  );
  await close(page);
}
// B2, the desktop's budget: a 1,200-item conversation with a reply streamed at 20 parts a second
// for 60 s, main-thread ms per frame beside the same page's frames with nothing streaming.
async function steady(seconds) {
  const page = await open();
  await page.evaluate(() => window.__conversation.standIn('s1'));
  await page.evaluate((e) => window.__conversation.fake.emit(e), windowOf(1199, [{ id: 'live', kind: 'message', status: 'running', body: {} }]));
  await page.waitForSelector('[data-conversation-item="live"][data-conversation-mounted="true"]');
  const result = await page.evaluate(async (seconds) => {
    const { fake } = window.__conversation;
    const wait = (ms) => new Promise((done) => setTimeout(done, ms));
    await wait(500);
    const idleWatch = window.__frames();
    await wait(3000);
    const idle = idleWatch.stop();
    const long = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) long.push(entry.duration);
    });
    observer.observe({ type: 'longtask', buffered: false });
    const watch = window.__frames();
    const words = 'The parser reads the header first, so a **truncated** frame is refused early; see `read(frame)`.\n';
    const start = performance.now();
    let seq = 0;
    for (let due = start; due - start < seconds * 1000; due += 50) {
      await wait(Math.max(0, due - performance.now()));
      const parts = seq % 10 === 9 ? words + '\n' : words;
      fake.emit({
        type: 'stream_chunk',
        session_id: 's1',
        stream_id: 'live',
        seq: ++seq,
        kind: 'harness.content',
        payload: JSON.stringify({ itemId: 'live', channel: 'text', text: parts }),
      });
    }
    await wait(200);
    const busy = watch.stop();
    observer.disconnect();
    const block = document.querySelector('[data-conversation-item="live"] .qz-conversation__markdown');
    return { busy, idle, long, parts: seq, shown: block.textContent.length, seconds: (performance.now() - start) / 1000 };
  }, seconds);
  const over = result.busy.filter((value) => value > 16).length;
  log(
    `B2 1,200 items (the last live), ${result.parts} parts at 20 a second for ${result.seconds.toFixed(0)} s: main thread per frame p50 ${ms(quantile(result.busy, 0.5))} ms, ` +
      `p95 ${ms(quantile(result.busy, 0.95))} ms, max ${ms(Math.max(...result.busy))} ms, ${over} of ${result.busy.length} frames over 16 ms, ` +
      `${result.long.length} long tasks; shown ${result.shown} characters; ` +
      `baseline the same page with nothing streaming p50 ${ms(quantile(result.idle, 0.5))} ms, p95 ${ms(quantile(result.idle, 0.95))} ms`,
  );
  await close(page);
}

// B3 ------------------------------------------------------------------------------------------
async function scrolling() {
  const page = await open();
  await page.evaluate(() => window.__conversation.standIn('s1'));
  await page.evaluate((e) => window.__conversation.fake.emit(e), windowOf(1200));
  await page.waitForSelector('[data-conversation-item="m1199"][data-conversation-mounted="true"]');
  const result = await page.evaluate(async () => {
    const viewport = document.querySelector('.qz-conversation__viewport');
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
    await new Promise((done) => setTimeout(done, 500));
    // 600 px a frame, as a fast wheel does, until `done` says the end is reached; `step` 0 is
    // the same page standing still for 120 frames.
    const pass = async (step) => {
      // Marks the pass in a trace (--trace), to read its frames alone.
      console.timeStamp(`pass ${step}`);
      const long = [];
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) long.push(entry.duration);
      });
      observer.observe({ type: 'longtask', buffered: false });
      const watch = window.__frames();
      const mounted = [];
      const frames = [];
      let last = performance.now();
      const going = () =>
        step < 0 ? viewport.scrollTop > 0 : viewport.scrollTop < viewport.scrollHeight - viewport.clientHeight - 1;
      for (let n = 0; step === 0 ? n < 120 : going() && n < 5000; n += 1) {
        if (step !== 0) {
          viewport.dispatchEvent(new WheelEvent('wheel', { deltaY: step, bubbles: true }));
          viewport.scrollTop += step;
        }
        await frame();
        const now = performance.now();
        frames.push(now - last);
        last = now;
        mounted.push(document.querySelectorAll('[data-conversation-mounted="true"]').length);
      }
      const busy = watch.stop();
      console.timeStamp(`pass ${step} end`);
      await new Promise((done) => setTimeout(done, 300));
      observer.disconnect();
      return { long, mounted, frames, busy };
    };
    // What one row's change of height costs the layout of the transcript: a row far above,
    // not drawn, made 1 px taller and back, 200 times, each a forced layout of its own.
    const relayout = () => {
      const rows = [...document.querySelectorAll('[data-conversation-mounted="false"]')];
      const row = rows[Math.floor(rows.length / 2)];
      const height = row.style.height;
      const times = [];
      for (let n = 0; n < 200; n += 1) {
        row.style.height = n % 2 === 0 ? `${parseFloat(height) + 1}px` : height;
        const start = performance.now();
        void viewport.scrollHeight;
        times.push(performance.now() - start);
      }
      row.style.height = height;
      return times;
    };
    const changed = relayout();
    const idle = await pass(0);
    // Up through the whole transcript (every row drawn for the first time), then down again
    // (every row drawn before).
    const up = await pass(-600);
    const down = await pass(600);
    return { idle, up, down, changed };
  });
  const line = (r) =>
    `in ${r.frames.length} frames: frame p50 ${ms(quantile(r.frames, 0.5))} ms, ` +
    `p95 ${ms(quantile(r.frames, 0.95))} ms; main thread per frame p50 ${ms(quantile(r.busy, 0.5))} ms, ` +
    `p95 ${ms(quantile(r.busy, 0.95))} ms; ${r.long.length} long tasks (max ${ms(Math.max(0, ...r.long))} ms); ` +
    `rows drawn at most ${Math.max(...r.mounted)}, median ${quantile(r.mounted, 0.5)}`;
  log(`B3 scrolling 1,200 rows up ${line(result.up)}`);
  log(`B3 scrolling 1,200 rows down again ${line(result.down)}`);
  log(`B3 baseline the same page standing still ${line(result.idle)}`);
  log(
    `B3 layout after one row not drawn changes height (1,200 rows): p50 ${ms(quantile(result.changed, 0.5))} ms, ` +
      `p95 ${ms(quantile(result.changed, 0.95))} ms`,
  );
  await close(page);
}

// Each benchmark on every build in turn, `rounds` times.
async function each(name, run) {
  benchmark = name;
  for (let round = 0; round < rounds; round += 1) {
    for (const build of builds) {
      harness = build.harness;
      label = build.label;
      await run();
    }
  }
}

try {
  if (wanted('B1')) await each('B1', firstPaint);
  if (wanted('B2-1')) await each('B2-1', () => streaming(1048576, 240));
  if (!skipLarge) {
    if (wanted('B2-8')) await each('B2-8', () => streaming(8 * 1048576, 240));
    // The same size reached with parts of a few kilobytes, as replies stream.
    if (wanted('B2-8-small')) await each('B2-8-small', () => streaming(8 * 1048576, 240, 8 * 1048576 - 240 * 2048));
  }
  if (wanted('B2-steady')) await each('B2-steady', () => steady(Number(process.env.ORBIVEL_BENCH_STEADY_SECONDS ?? 60)));
  if (wanted('B3')) await each('B3', scrolling);
} finally {
  await browser.close();
  await bridge.close();
}
