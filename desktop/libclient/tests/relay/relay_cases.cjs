// The relay case table through the WebAssembly client module, as the page loads it:
//   node desktop/libclient/tests/relay/relay_cases.cjs build/wasm/desktop/wasm/libclient.wasm
// Every case must give the very text the native build gives (relay_test.cpp runs the same table).
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const modulePath = process.argv[2];
  if (!modulePath) throw new Error('usage: relay_cases.cjs <libclient.wasm>');
  const { instance } = await WebAssembly.instantiate(fs.readFileSync(modulePath), {
    env: { emscripten_notify_memory_growth: () => {} },
    wasi_snapshot_preview1: {
      proc_exit: (code) => {
        throw new Error(`module exit ${code}`);
      },
    },
  });
  const m = instance.exports;
  if (m._initialize) m._initialize();
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  const place = (text) => {
    const bytes = encoder.encode(text);
    const pointer = m.lc_alloc(bytes.length);
    new Uint8Array(m.memory.buffer, pointer, bytes.length).set(bytes);
    return [pointer, bytes.length];
  };
  const call = (name, arg) => {
    const [namePointer, nameSize] = place(name);
    const [argPointer, argSize] = place(arg);
    const result = m.lc_function(namePointer, nameSize, argPointer, argSize);
    const memory = new Uint8Array(m.memory.buffer);
    const text = decoder.decode(memory.subarray(result, memory.indexOf(0, result)));
    for (const pointer of [namePointer, argPointer, result]) m.lc_release(pointer);
    return text;
  };

  const cases = JSON.parse(fs.readFileSync(path.join(__dirname, 'relay_cases.json'), 'utf8'));
  let failed = 0;
  for (const c of cases) {
    const got = call(c.function, JSON.stringify(c.arg));
    const want = JSON.stringify(c.result);
    if (got !== want) {
      failed += 1;
      console.error(`FAIL ${c.name}\n  got  ${got}\n  want ${want}`);
    }
  }
  console.log(`relay cases: ${cases.length - failed} of ${cases.length} as natively`);
  if (failed) process.exit(1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
