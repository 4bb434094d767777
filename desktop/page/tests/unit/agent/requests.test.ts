import { describe, expect, it, vi } from 'vitest';
import type { ControlReply, CoreAccess } from '../../../src/agent/core';
import { AgentRejectedError } from '../../../src/agent/errors';
import { createClientFactory } from '../../../src/connection/factory';
import { FakeManager, controlReply, settle, type Sent, quietClient } from './fakes';
import { FakeShell } from './shell';

const LOCAL = `qzl1.${'a'.repeat(64)}`;

async function connected(capabilities?: string[]) {
  const shell = new FakeShell();
  const core: CoreAccess = {
    createManager: (deviceId, credential) => {
      const manager = new FakeManager(deviceId, credential);
      if (capabilities) manager.capabilityList = capabilities;
      return manager;
    },
    controlReply,
  };
  const { client, deviceId } = createClientFactory({ shell, loadCore: async () => core, storage: localStorage })(
    '127.0.0.1:43100',
    true,
  );
  const done = client.connect(LOCAL, deviceId);
  await vi.waitFor(() => expect(shell.socket?.sent.some((f) => f.op === 'hello')).toBe(true));
  shell.deliver({ event: { type: 'welcome' } });
  await done;
  await settle();
  // What the client sent on the current socket, newest last.
  const sent = (op: string): Sent[] => shell.socket.sent.filter((f) => f.op === op);
  const reply = (value: ControlReply) => shell.deliver({ reply: value });
  const event = (value: Record<string, unknown>) => shell.deliver({ event: value });
  return { shell, client, sent, reply, event };
}

quietClient(false);

