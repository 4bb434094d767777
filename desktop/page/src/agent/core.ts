// The core module's session manager as the agent client uses it. The module answers frames as
// bytes and everything else as JSON text, with {"error": text} for a failure; this wrapper parses
// those answers and throws the module's text as an Error.

export type Frame = Uint8Array;

export interface ErrorRecord {
  code: string;
  message: string;
  class?: number;
  retryable?: boolean;
  details?: string;
}

export interface HistoryCursor {
  session_id: string;
  snapshot_seq: number;
  before_seq: number;
}

export interface HistoryWindow {
  items: Array<{ item: { id: string; [k: string]: unknown }; first_seq: number; last_seq: number; detail_available: boolean }>;
  before?: HistoryCursor | null;
  has_newer: boolean;
}

export interface HistoryBounds {
  ids: string[];
  before?: HistoryCursor | null;
  has_newer: boolean;
}

export interface DurableEvent {
  type: 'event';
  session_id: string;
  seq: number;
  kind: string;
  command_id: string;
  payload: string;
}

export interface ReplayedEvent {
  session_id: string;
  seq: number;
  kind: string;
  command_id: string;
  payload: string;
}

// One event object of the manager (or made by the client); `type` tells them apart.
export type ManagerEvent = { type: string; [k: string]: unknown };

export interface ControlReply {
  type: 'query_reply' | 'agent_command_ack';
  request_id: string;
  status: number;
  payload?: string;
  error?: ErrorRecord;
}

export interface SessionSummary {
  session_id: string;
  workspace_id: string;
  harness: string;
  title: string;
  status: string;
  [k: string]: unknown;
}

// What the client needs of one connection's manager.
export interface SessionManager {
  hello(clientKind: string): Frame;
  reconnect_hex(): string;
  on_envelope(frame: Frame): ManagerEvent;
  subscribe_sessions_list(workspaceIdsJson: string): Frame;
  subscribe_sessions_list_with_options?(workspaceIdsJson: string, includeTrashed: boolean): Frame;
  query(requestId: string, method: string, payload: Uint8Array): Frame;
  agent_command(requestId: string, method: string, payload: Uint8Array): Frame;
  session_command(sessionId: string, commandId: string, method: string, payload: Uint8Array): Frame;
  focus(sessionId: string, cursor: number): Frame;
  unfocus(sessionId: string): Frame | undefined;
  ack_event(sessionId: string, seq: number): boolean;
  take_replayed(): ReplayedEvent[];
  replay_if_needed(sessionId: string): Frame | undefined;
  history_window(sessionId: string): HistoryWindow | undefined;
  history_bounds(sessionId: string): HistoryBounds | undefined;
  merge_history?(payload: string): ManagerEvent;
  summaries(): SessionSummary[];
  capabilities(): string[];
  retain_discovery_reply(method: string, reply: string): boolean;
  cached_adapters(): unknown[] | undefined;
  cached_adapter_models(adapterId: string, workspaceId: string): Record<string, unknown> | undefined;
  export_discovery_cache(): string;
  restore_discovery_cache(text: string): void;
  free(): void;
}

// The module's own class and functions, as its embind layer exposes them.
interface RawManager {
  [method: string]: unknown;
  delete(): void;
}

export interface CoreModule {
  WasmSessionManager: new (deviceId: string, credential: string) => RawManager;
  control_reply(frame: Uint8Array): string;
  decode_envelope(frame: Uint8Array): string;
}

function isErrorObject(value: unknown): value is { error: string } {
  return (
    typeof value === 'object' &&
    value !== null &&
    !Array.isArray(value) &&
    Object.keys(value).length === 1 &&
    typeof (value as { error?: unknown }).error === 'string'
  );
}

// A JSON answer: `null` becomes undefined, {"error"} is thrown.
function answer<T>(text: unknown): T {
  if (typeof text !== 'string') throw new Error('The core module gave an unexpected answer.');
  const value: unknown = JSON.parse(text);
  if (isErrorObject(value)) throw new Error(value.error);
  return (value === null ? undefined : value) as T;
}

function frameAnswer(value: unknown): Frame | undefined {
  if (value instanceof Uint8Array) return value;
  return answer<undefined>(value);
}

function requiredFrame(value: unknown): Frame {
  const frame = frameAnswer(value);
  if (!frame) throw new Error('The core module built no frame.');
  return frame;
}

