import 'fake-indexeddb/auto';
import { File as NodeFile } from 'node:buffer';
import { render } from 'solid-js/web';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { AttachmentReader } from '../../src/attachments/AttachmentReader';
import { sha256Hex } from '../../src/attachments/inspect';
import { AttachmentHost, type ReaderClient } from '../../src/attachments/reader';
import { PrivateFileStore } from '../../src/attachments/store';
import { UploadHost, filesStorageKey, type UploadClient } from '../../src/attachments/uploads';
import type { UploadSource } from '../../src/wasm/attachments';
import { ClientModule } from '../../src/wasm/client';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

const CANT_COPY = 'Can’t copy this file. Check that it is available and under 20 MB, then select it again.';
const CANT_ADD = 'Can’t add this file. Check the file type, size and attachment limit, then try again.';

function png(size: number, width = 4, height = 3): Uint8Array {
  const out = new Uint8Array(size);
  out.set([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82]);
  new DataView(out.buffer).setUint32(16, width);
  new DataView(out.buffer).setUint32(20, height);
  return out;
}

// Node's File: the database clones what it keeps, as a browser's does with the page's files.
const file = (bytes: Uint8Array | string, name: string, type: string) =>
  new NodeFile([bytes], name, { type }) as unknown as File;

// The agent's attachment routes as the client offers them; a PUT can be held by the test.
class FakeUploads implements UploadClient {
  begins: Array<{ sessionId: string; file: Record<string, unknown>; key: string }> = [];
  puts: Array<{ attachmentId: string; bytes: Uint8Array }> = [];
  removed: string[] = [];
  holdPut = false;
  aborted: AbortSignal[] = [];
  entered = 0;
  async beginAttachmentUpload(
    sessionId: string,
    file: { name: string; mimeType: string; sizeBytes: number; sha256: string },
    options: { idempotencyKey: string },
  ) {
    this.begins.push({ sessionId, file, key: options.idempotencyKey });
    return { attachmentId: `att-${options.idempotencyKey}` };
  }
  async writeAttachmentContent(_sessionId: string, attachmentId: string, bytes: Uint8Array, options?: { signal?: AbortSignal }) {
    this.entered += 1;
    if (this.holdPut) {
      await new Promise((_, reject) =>
        options?.signal?.addEventListener('abort', () => {
          this.aborted.push(options.signal!);
          reject(new Error('Upload cancelled'));
        }),
      );
    }
    this.puts.push({ attachmentId, bytes });
    const begun = this.begins.find((b) => `att-${b.key}` === attachmentId)!;
    return { id: attachmentId, name: begun.file.name, mimeType: begun.file.mimeType, sizeBytes: bytes.length };
  }
  async removeAttachment(_sessionId: string, attachmentId: string) {
    this.removed.push(attachmentId);
  }
}

const source = (over: Partial<UploadSource> = {}): UploadSource => ({
  key: '["local","s-1"]',
  session_id: 's-1',
  is_draft: false,
  connected: true,
  can_edit: true,
  supported: true,
  mime_types: ['image/png', 'image/gif', 'image/jpeg', 'image/webp', 'text/plain', 'image/svg+xml'],
  max_files: 50,
  max_file_bytes: 50_000_000,
  max_total_bytes: 50_000_000,
  max_pixels: 0,
  ...over,
});

const hosts: Array<{ close(): void } | { dispose(): void }> = [];
afterEach(() => {
  for (const host of hosts.splice(0)) ('close' in host ? host.close() : host.dispose());
  localStorage.clear();
});

function uploadHost(client: FakeUploads, key = () => source().key as string | undefined) {
  const host = new UploadHost({ module, scope: 'local', client: () => client, composerKey: key });
  hosts.push(host);
  return host;
}

