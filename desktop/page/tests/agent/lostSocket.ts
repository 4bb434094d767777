// The page's connection to a real agent that runs the fake adapter, whatever carries its shell
// calls: the connector reaches "local" and its sessions list, a session runs a turn whose events
// stream, and the socket is lost as the shell reports it (a 1006 close on the socket's channel,
// the shell's own socket closed) while the turn's acknowledgement is on its way. The client
// reconnects and resubscribes, every event reaches the ingestor once and in order, and the turn
// sent again under its command id runs once.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, vi } from 'vitest';
import { coreAccess } from '../../src/agent/core';
import type { DesktopAgentClient } from '../../src/agent/desktop';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import type { ShellChannel, ShellPort } from '../../src/connection/shellSocket';
import type { JsonArgs } from '../../src/shell/bridge';
import { loadCore } from './modules';

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`Set ${name}`);
  return value;
}

// A turn of the fake adapter: a message streamed in pieces over some hundreds of milliseconds,
// so that its events go on while a socket is lost.
export function adapterScript(deltas: number): string {
  const item = (status: string) => ({
    do: 'send',
    value: {
      jsonrpc: '2.0',
      method: 'item',
      params: { providerSessionId: 'p1', turnId: '$params.turnId', item: { id: 'm1', kind: 'message', status } },
    },
  });
  const steps: unknown[] = [item('running')];
  for (let i = 0; i < deltas; i += 1) {
    steps.push({ do: 'sleep_ms', ms: 30 });
    steps.push({
      do: 'send',
      value: {
        jsonrpc: '2.0',
        method: 'content',
        params: { providerSessionId: 'p1', itemId: 'm1', channel: 'text', text: `word${i} ` },
      },
    });
  }
  steps.push(item('completed'));
  const mode = (name: string) => ({ mode: name, supported: true, applicationBoundary: 'workspace' });
  return JSON.stringify({
    methods: {
      initialize: {
        result: {
          protocol: { min: 2, max: 2 },
          grammar: 1,
          adapter: { id: 'fake', displayName: 'Fake adapter', version: '1.0.0', harnessKind: 'fake' },
          capabilities: ['permission.policy.v1'],
        },
      },
      permission_modes: { result: { modes: [mode('ask'), mode('full_access')] } },
      create_session: {
        result: { providerSessionId: 'p1', state: { schemaVersion: 1, bytes: 's1' }, models: [] },
      },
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
      start_turn: { delay_ms: 1, before: steps, result: { stopReason: 'end_turn' } },
      cancel_turn: { result: null },
    },
  });
}

// Installs the fake adapter (ORBIVEL_FAKE_ADAPTER, by ORBIVEL_INSTALL_ADAPTER) into the data
// folder of an agent about to start, and makes a workspace folder beside it.
export function prepareAgent(dataDir: string, base: string): void {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const script = join(base, 'script.json');
  writeFileSync(script, adapterScript(20));
  const installed = spawnSync(
    required('ORBIVEL_INSTALL_ADAPTER'),
    [join(dataDir, 'adapters'), required('ORBIVEL_FAKE_ADAPTER'), script],
    { encoding: 'utf8' },
  );
  if (installed.status !== 0) throw new Error(`adapter install failed: ${installed.stderr}`);
  mkdirSync(join(base, 'workspace'), { recursive: true });
}

// The shell as the page sees it, with a hand on the newest socket: its channel's messages can be
// held back, and the socket lost as the shell reports a lost network.
export class WatchedShell implements ShellPort {
  private socketId: string | undefined;
  private events: (ShellChannel & { onmessage?: (message: unknown) => void }) | undefined;
  holding = false;

  constructor(private readonly inner: ShellPort) {}

  invoke<T = unknown>(command: string, args: JsonArgs = {}): Promise<T> {
    if (command === 'desktop_socket_open') {
      this.socketId = args.id as string;
      this.events = args.events as typeof this.events;
      this.holding = false;
      const deliver = this.events!.onmessage;
      this.events!.onmessage = (message) => {
        if (!this.holding) deliver?.(message);
      };
    }
    return this.inner.invoke<T>(command, args);
  }

  invokeRaw<T = unknown>(command: string, body: Uint8Array, args: JsonArgs): Promise<T> {
    return this.inner.invokeRaw<T>(command, body, args);
  }

  channel<T>(onmessage?: (message: T) => void): ShellChannel {
    return this.inner.channel<T>(onmessage);
  }

  // The newest socket ends with 1006 and the shell's own socket is closed.
  async loseSocket(): Promise<void> {
    const deliver = this.events?.onmessage;
    this.holding = false;
    deliver?.({ type: 'close', code: 1006, reason: '' });
    await this.inner.invoke('desktop_socket_close', { id: this.socketId });
  }
}

interface Item {
  id?: unknown;
  kind?: unknown;
  status?: unknown;
}

// What one client shows of session "s1": the history windows and the durable events it was given,
// checked as they come. A window covers everything up to its cursor; each event after it must be
// the next seq, so a lost event shows as a gap and a repeated one as a seq already covered.
class SessionView {
  covered = 0;
  readonly faults: string[] = [];
  readonly turns = new Map<string, string>();

