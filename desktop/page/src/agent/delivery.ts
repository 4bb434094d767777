// The durable events of focused sessions, handed to the one transcript ingestor in order and
// exactly once. The manager decides what is ready and what is missing; this side hands ready
// events over, acknowledges what the ingestor kept, asks the agent to replay what is missing and
// retries a stuck delivery on a fixed schedule before it reports the failure once.
import type {
  ControlReply,
  DurableEvent,
  Frame,
  ManagerEvent,
  ReplayedEvent,
  SessionManager,
} from './core';
import { messageOf } from './ids';

export type TranscriptIngestor = (event: DurableEvent) => boolean;

export interface DeliverySettings {
  retryDelaysMs: readonly number[];
  // The last wait for a replay that was asked for in the final retry.
  finalReplayWaitMs: number;
}

export const DELIVERY_SETTINGS: DeliverySettings = {
  retryDelaysMs: [100, 250, 500, 1000, 2000],
  finalReplayWaitMs: 2000,
};

// What the delivery needs of its client.
export interface DeliveryHost {
  manager(): SessionManager | undefined;
  requireConnected(): SessionManager;
  closed(): boolean;
  lifecycle(): number;
  send(frame: Frame): void;
  emit(event: ManagerEvent): void;
  queryPayload(method: string, payload: unknown): Promise<ControlReply>;
}

interface RetryEntry {
  attempts: number;
  seq: number | undefined;
  error: string;
  networkReplay: boolean;
  replayRequestAttempted: boolean;
  replayRequestSucceeded: boolean;
  timer: ReturnType<typeof setTimeout> | undefined;
}

const NOT_RETAINED = 'The transcript ingestor did not retain this event.';
const WAITING_FOR_REPLAY = 'Waiting for transcript replay.';

export class DurableDelivery {
  readonly focusedSessions = new Set<string>();
  readonly historyGenerations = new Map<string, number>();
  readonly acknowledgedCursors = new Map<string, number>();
  private readonly retries = new Map<string, RetryEntry>();
  private ingestor: TranscriptIngestor | undefined;

  constructor(
    private readonly host: DeliveryHost,
    private readonly settings: DeliverySettings = DELIVERY_SETTINGS,
  ) {}

  setTranscriptIngestor(ingestor: TranscriptIngestor): () => void {
    this.ingestor = ingestor;
    return () => {
      if (this.ingestor === ingestor) this.ingestor = undefined;
    };
  }

  // --- Focus -------------------------------------------------------------------------------

  focus(sessionId: string, cursor = 0): void {
    const manager = this.host.requireConnected();
    this.focusedSessions.add(sessionId);
    if (!this.acknowledgedCursors.has(sessionId)) this.acknowledgedCursors.set(sessionId, cursor);
    const from = manager.history_window(sessionId) ? cursor : 0;
    this.host.send(manager.focus(sessionId, from));
  }

  isSessionFocused(sessionId: string): boolean {
    return this.focusedSessions.has(sessionId);
  }

  unfocus(sessionId: string): void {
    const manager = this.host.requireConnected();
    this.invalidate(sessionId);
    this.focusedSessions.delete(sessionId);
    this.acknowledgedCursors.delete(sessionId);
    this.clearRetry(sessionId, true);
    const frame = manager.unfocus(sessionId);
    if (frame) this.host.send(frame);
  }

  resetHistory(sessionId: string): void {
    this.unfocus(sessionId);
    this.focus(sessionId, 0);
  }

  invalidate(sessionId: string): void {
    this.historyGenerations.set(sessionId, (this.historyGenerations.get(sessionId) ?? 0) + 1);
  }

  invalidateFocused(): void {
    for (const sessionId of this.focusedSessions) this.invalidate(sessionId);
  }

  // Everything ends with the client.
  close(): void {
    for (const entry of this.retries.values()) clearTimeout(entry.timer);
    this.retries.clear();
    this.focusedSessions.clear();
    this.acknowledgedCursors.clear();
  }

  // --- Manager events ------------------------------------------------------------------------

  onHistory(event: ManagerEvent): void {
    const sessionId = event.session_id as string;
    this.invalidate(sessionId);
    this.host.emit(event);
    this.acknowledgedCursors.set(sessionId, Number(event.cursor ?? 0));
    this.deliverReady();
    const manager = this.host.manager();
    if (!manager) return;
    try {
      const frame = manager.replay_if_needed(sessionId);
      if (frame) this.host.send(frame);
    } catch (error) {
      console.warn(`durable transcript replay request failed session=${sessionId}`, error);
    }
  }

