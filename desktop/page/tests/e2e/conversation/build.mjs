// Builds the conversation harness (harness.tsx) into one script and one stylesheet, which the
// browser tests serve in place of the page's own under the bridge's origin and policy.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import solid from 'vite-plugin-solid';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

// `root`: the front end tree to build it from (another checkout, for a benchmark's baseline).
export async function buildHarness(root = frontend) {
  const out = mkdtempSync(join(tmpdir(), 'orbivel-conversation-harness-'));
  await build({
    configFile: false,
    root,
    logLevel: 'warn',
    plugins: [solid()],
    build: {
      minify: process.env.ORBIVEL_HARNESS_MINIFY !== '0',
      outDir: out,
      emptyOutDir: true,
      target: 'es2022',
      modulePreload: false,
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      reportCompressedSize: false,
      rollupOptions: {
        input: join(root, 'tests/e2e/conversation/harness.tsx'),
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
  // A module built elsewhere than the one the bridge packs, for trying a module change alone.
  const module = process.env.ORBIVEL_HARNESS_LIBCLIENT;
  if (module) {
    const body = readFileSync(module);
    await page.route(
      (url) => url.pathname === '/assets/libclient.wasm',
      (route) => route.fulfill({ status: 200, contentType: 'application/wasm', body }),
    );
  }
}
