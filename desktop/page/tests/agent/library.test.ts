// The library's controllers against the real `orbivel serve` with the fake adapter: a folder
// opened from the sidebar becomes a workspace, a session trashed from the page is in the agent's
// trash as another connection sees it, and restored from the page it is back with its history.
// ORBIVEL_AGENT_BIN names the agent program and ORBIVEL_WASM_DIR the page's modules.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { coreAccess } from '../../src/agent/core';
import type { DesktopAgentClient } from '../../src/agent/desktop';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import { SessionActionsController } from '../../src/library/actions';
import { LibraryController } from '../../src/library/host';
import { ClientModule } from '../../src/wasm/client';
import type { SessionActionsSnapshot } from '../../src/wasm/library';
import { LoopbackShell, ServedAgent } from './loopbackShell';
import { prepareAgent } from './lostSocket';
import { loadCore } from './modules';

const program = process.env.ORBIVEL_AGENT_BIN;
if (!program) throw new Error('Set ORBIVEL_AGENT_BIN to the orbivel program');
const wasmDir = process.env.ORBIVEL_WASM_DIR!;

let agent: ServedAgent;
beforeAll(async () => {
  agent = await ServedAgent.start(program, (dataDir) => prepareAgent(dataDir, join(dataDir, '..', '..')));
});
afterAll(async () => {
  await agent?.stop();
});

async function connect(attempt: number) {
  const core = coreAccess(await loadCore());
  const shell = new LoopbackShell(agent.record);
  const connector = new ComputerConnector(shell, createClientFactory({ shell, loadCore: async () => core }), {
    addDisconnect: () => () => {},
  });
  await connector.connect(attempt, 'local');
  const client = connector.sessionClient() as DesktopAgentClient;
  await vi.waitFor(() => expect(client.hasCurrentSummaries()).toBe(true), { timeout: 20_000 });
  return { connector, client };
}

// The saved history of a session and its trash mark, as another connection of this device reads
// them. The agent takes one socket per device, so the page's connection steps aside meanwhile.
async function fromAgent(sessionId: string): Promise<{ items: string[]; trashed: boolean }> {
  const { connector, client } = await connect(100);
  const items: string[] = [];
  client.onEvent((event) => {
    if (event.type !== 'history' || event.session_id !== sessionId) return;
    const window = event.window as { items?: Array<{ item: { kind?: unknown; id?: unknown; status?: unknown } }> };
    for (const { item } of window?.items ?? []) items.push(`${String(item.kind)}:${String(item.id)}:${String(item.status)}`);
  });
  const trashed = client.summaries().find((s) => s.session_id === sessionId)?.trashed_at != null;
  client.focus(sessionId);
  await vi.waitFor(() => expect(items.some((i) => i.startsWith('turn:'))).toBe(true), { timeout: 20_000 });
  connector.disconnect();
  return { items, trashed };
}

describe('the library against the real agent', () => {
  it('opens a workspace, trashes a session into the agent’s trash and restores it with its history', async () => {
    const module = await ClientModule.load('libclient.wasm', {
      wasmBinary: readFileSync(join(wasmDir, 'libclient.wasm')),
    });
    const { connector, client } = await connect(1);
    let attempt = 1;
    let actionsSnapshot: SessionActionsSnapshot | undefined;
    const subscribeClient = (callback: (client: unknown) => void) => connector.subscribeClient(callback);
    const library = new LibraryController({ module, client, subscribeClient });
    const actions = new SessionActionsController({
      module,
      client,
      scope: 'local',
      subscribeClient,
      onSnapshot: (snapshot) => (actionsSnapshot = snapshot),
    });
    const current = () => connector.sessionClient()!;
    const aside = async (sessionId: string) => {
      connector.disconnect();
      const seen = await fromAgent(sessionId);
      attempt += 1;
      await connector.connect(attempt, 'local');
      await vi.waitFor(() => expect(current().hasCurrentSummaries()).toBe(true), { timeout: 20_000 });
      await vi.waitFor(() => expect(library.snapshot().can_open).toBe(true), { timeout: 20_000 });
      return seen;
    };
    const rows = () => library.snapshot().workspaces[0]?.sessions ?? [];
    try {
      await vi.waitFor(() => expect(library.snapshot().can_open).toBe(true), { timeout: 20_000 });
      const folder = join(agent.home, 'workspace');
      await expect(library.perform('open', folder)).resolves.toBe(true);
      const workspace = library.snapshot().registered_workspaces.find((w) => w.path.endsWith('/workspace'));
      expect(workspace).toBeDefined();
      expect(library.snapshot().selected_workspace_id).toBe(workspace!.id);

      await client.createSessionWithIdentity({ sessionId: 's1', workspaceId: workspace!.id, harness: 'fake' }, 'create-s1');
      await vi.waitFor(() => expect(rows().map((r) => r.session.id)).toEqual(['s1']), { timeout: 20_000 });
      await client.sendTurn({ sessionId: 's1', text: 'remember this', commandId: 'turn-1' });
      await vi.waitFor(() => expect(rows()[0]?.session.status).toBe('Responding'), { timeout: 20_000 });
      await vi.waitFor(() => expect(rows()[0]?.session.status).toBe('Ready'), { timeout: 20_000 });
      const before = await aside('s1');
      expect(before.trashed).toBe(false);
      expect(before.items.some((i) => i.startsWith('turn:') && i.endsWith(':completed'))).toBe(true);

      // Trash from the session menu: an idle session goes at once.
      await vi.waitFor(() => expect(rows()[0]?.can_trash).toBe(true), { timeout: 20_000 });
      actions.open('s1');
      expect(actionsSnapshot?.dialog?.kind).toBe('menu');
      actions.choose(actionsSnapshot!.dialog!.key, 'trash');
      expect(actionsSnapshot?.operations.map((o) => o.action)).toEqual(['trash']);
      await vi.waitFor(() => expect(actionsSnapshot?.operations).toEqual([]), { timeout: 20_000 });
      expect(rows()).toEqual([]);
      const trashed = await aside('s1');
      expect(trashed.trashed).toBe(true);

      // Restore from the trash screen.
      actions.trash(true);
      await vi.waitFor(() => expect(actionsSnapshot?.trash).toHaveLength(1), { timeout: 20_000 });
      await vi.waitFor(() => expect(actionsSnapshot?.trash[0]?.can_restore).toBe(true), { timeout: 20_000 });
      actions.choose(actionsSnapshot!.trash[0]!.key, 'restore');
      expect(actionsSnapshot?.operations.map((o) => o.action)).toEqual(['restore']);
      await vi.waitFor(() => expect(actionsSnapshot?.trash).toEqual([]), { timeout: 20_000 });
      await vi.waitFor(() => expect(actionsSnapshot?.operations).toEqual([]), { timeout: 20_000 });
      expect(rows().map((r) => r.session.id)).toEqual(['s1']);
      const restored = await aside('s1');
      expect(restored.trashed).toBe(false);
      expect(restored.items).toEqual(before.items);
    } finally {
      actions.dispose();
      library.dispose();
      connector.disconnect();
    }
  });
});
