import { defineConfig } from 'vitest/config';

// The WebAssembly modules as the page's wrappers see them, under Node. The build tree names the
// module folder in ORBIVEL_WASM_DIR.
export default defineConfig({
  test: {
    environment: 'node',
    // Generous: CI runs these beside the C++ tests on two cores.
    testTimeout: 60_000,
    include: ['tests/wasm/**/*.test.ts'],
  },
});
