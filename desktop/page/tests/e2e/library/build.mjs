// Builds the library harness (harness.tsx) into one script and one stylesheet, which the browser
// test serves in place of the page's own under the bridge's origin and policy.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import solid from 'vite-plugin-solid';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export async function buildHarness() {
  const out = mkdtempSync(join(tmpdir(), 'orbivel-library-harness-'));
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
        input: join(frontend, 'tests/e2e/library/harness.tsx'),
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

// Serves the harness in place of the page's script and stylesheet on `page`.
export async function routeHarness(page, harness) {
  await page.route(
    (url) => url.pathname === '/assets/app.js',
    (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: harness.script }),
  );
  await page.route(
    (url) => url.pathname === '/assets/app.css',
    (route) => route.fulfill({ status: 200, contentType: 'text/css; charset=utf-8', body: harness.style }),
  );
  // The page's module as this build made it, when the bridge packs an older one.
  const folder = process.env.ORBIVEL_WASM_DIR;
  if (folder) {
    const body = readFileSync(join(folder, 'libclient.wasm'));
    await page.route(
      (url) => url.pathname === '/assets/libclient.wasm',
      (route) => route.fulfill({ status: 200, contentType: 'application/wasm', body }),
    );
  }
}
