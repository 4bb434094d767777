// Frames per second through the page's session manager in the WebAssembly module under
// Node.js, on the frames the native benchmark (bench_wasm_core) uses; the page's wrapper parses
// every result, so that is measured too. Usage: node bench/wasm_core/frames.cjs [build/wasm]
'use strict';

const fs = require('fs');
const path = require('path');

const moduleDir = path.join(path.resolve(process.argv[2] || 'build/wasm'), 'desktop', 'wasm');
const load = (name) => require(path.join(moduleDir, `${name}.js`))(
  {wasmBinary: fs.readFileSync(path.join(moduleDir, `${name}.wasm`))});

function measure(name, frames, run) {
  // Warm up, then time whole passes for about two seconds.
  for (let i = 0; i < 20; i += 1) run(frames);
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 2e9) {
    run(frames);
    passes += 1;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  const perSecond = (passes * frames.length) / (elapsed / 1e9);
  console.log(`${name.padEnd(40)} ${Math.round(perSecond).toLocaleString('en-US').padStart(12)} frames/s`);
  return perSecond;
}

async function main() {
  const core = await load('orbivel_core');
  const testkit = await load('orbivel_testkit');
  const frames = testkit.benchmark_frames(1000);

  measure('decode_envelope (codec and one line)', frames, (all) => {
    for (const frame of all) core.decode_envelope(frame);
  });
  const pass = (parse) => (all) => {
    const manager = new core.WasmSessionManager('device-1', 'credential');
    manager.focus('s1', 0);
    let seq = 0;
    for (const frame of all) {
      const text = manager.on_envelope(frame);
      const event = parse ? JSON.parse(text) : null;
      if (parse ? event.type === 'event' : text.startsWith('{"type":"event"')) {
        manager.ack_event('s1', ++seq);
      }
    }
    manager.delete();
  };
  measure('on_envelope + ack_event', frames, pass(false));
  const rate = measure('on_envelope + JSON.parse + ack_event', frames, pass(true));
  const budget = 50000;
  console.log(rate >= budget ? `within the budget of ${budget} frames/s`
                             : `BELOW the budget of ${budget} frames/s`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
