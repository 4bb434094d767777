import { describe, expect, it, vi } from 'vitest';
import type { DurableEvent, ManagerEvent, ReplayedEvent } from '../../../src/agent/core';
import { DesktopAgentClient, type IdentityPorts } from '../../../src/agent/desktop';
import { Script, settle, quietClient } from './fakes';

const LOCAL = `qzl1.${'a'.repeat(64)}`;
const noPorts = {} as IdentityPorts;

function durable(session_id: string, seq: number): ReplayedEvent {
  return { session_id, seq, kind: 'harness.item', command_id: '', payload: `{"n":${seq}}` };
}

async function focusedClient(sessions: string[] = ['S']) {
  const script = new Script();
  const client = new DesktopAgentClient({ ...script.deps(), agentAddress: 'localhost', ports: noPorts });
  const done = client.connect(LOCAL, 'desktop-1');
  await settle();
  script.socket.open();
  await settle();
  script.socket.welcome();
  await done;
  for (const session of sessions) client.focus(session);
  const events: ManagerEvent[] = [];
  client.onEvent((event) => events.push(event));
  const failures = () => events.filter((e) => e.type === 'transcript_delivery_failed');
  return { script, client, socket: script.socket, manager: script.manager, events, failures };
}

quietClient(true);

describe('durable delivery', () => {
  it('hands events over once and in order, acknowledging each', async () => {
    const { client, socket, manager, events } = await focusedClient();
    const kept: number[] = [];
    client.setTranscriptIngestor((event) => {
      kept.push(event.seq);
      return true;
    });
    manager.ready = [durable('S', 3), durable('S', 2)];
    socket.event({ type: 'event', ...durable('S', 1) });
    expect(kept).toEqual([1, 2, 3]);
    expect(manager.cursors.get('S')).toBe(3);
    expect(events.filter((e) => e.type === 'event').map((e) => e.seq)).toEqual([1, 2, 3]);
  });

  it('retries a refused event 100, 250, 500, 1000 and 2000 ms apart, then reports it once', async () => {
    const { client, socket, manager, failures } = await focusedClient();
    const offered: number[] = [];
    client.setTranscriptIngestor(() => {
      offered.push(Date.now());
      return false;
    });
    const start = Date.now();
    manager.ready = [durable('S', 5)];
    socket.event({ type: 'event', ...durable('S', 5) });
    vi.advanceTimersByTime(10_000);
    expect(offered.map((t) => t - start)).toEqual([0, 100, 350, 850, 1850, 3850]);
    expect(failures()).toEqual([
      {
        type: 'transcript_delivery_failed',
        session_id: 'S',
        seq: 5,
        attempts: 5,
        error: 'The transcript ingestor did not retain this event.',
      },
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops retrying once a retry delivers the event', async () => {
    const { client, socket, manager, failures } = await focusedClient();
    let refuse = 2;
    client.setTranscriptIngestor(() => refuse-- <= 0);
    manager.ready = [durable('S', 5)];
    socket.event({ type: 'event', ...durable('S', 5) });
    vi.advanceTimersByTime(350);
    expect(manager.cursors.get('S')).toBe(5);
    vi.advanceTimersByTime(10_000);
    expect(failures()).toEqual([]);
  });

  it('asks for a replay from the reported cursor and gives up 5850 ms after the first request', async () => {
    const { client, socket, failures } = await focusedClient();
    client.setTranscriptIngestor(() => true);
    const start = Date.now();
    const requests: number[] = [];
    const send = socket.send.bind(socket);
    socket.send = (data) => {
      send(data);
      if (socket.sent.at(-1)!.op === 'focus') requests.push(Date.now() - start);
    };
    socket.event({ type: 'replay_required', session_id: 'S', cursor: 40 });
    expect(socket.ops('focus').at(-1)).toEqual({ op: 'focus', session: 'S', cursor: 40 });
    vi.advanceTimersByTime(5849);
    expect(failures()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(requests).toEqual([0, 100, 350, 850, 1850, 3850]);
    expect(failures()).toEqual([
      { type: 'transcript_delivery_failed', session_id: 'S', attempts: 5, error: 'Waiting for transcript replay.' },
    ]);
  });

  it('ends a replay wait when a transcript event finds nothing more to deliver', async () => {
    const { client, socket, manager, failures } = await focusedClient();
    client.setTranscriptIngestor(() => true);
    socket.event({ type: 'replay_required', session_id: 'S', cursor: 40 });
    manager.ready = [durable('S', 41)];
    socket.event({ type: 'transcript', session_id: 'S' });
    expect(manager.cursors.get('S')).toBe(41);
    vi.advanceTimersByTime(10_000);
    expect(failures()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('delivers sessions in text order, and a refusal blocks only its own session', async () => {
    const { client, socket, manager } = await focusedClient(['A', 'B']);
    const kept: string[] = [];
    let refuseA = true;
    client.setTranscriptIngestor((event) => {
      if (event.session_id === 'A' && refuseA) {
        refuseA = false;
        kept.push(`refused A${event.seq}`);
        return false;
      }
      kept.push(`${event.session_id}${event.seq}`);
      return true;
    });
    manager.ready = [durable('B', 1), durable('A', 1), durable('B', 2), durable('A', 2)];
    socket.event({ type: 'transcript', session_id: 'B' });
    expect(kept).toEqual(['refused A1', 'B1']);
    vi.advanceTimersByTime(100);
    expect(kept).toEqual(['refused A1', 'B1', 'A1', 'B2', 'A2']);
  });

  it('unfocus clears even a replay wait, and later events of the session are not delivered', async () => {
    const { client, socket, manager, failures } = await focusedClient();
    const kept: DurableEvent[] = [];
    client.setTranscriptIngestor((event) => kept.push(event) > 0);
    socket.event({ type: 'replay_required', session_id: 'S', cursor: 4 });
    client.unfocus('S');
    expect(socket.ops('unfocus')).toEqual([{ op: 'unfocus', session: 'S' }]);
    manager.ready = [];
    vi.advanceTimersByTime(10_000);
    expect(failures()).toEqual([]);
    expect(client.isSessionFocused('S')).toBe(false);
  });

  it('takes the cursor of a history window before delivering ready events', async () => {
    const { client, socket, manager, events } = await focusedClient();
    const cursors: Array<number | undefined> = [];
    const delivery = (client as unknown as { delivery: { acknowledgedCursors: Map<string, number> } }).delivery;
    client.setTranscriptIngestor(() => {
      cursors.push(delivery.acknowledgedCursors.get('S'));
      return true;
    });
    manager.ready = [durable('S', 13)];
    socket.event({ type: 'history', session_id: 'S', cursor: 12, window: { items: [], has_newer: false } });
    expect(cursors).toEqual([12]);
    expect(events.map((e) => e.type)).toEqual(['history', 'event']);
  });

  it('schedules retries for focused sessions when a frame cannot be read', async () => {
    const { client, socket, manager, failures } = await focusedClient();
    client.setTranscriptIngestor(() => true);
    socket.receive({ bad: true });
    expect(socket.ops('focus')).toHaveLength(1);
    vi.advanceTimersByTime(100);
    // The retry asks the agent to send again from the acknowledged cursor.
    expect(socket.ops('focus').at(-1)).toEqual({ op: 'focus', session: 'S', cursor: 0 });
    manager.ready = [];
    socket.event({ type: 'transcript', session_id: 'S' });
    vi.advanceTimersByTime(10_000);
    expect(failures()).toEqual([]);
  });

  it('drops an older-history reply when the view moved on meanwhile', async () => {
    const { client, socket, manager, events } = await focusedClient();
    const before = { session_id: 'S', snapshot_seq: 9, before_seq: 4 };
    manager.windows.set('S', { items: [], before, has_newer: false });
    const load = client.loadOlderHistory('S');
    const [query] = socket.ops('query');
    expect(JSON.parse(query!.payload as string)).toEqual({ session_id: 'S', before });
    socket.event({ type: 'history', session_id: 'S', cursor: 9, window: { items: [], has_newer: false } });
    const seen = events.length;
    socket.reply({ type: 'query_reply', request_id: query!.id as string, status: 1, payload: '{}' });
    await load;
    expect(events.length).toBe(seen);

    const refused = client.loadOlderHistory('S');
    const [, again] = socket.ops('query');
    socket.reply({ type: 'query_reply', request_id: again!.id as string, status: 3 });
    await expect(refused).rejects.toThrow('Could not load older messages.');
  });
});
