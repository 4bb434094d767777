import { defineConfig } from 'vitest/config';
import solid from 'vite-plugin-solid';

// The shell embeds the page under fixed names, so nothing is hashed. The one split is what lies
// behind the welcome (assets/app-signed_in.js), fetched once the welcome has started, so the first
// screen's script is small. ORBIVEL_DIST_DIR lets the build tree choose where the page goes.
export default defineConfig({
  plugins: [solid()],
  base: '/',
  build: {
    outDir: process.env.ORBIVEL_DIST_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/app-[name].js',
        assetFileNames: (info) =>
          (info.names ?? []).some((name) => name.endsWith('.css'))
            ? 'assets/app.css'
            : 'assets/[name][extname]',
        inlineDynamicImports: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    // Generous: CI runs these beside the C++ tests on two cores.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['fake-indexeddb/auto'],
  },
});
