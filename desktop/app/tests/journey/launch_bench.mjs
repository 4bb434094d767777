// Launch to an interactive welcome in the real window, as a person pays for it: each run starts
// orbivel-desktop-test itself (no WebDriver: nothing attaches to the program) and times, from the
// process's own start, until a first input was handled: a click on the welcome's "Sign in",
// dispatched as a task of its own once the button is enabled, has been answered (the sign-in
// began and the button is disabled again).
//
// The clock is the wall clock the program, the page and this script share. The program notes its
// own start (the kernel's, from /proc: 10 ms ticks, so up to 10 ms early) and the end of each
// start-up step; the page's probe (ORBIVEL_TEST_LAUNCH_PROBE, see test_build.hpp) adds the
// navigation, the document, the script's fetch and run, the first paint, the WebAssembly compile,
// the button's appearance, its enabling and the click's answer, and writes all of it as one
// console line. This script's spawn call is shown beside the kernel's start as a check.
//
// Reported: the first launch (cold file caches) on its own, then over the other runs the p50 and
// p95 of each point from the process's start, and the p50 of each step's own share.
// Usage, with the journey's environment (see CMakeLists.txt), under tests/with-display:
//   flock /work/.bench.lock taskset -c 0,1 node launch_bench.mjs [runs]
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { join } from 'node:path';
import { alive, until } from './driver.mjs';
import { makeWorld, required } from './world.mjs';

const runs = Number(process.argv[2] ?? 10);
// Each launch listens for this process's exit, to end its program with it.
process.setMaxListeners(runs + 10);
const program = required('ORBIVEL_DESKTOP_TEST_BIN');
const MARKER = 'orbivel-launch ';

const wallNow = () => performance.timeOrigin + performance.now();

// One launch: the page's report, with this script's spawn time.
async function launch(env, log) {
  const out = createWriteStream(log);
  const spawnedAt = wallNow();
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  process.once('exit', () => child.kill('SIGKILL'));
  let report;
  // The console line comes on either stream, as WebKit chooses.
  const read = (stream) => {
    let pending = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      out.write(chunk);
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        const at = line.indexOf(MARKER);
        if (at >= 0 && !report) report = JSON.parse(line.slice(at + MARKER.length));
      }
    });
  };
  read(child.stdout);
  read(child.stderr);
  try {
    await until(() => {
      if (child.exitCode !== null) throw new Error(`the program ended with ${child.exitCode}`);
      return report;
    }, 'the launch report', 120_000);
  } finally {
    child.kill('SIGTERM');
    await until(() => child.exitCode !== null || child.signalCode !== null, 'the program to end', 20_000)
      .catch(() => child.kill('SIGKILL'));
    // The next launch must not find this one still holding the application's name.
    await until(() => !alive(child.pid), 'the program gone', 20_000).catch(() => {});
    out.end();
  }
  return { ...report, spawnedAt };
}

// The points of one launch, in ms from the process's start, in the order a launch passes them.
function points(report) {
  const start = report.program.processStart;
  const page = (ms) => (typeof ms === 'number' && ms > 0 ? report.origin + ms - start : undefined);
  const resource = (name) => report.resources.find((entry) => entry.name === name);
  const firstWasm = report.marks.wasm.find((entry) => typeof entry.end === 'number');
  const out = { 'spawn call': report.spawnedAt - start };
  for (const { step, at } of report.program.steps) out[step] = at - start;
  out.navigation = report.origin - start;
  out['document'] = page(report.records.document);
  out['app.js fetched'] = page(resource('/assets/app.js')?.end);
  out['script run'] = page(report.records.contentLoaded);
  out['first paint'] = page(report.paints['first-contentful-paint'] ?? report.paints['first-paint']);
  out['libclient.wasm fetched'] = page(resource('/assets/libclient.wasm')?.end);
  out['wasm compiled'] = page(firstWasm?.end);
  const restore = report.marks.commands?.find((entry) => entry.cmd === 'desktop_account_restore');
  out['restore asked'] = page(restore?.start);
  out['restore answered'] = page(restore?.end);
  out['button present'] = page(report.marks.present);
  out['button enabled'] = page(report.marks.enabled);
  out['first input handled'] = page(report.marks.interactive);
  out['main thread free'] = page(report.marks.settled);
  return out;
}

const at = (values, q) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return undefined;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => (Number.isFinite(value) ? value.toFixed(1).padStart(7) : '      —');

const world = await makeWorld(() => ({ methods: {} }));
const env = { ...world.env, ORBIVEL_TEST_LAUNCH_PROBE: '1' };
const launches = [];
try {
  for (let n = 0; n < runs + 1; n += 1) {
    launches.push(points(await launch(env, join(world.logs, `desktop-${n}.log`))));
  }
} finally {
  world.standIn.close();
}

const [first, ...rest] = launches;
const p50 = (name) => at(rest.map((launch) => launch[name]), 0.5) ?? Infinity;
// In the order the launches passed them (a fetch may end before the step listed above it).
const names = Object.keys(first).filter((name) => name !== 'spawn call').sort((a, b) => p50(a) - p50(b));
console.log(`${runs} launches of the real window after a first one; ms from the process's start`);
console.log(`${'point'.padEnd(24)} ${'first'.padStart(7)} ${'p50'.padStart(7)} ${'p95'.padStart(7)}  ${'step p50'.padStart(8)}`);
const row = (name, share) => {
  const values = rest.map((launch) => launch[name]);
  console.log(`${name.padEnd(24)} ${ms(first[name])} ${ms(at(values, 0.5))} ${ms(at(values, 0.95))}  ${share}`);
};
row('spawn call', '');
let previous;
for (const name of names) {
  // Each step's own share: from the point before it, per launch.
  const shares = rest.map((launch) => launch[name] - (previous ? launch[previous] : 0));
  row(name, ms(at(shares, 0.5)).padStart(8));
  previous = name;
}
const navigationToInput = rest.map((launch) => launch['first input handled'] - launch.navigation);
console.log(`navigation -> first input p50 ${ms(at(navigationToInput, 0.5))}  p95 ${ms(at(navigationToInput, 0.95))}`);
for (const [i, launch] of rest.entries()) {
  console.log(`launch ${String(i + 1).padEnd(3)} first input ${ms(launch['first input handled'])}  navigation ${ms(launch.navigation)}`);
}
