// The test bridge on a data folder of its own, with the fake adapter declaring attachments: the
// desktop's real commands (the attachment transfers among them) in front of the real agent.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { coreAccess } from '../../src/agent/core';
import type { DesktopAgentClient } from '../../src/agent/desktop';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import { ShellBridge } from '../../src/shell/bridge';
import { SocketTransport, type SocketLike } from '../../src/shell/socket';
import { RawWebSocket } from './loopbackShell';
import { loadCore } from './modules';

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name}`);
  return value;
}

// The fake adapter's script: one short reply per turn, and attachments of PNG images up to 4 MiB,
// 4 per turn. (No test runner here: the benchmark uses it too.)
export function attachmentScript(): string {
  const send = (method: string, params: Record<string, unknown>) => ({ do: 'send', value: { jsonrpc: '2.0', method, params } });
  const item = (status: string) =>
    send('item', { providerSessionId: 'p1', turnId: '$params.turnId', item: { id: 'm1', kind: 'message', status } });
  const mode = (name: string) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  const turn = {
    delay_ms: 1,
    before: [
      item('running'),
      send('content', { providerSessionId: 'p1', itemId: 'm1', channel: 'text', text: 'seen' }),
      item('completed'),
    ],
    result: { stopReason: 'end_turn' },
  };
  return JSON.stringify({
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1', 'attachments.v1'],
        },
      },
      attachment_capabilities: {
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
      },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: { result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models: [] } },
      apply_permission_policy: {
        result: {
          mode: '$params.mode',
          providerId: 'fake',
          providerVersion: '1.0.0',
          executionScope: 'workspace',
          approvalBehavior: 'ask',
        },
      },
      list_models: { result: { models: [] } },
      start_turn: turn,
      // A turn with files comes as its own request.
      start_turn_with_attachments: turn,
      cancel_turn: { result: null },
    },
  });
}

// Installs the fake adapter with that script into the data folder of an agent about to start.
function prepareAgent(dataDir: string, base: string): void {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const script = join(base, 'script.json');
  writeFileSync(script, attachmentScript());
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(dataDir, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  mkdirSync(join(base, 'workspace'), { recursive: true });
}

export class TestBridge {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
    readonly url: string,
  ) {}

  static async start(): Promise<TestBridge> {
    const base = mkdtempSync(join(tmpdir(), 'orbivel-attach-'));
    const data = join(base, 'data', 'orbivel', 'production');
    prepareAgent(data, base);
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
      binaryType: 'arraybuffer',
      send: (data) => (typeof data === 'string' ? socket.sendText(data) : socket.send(data)),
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
        message: (bytes, binary) =>
          like.onmessage?.({ data: binary ? bytes.slice().buffer : Buffer.from(bytes).toString('utf8') } as MessageEvent),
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

// A connected client with a session "s1" in the bridge's workspace.
export async function connectedSession(bridge: TestBridge, wait: (check: () => void) => Promise<void>) {
  const core = coreAccess(await loadCore());
  const shell = bridge.shell();
  const connector = new ComputerConnector(shell, createClientFactory({ shell, loadCore: async () => core }), {
    addDisconnect: () => () => {},
  });
  await connector.connect(1, 'local');
  const client = connector.sessionClient() as DesktopAgentClient;
  await wait(() => {
    if (!client.hasCurrentSummaries()) throw new Error('no summaries yet');
  });
  const opened = await client.openWorkspace(join(bridge.base, 'workspace'));
  const workspaceId = String(opened.id ?? opened.workspace_id);
  await client.createSessionWithIdentity({ sessionId: 's1', workspaceId, harness: 'fake' }, 'create-s1');
  await wait(() => {
    if (!client.summaries().some((s) => s.session_id === 's1')) throw new Error('no session yet');
  });
  return { shell, connector, client };
}
