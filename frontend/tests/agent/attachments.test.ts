// Attachments on the real agent through the desktop's real commands in the test bridge: a PNG
// copied into private storage is announced and put by the upload host, lands in the agent's
// attachment store with the same SHA-256, goes with a turn, and the reader downloads it back from
// the transcript's item for its image preview.
import 'fake-indexeddb/auto';
import { File as NodeFile } from 'node:buffer';
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { deflateSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { AttachmentHost } from '../../src/attachments/reader';
import { UploadHost } from '../../src/attachments/uploads';
import { coreAccess } from '../../src/agent/core';
import type { DesktopAgentClient } from '../../src/agent/desktop';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import { ShellBridge, presentAttachment } from '../../src/shell/bridge';
import { SocketTransport, type SocketLike } from '../../src/shell/socket';
import { ClientModule } from '../../src/wasm/client';
import { RawWebSocket } from './loopbackShell';
import { adapterScript, prepareAgent, required } from './lostSocket';
import { loadCore } from './modules';

// The fake adapter's script with attachments: PNG images up to 4 MiB, 4 per turn.
function attachmentScript(): string {
  const script = JSON.parse(adapterScript(2)) as {
    methods: Record<string, { result?: Record<string, unknown> }>;
  };
  (script.methods.initialize!.result!.capabilities as string[]).push('attachments.v1');
  script.methods.attachment_capabilities = {
    result: {
      capabilities: {
        supported: true,
        mimeTypes: ['image/png'],
        maxCount: 4,
        maxTotalBytes: 4_194_304,
        maxFileBytes: 4_194_304,
        maxImagePixels: 1_000_000,
        imageOnlyTurns: false,
      },
    },
  };
  return JSON.stringify(script);
}

class TestBridge {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
    readonly url: string,
  ) {}

  static async start(): Promise<TestBridge> {
    const base = mkdtempSync(join(tmpdir(), 'orbivel-attach-'));
    const data = join(base, 'data', 'orbivel', 'production');
    prepareAgent(data, base);
    writeFileSync(join(base, 'script.json'), attachmentScript());
    writeFileSync(join(data, 'agent.network.json'), '{"version":1,"listen_address":"127.0.0.1:0"}');
    const child = spawn(required('ORBIVEL_BRIDGE_BIN'), [], {
      env: {
        PATH: '/usr/bin:/bin',
        HOME: base,
        XDG_DATA_HOME: join(base, 'data'),
        XDG_CONFIG_HOME: join(base, 'config'),
        XDG_CACHE_HOME: join(base, 'cache'),
        ORBIVEL_ORBIVEL_BIN: required('ORBIVEL_AGENT_BIN'),
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let errors = '';
    child.stderr!.on('data', (chunk: Buffer) => (errors += chunk.toString()));
    const url = await new Promise<string>((resolve, reject) => {
      const lines = createInterface({ input: child.stdout! });
      lines.on('line', (line) => {
        const listening = /^listening on (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line);
        if (listening) resolve(listening[1]!);
      });
      child.once('exit', (code) => reject(new Error(`bridge exited (${code}): ${errors}`)));
    });
    return new TestBridge(child, base, url);
  }

  shell(): ShellBridge {
    const { host, port } = new URL(this.url);
    let socket: RawWebSocket;
    const like: SocketLike = {
      readyState: 0,
      onopen: null,
      onmessage: null,
      onclose: null,
      onerror: null,
      send: (text) => socket.sendText(text),
    };
    socket = new RawWebSocket(
      (ready) => {
        const stream = net.connect({ host: '127.0.0.1', port: Number(port) });
        stream.on('connect', ready);
        return stream;
      },
      { host, path: '/bridge', origin: this.url },
      {
        open: () => like.onopen?.(new Event('open')),
        message: (bytes) => like.onmessage?.({ data: Buffer.from(bytes).toString('utf8') } as MessageEvent),
        close: () => like.onclose?.({} as CloseEvent),
      },
    );
    const bridge: ShellBridge = new ShellBridge(new SocketTransport(like, (batch) => bridge.receive(batch)));
    return bridge;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    rmSync(this.base, { recursive: true, force: true });
  }
}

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
    const core = coreAccess(await loadCore());
    const shell = bridge.shell();
    const connector = new ComputerConnector(shell, createClientFactory({ shell, loadCore: async () => core }), {
      addDisconnect: () => () => {},
    });
    await connector.connect(1, 'local');
    const client = connector.sessionClient() as DesktopAgentClient;
    await vi.waitFor(() => expect(client.hasCurrentSummaries()).toBe(true), { timeout: 20_000 });
    const opened = await client.openWorkspace(join(bridge.base, 'workspace'));
    const workspaceId = String(opened.id ?? opened.workspace_id);
    await client.createSessionWithIdentity({ sessionId: 's1', workspaceId, harness: 'fake' }, 'create-s1');
    await vi.waitFor(() => expect(client.summaries().map((s) => s.session_id)).toContain('s1'), { timeout: 20_000 });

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