  constructor(client: AgentClientLike) {
    client.onEvent((event) => {
      if (event.type !== 'history' || event.session_id !== 's1') return;
      const cursor = Number(event.cursor);
      if (cursor < this.covered) this.faults.push(`window at ${cursor} after ${this.covered}`);
      this.covered = cursor;
      const window = event.window as { items?: Array<{ item: Item }> } | undefined;
      for (const { item } of window?.items ?? []) this.see(item);
    });
    client.setTranscriptIngestor((event) => {
      if (event.session_id !== 's1') return true;
      if (event.seq !== this.covered + 1) this.faults.push(`event ${event.seq} after ${this.covered}`);
      this.covered = Math.max(this.covered, event.seq);
      try {
        this.see(JSON.parse(event.payload) as Item);
      } catch {
        // Not an item.
      }
      return true;
    });
  }

  // The turns by id with their last status.
  private see(item: Item): void {
    if (item?.kind === 'turn' && typeof item.id === 'string') this.turns.set(item.id, String(item.status));
  }

  settled(count: number): boolean {
    const statuses = [...this.turns.values()];
    return statuses.length === count && statuses.every((s) => s !== 'running' && s !== 'pending');
  }
}

type AgentClientLike = Pick<DesktopAgentClient, 'onEvent' | 'setTranscriptIngestor'>;

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// `workspace` is the folder prepareAgent made.
export async function lostSocketScenario(inner: ShellPort, workspace: string): Promise<void> {
  const core = coreAccess(await loadCore());
  const shell = new WatchedShell(inner);
  const connector = new ComputerConnector(
    shell,
    createClientFactory({ shell, loadCore: async () => core }),
    { addDisconnect: () => () => {} },
  );
  const states: string[] = [];
  connector.subscribeTransport((_attempt, state) => states.push(state));
  await connector.connect(1, 'local');
  const client = connector.sessionClient()!;
  await vi.waitFor(() => expect(client.hasCurrentSummaries()).toBe(true), { timeout: 20_000 });

  const opened = await client.openWorkspace(workspace);
  const workspaceId = String(opened.id ?? opened.workspace_id);
  await client.createSessionWithIdentity({ sessionId: 's1', workspaceId, harness: 'fake' }, 'create-s1');
  await vi.waitFor(() => expect(client.summaries().map((s) => s.session_id)).toContain('s1'), { timeout: 20_000 });

  const view = new SessionView(client);
  client.focus('s1');
  await expect(client.sendTurn({ sessionId: 's1', text: 'one', commandId: 'turn-1' })).resolves.toBe('turn-1');
  await vi.waitFor(() => expect(view.settled(1)).toBe(true), { timeout: 20_000 });
  const beforeLoss = view.covered;
  expect(beforeLoss).toBeGreaterThan(0);

  // The second turn reaches the agent, which accepts it and runs it; its acknowledgement and
  // events are held back and the socket is lost, so the page cannot know the outcome.
  shell.holding = true;
  const second = client.sendTurn({ sessionId: 's1', text: 'two', commandId: 'turn-2' });
  const uncertain = expect(second).rejects.toThrow('connection closed before the prompt was accepted');
  await pause(400);
  const statesBefore = states.length;
  await shell.loseSocket();
  await uncertain;
  expect(client.connectionStatus()).toBe('reconnecting');
  expect(view.covered).toBe(beforeLoss);

  await vi.waitFor(() => expect(client.connectionStatus()).toBe('connected'), { timeout: 20_000 });
  expect(states.slice(statesBefore)).toEqual(['reconnecting', 'connecting', 'connected']);
  // The same command id again, from the same device: the agent confirms the turn it has.
  await expect(client.sendTurn({ sessionId: 's1', text: 'two', commandId: 'turn-2' })).resolves.toBe('turn-2');
  await vi.waitFor(() => expect(view.settled(2)).toBe(true), { timeout: 20_000 });
  await pause(300);
  expect(view.faults).toEqual([]);
  expect(view.turns.size).toBe(2);

  // A new connection attempt of the page reads the session from its start: the agent's history
  // holds the two turns and ends where the first connection's view ended. The turn sent once more
  // from this attempt is still the same turn: the page's device id stayed the same.
  connector.disconnect();
  await connector.connect(2, 'local');
  const again = connector.sessionClient()!;
  const fresh = new SessionView(again);
  again.focus('s1');
  await vi.waitFor(() => expect(fresh.covered).toBe(view.covered), { timeout: 20_000 });
  expect(fresh.faults).toEqual([]);
  expect([...fresh.turns.keys()]).toEqual([...view.turns.keys()]);
  await expect(again.sendTurn({ sessionId: 's1', text: 'two', commandId: 'turn-2' })).resolves.toBe('turn-2');
  await pause(500);
  expect(fresh.covered).toBe(view.covered);
  expect(fresh.turns.size).toBe(2);
  connector.disconnect();
}
