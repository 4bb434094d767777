import { defineConfig } from 'vitest/config';
import solid from 'vite-plugin-solid';

// The WebAssembly modules as the page's wrappers see them, under Node, and the page parts built
// on them in happy-dom. The build tree names the module folder in ORBIVEL_WASM_DIR.
export default defineConfig({
  plugins: [solid()],
  test: {
    environment: 'happy-dom',
    // Generous: CI runs these beside the C++ tests on two cores.
    testTimeout: 60_000,
    include: ['tests/wasm/**/*.test.{ts,tsx}'],
  },
});