describe('UploadHost', () => {
  it('copies a PNG, announces it with its id as the key, puts it and reads Ready', async () => {
    const client = new FakeUploads();
    const host = uploadHost(client);
    host.setSource(source());
    const content = png(1025);
    await host.attachFiles([file(content, 'shot.png', 'image/png')]);
    await host.idle();
    const snapshot = host.snapshot();
    expect(snapshot.rows.map((r) => r.phase)).toEqual(['ready']);
    const row = snapshot.rows[0]!;
    expect(row.file).toMatchObject({ bytes: 1025, width: 4, height: 3, sha256: await sha256Hex(content) });
    expect(client.begins).toEqual([
      {
        sessionId: 's-1',
        key: row.file.id,
        file: { name: 'shot.png', mimeType: 'image/png', sizeBytes: 1025, sha256: row.file.sha256 },
      },
    ]);
    expect(client.puts[0]!.bytes).toEqual(content);
    expect(snapshot.files[0]).toMatchObject({ ready: true, name: 'shot.png' });
    expect(JSON.parse(snapshot.files[0]!.reference!)).toMatchObject({ id: `att-${row.file.id}`, sizeBytes: 1025 });
    expect(snapshot.all_ready).toBe(true);
    // The private copy and the stored list.
    const copy = await new PrivateFileStore().get(`local:${row.file.id}`);
    expect(copy?.size).toBe(1025);
    const stored = JSON.parse(localStorage.getItem(filesStorageKey(source().key))!);
    expect(stored.version).toBe(1);
    expect(stored.rows[0].phase).toBe('ready');
    // Sent with the turn: the rows go, and so do the private copies; the attachment stays.
    host.dispatch({ type: 'consumed', key: source().key, ids: [row.file.id] });
    await host.idle();
    expect(host.snapshot().rows).toEqual([]);
    expect(await new PrivateFileStore().get(`local:${row.file.id}`)).toBeUndefined();
    expect(client.removed).toEqual([]);
  });

  it('refuses a file over 20 MiB, an SVG and an eleventh file', async () => {
    const client = new FakeUploads();
    const host = uploadHost(client);
    host.setSource(source());
    await host.attachFiles([file(new Uint8Array(20_971_521), 'big.txt', 'text/plain')]);
    expect(host.snapshot().error).toBe(CANT_COPY);
    await host.attachFiles([file('<svg xmlns="http://www.w3.org/2000/svg"/>', 'a.svg', 'image/svg+xml')]);
    expect(host.snapshot().error).toBe(CANT_COPY);
    expect(host.snapshot().rows).toEqual([]);
    const ten = Array.from({ length: 11 }, (_, i) => file(`text ${i}`, `n${i}.txt`, 'text/plain'));
    await host.attachFiles(ten);
    await host.idle();
    expect(host.snapshot().rows).toHaveLength(10);
    expect(host.snapshot().error).toBe(CANT_ADD);
  });

  it('keeps a draft’s files local until it has become a session', async () => {
    const client = new FakeUploads();
    const draft = source({ key: '["local","draft:w1"]', session_id: '', is_draft: true });
    let key = draft.key;
    const host = uploadHost(client, () => key);
    host.setSource(draft);
    await host.attachFiles([file(png(2000), 'a.png', 'image/png')]);
    await host.idle();
    expect(host.snapshot().rows[0]!.phase).toBe('local');
    expect(host.snapshot().files[0]!.ready).toBe(true);
    expect(client.begins).toEqual([]);
    host.dispatch({ type: 'move', from: draft.key, to: source().key });
    await host.flushWrites(source().key);
    key = source().key;
    host.setSource(source());
    await host.prepare(source().key);
    expect(host.snapshot().rows[0]!.phase).toBe('ready');
    expect(client.begins).toHaveLength(1);
  });

  it('cancels a running upload when its file is removed, then deletes the attachment', async () => {
    const client = new FakeUploads();
    client.holdPut = true;
    const host = uploadHost(client);
    host.setSource(source());
    await host.attachFiles([file(png(1025), 'a.png', 'image/png')]);
    await vi.waitFor(() => expect(client.entered).toBe(1));
    expect(host.snapshot().rows[0]!.phase).toBe('put');
    const id = host.snapshot().rows[0]!.file.id;
    host.dispatch({ type: 'remove', key: source().key, id, revision: host.snapshot().revision });
    await host.idle();
    expect(client.aborted).toHaveLength(1);
    expect(client.puts).toEqual([]);
    expect(host.snapshot().rows).toEqual([]);
    expect(client.removed).toEqual([`att-${id}`]);
    expect(await new PrivateFileStore().get(`local:${id}`)).toBeUndefined();
  });

  it('does not upload a private copy that changed after it was checked', async () => {
    const client = new FakeUploads();
    const host = uploadHost(client);
    const spy = vi.spyOn(PrivateFileStore.prototype, 'get').mockImplementation(async () =>
      new NodeFile([png(1025, 9, 9)], 'a.png') as unknown as Blob,
    );
    host.setSource(source());
    await host.attachFiles([file(png(1025), 'a.png', 'image/png')]);
    await host.idle();
    spy.mockRestore();
    expect(client.puts).toEqual([]);
    expect(host.snapshot().rows[0]!.phase).toBe('failed');
  });
});

