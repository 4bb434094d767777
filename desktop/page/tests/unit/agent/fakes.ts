// Scripted stand-ins for the agent client's tests: a session manager whose frames are JSON (so a
// test reads what was sent and writes what arrives) and sockets that the test opens, feeds and
// closes. The real manager is the core module's; its own tests cover what it decides.
import { afterEach, beforeEach, vi } from 'vitest';
import type { AgentSocket, SocketCloseEvent } from '../../../src/agent/client';
import type {
  ControlReply,
  Frame,
  HistoryBounds,
  HistoryWindow,
  ManagerEvent,
  ReplayedEvent,
  SessionManager,
  SessionSummary,
} from '../../../src/agent/core';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export type Sent = Record<string, unknown> & { op: string };

export function frame(value: unknown): Frame {
  return encoder.encode(JSON.stringify(value));
}

export function unframe(bytes: Uint8Array): Record<string, unknown> {
  return JSON.parse(decoder.decode(bytes)) as Record<string, unknown>;
}

// Incoming frames: {reply: ControlReply} or {event: ManagerEvent} or {bad: true}.
export function controlReply(bytes: Uint8Array): ControlReply | undefined {
  return unframe(bytes).reply as ControlReply | undefined;
}

export class FakeManager implements SessionManager {
  capabilityList: string[] = [
    'session.shared_access.v1',
    'session.permissions.v1',
    'attachments.v1',
    'adapter.models.v2',
    'adapter.catalog.v1',
    'session.read.v1',
    'workspace.visibility.v1',
  ];
  // Buffered durable events; take_replayed offers the lowest seq of each session.
  ready: ReplayedEvent[] = [];
  cursors = new Map<string, number>();
  windows = new Map<string, HistoryWindow>();
  needsReplay = new Set<string>();
  reconnectFrames: Sent[] | undefined;
  freed = false;
  restored: string | undefined;
  retained: Array<[string, string]> = [];

  constructor(
    readonly deviceId: string,
    readonly credential: string,
  ) {}

  hello(kind: string) {
    return frame({ op: 'hello', kind, device: this.deviceId, token: this.credential });
  }
  reconnect_hex() {
    const frames = this.reconnectFrames ?? [{ op: 'hello', kind: 'r-manager', device: this.deviceId }];
    return JSON.stringify(frames.map((f) => Buffer.from(frame(f)).toString('hex')));
  }
  on_envelope(bytes: Frame): ManagerEvent {
    const value = unframe(bytes);
    if (value.bad) throw new Error('invalid envelope');
    return value.event as ManagerEvent;
  }
  subscribe_sessions_list(ids: string) {
    return frame({ op: 'list', ids: JSON.parse(ids) });
  }
  subscribe_sessions_list_with_options(ids: string, trashed: boolean) {
    return frame({ op: 'list', ids: JSON.parse(ids), trashed });
  }
  query(id: string, method: string, payload: Uint8Array) {
    return frame({ op: 'query', id, method, payload: decoder.decode(payload) });
  }
  agent_command(id: string, method: string, payload: Uint8Array) {
    return frame({ op: 'agent_command', id, method, payload: decoder.decode(payload) });
  }
  session_command(session: string, id: string, method: string, payload: Uint8Array) {
    return frame({ op: 'command', session, id, method, payload: decoder.decode(payload) });
  }
  focus(session: string, cursor: number) {
    return frame({ op: 'focus', session, cursor });
  }
  unfocus(session: string) {
    this.ready = this.ready.filter((e) => e.session_id !== session);
    return frame({ op: 'unfocus', session });
  }
  ack_event(session: string, seq: number) {
    const index = this.ready.findIndex((e) => e.session_id === session && e.seq === seq);
    if (index >= 0) this.ready.splice(index, 1);
    this.cursors.set(session, seq);
    return this.needsReplay.has(`${session}:${seq}`);
  }
  take_replayed() {
    const first = new Map<string, ReplayedEvent>();
    for (const event of this.ready) {
      const held = first.get(event.session_id);
      if (!held || event.seq < held.seq) first.set(event.session_id, event);
    }
    return [...first.values()].map((e) => ({ ...e }));
  }
  replay_if_needed() {
    return undefined;
  }
  history_window(session: string) {
    return this.windows.get(session);
  }
  history_bounds(session: string): HistoryBounds | undefined {
    const window = this.windows.get(session);
    return window && { ids: window.items.map((i) => i.item.id), before: window.before, has_newer: window.has_newer };
  }
  merge_history(payload: string) {
    return { type: 'history', merged: payload };
  }
  summaries(): SessionSummary[] {
    return [];
  }
  capabilities() {
    return this.capabilityList;
  }
  retain_discovery_reply(method: string, reply: string) {
    this.retained.push([method, reply]);
    return true;
  }
  cached_adapters() {
    return undefined;
  }
  cached_adapter_models() {
    return undefined;
  }
  export_discovery_cache() {
    return '{"schema_version":1}';
  }
  restore_discovery_cache(text: string) {
    this.restored = text;
  }
  free() {
    this.freed = true;
  }
}

export class ScriptedSocket implements AgentSocket {
  binaryType = 'blob';
  onopen: AgentSocket['onopen'] = null;
  onerror: AgentSocket['onerror'] = null;
  onclose: AgentSocket['onclose'] = null;
  onmessage: AgentSocket['onmessage'] = null;
  readonly sent: Sent[] = [];
  closed = false;

  send(data: Uint8Array) {
    if (this.closed) throw new Error('Agent connection is closed');
    this.sent.push(unframe(data) as Sent);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.();
  }
  receive(value: unknown) {
    this.onmessage?.({ data: frame(value).buffer as ArrayBuffer });
  }
  event(event: ManagerEvent) {
    this.receive({ event });
  }
  reply(reply: ControlReply) {
    this.receive({ reply });
  }
  welcome() {
    this.event({ type: 'welcome' });
  }
  drop(code = 1006, reason = '') {
    const event: SocketCloseEvent = { code, reason };
    this.closed = true;
    this.onclose?.(event);
  }
  ops(op: string) {
    return this.sent.filter((s) => s.op === op);
  }
}

// The sockets and managers one client made, in order.
export class Script {
  readonly sockets: ScriptedSocket[] = [];
  readonly managers: FakeManager[] = [];
  capabilities: string[] | undefined;
  failSocket: Error | undefined;

  initWasm = async (deviceId: string, credential: string) => {
    const manager = new FakeManager(deviceId, credential);
    if (this.capabilities) manager.capabilityList = this.capabilities;
    this.managers.push(manager);
    return manager;
  };

  createSocket = () => {
    if (this.failSocket) throw this.failSocket;
    const socket = new ScriptedSocket();
    this.sockets.push(socket);
    return socket;
  };

  get socket(): ScriptedSocket {
    return this.sockets[this.sockets.length - 1]!;
  }

  get manager(): FakeManager {
    return this.managers[this.managers.length - 1]!;
  }

  deps() {
    return { initWasm: this.initWasm, createSocket: this.createSocket, controlReply };
  }
}

// Lets pending promise continuations run (the client's awaits between steps).
export async function settle(): Promise<void> {
  for (let n = 0; n < 10; n += 1) await Promise.resolve();
}

// Each test on a clock of its own (when `fake`), with the client's warnings kept off the output.
export function quietClient(fake: boolean): void {
  beforeEach(() => {
    if (fake) vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}
