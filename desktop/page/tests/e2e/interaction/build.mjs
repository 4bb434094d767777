// Builds the turn-controls harness (harness.tsx) into one script and one stylesheet, served in
// place of the page's own the way the conversation harness is.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import solid from 'vite-plugin-solid';

export { routeHarness } from '../conversation/build.mjs';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export async function buildHarness() {
  const out = mkdtempSync(join(tmpdir(), 'orbivel-interaction-harness-'));
  await build({
    configFile: false,
    root: frontend,
    logLevel: 'warn',
    plugins: [solid()],
    build: {
      outDir: out,
      emptyOutDir: true,
      target: 'es2022',
      modulePreload: false,
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      reportCompressedSize: false,
      rollupOptions: {
        input: join(frontend, 'tests/e2e/interaction/harness.tsx'),
        output: {
          format: 'es',
          entryFileNames: 'app.js',
          assetFileNames: (info) =>
            (info.names ?? []).some((name) => name.endsWith('.css')) ? 'app.css' : '[name][extname]',
          inlineDynamicImports: true,
        },
      },
    },
  });
  const built = { script: readFileSync(join(out, 'app.js')), style: readFileSync(join(out, 'app.css')) };
  rmSync(out, { recursive: true, force: true });
  return built;
}
