// The Connections page's workflow and host against the real `orbivel serve`: "This computer"
// connects through the real connector and becomes active, a cut connection shows as
// reconnecting until the client is back, and so does a stopped agent until it runs again. ORBIVEL_AGENT_BIN names the agent program and
// ORBIVEL_WASM_DIR the page's modules.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { coreAccess } from '../../src/agent/core';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import type { ShellPort } from '../../src/connection/shellSocket';
import { ConnectionsHost } from '../../src/connections/host';
import { rowStatus } from '../../src/connections/status';
import type { JsonArgs } from '../../src/shell/bridge';
import { ClientModule } from '../../src/wasm/client';
import { ConnectionsWorkflow, type ConnectionsSnapshot } from '../../src/wasm/connections';
import { LoopbackShell, type AgentRecord } from './loopbackShell';
import { loadCore } from './modules';

const program = process.env.ORBIVEL_AGENT_BIN;
if (!program) throw new Error('Set ORBIVEL_AGENT_BIN to the orbivel program');
const wasmDir = process.env.ORBIVEL_WASM_DIR!;

// The agent's sockets are real; this device has no saved computers and the account none.
class ListingShell {
  titles: unknown[] = [];
  constructor(readonly inner: LoopbackShell) {}
  invoke<T>(command: string, args: JsonArgs = {}): Promise<T> {
    if (command === 'desktop_computers_list') return Promise.resolve([] as T);
    if (command === 'desktop_account_computers') return Promise.resolve({ computers: [], pending: [] } as T);
    if (command === 'desktop_window_title') {
      this.titles.push(args);
      return Promise.resolve(null as T);
    }
    return this.inner.invoke<T>(command, args);
  }
  invokeRaw: ShellPort['invokeRaw'] = (command) => this.inner.invokeRaw(command);
  channel: ShellPort['channel'] = (onmessage) => this.inner.channel(onmessage);
}

// One agent data folder, served by one `orbivel serve` after another on the same address.
class RestartableAgent {
  readonly home = mkdtempSync(join(tmpdir(), 'orbivel-agent-'));
  private child: ChildProcess | undefined;
  record: AgentRecord | undefined;

  async start(address = '127.0.0.1:0'): Promise<AgentRecord> {
    const child = spawn(program!, ['serve', '--managed', '--addr', address], {
      env: { XDG_DATA_HOME: this.home, HOME: '/nonexistent', PATH: '/usr/bin:/bin' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child = child;
    let errors = '';
    child.stderr!.on('data', (chunk: Buffer) => (errors += chunk.toString()));
    const line = await new Promise<string>((resolve, reject) => {
      createInterface({ input: child.stdout! }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`orbivel serve exited (${code}): ${errors}`)));
    });
    const ready = JSON.parse(line) as Record<string, string>;
    this.record = {
      address: ready.listen_addr!,
      certPem: ready.cert_pem!,
      fingerprint: ready.fingerprint!,
      token: ready.token!,
    };
    return this.record;
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }

  async remove(): Promise<void> {
    await this.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

const agent = new RestartableAgent();
beforeAll(async () => {
  await agent.start();
});
afterAll(async () => {
  await agent.remove();
});

describe('the Connections workflow against the real agent', () => {
  it('connects this computer, shows it active, and follows a cut connection and a restart', async () => {
    const module = await ClientModule.load('libclient.wasm', {
      wasmBinary: readFileSync(join(wasmDir, 'libclient.wasm')),
    });
    const core = coreAccess(await loadCore());
    const loopback = new LoopbackShell(agent.record!);
    const shell = new ListingShell(loopback);
    const connector = new ComputerConnector(
      shell as unknown as ShellPort,
      createClientFactory({ shell: shell as unknown as ShellPort, loadCore: async () => core }),
      { addDisconnect: () => () => {} },
    );
    let snapshot: ConnectionsSnapshot | undefined;
    const host = new ConnectionsHost(new ConnectionsWorkflow(module, true), connector, (s) => (snapshot = s));
    const local = () => {
      const row = snapshot!.computers.find((r) => r.is_local)!;
      return rowStatus(row, snapshot!);
    };
    try {
      host.setForeground(true);
      host.setVisible(true);
      await vi.waitFor(() => expect(snapshot?.loading).toBe(false), { timeout: 10_000 });
      expect(local()).toBe('Not connected');

      host.connect('local');
      expect(local()).toBe('Connecting…');
      await vi.waitFor(() => expect(local()).toBe('Active'), { timeout: 30_000 });
      expect(snapshot!.connection_error).toBeUndefined();
      expect(connector.sessionClient()?.connectionStatus()).toBe('connected');
      expect(shell.titles.at(-1)).toEqual({ computerId: 'local', name: 'This computer' });

      loopback.cutNewest();
      await vi.waitFor(() => expect(local()).toBe('Reconnecting…'), { timeout: 20_000 });
      await vi.waitFor(() => expect(local()).toBe('Active'), { timeout: 20_000 });

      // A stopped agent leaves the row reconnecting while the client keeps trying; the same
      // agent started again on its address is reached once more.
      const before = agent.record!;
      await agent.stop();
      await vi.waitFor(() => expect(local()).toBe('Reconnecting…'), { timeout: 20_000 });
      expect(snapshot!.active_profile_id).toBe('local');
      const again = await agent.start(before.address);
      expect(again.fingerprint).toBe(before.fingerprint);
      await vi.waitFor(() => expect(local()).toBe('Active'), { timeout: 30_000 });

      host.cancel();
      expect(local()).toBe('Not connected');
      expect(connector.sessionClient()).toBeUndefined();
    } finally {
      host.dispose();
      connector.disconnect();
    }
  });
});