  onTranscript(event: ManagerEvent): void {
    const sessionId = event.session_id as string;
    this.deliverReady();
    let stillPending: boolean;
    try {
      stillPending = (this.host.manager()?.take_replayed() ?? []).some(
        (ready) => ready.session_id === sessionId,
      );
    } catch (error) {
      console.warn(`durable transcript replay conversion failed session=${sessionId}`, error);
      this.scheduleRetry(sessionId, undefined, messageOf(error), false);
      stillPending = true;
    }
    if (!stillPending) this.clearRetry(sessionId, true);
  }

  onEvent(event: DurableEvent): void {
    if (!this.ingest(event)) return;
    this.acknowledge(event.session_id, event.seq);
    this.deliverReady();
  }

  onReplayRequired(event: ManagerEvent): void {
    const sessionId = event.session_id as string;
    this.acknowledgedCursors.set(sessionId, Number(event.cursor ?? 0));
    this.deliverReady();
    this.requestReplay(sessionId, this.acknowledgedCursors.get(sessionId) ?? 0);
  }

  onSummaryRemoved(event: ManagerEvent): void {
    const sessionId = event.session_id as string;
    this.invalidate(sessionId);
    this.focusedSessions.delete(sessionId);
    this.acknowledgedCursors.delete(sessionId);
    this.clearRetry(sessionId, true);
  }

  // A frame the manager could not take: every focused session waits for the agent to send again.
  onUndecodableFrame(error: unknown): void {
    for (const sessionId of [...this.focusedSessions]) {
      this.scheduleRetry(sessionId, undefined, messageOf(error), true);
    }
  }

  // --- Older history -------------------------------------------------------------------------

  async loadOlderHistory(sessionId: string): Promise<void> {
    const manager = this.host.requireConnected();
    const window = manager.history_window(sessionId);
    if (!window?.before || typeof manager.merge_history !== 'function') return;
    const generation = this.historyGenerations.get(sessionId) ?? 0;
    const lifecycle = this.host.lifecycle();
    const before = JSON.stringify(window.before);
    const reply = await this.host.queryPayload('session.history', {
      session_id: sessionId,
      before: window.before,
    });
    const stale =
      this.host.manager() !== manager ||
      this.host.lifecycle() !== lifecycle ||
      (this.historyGenerations.get(sessionId) ?? 0) !== generation ||
      !this.focusedSessions.has(sessionId) ||
      JSON.stringify(manager.history_window(sessionId)?.before) !== before;
    if (stale) return;
    if (reply.status !== 1) throw new Error(reply.error?.message || 'Could not load older messages.');
    this.host.emit(manager.merge_history(reply.payload ?? ''));
  }

  // --- Handing events over -------------------------------------------------------------------

  private ingest(event: DurableEvent): boolean {
    const sessionId = event.session_id;
    let kept: boolean;
    try {
      kept = this.ingestor ? this.ingestor(event) === true : false;
    } catch (error) {
      console.warn(`durable transcript ingestion failed session=${sessionId} seq=${event.seq}`, error);
      this.scheduleRetry(sessionId, event.seq, messageOf(error), false);
      return false;
    }
    if (!kept) {
      console.warn(`durable transcript event was not retained session=${sessionId} seq=${event.seq}`);
      this.scheduleRetry(sessionId, event.seq, NOT_RETAINED, false);
      return false;
    }
    this.clearRetry(sessionId, false);
    this.host.emit(event as unknown as ManagerEvent);
    return true;
  }

  private acknowledge(sessionId: string, seq: number): void {
    const manager = this.host.manager();
    if (!manager) return;
    const needsReplay = manager.ack_event(sessionId, seq);
    this.acknowledgedCursors.set(sessionId, seq);
    const bounds = manager.history_bounds(sessionId);
    if (bounds) {
      this.host.emit({
        type: 'history_bounds',
        session_id: sessionId,
        ids: bounds.ids,
        before: bounds.before,
        has_newer: bounds.has_newer,
      });
    }
    if (needsReplay) this.requestReplay(sessionId, seq);
  }

