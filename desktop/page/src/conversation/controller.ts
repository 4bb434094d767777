// Joins the conversation host with the agent client of the computer in use: the client's
// history, bounds, durable events and stream frames become workflow events stamped with the
// host's generation, and the workflow's requests become focus, reset and older-history loads.
import type { ConnectionState } from '../agent/client';
import type { DurableEvent, ManagerEvent } from '../agent/core';
import type { ConversationRequest, ConversationSnapshot } from '../wasm/conversation';
import type { ConversationHost } from './host';

export const TRANSPORT_CHANGED = 'Conversation transport changed';
export const RELEASE_FAILED = 'Conversation focus release: transport unavailable';

// What the controller uses of an agent client.
export interface ConversationClient {
  connectionStatus(): ConnectionState;
  onConnectionState(callback: (state: ConnectionState) => void): () => void;
  onEvent(callback: (event: ManagerEvent) => void): () => void;
  setTranscriptIngestor(ingestor: (event: DurableEvent) => boolean): () => void;
  focus(sessionId: string): void;
  isSessionFocused(sessionId: string): boolean;
  unfocus(sessionId: string): void;
  resetHistory(sessionId: string): void;
  loadOlderHistory(sessionId: string): Promise<void>;
}

// The client of the computer in use, and its changes.
export interface ClientSource {
  current(): ConversationClient | undefined;
  subscribe(callback: (client: ConversationClient | undefined) => void): () => void;
}

// A client "history" event as the workflow reads its window.
export function windowJson(event: ManagerEvent): string | undefined {
  const window = event.window as { items?: unknown; before?: unknown; has_newer?: unknown } | null | undefined;
  if (!window || typeof event.session_id !== 'string') return undefined;
  return JSON.stringify({
    snapshot_seq: typeof event.cursor === 'number' ? event.cursor : 0,
    session_id: event.session_id,
    items: window.items ?? [],
    before: window.before ?? null,
    has_newer: window.has_newer === true,
  });
}

export class ConversationController {
  private client: ConversationClient | undefined;
  private followed: { client: ConversationClient; sessionId: string } | undefined;
  private detach: Array<() => void> = [];
  private sessionId: string | undefined;
  private readOnly = false;
  private disposed = false;
  private readonly stopSource: () => void;

  constructor(
    private readonly host: ConversationHost,
    source: ClientSource,
  ) {
    host.attach({
      request: (request, signal) => this.request(request, signal),
      release: (sessionId) => this.release(sessionId),
    });
    this.attachClient(source.current());
    let started = false;
    let early: Array<ConversationClient | undefined> = [];
    const unsubscribe = source.subscribe((client) => {
      if (!started) early.push(client);
      else this.changeClient(client);
    });
    // Later changes are taken from the next microtask on; the first client is already held.
    queueMicrotask(() => {
      started = true;
      const last = early.at(-1);
      if (early.length > 0 && last !== this.client) this.changeClient(last);
      early = [];
    });
    this.stopSource = unsubscribe;
  }

  snapshot(): ConversationSnapshot {
    return this.host.snapshot();
  }

  select(sessionId: string | undefined, readOnly = false): void {
    this.sessionId = sessionId;
    this.readOnly = readOnly;
    this.sendContext();
  }

  older(): void {
    this.host.dispatch({ type: 'older' });
  }

  latest(): void {
    this.host.dispatch({ type: 'latest' });
  }

  retry(): void {
    this.host.dispatch({ type: 'retry' });
  }

  viewport(atLatest: boolean): void {
    this.host.dispatch({ type: 'viewport', at_latest: atLatest });
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopSource();
    this.host.close();
    for (const stop of this.detach) stop();
    this.detach = [];
    this.client = undefined;
  }

  private generation(): number {
    return this.host.snapshot().header.generation;
  }

  private sendContext(): void {
    if (this.disposed) return;
    const context: { session_id?: string; connected: boolean; read_only: boolean } = {
      connected: this.client?.connectionStatus() === 'connected',
      read_only: this.readOnly,
    };
    if (this.sessionId !== undefined) context.session_id = this.sessionId;
    this.host.dispatch({ type: 'context', context });
  }

  private async request(request: ConversationRequest, signal: AbortSignal): Promise<void> {
    const client = this.client;
    if (!client || signal.aborted || request.generation !== this.generation()) {
      throw new Error(TRANSPORT_CHANGED);
    }
    const sessionId = request.session_id;
    switch (request.kind) {
      case 'focus':
        this.followed = { client, sessionId };
        if (client.isSessionFocused(sessionId)) client.resetHistory(sessionId);
        else client.focus(sessionId);
        return;
      case 'older':
        await client.loadOlderHistory(sessionId);
        return;
      case 'latest':
        client.resetHistory(sessionId);
        return;
    }
  }

  private release(sessionId: string): void {
    const followed = this.followed;
    if (!followed || followed.sessionId !== sessionId) return;
    this.followed = undefined;
    try {
      if (followed.client.connectionStatus() === 'connected') followed.client.unfocus(sessionId);
    } catch {
      console.warn(RELEASE_FAILED);
    }
  }

  private changeClient(client: ConversationClient | undefined): void {
    if (this.disposed) return;
    if (this.followed) this.release(this.followed.sessionId);
    for (const stop of this.detach) stop();
    this.detach = [];
    this.client = undefined;
    this.host.dispatch({ type: 'reset_transport' });
    this.attachClient(client);
  }

  private attachClient(client: ConversationClient | undefined): void {
    this.client = client;
    if (!client) {
      this.sendContext();
      return;
    }
    let live = true;
    this.detach.push(() => {
      live = false;
    });
    this.detach.push(
      client.setTranscriptIngestor((event) => {
        if (!live || this.disposed) return false;
        const transition = this.host.dispatch({
          type: 'durable',
          generation: this.generation(),
          session_id: event.session_id,
          seq: event.seq,
          kind: event.kind,
          payload: event.payload,
        });
        return transition?.accepted === true;
      }),
    );
    this.detach.push(client.onEvent((event) => live && this.onEvent(event)));
    // The first call reports the current state, which also sends the first context.
    this.detach.push(client.onConnectionState(() => live && this.sendContext()));
  }

  private onEvent(event: ManagerEvent): void {
    const generation = this.generation();
    const sessionId = typeof event.session_id === 'string' ? event.session_id : '';
    switch (event.type) {
      case 'history': {
        const json = windowJson(event);
        if (json !== undefined) this.host.dispatch({ type: 'window', generation, json });
        return;
      }
      case 'history_bounds':
        this.host.dispatch({
          type: 'bounds',
          generation,
          session_id: sessionId,
          ids: Array.isArray(event.ids) ? event.ids.filter((id): id is string => typeof id === 'string') : [],
          has_more: event.before !== null && event.before !== undefined,
          has_newer: event.has_newer === true,
        });
        return;
      case 'stream_chunk':
        if (event.kind !== 'harness.content') return;
        this.host.dispatch({
          type: 'stream',
          generation,
          session_id: sessionId,
          stream_id: String(event.stream_id ?? ''),
          seq: Number(event.seq ?? 0),
          payload: String(event.payload ?? ''),
        });
        return;
      case 'history_failed':
      case 'transcript_delivery_failed':
        this.host.dispatch({ type: 'failure', generation, session_id: sessionId });
        return;
    }
  }
}
