// The page's two WebAssembly modules, each fetched, compiled and instantiated at most once.
import { ClientModule } from '../wasm/client';
import { instantiateWasm, memoised } from '../wasm/loader';

export const CLIENT_MODULE = 'libclient.wasm';
export const CORE_MODULE = 'orbivel_core.wasm';
// The core module keeps emscripten's own loader, a classic script beside it.
export const CORE_LOADER = 'orbivel_core.js';

// Resolved against the script's own address (the modules sit beside it in assets/).
function assetUrl(name: string): URL {
  return new URL(name, import.meta.url);
}

// The module index.html compiled before the script ran, taken once: by the first load, when it
// asks for the same address.
function earlyModule(url: URL): Promise<WebAssembly.Module> | undefined {
  const early = window.orbivelEarlyModule;
  window.orbivelEarlyModule = undefined;
  return early?.compiled && early.url === url.href ? early.compiled : undefined;
}

export const loadClientModule = memoised(() => {
  const url = assetUrl(CLIENT_MODULE);
  const compiled = earlyModule(url);
  return ClientModule.load(url, compiled ? { compiled } : {});
});

type CoreFactory = (options: {
  instantiateWasm(
    imports: WebAssembly.Imports,
    done: (instance: WebAssembly.Instance) => void,
  ): object;
}) => Promise<unknown>;

declare global {
  interface Window {
    createOrbivelCore?: CoreFactory;
    orbivelEarlyModule?: { url: string; compiled?: Promise<WebAssembly.Module> };
  }
}

function loadScript(url: URL): Promise<void> {
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = url.href;
    script.onload = () => resolve();
    script.onerror = () => {
      script.remove();
      reject(new Error(`Could not load ${url.href}`));
    };
    document.head.append(script);
  });
}

export const loadCoreModule = memoised(async () => {
  if (!window.createOrbivelCore) await loadScript(assetUrl(CORE_LOADER));
  const factory = window.createOrbivelCore;
  if (!factory) throw new Error(`${CORE_LOADER} did not define the core module.`);
  return new Promise<unknown>((resolve, reject) => {
    factory({
      instantiateWasm(imports, done) {
        instantiateWasm(assetUrl(CORE_MODULE), imports).then(done, reject);
        return {};
      },
    }).then(resolve, reject);
  });
});
