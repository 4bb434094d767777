// The page's whole way to the local agent: the connector asks the desktop's real commands, run by
// the test bridge, to start the agent (the real `orbivel` under the bridge's supervisor, named by
// ORBIVEL_ORBIVEL_BIN) and to carry its sockets, and the scenario of lostSocket.ts runs over them.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { ShellBridge } from '../../src/shell/bridge';
import { SocketTransport, type SocketLike } from '../../src/shell/socket';
import { RawWebSocket } from './loopbackShell';
import { lostSocketScenario, prepareAgent, required } from './lostSocket';

// The test bridge on a data folder of its own: its supervisor starts the agent named by
// ORBIVEL_ORBIVEL_BIN, which listens on loopback only.
class TestBridge {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
    readonly url: string,
  ) {}

  static async start(): Promise<TestBridge> {
    const base = mkdtempSync(join(tmpdir(), 'orbivel-bridge-'));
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

  // The page's shell over the bridge's socket, with the page's own bridge classes.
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

let bridge: TestBridge;
beforeAll(async () => {
  bridge = await TestBridge.start();
});
afterAll(async () => {
  await bridge?.stop();
});

describe('the page’s connection through the desktop’s commands', () => {
  it('reaches "local", survives a lost socket without losing or repeating an event, and runs a retried turn once', async () => {
    await lostSocketScenario(bridge.shell(), join(bridge.base, 'workspace'));
  });
});
