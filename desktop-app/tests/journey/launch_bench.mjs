// Launch to an interactive welcome in the real window: each run starts orbivel-desktop-test
// afresh (WebKitWebDriver launches it when the session is made) and times, on the wall clock
// shared by this script and the page, from that launch to the moment a first input was handled:
// a click on the welcome's "Sign in", dispatched as a task of its own once the button is enabled,
// has been answered (the sign-in began and the button is disabled again).
//
// Reported per launch and as p50/p95: "interactive" (launch -> the click answered) and, on the
// page's own timeline, "navigation" (launch -> the document's navigation began, which is the
// program's and the web process's start-up) and "page" (navigation -> interactive). The driver
// can look only once the session is made: a launch whose button was already enabled by then is
// counted "late" and its figure is an upper bound. The first launch (cold caches) is shown on
// its own and left out of the percentiles.
// Usage, with the journey's environment (see CMakeLists.txt), under tests/with-display:
//   taskset -c 2,3 node launch_bench.mjs [runs]
import { join } from 'node:path';
import { Desktop } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const runs = Number(process.argv[2] ?? 10);
// Each launch's driver listens for this process's exit.
process.setMaxListeners(runs + 10);
const program = required('ORBIVEL_DESKTOP_TEST_BIN');
const SELECTOR = '.qz-welcome__secondary';

// The wall clock in ms, as the page reads it (performance.timeOrigin + now()).
const wallNow = () => performance.timeOrigin + performance.now();

// Notes when the session that launches the program is asked for.
class TimedDesktop extends Desktop {
  call(method, path, body) {
    if (method === 'POST' && path === '/session') this.launchedAt = wallNow();
    return super.call(method, path, body);
  }
}

const WATCH = `
  const button = () => document.querySelector(${JSON.stringify(SELECTOR)});
  const entered = performance.now();
  let enabled;
  await new Promise((done) => {
    const look = () => {
      const b = button();
      if (b && !b.disabled) {
        enabled = performance.now();
        done();
      } else {
        setTimeout(look, 1);
      }
    };
    look();
  });
  const interactive = await new Promise((done) => {
    const click = () => {
      const b = button();
      b.click();
      if (b.disabled) done(performance.now());
      else setTimeout(click, 0);
    };
    setTimeout(click, 0);
  });
  const [nav] = performance.getEntriesByType('navigation');
  return {
    origin: performance.timeOrigin,
    navigationStart: nav ? nav.startTime : 0,
    interactive,
    late: enabled === entered,
  };
`;

const world = await makeWorld(() => ({ methods: {} }));
const launches = [];
try {
  for (let n = 0; n < runs + 1; n += 1) {
    const desktop = new TimedDesktop(program, world.env, join(world.logs, `desktop-${n}.log`));
    try {
      await desktop.start();
      const marks = await desktop.jsAsync(WATCH);
      const navigation = marks.origin + marks.navigationStart - desktop.launchedAt;
      launches.push({
        interactive: marks.origin + marks.interactive - desktop.launchedAt,
        navigation,
        page: marks.interactive - marks.navigationStart,
        late: marks.late,
      });
    } finally {
      await desktop.close();
    }
  }
  const [first, ...rest] = launches;
  const at = (values, q) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  const line = (name, text) => console.log(`${name.padEnd(22)} ${text}`);
  const show = (launch) =>
    `interactive ${launch.interactive.toFixed(0)}  navigation ${launch.navigation.toFixed(0)}  page ${launch.page.toFixed(0)}${launch.late ? '  (late)' : ''}`;
  console.log(`${runs} launches of the real window after a first one; ms from the launch`);
  line('first launch', show(first));
  for (const name of ['interactive', 'navigation', 'page']) {
    const values = rest.map((launch) => launch[name]);
    line(name, `p50 ${at(values, 0.5).toFixed(1).padStart(7)}  p95 ${at(values, 0.95).toFixed(1).padStart(7)}  min ${Math.min(...values).toFixed(1).padStart(7)}`);
  }
  line('late', `${rest.filter((launch) => launch.late).length} of ${rest.length} (upper bounds)`);
  for (const [i, launch] of rest.entries()) line(`launch ${i + 1}`, show(launch));
} finally {
  world.standIn.close();
}
