import { describe, expect, it } from 'vitest';
import type { CoreAccess } from '../../../src/agent/core';
import type { DesktopAgentClient } from '../../../src/agent/desktop';
import { ComputerConnector } from '../../../src/connection/connector';
import { createClientFactory } from '../../../src/connection/factory';
import { ShellSocket } from '../../../src/connection/shellSocket';
import { FakeManager, controlReply, settle, quietClient } from './fakes';
import { FakeShell } from './shell';

const LOCAL = `qzl1.${'a'.repeat(64)}`;
const GRANT = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DEVICE = `qzg1.${GRANT}.${'c'.repeat(64)}`;

function setup() {
  const shell = new FakeShell();
  const managers: FakeManager[] = [];
  const core: CoreAccess = {
    createManager: (deviceId, credential) => {
      const manager = new FakeManager(deviceId, credential);
      managers.push(manager);
      return manager;
    },
    controlReply,
  };
  const factory = createClientFactory({ shell, loadCore: async () => core, storage: localStorage });
  const registered = new Set<() => void>();
  const registry = {
    addDisconnect: (fn: () => void) => {
      registered.add(fn);
      return () => registered.delete(fn);
    },
  };
  shell.handlers.desktop_agent_start = () => ({ address: '127.0.0.1:43100', certPem: 'PEM-L', token: LOCAL });
  shell.handlers.desktop_computers_resolve = () => ({ address: '10.0.0.9:43100', certPem: 'PEM-R', token: DEVICE });
  const connector = new ComputerConnector(shell, factory, registry);
  const clients: Array<DesktopAgentClient | undefined> = [];
  connector.subscribeClient((client) => clients.push(client));
  return { shell, managers, connector, registered, clients };
}

// Answers each socket's hello with a welcome.
function welcomeEveryHello(shell: FakeShell) {
  const send = shell.handlers.desktop_socket_send!;
  shell.handlers.desktop_socket_send = (args) => {
    send(args);
    const record = shell.sockets.find((s) => s.id === args.id)!;
    if (record.sent.at(-1)?.op === 'hello') queueMicrotask(() => shell.deliver({ event: { type: 'welcome' } }, record));
    return null;
  };
}

quietClient(false);

describe('the computer connector', () => {
  it.each([
    ['local', 'desktop_agent_start', {}, { address: '127.0.0.1:43100', local: true, certificatePem: 'PEM-L' }],
    ['P', 'desktop_computers_resolve', { id: 'P' }, { address: '10.0.0.9:43100', local: false, profileId: 'P', certificatePem: 'PEM-R' }],
  ])('reaches %s through %s and opens its shell socket', async (target, command, args, socket) => {
    const { shell, connector, registered, clients } = setup();
    welcomeEveryHello(shell);
    const states: string[] = [];
    connector.subscribeTransport((attempt, state) => states.push(`${attempt}:${state}`));
    await connector.connect(1, target);
    expect(shell.commands(command)).toEqual([{ command, args }]);
    expect(shell.socket.args).toMatchObject(socket);
    expect(connector.transportState()).toBe('connected');
    expect(states).toEqual(['1:disconnected', '1:connecting', '1:connected']);
    expect(clients).toEqual([undefined, connector.sessionClient()]);
    expect(registered.size).toBe(1);
    connector.disconnect(1);
    expect(registered.size).toBe(0);
    expect(clients.at(-1)).toBeUndefined();
    await settle();
    expect(shell.commands('desktop_socket_close')).toEqual([{ command: 'desktop_socket_close', args: { id: shell.socket.id } }]);
  });

  it('cancels an attempt overtaken while it waits for the shell', async () => {
    const { shell, connector, clients } = setup();
    welcomeEveryHello(shell);
    let answer!: (value: unknown) => void;
    shell.handlers.desktop_agent_start = () => new Promise((resolve) => (answer = resolve));
    const first = connector.connect(1, 'local');
    await settle();
    const second = connector.connect(2, 'P');
    answer({ address: '127.0.0.1:43100', certPem: null, token: LOCAL });
    await expect(first).rejects.toThrow('Computer connection cancelled.');
    await second;
    const handed = clients.filter((c) => c !== undefined);
    expect(handed).toHaveLength(1);
    expect(handed[0]!.agentAddress).toBe('10.0.0.9:43100');
    expect(connector.transportState()).toBe('connected');
  });

  it('ignores a disconnect of an attempt that is not the current one', async () => {
    const { shell, connector } = setup();
    welcomeEveryHello(shell);
    await connector.connect(1, 'local');
    connector.disconnect(7);
    expect(connector.transportState()).toBe('connected');
  });

  it('leaves the connector disconnected with the shell’s sentence when the socket cannot open', async () => {
    const { shell, connector, registered } = setup();
    shell.handlers.desktop_socket_open = () => {
      throw 'Too many agent connections';
    };
    const socketEvents: unknown[] = [];
    const factoryClient = connector.connect(1, 'local');
    await expect(factoryClient).rejects.toThrow('Too many agent connections');
    expect(connector.sessionClient()).toBeUndefined();
    expect(registered.size).toBe(0);

    const socket = new ShellSocket(shell, 'a', null);
    socket.onerror = (reason) => socketEvents.push(['error', reason]);
    socket.onclose = (event) => socketEvents.push(['close', event]);
    await settle();
    expect(socketEvents).toEqual([
      ['error', 'Too many agent connections'],
      ['close', { code: 1006, reason: 'Too many agent connections' }],
    ]);
  });

  it('hellos with one device id for every attempt of the page', async () => {
    const { shell, connector } = setup();
    welcomeEveryHello(shell);
    await connector.connect(1, 'local');
    await connector.connect(2, 'local');
    const hellos = shell.sockets.map((s) => s.sent.find((f) => f.op === 'hello')!.device);
    expect(hellos).toHaveLength(2);
    expect(hellos[0]).toMatch(/^desktop-[0-9a-f-]{36}$/);
    expect(hellos[1]).toBe(hellos[0]);
  });

  it('reduces the account computers and hands the whole answer to its subscribers', async () => {
    const { shell, connector } = setup();
    const whole = {
      computers: [
        { computer_id: 'c1', profile_id: 'local', name: 'Here', online: true, state: 'active' },
        { computer_id: 'c2', profile_id: null, name: 'There', online: false },
      ],
      pending: ['r1'],
    };
    shell.handlers.desktop_account_computers = () => whole;
    const seen: unknown[] = [];
    connector.subscribeAccount((result) => seen.push(result));
    await expect(connector.listAccount()).resolves.toEqual([
      { computer_id: 'c1', profile_id: 'local', name: 'Here', online: true },
      { computer_id: 'c2', name: 'There', online: false },
    ]);
    expect(seen).toEqual([whole]);
    await connector.setWindowComputer(null, null);
    expect(shell.commands('desktop_window_title')[0]!.args).toEqual({ computerId: '', name: 'Connections' });
  });
});

