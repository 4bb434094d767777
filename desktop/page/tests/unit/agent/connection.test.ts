import { describe, expect, it, vi } from 'vitest';
import { AgentConnection, type ConnectionState } from '../../../src/agent/client';
import { DesktopAgentClient, deviceIdFor, type IdentityPorts } from '../../../src/agent/desktop';
import { AgentRejectedError } from '../../../src/agent/errors';
import { Script, settle, quietClient } from './fakes';

const LOCAL = `qzl1.${'a'.repeat(64)}`;
const GRANT = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DEVICE = `qzg2.${GRANT}.${'b'.repeat(64)}`;

const noPorts: IdentityPorts = {
  queryPort: () => Promise.reject(new Error('unused')),
  sessionPort: () => Promise.reject(new Error('unused')),
  commandPort: () => Promise.reject(new Error('unused')),
};

function desktop(script: Script, address = '127.0.0.1:43100') {
  return new DesktopAgentClient({ ...script.deps(), agentAddress: address, ports: noPorts });
}

async function welcomed(client: AgentConnection, script: Script, credential = LOCAL) {
  const done = client.connect(credential, 'desktop-1');
  await settle();
  script.socket.open();
  await settle();
  script.socket.welcome();
  await done;
}

function states(client: AgentConnection): ConnectionState[] {
  const seen: ConnectionState[] = [];
  client.onConnectionState((state) => seen.push(state));
  return seen;
}

quietClient(true);

describe('the credential rule', () => {
  it.each([
    [DEVICE, '10.0.0.2:43100', { deviceId: `g/${GRANT}/1b4e` }],
    [`qzg1.${GRANT}.${'b'.repeat(64)}`, 'host', { deviceId: `g/${GRANT}/1b4e` }],
    [`qzg2.${GRANT.toUpperCase()}.${'b'.repeat(64)}`, 'host', { error: 'Invalid device credential.' }],
    [`qzg2.${GRANT}.${'B'.repeat(64)}`, 'host', { error: 'Invalid device credential.' }],
    [`qzg2.${GRANT}.${'b'.repeat(63)}`, 'host', { error: 'Invalid device credential.' }],
    [`qzg2.0f8fad5bd9cb-469f-a165-70867728950e.${'b'.repeat(64)}`, 'host', { error: 'Invalid device credential.' }],
    [LOCAL, '192.168.1.20:43100', { error: 'Pair this computer using QR or Request access.' }],
    [LOCAL, 'localhost', { deviceId: 'desktop-1b4e' }],
    [LOCAL, '127.0.0.1:43100', { deviceId: 'desktop-1b4e' }],
    [LOCAL, '[::1]:43100', { deviceId: 'desktop-1b4e' }],
    [LOCAL, '127.0.0.1.evil:43100', { error: 'Pair this computer using QR or Request access.' }],
    [`qzl1.${'a'.repeat(63)}`, 'localhost', { error: 'Pair this computer using QR or Request access.' }],
  ])('%s at %s', (credential, address, expected) => {
    expect(deviceIdFor(credential, 'desktop-1b4e', address)).toEqual(expected);
  });

  it('refuses before any socket is made, and hellos under the grant', async () => {
    const script = new Script();
    await expect(desktop(script, '192.168.1.20:43100').connect(LOCAL, 'desktop-1')).rejects.toThrow(
      'Pair this computer using QR or Request access.',
    );
    expect(script.sockets).toHaveLength(0);

    const client = desktop(script, '192.168.1.20:43100');
    await welcomed(client, script, DEVICE);
    expect(script.socket.ops('hello')).toEqual([
      { op: 'hello', kind: `g/${GRANT}/1`, device: `g/${GRANT}/1`, token: DEVICE },
    ]);
  });
});