describe('the request ports', () => {
  it.each([
    ['install', 2, undefined, undefined],
    ['install', 1, undefined, undefined],
    ['install', 4, undefined, 'rejected'],
    ['install', 6, undefined, 'Agent command result could not be confirmed.'],
    ['refresh', 0, undefined, 'Agent command result could not be confirmed.'],
  ])('settles "%s" acknowledged with status %i', async (action, status, message, outcome) => {
    const { client, sent, reply } = await connected();
    const done = client.manageProviderWithIdentity({ action, id: 'fake', command_id: 'cmd-1' });
    await settle();
    const [command] = sent('agent_command');
    expect(command).toMatchObject({
      id: 'cmd-1',
      method: action === 'refresh' ? 'adapter.catalog.refresh' : 'adapter.install',
      payload: action === 'refresh' ? '{}' : '{"id":"fake"}',
    });
    reply({ type: 'agent_command_ack', request_id: 'cmd-1', status, error: message });
    if (outcome === undefined) await expect(done).resolves.toBeUndefined();
    else if (outcome === 'rejected') {
      await expect(done).rejects.toEqual(new AgentRejectedError('The Agent rejected the command.'));
      await expect(done).rejects.toBeInstanceOf(AgentRejectedError);
    } else {
      await expect(done).rejects.toThrow(outcome);
      await expect(done).rejects.not.toBeInstanceOf(AgentRejectedError);
    }
  });

  it.each([
    [6, 'adapter authentication required', true],
    [6, 'store error', false],
    [3, 'anything', true],
  ])('takes a session.create acknowledgement %i "%s" as refused: %s', async (status, message, refused) => {
    const { client, reply } = await connected();
    const done = client.createSessionWithIdentity({ sessionId: 's1', workspaceId: 'w', harness: 'fake' }, 'create-1');
    await settle();
    reply({ type: 'agent_command_ack', request_id: 'create-1', status, error: { code: 'x', message } });
    const error = await done.catch((e: unknown) => e);
    expect(error instanceof AgentRejectedError).toBe(refused);
  });

  it('gives an unconfirmed command up after 30 s, after which its id can be sent again', async () => {
    vi.useFakeTimers();
    const { client, sent } = await connected();
    const first = client.markSessionReadWithIdentity({ key: { session_id: 's1' }, seq: 4, command_id: 'read-1' });
    const failed = expect(first).rejects.toThrow('Agent command result could not be confirmed.');
    await vi.advanceTimersByTimeAsync(30_000);
    await failed;
    void client.markSessionReadWithIdentity({ key: { session_id: 's1' }, seq: 4, command_id: 'read-1' }).catch(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(sent('agent_command').map((c) => c.id)).toEqual(['read-1', 'read-1']);
  });

  it('refuses a second session action with the same identity while the first is pending', async () => {
    const { client, event, sent } = await connected();
    const first = client.stopTurnWithIdentity('s1', 't1', 'stop-1');
    await expect(client.stopTurnWithIdentity('s1', 't1', 'stop-1')).rejects.toThrow('Session action is still pending.');
    await settle();
    expect(sent('command')).toEqual([
      { op: 'command', session: 's1', id: 'stop-1', method: 'turn.cancel', payload: '{"turnId":"t1"}' },
    ]);
    event({ type: 'command_ack', session_id: 's1', command_id: 'stop-1', status: 3, error: { code: 'harness.no_active_turn', message: 'no such active turn' } });
    await expect(first).rejects.toEqual(new AgentRejectedError('The Agent rejected the session action.'));
  });

  it('settles what was sent on a lost socket as unconfirmed, and later acknowledgements change nothing', async () => {
    vi.useFakeTimers();
    const { shell, client } = await connected();
    const answer = client.answerInteractionWithIdentity({ kind: 'approval', session_id: 's1', item_id: 'i1', action_id: 'allow_once', command_id: 'ans-1' });
    const install = client.manageProviderWithIdentity({ action: 'remove', id: 'fake', command_id: 'rm-1' });
    const answered = expect(answer).rejects.toThrow('Session action result could not be confirmed.');
    const installed = expect(install).rejects.toThrow('Agent command result could not be confirmed.');
    await vi.advanceTimersByTimeAsync(0);
    const lost = shell.socket;
    shell.closeSocket(1006, 'network');
    await answered;
    await installed;
    // The reconnected socket carries an acknowledgement of the old identity: nothing waits for it.
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.socket).not.toBe(lost);
    shell.deliver({ event: { type: 'welcome' } });
    shell.deliver({ event: { type: 'command_ack', session_id: 's1', command_id: 'ans-1', status: 2 } });
    expect(client.connectionStatus()).toBe('connected');
  });

  it('sends nothing for a query whose signal is already aborted', async () => {
    const { client, sent, reply } = await connected();
    const abort = new AbortController();
    abort.abort();
    await expect(client.queryWithSignal('harness.info', {}, abort.signal)).rejects.toThrow('Query transport unavailable');
    const answer = client.queryWithSignal('harness.info', { session_id: 's1' });
    await settle();
    const [query] = sent('query');
    expect(query!.id).toMatch(/^desktop-query:/);
    reply({ type: 'query_reply', request_id: query!.id as string, status: 1, payload: '{"ok":true}' });
    await expect(answer).resolves.toBe('{"ok":true}');
  });

  it('keeps the agent\'s code on a refusal', async () => {
    const { client, reply } = await connected();
    const done = client.manageProviderWithIdentity({ action: 'install', id: 'fake', command_id: 'cmd-1' });
    await settle();
    reply({ type: 'agent_command_ack', request_id: 'cmd-1', status: 3, error: { code: 'adapter.unknown', message: 'No such adapter.' } });
    const refused = await done.catch((error: unknown) => error);
    expect(refused).toBeInstanceOf(AgentRejectedError);
    expect(refused).toMatchObject({ code: 'adapter.unknown', message: 'The Agent rejected the command.' });
  });
});