const finalizer =
  typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry<RawManager>((raw) => {
        try {
          raw.delete();
        } catch {
          // Already gone with its module.
        }
      })
    : undefined;

class CoreSessionManager implements SessionManager {
  private raw: RawManager | undefined;

  constructor(module: CoreModule, deviceId: string, credential: string) {
    this.raw = new module.WasmSessionManager(deviceId, credential);
    finalizer?.register(this, this.raw, this);
  }

  private call(method: string, ...args: unknown[]): unknown {
    if (!this.raw) throw new Error('This session manager was already freed.');
    return (this.raw[method] as (...a: unknown[]) => unknown).apply(this.raw, args);
  }

  hello(kind: string) {
    return requiredFrame(this.call('hello', kind));
  }
  reconnect_hex() {
    return this.call('reconnect_hex') as string;
  }
  on_envelope(frame: Frame) {
    return answer<ManagerEvent>(this.call('on_envelope', frame));
  }
  subscribe_sessions_list(ids: string) {
    return requiredFrame(this.call('subscribe_sessions_list', ids));
  }
  subscribe_sessions_list_with_options(ids: string, trashed: boolean) {
    return requiredFrame(this.call('subscribe_sessions_list_with_options', ids, trashed));
  }
  query(id: string, method: string, payload: Uint8Array) {
    return requiredFrame(this.call('query', id, method, payload));
  }
  agent_command(id: string, method: string, payload: Uint8Array) {
    return requiredFrame(this.call('agent_command', id, method, payload));
  }
  session_command(session: string, id: string, method: string, payload: Uint8Array) {
    return requiredFrame(this.call('session_command', session, id, method, payload));
  }
  focus(session: string, cursor: number) {
    return requiredFrame(this.call('focus', session, cursor));
  }
  unfocus(session: string) {
    return frameAnswer(this.call('unfocus', session));
  }
  ack_event(session: string, seq: number) {
    return answer<boolean>(this.call('ack_event', session, seq)) === true;
  }
  take_replayed() {
    return answer<ReplayedEvent[]>(this.call('take_replayed')) ?? [];
  }
  replay_if_needed(session: string) {
    return frameAnswer(this.call('replay_if_needed', session));
  }
  history_window(session: string) {
    return answer<HistoryWindow | undefined>(this.call('history_window', session));
  }
  history_bounds(session: string) {
    return answer<HistoryBounds | undefined>(this.call('history_bounds', session));
  }
  merge_history(payload: string) {
    return answer<ManagerEvent>(this.call('merge_history', payload));
  }
  summaries() {
    return answer<SessionSummary[]>(this.call('summaries')) ?? [];
  }
  capabilities() {
    return answer<string[]>(this.call('capabilities')) ?? [];
  }
  retain_discovery_reply(method: string, reply: string) {
    return answer<boolean>(this.call('retain_discovery_reply', method, reply)) === true;
  }
  cached_adapters() {
    return answer<unknown[] | undefined>(this.call('cached_adapters'));
  }
  cached_adapter_models(adapter: string, workspace: string) {
    return answer<Record<string, unknown> | undefined>(
      this.call('cached_adapter_models', adapter, workspace),
    );
  }
  export_discovery_cache() {
    const text = this.call('export_discovery_cache') as string;
    answer<unknown>(text);
    return text;
  }
  restore_discovery_cache(text: string) {
    answer<unknown>(this.call('restore_discovery_cache', text));
  }

  free(): void {
    if (!this.raw) return;
    finalizer?.unregister(this);
    this.raw.delete();
    this.raw = undefined;
  }
}

export function createSessionManager(
  module: CoreModule,
  deviceId: string,
  credential: string,
): SessionManager {
  return new CoreSessionManager(module, deviceId, credential);
}

// The reply object of a query reply or agent-command acknowledgement; undefined for any other
// frame.
export function controlReplyOf(module: CoreModule, frame: Uint8Array): ControlReply | undefined {
  return answer<ControlReply | undefined>(module.control_reply(frame));
}

// What the request ports need of the loaded module.
export interface CoreAccess {
  createManager(deviceId: string, credential: string): SessionManager;
  controlReply(frame: Uint8Array): ControlReply | undefined;
}

export function coreAccess(module: CoreModule): CoreAccess {
  return {
    createManager: (deviceId, credential) => createSessionManager(module, deviceId, credential),
    controlReply: (frame) => controlReplyOf(module, frame),
  };
}