describe('the shell socket', () => {
  it('sends in call order, one shell call after another, and never after it closed', async () => {
    const shell = new FakeShell();
    const order: string[] = [];
    let releaseFirst!: () => void;
    shell.handlers.desktop_socket_send = (args) => {
      const text = new TextDecoder().decode(args.data as Uint8Array);
      order.push(`start ${text}`);
      if (text === 'one') return new Promise<void>((resolve) => (releaseFirst = () => { order.push('end one'); resolve(); }));
      return null;
    };
    const socket = new ShellSocket(shell, 'a', null);
    socket.send(new TextEncoder().encode('one'));
    socket.send(new TextEncoder().encode('two'));
    await settle();
    expect(order).toEqual(['start one']);
    releaseFirst();
    await settle();
    expect(order).toEqual(['start one', 'end one', 'start two']);
    socket.close();
    const calls = shell.calls.length;
    expect(() => socket.send(new Uint8Array([1]))).toThrow('Agent connection is closed');
    await settle();
    expect(shell.calls.slice(calls).map((c) => c.command)).toEqual(['desktop_socket_close']);
  });

  it('turns a failed send into an error and a 1006 close', async () => {
    const shell = new FakeShell();
    shell.handlers.desktop_socket_send = () => {
      throw 'Agent connection is closed';
    };
    const socket = new ShellSocket(shell, 'a', null);
    const seen: unknown[] = [];
    socket.onclose = (event) => seen.push(event);
    socket.send(new Uint8Array([1]));
    await settle();
    expect(seen).toEqual([{ code: 1006, reason: 'Agent connection is closed' }]);
    expect(socket.closed).toBe(true);
  });
});

describe('attachment transfers through the shell', () => {
  async function connectedClient() {
    const { shell, connector } = setup();
    welcomeEveryHello(shell);
    await connector.connect(1, 'P');
    return { shell, client: connector.sessionClient()! };
  }

  it('fails a transfer whose signal is already aborted without calling the shell', async () => {
    const { shell, client } = await connectedClient();
    const abort = new AbortController();
    abort.abort();
    const read = client.readAttachmentWithProgress('s 1', 'a/1', abort.signal, () => {});
    await expect(read).rejects.toMatchObject({ name: 'AbortError', message: 'Upload cancelled' });
    expect(shell.commands('desktop_agent_http_request')).toEqual([]);
  });

  it('carries the credential, the socket’s route and the progress of a read', async () => {
    const { shell, client } = await connectedClient();
    const progress: Array<[number, number]> = [];
    shell.handlers.desktop_agent_http_request = (args) => {
      (args.progress as { onmessage: (m: unknown) => void }).onmessage({ loaded: 2, total: 4 });
      return { status: 200, headers: { 'content-type': 'image/png' }, body: [1, 2, 3, 4] };
    };
    const abort = new AbortController();
    const read = await client.readAttachmentWithProgress('s 1', 'a/1', abort.signal, (l, t) => progress.push([l, t]));
    expect(read).toEqual({ bytes: new Uint8Array([1, 2, 3, 4]), contentType: 'image/png' });
    expect(progress).toEqual([[2, 4]]);
    const [call] = shell.commands('desktop_agent_http_request');
    expect(call!.args).toMatchObject({
      method: 'GET',
      path: '/v1/sessions/s%201/attachments/a%2F1/content',
      token: DEVICE,
      deviceId: expect.stringMatching(new RegExp(`^g/${GRANT}/[0-9a-f-]{36}$`)),
      socketId: shell.socket.id,
      local: false,
    });
  });

  it('cancels a running transfer in the shell when its signal aborts', async () => {
    const { shell, client } = await connectedClient();
    shell.handlers.desktop_agent_http_request = () => new Promise(() => {});
    const abort = new AbortController();
    const read = client.readAttachmentWithProgress('s', 'a', abort.signal);
    await settle();
    abort.abort();
    await expect(read).rejects.toMatchObject({ name: 'AbortError' });
    const [request] = shell.commands('desktop_agent_http_request');
    expect(shell.commands('desktop_agent_http_cancel')[0]!.args).toEqual({ transferId: request!.args.transferId });
  });
});
