// The real client module (libclient.wasm) under Node, from the build folder ORBIVEL_WASM_DIR names.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ClientModule } from '../../src/wasm/client';

export function clientModuleBytes() {
  const folder = process.env.ORBIVEL_WASM_DIR;
  if (!folder) throw new Error('Set ORBIVEL_WASM_DIR to the folder that holds libclient.wasm');
  return readFileSync(join(folder, 'libclient.wasm'));
}

export function loadClientModule(): Promise<ClientModule> {
  return ClientModule.load('libclient.wasm', { wasmBinary: clientModuleBytes() });
}