// The agent's content route for the reader, and the shell's presentation.
class FakeReader implements ReaderClient {
  supportsAttachments = true;
  content: Uint8Array = new Uint8Array(40_000).fill(65);
  connectionStatus() {
    return 'connected';
  }
  async readAttachmentWithProgress(_s: string, _a: string, _signal?: AbortSignal, onProgress?: (l: number, t: number) => void) {
    onProgress?.(this.content.length / 2, this.content.length);
    return { bytes: this.content };
  }
}

describe('AttachmentHost', () => {
  it('previews the first 32 KB of a text, saves a copy and keeps its bytes plain', async () => {
    const reader = new FakeReader();
    const presented: Array<{ action: string; name: string; size: number }> = [];
    let answer = false;
    const blobs: Blob[] = [];
    const create = vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return `blob:test/${blobs.length}`;
    });
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const host = new AttachmentHost({
      module,
      scope: 'local',
      client: () => reader,
      shell: {
        present: async (bytes, p) => {
          presented.push({ action: p.action, name: p.name, size: bytes.length });
          return answer;
        },
        cancel: async () => undefined,
      },
    });
    hosts.push(host);
    host.select('s-1', false);
    host.open({ id: 'att-1', name: 'notes <1>.txt', mime_type: 'text/plain', size_bytes: 40_000 }, 's-1');
    await host.idle();
    const snapshot = host.snapshot();
    expect(snapshot.preview_kind).toBe('text');
    const resource = host.resource(snapshot.ready_token)!;
    expect(resource.text).toHaveLength(32_768);
    expect(blobs[0]!.type).toBe('application/octet-stream');

    const root = document.createElement('div');
    document.body.append(root);
    const view = () =>
      render(
        () => (
          <AttachmentReader
            snapshot={host.snapshot()}
            resource={host.resource(host.snapshot().ready_token)}
            onOpen={() => {}}
            onSave={() => {}}
            onRetry={() => {}}
            onClose={() => {}}
          />
        ),
        root,
      );
    let dispose = view();
    expect(root.textContent).toContain('Showing the first 32 KB. Save a copy to read the whole file.');
    expect(root.textContent).toContain('text/plain · 40 KB');
    expect(root.querySelector('pre[aria-label="File preview"]')?.textContent).toHaveLength(32_768);
    expect(root.querySelector('a')).toBeNull();
    dispose();

    // Cancelled dialog: no status, still available; then saved.
    host.dispatch({ type: 'save', revision: host.snapshot().revision });
    await host.idle();
    expect(host.snapshot().status).toBeNull();
    expect(host.snapshot().can_save).toBe(true);
    answer = true;
    host.dispatch({ type: 'save', revision: host.snapshot().revision });
    await host.idle();
    expect(host.snapshot().status).toBe('Copy saved.');
    expect(presented.map((p) => p.action)).toEqual(['save', 'save']);
    expect(presented[0]).toMatchObject({ name: 'notes__1_.txt', size: 40_000 });
    dispose = view();
    expect(root.textContent).toContain('Copy saved.');
    dispose();
    root.remove();

    // A download one byte short keeps nothing.
    reader.content = new Uint8Array(39_999);
    host.open({ id: 'att-2', name: 'b.txt', mime_type: 'text/plain', size_bytes: 40_000 }, 's-1');
    await host.idle();
    expect(host.snapshot().error).toBe('This file’s size doesn’t match its saved metadata. Try again.');
    expect(host.snapshot().ready_token).toBeNull();
    expect(revoke).toHaveBeenCalledTimes(2);
    create.mockRestore();
    revoke.mockRestore();
  });

  it('keeps the type of a preview image only', async () => {
    const reader = new FakeReader();
    const blobs: Blob[] = [];
    const create = vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return 'blob:test/x';
    });
    const host = new AttachmentHost({ module, scope: 'local', client: () => reader, shell: { present: async () => true, cancel: async () => 0 } });
    hosts.push(host);
    host.select('s-1', false);
    reader.content = png(100);
    host.open({ id: 'att-1', name: 'a.png', mime_type: 'image/png', size_bytes: 100 }, 's-1');
    await host.idle();
    reader.content = new TextEncoder().encode('<script>x</script>');
    host.open({ id: 'att-2', name: 'a.html', mime_type: 'text/html', size_bytes: reader.content.length }, 's-1');
    await host.idle();
    expect(blobs.map((b) => b.type)).toEqual(['image/png', 'application/octet-stream']);
    expect(host.snapshot().preview_kind).toBe('none');
    create.mockRestore();
  });
});
