// The page's connection path against the real `orbivel serve`: the connector reaches "local",
// the client is welcomed and gets the sessions list, and a connection cut as by a lost network is
// reopened with the reconnect handshake, which subscribes to the list again.
// The agent runs the fake adapter, so the scenario of lostSocket.ts runs against it too.
// ORBIVEL_AGENT_BIN names the agent program of the build tree.
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ManagerEvent } from '../../src/agent/core';
import { coreAccess } from '../../src/agent/core';
import { ComputerConnector } from '../../src/connection/connector';
import { createClientFactory } from '../../src/connection/factory';
import { LoopbackShell, ServedAgent } from './loopbackShell';
import { lostSocketScenario, prepareAgent } from './lostSocket';
import { loadCore } from './modules';

const program = process.env.ORBIVEL_AGENT_BIN;
if (!program) throw new Error('Set ORBIVEL_AGENT_BIN to the orbivel program');

let agent: ServedAgent;
beforeAll(async () => {
  agent = await ServedAgent.start(program, (dataDir) => prepareAgent(dataDir, join(dataDir, '..', '..')));
});
afterAll(async () => {
  await agent?.stop();
});

describe('the connection path against the real agent', () => {
  it('reaches the local agent’s sessions list and reconnects after a cut connection', async () => {
    const core = coreAccess(await loadCore());
    const shell = new LoopbackShell(agent.record);
    const connector = new ComputerConnector(
      shell,
      createClientFactory({ shell, loadCore: async () => core }),
      { addDisconnect: () => () => {} },
    );
    const states: string[] = [];
    connector.subscribeTransport((_attempt, state) => states.push(state));
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    const events: ManagerEvent[] = [];
    client.onEvent((event) => events.push(event));
    await vi.waitFor(() => expect(client.hasCurrentSummaries()).toBe(true), { timeout: 20_000 });
    expect(client.summaries()).toEqual([]);
    expect(client.capabilities()).toContain('session.shared_access.v1');
    await expect(client.listWorkspaces()).resolves.toBeInstanceOf(Array);

    shell.cutNewest();
    await vi.waitFor(() => expect(states).toContain('reconnecting'), { timeout: 20_000 });
    await vi.waitFor(() => expect(client.hasCurrentSummaries()).toBe(true), { timeout: 20_000 });
    expect(states.slice(-3)).toEqual(['reconnecting', 'connecting', 'connected']);
    expect(events.filter((e) => e.type === 'summary_snapshot').length).toBeGreaterThanOrEqual(1);
    await expect(client.listWorkspaces()).resolves.toBeInstanceOf(Array);
    connector.disconnect();
    expect(connector.transportState()).toBe('disconnected');
  });

  it('survives a lost socket without losing or repeating an event, and runs a retried turn once', async () => {
    await lostSocketScenario(new LoopbackShell(agent.record), join(agent.home, 'workspace'));
  });
});
