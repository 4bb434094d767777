// The agent client over the real core module, with frames the agent would send: what goes on the
// wire, and durable events through a lost socket, each delivered once and in order.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentSocket } from '../../src/agent/client';
import { coreAccess, type CoreModule, type DurableEvent } from '../../src/agent/core';
import { DesktopAgentClient } from '../../src/agent/desktop';
import { AgentRejectedError } from '../../src/agent/errors';
import { RequestPorts } from '../../src/agent/ports';
import { loadCore, loadTestkit } from './modules';

const LOCAL = `qzl1.${'d'.repeat(64)}`;
let core: CoreModule;
let kit: Awaited<ReturnType<typeof loadTestkit>>;

beforeAll(async () => {
  core = await loadCore();
  kit = await loadTestkit();
});
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

class WireSocket implements AgentSocket {
  binaryType = 'blob';
  onopen: AgentSocket['onopen'] = null;
  onerror: AgentSocket['onerror'] = null;
  onclose: AgentSocket['onclose'] = null;
  onmessage: AgentSocket['onmessage'] = null;
  readonly sent: Array<Record<string, unknown>> = [];
  send(data: Uint8Array) {
    this.sent.push(kit.read(data).body);
  }
  close() {}
  receive(body: unknown) {
    const bytes = kit.envelope(body);
    this.onmessage?.({ data: bytes.slice().buffer });
  }
}

const welcome = { Welcome: { protocol_major: 3, protocol_minor: 1, capabilities: [{ name: 'session.shared_access.v1', version: 1 }] } };

function event(seq: number) {
  return { seq, event_id: `s1:${seq}`, kind: 'app.event', command_id: '', payload: `{"n":${seq}}`, session_id: 's1' };
}

async function connected() {
  const sockets: WireSocket[] = [];
  const ports = new RequestPorts(async () => coreAccess(core));
  const client = new DesktopAgentClient({
    initWasm: ports.initWasm,
    controlReply: ports.controlReply,
    createSocket: () => {
      const socket = new WireSocket();
      sockets.push(socket);
      return ports.wrap(socket);
    },
    agentAddress: 'localhost:1',
    ports,
  });
  client.onEvent(ports.receiveEvent);
  const done = client.connect(LOCAL, 'desktop-7');
  await vi.waitFor(() => expect(sockets).toHaveLength(1));
  sockets[0]!.onopen?.();
  await vi.waitFor(() => expect(sockets[0]!.sent).toHaveLength(1));
  sockets[0]!.receive(welcome);
  await done;
  return { client, sockets, socket: () => sockets[sockets.length - 1]! };
}

describe('the agent client on the wire', () => {
  it('hellos with the credential and its device id, then subscribes to the sessions list', async () => {
    const { socket } = await connected();
    expect(socket().sent).toEqual([
      { Hello: { protocol_major: 3, protocol_minor: 1, token: LOCAL, client_kind: 'desktop-7', device_id: 'desktop-7' } },
      expect.objectContaining({ Subscribe: expect.anything() }),
    ]);
  });

  it('delivers each durable event once and in order, across a lost socket and its replay', async () => {
    vi.useFakeTimers();
    const { client, socket, sockets } = await connected();
    const kept: number[] = [];
    client.setTranscriptIngestor((e: DurableEvent) => kept.push(e.seq) > 0);
    client.focus('s1');
    const subscription = JSON.stringify(socket().sent.at(-1)).match(/"subscription_id":"([^"]+)"/)![1];
    const resume = (cursor: number, events: unknown[]) => ({
      Subscribed: {
        subscription_id: subscription,
        content: { SessionResume: { body: { Delta: { cursor, events } } } },
        role: 'controller',
      },
    });
    socket().receive(resume(3, [event(1), event(2), event(3)]));
    expect(kept).toEqual([1, 2, 3]);
    socket().receive({ Event: event(5) });
    expect(kept).toEqual([1, 2, 3]);
    socket().receive({ Event: event(4) });
    expect(kept).toEqual([1, 2, 3, 4, 5]);

    socket().onclose?.({ code: 1006, reason: '' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(2);
    socket().onopen?.();
    await vi.advanceTimersByTimeAsync(0);
    const handshake = socket().sent;
    expect(handshake.map((body) => Object.keys(body)[0])).toEqual(['Hello', 'Subscribe', 'Subscribe']);
    expect((handshake[0]!.Hello as { client_kind: string }).client_kind).toBe('r-manager');
    expect(JSON.stringify(handshake[2])).toContain('"cursor":5');

    socket().receive(welcome);
    expect(client.connectionStatus()).toBe('connected');
    socket().receive(resume(6, [event(4), event(5), event(6)]));
    socket().receive({ Event: event(6) });
    socket().receive({ Event: event(7) });
    expect(kept).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });

  it('settles an identity command by the acknowledgement frame of its own socket', async () => {
    const { client, socket } = await connected();
    const install = client.sessionActionWithIdentity({ action: 'rename', session_id: 's1', title: 'T', command_id: 'rn-1' });
    expect(socket().sent.at(-1)).toMatchObject({ AgentCommand: { request_id: 'rn-1', method: 'session.rename' } });
    socket().receive({ AgentCommandAck: { request_id: 'rn-1', status: 4, error: { code: 'x', message: 'no', class: 1, retryable: false, details: '' } } });
    await expect(install).rejects.toBeInstanceOf(AgentRejectedError);
  });
});
