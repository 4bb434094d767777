// Where the main thread's time went in a trace of conversation.mjs --trace, between two of the
// marks the benchmark leaves ("parts" / "parts end" around the streamed parts, "pass -600" /
// "pass -600 end" around scrolling up): self ms per frame of each trace event, and, when the
// trace holds the CPU profiler's samples (ORBIVEL_BENCH_TRACE=devtools.timeline,v8.execute,
// disabled-by-default-v8.cpu_profiler; ORBIVEL_HARNESS_MINIFY=0 keeps the names), self and
// inclusive ms per frame of each script function.
// With [frames] (the count the benchmark printed) figures are per frame, else for the whole span.
// Usage: node bench/trace_summary.mjs <trace.json> <mark> <end mark> [frames]
import { readFileSync } from 'node:fs';

const [file, from, to, frames = '1'] = process.argv.slice(2);
if (!file || !from || !to) {
  console.error('usage: trace_summary.mjs <trace.json> <mark> <end mark> [frames]');
  process.exit(2);
}
const raw = JSON.parse(readFileSync(file, 'utf8'));
const events = Array.isArray(raw) ? raw : raw.traceEvents;
const markAt = (message) => events.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === message)?.ts;
const start = markAt(from);
const end = markAt(to);
if (start === undefined || end === undefined) {
  console.error(`marks "${from}" and "${to}" are not both in ${file}`);
  process.exit(1);
}
const within = (ts) => ts >= start && ts <= end;

// The renderer's main thread with the most events is the page's.
const threads = new Map();
for (const e of events) {
  if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') threads.set(`${e.pid}:${e.tid}`, 0);
}
for (const e of events) {
  const key = `${e.pid}:${e.tid}`;
  if (threads.has(key)) threads.set(key, threads.get(key) + 1);
}
const main = [...threads].sort((a, b) => b[1] - a[1])[0]?.[0];
const onMain = events.filter((e) => `${e.pid}:${e.tid}` === main && within(e.ts));
const perFrame = Math.max(1, Number(frames));
const add = (map, key, value) => map.set(key, (map.get(key) ?? 0) + value);
const top = (map) => [...map].sort((a, b) => b[1] - a[1]).slice(0, 25);
const ms = (us) => (us / 1000 / perFrame).toFixed(2).padStart(8);

// Self time of each complete event: its duration less that of the events nested in it.
const spans = onMain
  .filter((e) => e.ph === 'X')
  .map((e) => ({ name: e.name, ts: e.ts, end: e.ts + (e.dur ?? 0) }))
  .sort((a, b) => a.ts - b.ts || b.end - a.end);
const self = new Map();
const stack = [];
for (const span of spans) {
  while (stack.length > 0 && stack[stack.length - 1].end <= span.ts) stack.pop();
  add(self, span.name, span.end - span.ts);
  if (stack.length > 0) add(self, stack[stack.length - 1].name, -(span.end - span.ts));
  stack.push(span);
}
console.log(`${((end - start) / 1000).toFixed(0)} ms; ms ${perFrame > 1 ? `per frame of ${perFrame}` : 'in all'}`);
console.log('trace events, self');
for (const [name, value] of top(self)) console.log(`${ms(value)}  ${name}`);

// The profiler's samples: each counts the time to the next sample for its function and, once
// each, for the functions below it on the stack.
const profiles = new Map();
for (const e of events) {
  if (e.name === 'Profile') profiles.set(e.id, { start: e.args.data.startTime, nodes: new Map(), samples: [], deltas: [] });
  if (e.name !== 'ProfileChunk') continue;
  const profile = profiles.get(e.id);
  const data = e.args?.data;
  if (!profile || !data) continue;
  for (const node of data.cpuProfile?.nodes ?? []) profile.nodes.set(node.id, node);
  profile.samples.push(...(data.cpuProfile?.samples ?? []));
  profile.deltas.push(...(data.timeDeltas ?? []));
}
const fnSelf = new Map();
const fnTotal = new Map();
const name = (node) => {
  const frame = node.callFrame;
  return `${frame.functionName || '(anonymous)'} ${(frame.url ?? '').split('/').pop()}:${frame.lineNumber}`;
};
for (const profile of profiles.values()) {
  let at = profile.start;
  for (let n = 0; n < profile.samples.length; n += 1) {
    at += profile.deltas[n];
    if (!within(at)) continue;
    const weight = profile.deltas[n + 1] ?? 0;
    const leaf = profile.nodes.get(profile.samples[n]);
    if (!leaf) continue;
    add(fnSelf, name(leaf), weight);
    const seen = new Set();
    for (let node = leaf; node; node = node.parent ? profile.nodes.get(node.parent) : undefined) {
      const key = name(node);
      if (seen.has(key)) continue;
      seen.add(key);
      add(fnTotal, key, weight);
    }
  }
}
if (fnSelf.size > 0) {
  console.log('script functions, self');
  for (const [key, value] of top(fnSelf)) console.log(`${ms(value)}  ${key}`);
  console.log('script functions, inclusive');
  for (const [key, value] of top(fnTotal)) console.log(`${ms(value)}  ${key}`);
}
