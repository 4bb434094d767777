// What the session controllers use of the agent client, and the way each of them follows the
// client of the computer in use: a change of client or of its connection state resets the
// workflow's transport first, and the facts are rebuilt on every summary event.
import type { ResponseResult } from '../wasm/interaction';
import { AgentRejectedError } from '../agent/errors';

export interface SessionClient {
  connectionStatus(): string;
  capabilities(): string[];
  readonly supportsSharedSessionAccess: boolean;
  hasCurrentSummaries(): boolean;
  summaries(): Array<Record<string, unknown>>;
  onEvent(callback: (event: { type: string; [k: string]: unknown }) => void): () => void;
  onConnectionState(callback: (state: string) => void): () => void;
  answerInteractionWithIdentity?(
    request: {
      kind: string;
      session_id: string;
      item_id: string;
      action_id?: string;
      answers?: string[];
      command_id: string;
    },
    signal?: AbortSignal,
  ): Promise<void>;
  stopTurnWithIdentity?(sessionId: string, turnId: string, commandId: string, signal?: AbortSignal): Promise<void>;
  markSessionReadWithIdentity?(
    request: { key: { session_id: string }; seq: number; command_id: string },
    signal?: AbortSignal,
  ): Promise<void>;
  queryWithSignal?(method: string, payload: unknown, signal?: AbortSignal): Promise<string>;
}

export type SubscribeClient = (callback: (client: unknown) => void) => () => void;

const SUMMARY_EVENTS = new Set(['summary_snapshot', 'summary_changed', 'summary_removed']);

// Sends one operation and sorts its end into the three outcomes the workflows know.
export async function outcomeOf(operation: () => Promise<void>): Promise<ResponseResult> {
  try {
    await operation();
    return 'accepted';
  } catch (error) {
    return error instanceof AgentRejectedError ? 'rejected' : 'uncertain';
  }
}

export interface FollowerHooks {
  reset(): void;
  rebuild(): void;
}

export class ClientFollower {
  private current: SessionClient | undefined;
  private detach: Array<() => void> = [];
  private stopSubscription: () => void = () => {};
  private disposed = false;

  constructor(
    private readonly initial: SessionClient | undefined,
    private readonly subscribe: SubscribeClient | undefined,
    private readonly hooks: FollowerHooks,
  ) {}

  // Separate from the constructor, so that the hooks may already reach the follower.
  start(): this {
    this.attach(this.initial, false);
    this.stopSubscription = this.subscribe?.((next) => this.use(next as SessionClient | undefined)) ?? (() => {});
    return this;
  }

  get client(): SessionClient | undefined {
    return this.current;
  }

  use(client: SessionClient | undefined): void {
    if (this.disposed || client === this.current) return;
    this.attach(client, true);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopSubscription();
    for (const stop of this.detach) stop();
    this.detach = [];
    this.current = undefined;
  }

  private attach(client: SessionClient | undefined, reset: boolean): void {
    for (const stop of this.detach) stop();
    this.detach = [];
    if (reset) this.hooks.reset();
    this.current = client;
    if (client) {
      let first = true;
      this.detach.push(
        client.onEvent((event) => {
          if (SUMMARY_EVENTS.has(event.type)) this.hooks.rebuild();
        }),
        client.onConnectionState(() => {
          // The registration answers the current state at once; only changes reset.
          if (!first) this.hooks.reset();
          this.hooks.rebuild();
        }),
      );
      first = false;
    }
    this.hooks.rebuild();
  }
}

export function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
