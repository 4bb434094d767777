// The client module (libclient.wasm) and the wrappers its classes follow: JSON text crosses the
// C boundary, failures come back as {"code": code, "error": text} and are thrown as
// ClientError(code, text).
import { instantiateWasm, type LoadOptions } from './loader';

interface ClientExports {
  memory: WebAssembly.Memory;
  _initialize?: () => void;
  lc_alloc(size: number): number;
  lc_release(pointer: number): void;
  lc_new(name: number, nameSize: number, args: number, argsSize: number): number;
  lc_call(
    handle: number,
    method: number,
    methodSize: number,
    arg: number,
    argSize: number,
  ): number;
  lc_delete(handle: number): void;
  lc_function(name: number, nameSize: number, arg: number, argSize: number): number;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

class ModuleExit extends Error {}

// The libc inside the module asks for these two; nothing in it does I/O.
function imports(): WebAssembly.Imports {
  return {
    env: { emscripten_notify_memory_growth: () => {} },
    wasi_snapshot_preview1: {
      proc_exit: (code: number) => {
        throw new ModuleExit(`The client module stopped (exit ${code}).`);
      },
    },
  };
}

// A refusal by the client module: `code` for programs ("invalid_argument", "unknown_method",
// "exhausted", …), the message for people.
export class ClientError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = 'ClientError';
  }
}

function isErrorObject(value: unknown): value is { code: string; error: string } {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const { code, error } = value as { code?: unknown; error?: unknown };
  return Object.keys(value).length === 2 && typeof code === 'string' && typeof error === 'string';
}

export class ClientModule {
  private constructor(private readonly exports: ClientExports) {}

  static async load(url: string | URL, options: LoadOptions = {}): Promise<ClientModule> {
    const instance = await instantiateWasm(url, imports(), options);
    const exports = instance.exports as unknown as ClientExports;
    // The module's start entry: static constructors of the C++ inside.
    exports._initialize?.();
    return new ClientModule(exports);
  }

  // Builds an instance; answers its handle.
  create(className: string, args?: unknown): number {
    const result = this.withTexts([className, args === undefined ? '' : JSON.stringify(args)], (p) =>
      this.exports.lc_new(p[0]!, p[1]!, p[2]!, p[3]!),
    ) as { handle: number };
    return result.handle;
  }

  call(handle: number, method: string, arg?: unknown): unknown {
    return this.withTexts([method, arg === undefined ? '' : JSON.stringify(arg)], (p) =>
      this.exports.lc_call(handle, p[0]!, p[1]!, p[2]!, p[3]!),
    );
  }

  destroy(handle: number): void {
    this.exports.lc_delete(handle);
  }

  callFunction(name: string, arg?: unknown): unknown {
    return this.withTexts([name, arg === undefined ? '' : JSON.stringify(arg)], (p) =>
      this.exports.lc_function(p[0]!, p[1]!, p[2]!, p[3]!),
    );
  }

  // Copies the texts into the module, calls, frees everything and parses the answer.
  private withTexts(texts: string[], call: (pointersAndSizes: number[]) => number): unknown {
    const owned: number[] = [];
    try {
      const args: number[] = [];
      for (const text of texts) {
        const bytes = encoder.encode(text);
        const pointer = this.exports.lc_alloc(bytes.length);
        if (pointer === 0) throw new Error('The client module is out of memory.');
        owned.push(pointer);
        new Uint8Array(this.exports.memory.buffer, pointer, bytes.length).set(bytes);
        args.push(pointer, bytes.length);
      }
      const result = call(args);
      if (result === 0) throw new Error('The client module is out of memory.');
      owned.push(result);
      const memory = new Uint8Array(this.exports.memory.buffer);
      const end = memory.indexOf(0, result);
      const value: unknown = JSON.parse(decoder.decode(memory.subarray(result, end)));
      if (isErrorObject(value)) throw new ClientError(value.code, value.error);
      return value;
    } finally {
      for (const pointer of owned) this.exports.lc_release(pointer);
    }
  }
}

// Frees an instance whose wrapper became unreachable without free(). It never runs for one that
// was freed: free() unregisters it first.
const finalizer =
  typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry<{ module: ClientModule; handle: number }>(({ module, handle }) =>
        module.destroy(handle),
      )
    : undefined;

// The page-side wrapper of one instance of a module class.
export class WasmObject {
  private handle: number;

  protected constructor(
    protected readonly module: ClientModule,
    className: string,
    args?: unknown,
  ) {
    this.handle = module.create(className, args);
    finalizer?.register(this, { module, handle: this.handle }, this);
  }

  protected call<T>(method: string, arg?: unknown): T {
    if (this.handle === 0) throw new Error('This instance was already freed.');
    return this.module.call(this.handle, method, arg) as T;
  }

  get freed(): boolean {
    return this.handle === 0;
  }

  free(): void {
    if (this.handle === 0) return;
    finalizer?.unregister(this);
    this.module.destroy(this.handle);
    this.handle = 0;
  }
}

// The common shape of a workflow class; each workflow's wrapper extends it with its own reads.
export class WasmWorkflow<S, E extends { type: string } = { type: string; [k: string]: unknown }>
  extends WasmObject
{
  protected constructor(module: ClientModule, className: string, args?: unknown) {
    super(module, className, args);
  }

  dispatch(event: E): { revision: number; effects: Array<{ type: string; [k: string]: unknown }> } {
    return this.call('dispatch', event);
  }

  snapshot(): S {
    return this.call('snapshot');
  }

  is_effect_current(effect: { type: string }): boolean {
    return this.call('is_effect_current', effect);
  }
}
