// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { instantiateWasm, memoised } from '../../src/wasm/loader';

// The smallest module there is: magic and version.
const EMPTY_MODULE = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]);

function served(status: number, type: string, statusText = ''): Response {
  return new Response(status === 200 ? EMPTY_MODULE : 'missing', {
    status,
    statusText,
    headers: { 'Content-Type': type },
  });
}

describe('module loading', () => {
  it('names the status, its text and the address of a failed fetch, and fetches again next time', async () => {
    const fetchImpl = vi
      .fn<typeof fetch>()
      .mockResolvedValueOnce(served(404, 'text/plain', 'Not Found'))
      .mockResolvedValueOnce(served(200, 'application/wasm'));
    const load = memoised(() => instantiateWasm('orbivel://app/assets/libclient.wasm', {}, { fetch: fetchImpl }));
    await expect(load()).rejects.toThrow('Could not load orbivel://app/assets/libclient.wasm: 404 Not Found');
    await expect(load()).resolves.toBeInstanceOf(WebAssembly.Instance);
    expect(fetchImpl).toHaveBeenCalledTimes(2);
  });

  it('fetches once for concurrent requests and keeps the loaded module', async () => {
    const fetchImpl = vi.fn<typeof fetch>(async () => served(200, 'application/wasm'));
    const load = memoised(() => instantiateWasm('/assets/m.wasm', {}, { fetch: fetchImpl }));
    const [a, b] = await Promise.all([load(), load()]);
    expect(a).toBe(b);
    expect(await load()).toBe(a);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
  });

  it('warns about a module not served as application/wasm and compiles it whole', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const instance = await instantiateWasm('/assets/m.wasm', {}, {
      fetch: async () => served(200, 'application/octet-stream'),
    });
    expect(instance).toBeInstanceOf(WebAssembly.Instance);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]![0])).toContain('not served as application/wasm');
    warn.mockRestore();
  });

  it('instantiates a module compiled early without fetching, and fetches when that compile failed', async () => {
    const fetchImpl = vi.fn<typeof fetch>(async () => served(200, 'application/wasm'));
    const early = WebAssembly.compile(EMPTY_MODULE);
    const instance = await instantiateWasm('/assets/m.wasm', {}, { compiled: early, fetch: fetchImpl });
    expect(instance).toBeInstanceOf(WebAssembly.Instance);
    expect(fetchImpl).not.toHaveBeenCalled();

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const failed = Promise.reject(new TypeError('Unexpected response MIME type'));
    await instantiateWasm('/assets/m.wasm', {}, { compiled: failed, fetch: fetchImpl });
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it('does not hide a broken module behind the fallback', async () => {
    const fetchImpl = async () => new Response(new Uint8Array([1, 2, 3]), { headers: { 'Content-Type': 'application/wasm' } });
    await expect(instantiateWasm('/assets/m.wasm', {}, { fetch: fetchImpl })).rejects.toThrow();
  });
});
