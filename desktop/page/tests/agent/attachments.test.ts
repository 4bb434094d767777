// Attachments on the real agent through the desktop's real commands in the test bridge: a PNG
// copied into private storage is announced and put by the upload host, lands in the agent's
// attachment store with the same SHA-256, goes with a turn, and the reader downloads it back from
// the transcript's item for its image preview.
import 'fake-indexeddb/auto';
import { File as NodeFile } from 'node:buffer';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { AttachmentHost } from '../../src/attachments/reader';
import { UploadHost } from '../../src/attachments/uploads';
import type { DesktopAgentClient } from '../../src/agent/desktop';
import { presentAttachment } from '../../src/shell/bridge';
import { ClientModule } from '../../src/wasm/client';
import { TestBridge, connectedSession, required } from './attachmentBridge';

// A real PNG (the agent decodes what it keeps): RGB, noisy enough that its size is near `pixels` × 3.
function crc32(bytes: Uint8Array): number {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function png(width: number, height: number): Uint8Array {
  const chunk = (type: string, data: Uint8Array) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    Buffer.from(data).copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let seed = 7;
  for (let i = 0; i < raw.length; i += 1) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    raw[i] = i % (width * 3 + 1) === 0 ? 0 : seed >>> 24;
  }
  return new Uint8Array(
    Buffer.concat([
      Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
      chunk('IHDR', header),
      chunk('IDAT', deflateSync(raw)),
      chunk('IEND', new Uint8Array()),
    ]),
  );
}

function filesUnder(folder: string): string[] {
  const found: string[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path));
    else found.push(path);
  }
  return found;
}

let bridge: TestBridge;
beforeAll(async () => {
  bridge = await TestBridge.start();
});
afterAll(async () => {
  await bridge?.stop();
});

describe('attachments on the real agent', () => {
  it('uploads a PNG into the agent’s store, sends it with a turn and previews it from the transcript', async () => {
    const module = await ClientModule.load('libclient.wasm', {
      wasmBinary: readFileSync(join(required('ORBIVEL_WASM_DIR'), 'libclient.wasm')),
    });
    const { shell, connector, client } = await connectedSession(bridge, (check) =>
      vi.waitFor(check, { timeout: 20_000 }),
    );

    const stored = new Map<string, string>();
    const key = '["local","s1"]';
    const uploads = new UploadHost({
      module,
      scope: 'local',
      client: () => connector.sessionClient() as DesktopAgentClient | undefined,
      composerKey: () => key,
      storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    });
    const reader = new AttachmentHost({
      module,
      scope: 'local',
      client: () => connector.sessionClient() as DesktopAgentClient | undefined,
      shell: {
        present: (bytes, presentation) => presentAttachment(shell, bytes, presentation),
        cancel: (id) => shell.invoke('desktop_cancel_attachment_presentation', { id }),
      },
    });
    try {
      uploads.setSource({
        key,
        session_id: 's1',
        is_draft: false,
        connected: true,
        can_edit: true,
        supported: true,
        mime_types: ['image/png'],
        max_files: 4,
        max_file_bytes: 4_194_304,
        max_total_bytes: 4_194_304,
        max_pixels: 1_000_000,
      });
      const content = png(160, 120);
      await uploads.attachFiles([new NodeFile([content], 'shot.png', { type: 'image/png' }) as unknown as File]);
      await vi.waitFor(
        () => expect(uploads.snapshot().rows.map((r) => [r.phase, r.error])).toEqual([['ready', null]]),
        { timeout: 20_000 },
      );
      const digest = createHash('sha256').update(content).digest('hex');
      const store = join(bridge.base, 'data', 'orbivel', 'production', 'attachments');
      const kept = filesUnder(store).filter((path) => createHash('sha256').update(readFileSync(path)).digest('hex') === digest);
      expect(kept).toHaveLength(1);

      const reference = JSON.parse(uploads.snapshot().files[0]!.reference!) as Record<string, unknown>;
      const items: Array<Record<string, unknown>> = [];
      client.onEvent((event) => {
        if (event.type !== 'history' || event.session_id !== 's1') return;
        const window = event.window as { items?: Array<{ item: Record<string, unknown> }> };
        for (const { item } of window?.items ?? []) items.push(item);
      });
      client.setTranscriptIngestor((event) => {
        if (event.session_id !== 's1') return true;
        try {
          items.push(JSON.parse(event.payload) as Record<string, unknown>);
        } catch {
          // Not an item.
        }
        return true;
      });
      client.focus('s1');
      await client.sendTurn({ sessionId: 's1', text: 'look at this', attachments: [reference], commandId: 'turn-1' });
      uploads.dispatch({ type: 'consumed', key, ids: [uploads.snapshot().rows[0]!.file.id] });
      const withFiles = () => items.find((item) => reader.files(item).length > 0);
      await vi.waitFor(() => expect(withFiles()).toBeDefined(), { timeout: 20_000 });
      const [record] = reader.files(withFiles());
      expect(record).toMatchObject({ id: reference.id, name: 'shot.png', mime_type: 'image/png', size_bytes: content.length });

      reader.select('s1', false);
      reader.open(record!, 's1');
      await vi.waitFor(() => expect(reader.snapshot().ready_token).not.toBeNull(), { timeout: 20_000 });
      expect(reader.snapshot().preview_kind).toBe('image');
      expect(reader.resource(reader.snapshot().ready_token)!.bytes).toEqual(content);
    } finally {
      reader.dispose();
      uploads.close();
      connector.disconnect();
    }
  });
});
