// The conversation workflow through the module, with the page's host and controller around it
// and a stand-in agent client: the page's copy follows the workflow's patches, requests become
// the client's focus and history loads, and the five functions answer across the boundary.
import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { ConnectionState } from '../../src/agent/client';
import type { DurableEvent, ManagerEvent } from '../../src/agent/core';
import { ConversationController, type ConversationClient } from '../../src/conversation/controller';
import { applyPatch, ConversationHost, INCOMPLETE_PATCH, perFrame } from '../../src/conversation/host';
import { ClientModule } from '../../src/wasm/client';
import { ActivityFunctions, ConversationWorkflow, type ConversationSnapshot } from '../../src/wasm/conversation';
import { loadClientModule } from './client_module';


let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

class StandInClient implements ConversationClient {
  state: ConnectionState = 'connected';
  readonly calls: string[] = [];
  events = new Set<(event: ManagerEvent) => void>();
  ingestor: ((event: DurableEvent) => boolean) | undefined;
  private readonly states = new Set<(state: ConnectionState) => void>();
  connectionStatus() {
    return this.state;
  }
  onConnectionState(callback: (state: ConnectionState) => void) {
    this.states.add(callback);
    callback(this.state);
    return () => this.states.delete(callback);
  }
  onEvent(callback: (event: ManagerEvent) => void) {
    this.events.add(callback);
    return () => this.events.delete(callback);
  }
  setTranscriptIngestor(ingestor: (event: DurableEvent) => boolean) {
    this.ingestor = ingestor;
    return () => (this.ingestor = undefined);
  }
  focus(id: string) {
    this.calls.push(`focus ${id}`);
  }
  isSessionFocused() {
    return false;
  }
  unfocus(id: string) {
    this.calls.push(`unfocus ${id}`);
  }
  resetHistory(id: string) {
    this.calls.push(`reset ${id}`);
  }
  async loadOlderHistory(id: string) {
    this.calls.push(`older ${id}`);
    throw new Error('no older history here');
  }
  emit(event: ManagerEvent) {
    for (const callback of this.events) callback(event);
  }
  setState(state: ConnectionState) {
    this.state = state;
    for (const callback of this.states) callback(state);
  }
}

function history(items: Array<{ id: string; kind?: string; status?: string; text?: string }>, before: unknown = null) {
  return {
    type: 'history',
    session_id: 's1',
    cursor: items.length,
    window: {
      items: items.map((item, n) => ({
        item: { id: item.id, kind: item.kind ?? 'message', status: item.status ?? 'completed', body: { text: item.text ?? item.id } },
        first_seq: n + 1,
        last_seq: n + 1,
        detail_available: false,
      })),
      before,
      has_newer: false,
    },
  };
}

function setUp() {
  const host = new ConversationHost(new ConversationWorkflow(module));
  const client = new StandInClient();
  const controller = new ConversationController(host, { current: () => client, subscribe: () => () => {} });
  const seen: ConversationSnapshot[] = [];
  host.subscribe((snapshot) => seen.push(snapshot));
  return { host, client, controller, seen };
}