  deliverReady(): void {
    // An event the manager offers again after it was handed over in this same delivery would
    // loop for ever: stop there and leave it to the next delivery.
    const handed = new Set<string>();
    for (;;) {
      const manager = this.host.manager();
      if (!manager) return;
      let ready: ReplayedEvent[];
      try {
        ready = manager.take_replayed();
      } catch (error) {
        console.warn('durable transcript replay conversion failed', error);
        for (const sessionId of [...this.focusedSessions]) {
          this.scheduleRetry(sessionId, undefined, messageOf(error), false);
        }
        return;
      }
      if (ready.length === 0) return;
      ready.sort((a, b) =>
        a.session_id < b.session_id ? -1 : a.session_id > b.session_id ? 1 : a.seq - b.seq,
      );
      const blocked = new Set<string>();
      let repeated = false;
      for (const event of ready) {
        if (blocked.has(event.session_id)) continue;
        const key = `${event.session_id}\u0000${event.seq}`;
        if (handed.has(key)) {
          repeated = true;
          continue;
        }
        handed.add(key);
        if (this.ingest({ type: 'event', ...event })) this.acknowledge(event.session_id, event.seq);
        else blocked.add(event.session_id);
      }
      if (blocked.size > 0 || repeated) return;
    }
  }

  // --- Replays and retries -------------------------------------------------------------------

  private requestReplay(sessionId: string, cursor: number): void {
    this.scheduleRetry(sessionId, undefined, WAITING_FOR_REPLAY, true);
    this.sendReplayRequest(sessionId, cursor);
  }

  private sendReplayRequest(sessionId: string, cursor: number): void {
    const entry = this.retries.get(sessionId);
    if (entry) entry.replayRequestAttempted = true;
    try {
      const manager = this.host.manager();
      if (!manager) throw new Error('client is not connected');
      this.host.send(manager.focus(sessionId, cursor));
      const current = this.retries.get(sessionId);
      if (current) current.replayRequestSucceeded = true;
    } catch (error) {
      this.scheduleRetry(sessionId, undefined, messageOf(error), true);
      console.warn(`durable transcript replay request failed session=${sessionId}`, error);
    }
  }

  scheduleRetry(
    sessionId: string,
    seq: number | undefined,
    error: string,
    networkReplay: boolean,
  ): void {
    if (this.host.closed() || !this.focusedSessions.has(sessionId)) return;
    let entry = this.retries.get(sessionId);
    if (entry) {
      if (seq !== undefined) entry.seq = seq;
      entry.error = error;
      if (networkReplay) entry.networkReplay = true;
    } else {
      entry = {
        attempts: 0,
        seq,
        error,
        networkReplay,
        replayRequestAttempted: false,
        replayRequestSucceeded: false,
        timer: undefined,
      };
      this.retries.set(sessionId, entry);
    }
    if (entry.timer !== undefined) return;
    const delays = this.settings.retryDelaysMs;
    if (entry.attempts >= delays.length) {
      this.giveUp(sessionId, entry);
      return;
    }
    const own = entry;
    own.timer = setTimeout(() => this.retry(sessionId, own), delays[own.attempts]);
    own.attempts += 1;
  }

  private retry(sessionId: string, entry: RetryEntry): void {
    entry.timer = undefined;
    const current = () => this.retries.get(sessionId) === entry;
    if (!this.focusedSessions.has(sessionId) || this.host.closed() || !current()) return;
    entry.replayRequestAttempted = false;
    entry.replayRequestSucceeded = false;
    this.deliverReady();
    if (current() && entry.networkReplay && !entry.replayRequestAttempted) {
      this.sendReplayRequest(sessionId, this.acknowledgedCursors.get(sessionId) ?? 0);
    }
    if (!current() || entry.timer !== undefined) return;
    if (entry.attempts < this.settings.retryDelaysMs.length) {
      this.scheduleRetry(sessionId, undefined, entry.error, false);
    } else if (entry.networkReplay && entry.replayRequestSucceeded) {
      entry.timer = setTimeout(() => {
        entry.timer = undefined;
        if (current()) this.giveUp(sessionId, entry);
      }, this.settings.finalReplayWaitMs);
    } else {
      this.giveUp(sessionId, entry);
    }
  }

  private clearRetry(sessionId: string, unconditional: boolean): void {
    const entry = this.retries.get(sessionId);
    if (!entry || (!unconditional && entry.networkReplay)) return;
    clearTimeout(entry.timer);
    this.retries.delete(sessionId);
  }

  private giveUp(sessionId: string, entry: RetryEntry): void {
    if (this.retries.get(sessionId) !== entry) return;
    clearTimeout(entry.timer);
    this.retries.delete(sessionId);
    const failed: ManagerEvent = {
      type: 'transcript_delivery_failed',
      session_id: sessionId,
      attempts: entry.attempts,
      error: entry.error,
    };
    if (entry.seq !== undefined) failed.seq = entry.seq;
    this.host.emit(failed);
    console.warn(
      `durable transcript delivery remained unacknowledged session=${sessionId} ` +
        `seq=${entry.seq ?? 'unknown'} attempts=${entry.attempts}: ${entry.error}`,
    );
  }
}
