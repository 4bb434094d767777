import { defineConfig } from 'vitest/config';

// The agent client over the real core module: scripted frames through the module, and the real
// `orbivel serve` behind a loopback stand-in of the shell's sockets. The build tree names the
// module folders and the agent program (see tests/agent/modules.ts and serve.test.ts).
export default defineConfig({
  test: {
    environment: 'node',
    // Generous: CI runs these beside the C++ tests on two cores.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['tests/agent/**/*.test.ts'],
  },
});
