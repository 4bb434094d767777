// Navigation to an interactive welcome screen in the real window, beside a blank page the test
// build serves in the same window ("/blank.html": one button whose click disables it),
// alternating one navigation of each: orbivel-desktop-test in the journey's world.
//
// The marks of desktop/page/bench/start.mjs, on the page's own timeline (0 = the navigation's start):
// "present" (the button is in the document), "enabled", and "interactive" (a click dispatched as a
// task of its own once it is enabled has been answered: the sign-in began, or the blank button
// is disabled). The driver can only look once the navigation has returned: a mark already passed
// by then counts that moment, an upper bound, and such runs are counted. So beside them come the
// browser's own records, which do not depend on when the driver looks: the document's arrival,
// its DOMContentLoaded (after the page's one script module has run) and its load. The first
// load after the program starts is shown on its own (its marks are all late; its records
// hold). After the marks, what the welcome waits for once its script has run is timed again on
// its own: compiling the client module, and the saved account's round trip to the shell.
// The slowest welcome loads are listed with their records, to show where a tail comes from.
// Usage, with the journey's environment (see CMakeLists.txt), under tests/with-display:
//   taskset -c 7,4 node start_bench.mjs [runs]
import { join } from 'node:path';
import { Desktop } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const runs = Number(process.argv[2] ?? 10);
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

const WATCH = (selector) => `
  const button = () => document.querySelector(${JSON.stringify(selector)});
  const marks = { entered: performance.now() };
  await new Promise((done) => {
    const look = () => {
      const b = button();
      if (b) marks.present ??= performance.now();
      if (b && !b.disabled) {
        marks.enabled = performance.now();
        done();
      } else {
        setTimeout(look, 1);
      }
    };
    look();
  });
  // Seen only once the driver looked: that mark is when it looked, an upper bound.
  marks.late = { present: marks.present === marks.entered, enabled: marks.enabled === marks.entered };
  await new Promise((done) => {
    const click = () => {
      const b = button();
      b.click();
      if (b.disabled) {
        marks.interactive = performance.now();
        done();
      } else {
        setTimeout(click, 0);
      }
    };
    setTimeout(click, 0);
  });
  // Once the marks are taken, the two things the welcome waits for after its script has run,
  // timed again on their own: a compile of the client module from the app scheme (in the
  // welcome), and the saved account's round trip to the shell (in the blank page, where no
  // sign-in the click began holds the account; given up after 5 s).
  let at = performance.now();
  if (${JSON.stringify(selector)} !== 'button') {
    await WebAssembly.compile(await (await fetch('/assets/libclient.wasm')).arrayBuffer());
    marks.compile = performance.now() - at;
  } else {
    const restored = window.webkit.messageHandlers.orbivel.postMessage({ cmd: 'desktop_account_restore', args: {} });
    const answered = await Promise.race([restored.then(() => true, () => true), new Promise((done) => setTimeout(() => done(false), 5000))]);
    if (answered) marks.restore = performance.now() - at;
  }
  return marks;
`;

// The browser's records of the load, in ms on the same timeline.
const RECORDS = `
  const [nav] = performance.getEntriesByType('navigation');
  const records = nav
    ? { document: nav.responseEnd, contentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd }
    : {};
  return records;
`;

const world = await makeWorld(() => ({ methods: {} }));
const desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
const RECORD_NAMES = ['document', 'contentLoaded', 'load'];
try {
  await desktop.element('.qz-welcome__secondary:not([disabled])', 'the welcome', 120_000);
  const first = await desktop.js(RECORDS);
  const welcomeUrl = await desktop.url();
  const sides = {
    welcome: { url: welcomeUrl, selector: '.qz-welcome__secondary', loads: [] },
    blank: { url: new URL('/blank.html', welcomeUrl).href, selector: 'button', loads: [] },
  };
  for (let n = 0; n < runs + 1; n += 1) {
    for (const side of Object.values(sides)) {
      await desktop.navigate(side.url);
      const marks = await desktop.jsAsync(WATCH(side.selector));
      const records = await desktop.js(RECORDS);
      if (n > 0) side.loads.push({ ...marks, ...records });
    }
  }
  const stats = (values) => {
    const sorted = values.filter((v) => typeof v === 'number').sort((a, b) => a - b);
    if (sorted.length === 0) return '—';
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return `median ${at(0.5).toFixed(1).padStart(6)}  p90 ${at(0.9).toFixed(1).padStart(6)}  min ${sorted[0].toFixed(1).padStart(6)}`;
  };
  const line = (name, text) => console.log(`${name.padEnd(26)} ${text}`);
  const records = (load) =>
    RECORD_NAMES.filter((name) => typeof load[name] === 'number')
      .map((name) => `${name} ${load[name].toFixed(0)}`)
      .join(', ');
  console.log(`${runs} navigations each, alternating, in the real window; ms from the navigation's start`);
  line('first load (records)', records(first));
  for (const [name, side] of Object.entries(sides)) {
    for (const mark of ['present', 'enabled', 'interactive']) {
      if (name === 'blank' && mark !== 'interactive') continue;
      const late = side.loads.filter((m) => m.late[mark === 'interactive' ? 'enabled' : mark]).length;
      line(`${name} ${mark}`, `${stats(side.loads.map((m) => m[mark]))}  (${late} of ${side.loads.length} seen late: upper bounds)`);
    }
    for (const part of ['compile', 'restore']) {
      if (side.loads.some((m) => typeof m[part] === 'number')) line(`${name} ${part} (again)`, stats(side.loads.map((m) => m[part])));
    }
    for (const record of RECORD_NAMES) {
      if (side.loads.some((m) => typeof m[record] === 'number')) {
        line(`${name} ${record}`, stats(side.loads.map((m) => m[record])));
      }
    }
  }
  const slowest = [...sides.welcome.loads].sort((a, b) => b.interactive - a.interactive).slice(0, 3);
  for (const load of slowest) {
    line('slow welcome', `interactive ${load.interactive.toFixed(0)}${load.late.enabled ? ' (late)' : ''}: ${records(load)}, compile ${load.compile.toFixed(0)}`);
  }
} finally {
  await desktop.close();
  world.standIn.close();
}
