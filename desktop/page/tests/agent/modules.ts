// The real core module and the test-only testkit (envelopes from JSON) under Node. The build tree
// names their folders: ORBIVEL_WASM_DIR (the page's modules) and ORBIVEL_TESTKIT_DIR (the
// emscripten tree's output, which also holds the testkit).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import type { CoreModule } from '../../src/agent/core';

const require = createRequire(import.meta.url);

function folder(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name} to the folder that holds the WebAssembly modules`);
  return value;
}

type Factory = (options: { wasmBinary: Uint8Array }) => Promise<unknown>;

async function load(dir: string, name: string): Promise<unknown> {
  const factory = require(join(dir, `${name}.js`)) as Factory;
  return factory({ wasmBinary: readFileSync(join(dir, `${name}.wasm`)) });
}

export function loadCore(): Promise<CoreModule> {
  return load(folder('ORBIVEL_WASM_DIR'), 'orbivel_core') as Promise<CoreModule>;
}

export interface Testkit {
  frame_from_json(json: string): Uint8Array | string;
  frame_to_json(frame: Uint8Array): string;
}

export async function loadTestkit(): Promise<{ envelope(body: unknown): Uint8Array; read(frame: Uint8Array): { body: Record<string, unknown> } }> {
  const dir = process.env.ORBIVEL_TESTKIT_DIR ?? folder('ORBIVEL_WASM_DIR');
  const kit = (await load(dir, 'orbivel_testkit')) as Testkit;
  return {
    envelope(body) {
      const frame = kit.frame_from_json(JSON.stringify({ protocol_major: 3, protocol_minor: 1, body }));
      if (typeof frame === 'string') throw new Error(`testkit: ${frame}`);
      return frame;
    },
    read(frame) {
      return JSON.parse(kit.frame_to_json(frame)) as { body: Record<string, unknown> };
    },
  };
}
