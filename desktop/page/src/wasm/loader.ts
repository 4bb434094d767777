// Fetching and instantiating the page's WebAssembly modules.

export interface LoadOptions {
  // Bytes already at hand (tests under Node): nothing is fetched.
  wasmBinary?: BufferSource;
  fetch?: typeof fetch;
  // The module compiled already (the page's first load): instantiated as it is, or, when its
  // compile failed, fetched and compiled again as usual.
  compiled?: Promise<WebAssembly.Module>;
}

function isWasmType(type: string | null): boolean {
  return (type ?? '').split(';')[0]?.trim().toLowerCase() === 'application/wasm';
}

// Fetches `url` and instantiates it while it streams in. A response that is not served as
// application/wasm cannot be compiled while streaming: then the whole body is compiled.
export async function instantiateWasm(
  url: string | URL,
  imports: WebAssembly.Imports,
  options: LoadOptions = {},
): Promise<WebAssembly.Instance> {
  if (options.wasmBinary) {
    return (await WebAssembly.instantiate(options.wasmBinary, imports)).instance;
  }
  if (options.compiled) {
    let compiled: WebAssembly.Module | undefined;
    try {
      compiled = await options.compiled;
    } catch (error) {
      console.warn(`The early compile of ${String(url)} failed; loading it again.`, error);
    }
    if (compiled) return WebAssembly.instantiate(compiled, imports);
  }
  const response = await (options.fetch ?? fetch)(url);
  if (!response.ok) {
    throw new Error(
      `Could not load ${String(url)}: ${response.status} ${response.statusText}`.trimEnd(),
    );
  }
  const wasmType = isWasmType(response.headers.get('Content-Type'));
  if (typeof WebAssembly.instantiateStreaming === 'function') {
    try {
      // Only a response that may be refused is cloned, so the fallback can still read it.
      const source = wasmType ? response : response.clone();
      return (await WebAssembly.instantiateStreaming(source, imports)).instance;
    } catch (error) {
      if (wasmType) throw error;
      console.warn(
        `${String(url)} is not served as application/wasm; compiling the whole response instead.`,
        error,
      );
    }
  }
  return (await WebAssembly.instantiate(await response.arrayBuffer(), imports)).instance;
}

// One load per page, shared by every caller; a failed load is forgotten so the next caller
// tries again.
export function memoised<T>(load: () => Promise<T>): () => Promise<T> {
  let memo: Promise<T> | undefined;
  return () => {
    if (!memo) {
      const attempt = Promise.resolve().then(load);
      memo = attempt;
      attempt.catch(() => {
        if (memo === attempt) memo = undefined;
      });
    }
    return memo;
  };
}