describe('the conversation through the module', () => {
  it('follows a session: focus, window, durable items, streamed text and a dropped socket', async () => {
    const { host, client, controller, seen } = setUp();
    controller.select('s1');
    await host.idle();
    expect(client.calls).toEqual(['focus s1']);
    expect(host.snapshot().header.loading).toBe(true);

    client.emit(history([{ id: 'a' }, { id: 'b', status: 'running', text: '' }], { session_id: 's1', snapshot_seq: 2, before_seq: 1 }));
    const loaded = host.snapshot();
    expect(loaded.items.map((i) => i.item_id)).toEqual(['a', 'b']);
    expect(loaded.header).toMatchObject({ loaded: true, loading: false, has_more: true, can_load_older: true });

    const accepted = client.ingestor!({
      type: 'event',
      session_id: 's1',
      seq: 3,
      kind: 'harness.item',
      command_id: '',
      payload: JSON.stringify({ id: 'c', kind: 'message', status: 'completed', body: { text: 'C' } }),
    });
    expect(accepted).toBe(true);
    const withC = host.snapshot();
    expect(withC.items.map((i) => i.item_id)).toEqual(['a', 'b', 'c']);

    client.emit({ type: 'stream_chunk', session_id: 's1', stream_id: 'x', seq: 1, kind: 'harness.content', payload: JSON.stringify({ itemId: 'b', text: 'Hel' }) });
    client.emit({ type: 'stream_chunk', session_id: 's1', stream_id: 'x', seq: 2, kind: 'harness.content', payload: JSON.stringify({ itemId: 'b', text: 'lo' }) });
    const streamed = host.snapshot();
    expect(streamed.items[1]!.live_preview).toBe('Hello');
    // Unchanged items keep their objects: the page copy was patched, not rebuilt.
    expect(streamed.items[0]).toBe(withC.items[0]);
    expect(streamed.items[2]).toBe(withC.items[2]);

    // An older load that fails becomes the sentence, and retry asks for the latest window.
    controller.older();
    await host.idle();
    expect(client.calls).toContain('older s1');
    expect(host.snapshot().header.error).toBe('Can’t load this conversation. Check the computer connection and try again.');
    controller.retry();
    await host.idle();
    expect(client.calls.at(-1)).toBe('reset s1');

    client.setState('reconnecting');
    expect(host.snapshot().header.connected).toBe(false);
    expect(host.snapshot().items[1]!.live_preview).toBeUndefined();
    expect(seen.length).toBeGreaterThan(5);
    // Released while the socket is down: nothing is sent for it.
    controller.dispose();
    expect(client.calls.filter((c) => c.startsWith('unfocus'))).toEqual([]);
  });

  it('stops on a deadline and refuses durable events once disposed', async () => {
    vi.useFakeTimers();
    try {
      const { host, client, controller } = setUp();
      controller.select('s1');
      await vi.advanceTimersByTimeAsync(15_000);
      expect(host.snapshot().header).toMatchObject({ can_retry: true, loading: false });
      controller.dispose();
      expect(client.calls).toEqual(['focus s1', 'unfocus s1']);
      expect(
        client.ingestor?.({ type: 'event', session_id: 's1', seq: 1, kind: 'harness.item', command_id: '', payload: '{"id":"z"}' }) ?? false,
      ).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('throws on a patch that names an id it does not carry, and hands on one snapshot per frame', () => {
    const copy = { header: { revision: 1 } as never, items: [] };
    expect(() =>
      applyPatch(copy, { header: { revision: 2 } as never, reset: false, items: [], removed_item_ids: [], order: ['ghost'] }),
    ).toThrow(INCOMPLETE_PATCH);
    const frames: Array<() => void> = [];
    const delivered: number[] = [];
    const feed = perFrame(
      (snapshot) => delivered.push(snapshot.header.revision),
      (callback) => frames.push(callback),
      () => {},
    );
    for (let revision = 1; revision <= 5; revision += 1) feed.push({ header: { revision } as never, items: [] });
    expect(frames.length).toBe(1);
    frames[0]!();
    expect(delivered).toEqual([5]);
  });

  it('answers the five functions and refuses malformed entries', () => {
    const functions = new ActivityFunctions(module);
    const rows = functions.activityRows([
      { id: 'c', kind: 'command', status: 'completed' },
      { id: 'r', kind: 'reasoning', status: 'completed' },
      { id: 'm', kind: 'message', status: 'completed' },
    ]);
    expect(rows.map((r) => `${r.kind}:${r.label}`)).toEqual(['work:Tool activity · 1 action', 'item:']);
    expect(() => module.callFunction('activity_rows', { entries: [{ id: 1 }] })).toThrow();
    expect(functions.activityContent('command', '{"command":"ls"}').command).toBe('ls');
    expect(functions.activityDetail('[1]')).toBeUndefined();
    expect(functions.conversationUsage('{"contextSizeTokens":0}')).toBeUndefined();
    expect(functions.terminalNotice('turn', 'cancelled', '{}')?.title).toBe('Response stopped');
    expect(functions.terminalNotice('message', 'failed', '{}')).toBeUndefined();
  });
});
