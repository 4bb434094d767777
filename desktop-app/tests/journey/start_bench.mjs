// Navigation to an interactive welcome screen in the real window: orbivel-desktop-test in the
// journey's world, its page reloaded again and again. The same marks as frontend/bench/start.mjs,
// on the page's own timeline (0 = the navigation's start): "present" (the "Sign in" button is in
// the document), "enabled", and "interactive" (a click dispatched as a task of its own once it is
// enabled has been answered: the sign-in began). The driver can only look once the reload has
// returned: a mark already passed by then counts that moment, an upper bound, and such runs are
// counted. The reload cancels the sign-in each click began.
// Usage, with the journey's environment (see CMakeLists.txt), under tests/with-display:
//   taskset -c 2,3 node start_bench.mjs [runs]
import { join } from 'node:path';
import { Desktop } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const runs = Number(process.argv[2] ?? 10);
const program = required('ORBIVEL_DESKTOP_TEST_BIN');

const WATCH = `
  const button = () => document.querySelector('.qz-welcome__secondary');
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
  return marks;
`;

const world = await makeWorld(() => ({ methods: {} }));
const desktop = await new Desktop(program, world.env, join(world.logs, 'desktop.log')).start();
try {
  await desktop.element('.qz-welcome__secondary:not([disabled])', 'the welcome', 120_000);
  const all = [];
  for (let n = 0; n < runs + 1; n += 1) {
    await desktop.reload();
    const marks = await desktop.jsAsync(WATCH);
    if (n > 0) all.push(marks);
  }
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return `median ${at(0.5).toFixed(1).padStart(6)}  p90 ${at(0.9).toFixed(1).padStart(6)}  min ${sorted[0].toFixed(1).padStart(6)}`;
  };
  console.log(`${runs} reloads of the real window; ms from the navigation's start`);
  for (const mark of ['entered', 'present', 'enabled', 'interactive']) {
    const late = all.filter((m) => m.late[mark === 'interactive' ? 'enabled' : mark]).length;
    const bound = mark === 'entered' ? '' : `  (${late} of ${all.length} seen late: upper bounds)`;
    console.log(`${`welcome ${mark}`.padEnd(20)} ${stats(all.map((m) => m[mark]))}${bound}`);
  }
} finally {
  await desktop.close();
  world.standIn.close();
}