describe('the catalogue', () => {
  const models = {
    schemaVersion: 2,
    id: 'fake',
    workspaceId: 'w1',
    revision: 3,
    modelDiscovery: 'available',
    models: [],
    permissionModes: [],
    refreshing: false,
  };

  it('shares one models query between equal requests and checks the reply', async () => {
    const { client, sent, reply } = await connected();
    const a = client.listAdapterModels('fake', 'w1');
    const b = client.listAdapterModels('fake', 'w1');
    await settle();
    expect(sent('query')).toHaveLength(1);
    const [query] = sent('query');
    expect(JSON.parse(query!.payload as string)).toEqual({ id: 'fake', workspace_id: 'w1', refresh: false });
    reply({ type: 'query_reply', request_id: query!.id as string, status: 1, payload: JSON.stringify(models) });
    await expect(a).resolves.toEqual(models);
    await expect(b).resolves.toEqual(models);
    expect(localStorage.getItem('orbivel-catalog:127.0.0.1:43100')).toBe('{"schema_version":1}');

    const old = client.listAdapterModels('fake', 'w1');
    await settle();
    const [, second] = sent('query');
    reply({ type: 'query_reply', request_id: second!.id as string, status: 1, payload: JSON.stringify({ ...models, schemaVersion: 1 }) });
    await expect(old).rejects.toThrow('Invalid provider discovery response.');
  });

  it.each([
    ['hi', [], [{ text: 'hi' }], undefined],
    ['', [], [{ text: '' }], undefined],
    ['', [{ attachmentId: 'a1' }], [], [{ attachmentId: 'a1' }]],
  ])('sends a turn of text %j with %j attachments', async (text, attachments, input, carried) => {
    const { client, sent, event } = await connected();
    const turn = client.sendTurn({ sessionId: 's1', text, attachments, commandId: 'turn-1' });
    await settle();
    const [command] = sent('command');
    const payload = JSON.parse(command!.payload as string);
    expect(payload.input).toEqual(input);
    expect(payload.attachments).toEqual(carried);
    expect(payload.reasoning).toEqual({ kind: 'keep' });
    event({ type: 'command_ack', session_id: 's1', command_id: 'turn-1', status: 2 });
    await expect(turn).resolves.toBe('turn-1');
  });

  it('refuses attachments the agent does not support', async () => {
    const { client } = await connected(['session.shared_access.v1']);
    await expect(client.sendTurn({ sessionId: 's1', text: '', attachments: [{}] })).rejects.toThrow(
      'This agent does not support attachments.',
    );
  });

  it.each([
    [404, { error: 'not_found' }, 'not_found'],
    [500, 'not json', 'Attachment request failed (500).'],
  ])('an attachment DELETE answered %i fails with %j', async (status, body, text) => {
    const { shell, client } = await connected();
    shell.handlers.desktop_agent_http_request = () => ({
      status,
      headers: {},
      body: Array.from(new TextEncoder().encode(typeof body === 'string' ? body : JSON.stringify(body))),
    });
    await expect(client.removeAttachment('s1', 'a1')).rejects.toThrow(text);
    expect(shell.commands('desktop_agent_http_request')[0]!.args).toMatchObject({ method: 'DELETE', local: true });
    expect(shell.commands('desktop_agent_http_request')[0]!.args.socketId).toBeUndefined();
  });

  it('announces an upload with its idempotency key and requires an identity back', async () => {
    const { shell, client } = await connected();
    let answer: unknown = { attachmentId: '' };
    shell.handlers.desktop_agent_http_request = () => ({
      status: 201,
      headers: {},
      body: Array.from(new TextEncoder().encode(JSON.stringify(answer))),
    });
    const file = { name: 'a.png', mimeType: 'image/png', sizeBytes: 3, sha256: 'f'.repeat(64) };
    await expect(client.beginAttachmentUpload('s1', file, { idempotencyKey: 'k1' })).rejects.toThrow('Invalid upload identity');
    answer = { attachmentId: 'a1' };
    await expect(client.beginAttachmentUpload('s1', file, { idempotencyKey: 'k1' })).resolves.toEqual({ attachmentId: 'a1' });
    const call = shell.commands('desktop_agent_http_request')[1]!.args;
    expect(call.headers).toEqual({ 'Content-Type': 'application/json', 'Idempotency-Key': 'k1' });
    expect(JSON.parse(new TextDecoder().decode(call.body as Uint8Array))).toEqual(file);
  });

  it('finds a workspace the agent registered under its canonical path', async () => {
    const { client, sent, reply } = await connected();
    const answers: Record<string, unknown> = {
      'filesystem.list_directory': { path: '/home/me/link' },
    };
    let listings = 0;
    const opened = client.openWorkspace('/home/me/link');
    const answerNext = async () => {
      await vi.waitFor(() => expect(sent('query').length + sent('agent_command').length).toBeGreaterThan(answered));
      const last = [...sent('query'), ...sent('agent_command')].find((f) => !done.has(f.id as string))!;
      done.add(last.id as string);
      answered += 1;
      if (last.op === 'agent_command') {
        reply({ type: 'agent_command_ack', request_id: last.id as string, status: 2 });
        return;
      }
      const payload =
        last.method === 'workspaces.list'
          ? listings++ === 0
            ? [{ id: 'w0', path: '/srv/other' }]
            : [{ id: 'w0', path: '/srv/other' }, { id: 'w1', path: '/data/real' }]
          : answers[last.method as string];
      reply({ type: 'query_reply', request_id: last.id as string, status: 1, payload: JSON.stringify(payload) });
    };
    const done = new Set<string>();
    let answered = 0;
    for (let step = 0; step < 4; step += 1) await answerNext();
    await expect(opened).resolves.toEqual({ id: 'w1', path: '/data/real' });
  });
});