describe('connecting', () => {
  it('hellos, waits for the welcome and subscribes to the sessions list', async () => {
    const script = new Script();
    script.capabilities = ['session.trash.v1'];
    const client = desktop(script);
    const seen = states(client);
    await welcomed(client, script);
    expect(script.socket.binaryType).toBe('arraybuffer');
    expect(script.socket.sent).toEqual([
      { op: 'hello', kind: 'desktop-1', device: 'desktop-1', token: LOCAL },
      { op: 'list', ids: [], trashed: true },
    ]);
    expect(seen).toEqual(['disconnected', 'connecting', 'connected']);
    expect(client.hasCurrentSummaries()).toBe(false);
    script.socket.event({ type: 'summary_snapshot', revision: 1 });
    expect(client.hasCurrentSummaries()).toBe(true);
  });

  it('ends for good when the first socket closes before its welcome', async () => {
    const script = new Script();
    const client = desktop(script);
    const done = client.connect(LOCAL, 'desktop-1');
    await settle();
    script.socket.open();
    await settle();
    script.socket.drop(1006);
    await expect(done).rejects.toThrow('connection closed before welcome');
    expect(client.connectionStatus()).toBe('disconnected');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives the socket’s own failure when it never opens', async () => {
    const script = new Script();
    const client = desktop(script);
    const done = client.connect(LOCAL, 'desktop-1');
    await settle();
    script.socket.onerror?.('  Could not reach the agent.  ');
    await expect(done).rejects.toThrow(/^Could not reach the agent\.$/);
    expect(script.socket.closed).toBe(true);
    expect(client.connectionStatus()).toBe('disconnected');
  });

  it('rejects and stays disconnected when closed while the socket opens', async () => {
    const script = new Script();
    const client = desktop(script);
    const done = client.connect(LOCAL, 'desktop-1');
    await settle();
    client.close();
    await expect(done).rejects.toThrow('websocket connection failed');
    expect(client.connectionStatus()).toBe('disconnected');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('reconnecting', () => {
  it.each([
    [1006, 'reconnecting'],
    [1011, 'reconnecting'],
    [4001, 'disconnected'],
    [4003, 'disconnected'],
  ])('after a close with code %i the state is %s', async (code, state) => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    script.socket.drop(code);
    expect(client.connectionStatus()).toBe(state);
    expect(vi.getTimerCount()).toBe(state === 'reconnecting' ? 1 : 0);
  });

  it('opens a new socket exactly 1000 ms after a lost one and sends the reconnect frames', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const pending = client.queryJson('workspaces.list');
    script.manager.reconnectFrames = [
      { op: 'hello', kind: 'r-manager' },
      { op: 'list', ids: [] },
      { op: 'focus', session: 's1', cursor: 7 },
    ];
    script.socket.drop(1006);
    await expect(pending).rejects.toThrow('connection closed before the request completed');

    vi.advanceTimersByTime(999);
    expect(script.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(script.sockets).toHaveLength(2);
    expect(client.connectionStatus()).toBe('connecting');
    script.socket.open();
    await settle();
    expect(script.socket.sent).toEqual(script.manager.reconnectFrames);
    script.socket.welcome();
    expect(client.connectionStatus()).toBe('connected');
    expect(script.managers).toHaveLength(1);
  });

  it('keeps one timer through sockets that fail before their welcome', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    script.socket.drop(1006);
    for (let round = 0; round < 3; round += 1) {
      vi.advanceTimersByTime(1000);
      script.socket.onerror?.('refused');
      script.socket.drop(1006);
      await settle();
      expect(client.connectionStatus()).toBe('reconnecting');
      expect(vi.getTimerCount()).toBe(1);
    }
    expect(script.sockets).toHaveLength(4);
    client.close();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(script.sockets).toHaveLength(4);
  });
});

describe('requests and acknowledgements', () => {
  it('matches replies by request id and drops unmatched ones', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const listed = client.queryJson('workspaces.list');
    const [query] = script.socket.ops('query');
    expect(query!.id).toMatch(/^workspaces\.list-[0-9a-f-]{36}$/);
    script.socket.reply({ type: 'query_reply', request_id: 'other', status: 1, payload: '[1]' });
    script.socket.reply({ type: 'query_reply', request_id: query!.id as string, status: 1, payload: '[{"id":"w"}]' });
    await expect(listed).resolves.toEqual([{ id: 'w' }]);
  });

  it.each([
    [1, undefined, undefined],
    [2, undefined, undefined],
    [3, { code: 'session.unknown', message: 'no such session' }, 'session.unknown: no such session'],
    [4, undefined, 'The agent rejected the prompt (status 4)'],
  ])('a command acknowledgement with status %i', async (status, error, failure) => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const waiting = client.sendCommandAndWaitForAck('s1', 'c1', new Uint8Array([123, 125]));
    script.socket.event({ type: 'command_ack', session_id: 's1', command_id: 'other', status: 2 });
    script.socket.event({ type: 'command_ack', session_id: 's1', command_id: 'c1', status, error });
    if (failure === undefined) await expect(waiting).resolves.toBeUndefined();
    else {
      await expect(waiting).rejects.toThrow(failure);
      await expect(waiting).rejects.toBeInstanceOf(AgentRejectedError);
    }
  });

  it('gives up on an acknowledgement after 15 s and ignores it later', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const turn = client.sendTurn({ sessionId: 's1', text: 'hi', commandId: 'c1' });
    const failed = expect(turn).rejects.toThrow('Timed out waiting for the agent to accept the prompt');
    vi.advanceTimersByTime(15_000);
    await failed;
    script.socket.event({ type: 'command_ack', session_id: 's1', command_id: 'c1', status: 2 });
  });

  it('names the operation when the connection ends under a command', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const change = client.setPermissionMode('s1', 'ask', 3);
    const [command] = script.socket.ops('command');
    expect(command).toMatchObject({ method: 'session.permissions.set', payload: '{"mode":"ask","expectedRevision":3}' });
    expect(command!.id).toMatch(/^permission-s1-/);
    script.socket.drop(1006);
    await expect(change).rejects.toThrow('connection closed before the permission mode change was accepted');

    await vi.advanceTimersByTimeAsync(1000);
    script.socket.open();
    await settle();
    script.socket.welcome();
    const prompt = client.sendTurn({ sessionId: 's1', text: 'x' });
    client.close();
    await expect(prompt).rejects.toThrow('client closed before the prompt was accepted');
  });

  it('limits history queries to 10 s and drops a late reply', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const history = client.queryPayload('session.history', { session_id: 's1' });
    const failed = expect(history).rejects.toThrow('Saved history request timed out. Try again.');
    vi.advanceTimersByTime(10_000);
    await failed;
    const [query] = script.socket.ops('query');
    script.socket.reply({ type: 'query_reply', request_id: query!.id as string, status: 1 });
    const auth = client.queryPayload('adapter.auth.status', {});
    const authFailed = expect(auth).rejects.toThrow('Authentication request timed out. Recover status before retrying.');
    vi.advanceTimersByTime(30_000);
    await authFailed;
  });

  it('fails requests at once when not connected', async () => {
    const client = desktop(new Script());
    await expect(client.queryJson('workspaces.list')).rejects.toThrow('client is not connected');
    expect(() => client.focus('s1')).toThrow('client is not connected');
  });

  it('keeps observers apart: one that throws does not stop the others', async () => {
    const script = new Script();
    const client = desktop(script);
    await welcomed(client, script);
    const seen: string[] = [];
    client.onEvent(() => {
      throw new Error('boom');
    });
    client.onEvent((event) => seen.push(event.type));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    script.socket.event({ type: 'summary_changed', revision: 2 });
    script.socket.receive({ bad: true });
    expect(seen).toEqual(['summary_changed']);
    expect(client.connectionStatus()).toBe('connected');
  });
});
