import { beforeAll, describe, expect, it } from 'vitest';
import { ClientError, ClientModule, WasmWorkflow } from '../../src/wasm/client';
import { clientModuleBytes, loadClientModule } from './client_module';

const bytes = clientModuleBytes();

class Unknown extends WasmWorkflow<unknown> {
  constructor(module: ClientModule) {
    super(module, 'NoSuchWorkflow');
  }
}

describe('libclient.wasm', () => {
  let module: ClientModule;
  beforeAll(async () => {
    module = await loadClientModule();
  });

  it('imports only what its libc asks for and exports the C boundary', () => {
    const compiled = new WebAssembly.Module(bytes);
    expect(WebAssembly.Module.imports(compiled).map((i) => `${i.module}.${i.name}`).sort()).toEqual([
      'env.emscripten_notify_memory_growth',
      'wasi_snapshot_preview1.proc_exit',
    ]);
    const exported = WebAssembly.Module.exports(compiled).map((e) => e.name);
    for (const name of ['memory', '_initialize', 'lc_alloc', 'lc_release', 'lc_new', 'lc_call', 'lc_delete', 'lc_function']) {
      expect(exported).toContain(name);
    }
  });

  it('throws the module’s code and sentence as a ClientError, with text crossing as UTF-8 both ways', () => {
    expect(() => new Unknown(module)).toThrow(new ClientError('unknown_class', 'unknown class "NoSuchWorkflow"'));
    expect(() => module.create('Ünïcödé “class”')).toThrow(
      new ClientError('unknown_class', 'unknown class "Ünïcödé “class”"'),
    );
    expect(() => module.callFunction('no_such_function', { a: 1 })).toThrow(
      new ClientError('unknown_function', 'unknown function "no_such_function"'),
    );
    expect(() => module.call(12345, 'snapshot')).toThrow(
      new ClientError('instance_freed', 'the instance was already freed'),
    );
  });

  it('refuses arguments the module cannot read exactly', () => {
    expect(() => module.callFunction('x', 2 ** 53)).toThrow(
      /invalid argument: number 9007199254740992 at \$ is beyond the page's exact range/,
    );
    // JSON.stringify writes 2^70 as 1.1805916207174113e+21: a double, which passes as such.
    expect(() => module.callFunction('x', 2 ** 70)).toThrow(new ClientError('unknown_function', 'unknown function "x"'));
  });

  it('frees what every call allocates', () => {
    const memory = () => (module as unknown as { exports: { memory: WebAssembly.Memory } }).exports.memory.buffer.byteLength;
    for (let n = 0; n < 200; n += 1) expect(() => module.callFunction('x', 'y'.repeat(10_000))).toThrow();
    const settled = memory();
    for (let n = 0; n < 1_000; n += 1) expect(() => module.callFunction('x', 'y'.repeat(10_000))).toThrow();
    expect(memory()).toBe(settled);
  });
});
