// The protocol half of one connection to a computer's agent (a new client for every connection
// attempt): the hello with the credential, the welcome, the sessions list, replies and
// acknowledgements matched to the requests that wait for them, reconnects after a lost socket,
// and the manager's events handed to observers. Durable events of focused sessions go through
// DurableDelivery.
import type {
  ControlReply,
  DurableEvent,
  ErrorRecord,
  Frame,
  ManagerEvent,
  SessionManager,
  SessionSummary,
} from './core';
import { DELIVERY_SETTINGS, DurableDelivery, type DeliverySettings, type TranscriptIngestor } from './delivery';
import { AgentRejectedError } from './errors';
import { asError, errorText, frameId, messageOf } from './ids';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting';

export interface SocketCloseEvent {
  code: number;
  reason: string;
}

// The shape of a browser WebSocket that carries binary frames.
export interface AgentSocket {
  binaryType: string;
  onopen: ((event?: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: SocketCloseEvent) => void) | null;
  onmessage: ((event: { data: ArrayBuffer | Uint8Array }) => void) | null;
  send(data: Uint8Array): void;
  close(): void;
}

export interface HttpRequest {
  transferId: string;
  method: string;
  path: string;
  token: string;
  deviceId: string;
  headers?: Record<string, string>;
  body?: Uint8Array;
  signal?: AbortSignal;
  onProgress?: (loaded: number, total: number) => void;
}

export interface HttpResponse {
  status: number;
  headers: Record<string, string>;
  body: Uint8Array;
}

export type AttachmentHttp = (request: HttpRequest) => Promise<HttpResponse>;

export interface AgentClientDeps {
  initWasm(deviceId: string, credential: string): Promise<SessionManager>;
  createSocket(): AgentSocket;
  controlReply(frame: Uint8Array): ControlReply | undefined;
  catalogStorage?: { read(): string | null | undefined; write(text: string): void };
  attachmentHttp?: AttachmentHttp;
}

export interface ClientSettings {
  reconnectDelayMs: number;
  commandAckTimeoutMs: number;
  historyQueryTimeoutMs: number;
  authQueryTimeoutMs: number;
  delivery: DeliverySettings;
}

export const CLIENT_SETTINGS: ClientSettings = {
  reconnectDelayMs: 1000,
  commandAckTimeoutMs: 15_000,
  historyQueryTimeoutMs: 10_000,
  authQueryTimeoutMs: 30_000,
  delivery: DELIVERY_SETTINGS,
};

// Close codes after which the agent will not take this device again on this connection: 4001
// (a newer socket of the device took over) and 4003 (the device's access was revoked).
const FINAL_CLOSE_CODES = new Set([4001, 4003]);

interface Waiter<T> {
  resolve(value: T): void;
  reject(error: Error): void;
}

interface AckWaiter extends Waiter<void> {
  timer: ReturnType<typeof setTimeout>;
  operation: string;
}

const encoder = new TextEncoder();

export function jsonBytes(value: unknown): Uint8Array {
  return encoder.encode(JSON.stringify(value));
}

export function bytesOf(data: ArrayBuffer | Uint8Array | ArrayBufferView): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

function ackKey(sessionId: string, commandId: string): string {
  return JSON.stringify([sessionId, commandId]);
}

export function statusFailure(method: string, reply: ControlReply): string {
  return reply.error?.code || `${method} status ${reply.status}`;
}

export class AgentConnection {
  protected wasm: SessionManager | undefined;
  private ws: AgentSocket | undefined;
  private readonly eventCbs = new Set<(event: ManagerEvent) => void>();
  private readonly connectionCbs = new Set<(state: ConnectionState) => void>();
  private readonly pending = new Map<string, Waiter<ControlReply>>();
  private readonly pendingCommandAcks = new Map<string, AckWaiter>();
  private state: ConnectionState = 'disconnected';
  private pendingWelcome: Waiter<void> | undefined;
  private socketWelcomed = false;
  private hasAuthenticated = false;
  private userClosed = false;
  private generation = 0;
  private cancelOpening: (() => void) | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private listWorkspaceIds: string[] = [];
  private listIncludesTrashed = false;
  protected attachmentCredentials: { token: string; deviceId: string } | undefined;
  protected readonly delivery: DurableDelivery;
  protected readonly settings: ClientSettings;

  constructor(
    protected readonly deps: AgentClientDeps,
    settings: Partial<ClientSettings> = {},
  ) {
    this.settings = { ...CLIENT_SETTINGS, ...settings };
    this.delivery = new DurableDelivery(
      {
        manager: () => this.wasm,
        requireConnected: () => this.requireConnected(),
        closed: () => this.userClosed,
        lifecycle: () => this.generation,
        send: (frame) => this.send(frame),
        emit: (event) => this.emit(event),
        queryPayload: (method, payload) => this.queryPayload(method, payload),
      },
      this.settings.delivery,
    );
  }

  // --- Connection ----------------------------------------------------------------------------

  async connect(credential: string, deviceId: string): Promise<void> {
    this.attachmentCredentials = { token: credential, deviceId };
    this.userClosed = false;
    this.hasAuthenticated = false;
    const generation = ++this.generation;
    this.setState('connecting');
    const current = () => !this.userClosed && this.generation === generation;

    let manager: SessionManager;
    try {
      manager = await this.deps.initWasm(deviceId, credential);
    } catch (error) {
      if (current()) this.setState('disconnected');
      throw asError(error);
    }
    if (!current()) {
      manager.free();
      throw new Error('client closed while connecting');
    }
    this.wasm?.free();
    this.wasm = manager;
    try {
      const saved = this.deps.catalogStorage?.read();
      if (saved) manager.restore_discovery_cache(saved);
    } catch {
      // A cache that cannot be restored is only a slower first listing.
    }

    let socket: AgentSocket;
    try {
      socket = this.deps.createSocket();
    } catch (error) {
      if (current()) this.setState('disconnected');
      throw asError(error);
    }
    socket.binaryType = 'arraybuffer';
    this.ws = socket;
    this.socketWelcomed = false;

    const opened = await this.waitForOpen(socket, generation);
    if (!opened.ok || !current() || this.ws !== socket) {
      if (this.ws === socket) {
        this.dropSocket(socket);
        this.setState('disconnected');
      }
      throw new Error(opened.error ?? 'websocket connection failed');
    }
    this.route(socket, generation);
    const welcomed = new Promise<void>((resolve, reject) => {
      this.pendingWelcome = { resolve, reject };
    });
    // A rejection that nobody awaits (the hello failed first) must not surface on its own.
    welcomed.catch(() => {});
    try {
      this.sendHandshake(manager.hello(deviceId));
    } catch (error) {
      this.pendingWelcome = undefined;
      if (this.ws === socket) {
        this.dropSocket(socket);
        this.setState('disconnected');
      }
      throw asError(error);
    }
    await welcomed;
  }

  close(): void {
    this.userClosed = true;
    this.generation += 1;
    this.attachmentCredentials = undefined;
    this.delivery.close();
    if (this.reconnectTimer !== undefined) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    this.cancelOpening?.();
    this.rejectWelcome('client closed');
    this.rejectPending('client closed before the request completed');
    this.failCommandAcks('client closed before the prompt was accepted');
    const socket = this.ws;
    if (socket) this.dropSocket(socket);
    this.setState('disconnected');
  }

  connectionStatus(): ConnectionState {
    return this.state;
  }

  onConnectionState(callback: (state: ConnectionState) => void): () => void {
    this.connectionCbs.add(callback);
    try {
      callback(this.state);
    } catch (error) {
      console.error('connection state observer failed', error);
    }
    return () => {
      this.connectionCbs.delete(callback);
    };
  }

  onEvent(callback: (event: ManagerEvent) => void): () => void {
    this.eventCbs.add(callback);
    return () => {
      this.eventCbs.delete(callback);
    };
  }

  setTranscriptIngestor(ingestor: TranscriptIngestor): () => void {
    return this.delivery.setTranscriptIngestor(ingestor);
  }

  // --- Facts of the connection ---------------------------------------------------------------

  capabilities(): string[] {
    return this.wasm?.capabilities() ?? [];
  }

  hasCapability(name: string): boolean {
    return this.capabilities().includes(name);
  }

  get supportsSharedSessionAccess(): boolean {
    return this.hasCapability('session.shared_access.v1');
  }
  get supportsPermissionPolicies(): boolean {
    return this.hasCapability('session.permissions.v1');
  }
  get supportsAttachments(): boolean {
    return this.hasCapability('attachments.v1');
  }

  requireSharedSessionAccess(): void {
    if (!this.supportsSharedSessionAccess) {
      throw new Error('Update the agent to use this session from multiple devices.');
    }
  }

  requireConnected(): SessionManager {
    if (!this.wasm || this.state !== 'connected') throw new Error('client is not connected');
    return this.wasm;
  }

  summaries(): SessionSummary[] {
    return this.wasm?.summaries() ?? [];
  }

  // --- Sessions list -------------------------------------------------------------------------

  subscribeSessions(workspaceIds: string[] = [], includeTrashed = false): void {
    const manager = this.requireConnected();
    this.listWorkspaceIds = [...workspaceIds];
    this.listIncludesTrashed = includeTrashed;
    const ids = JSON.stringify(this.listWorkspaceIds);
    const frame =
      typeof manager.subscribe_sessions_list_with_options === 'function'
        ? manager.subscribe_sessions_list_with_options(ids, includeTrashed)
        : manager.subscribe_sessions_list(ids);
    this.send(frame);
  }

  refreshSessions(): void {
    this.subscribeSessions(this.listWorkspaceIds, this.listIncludesTrashed);
  }

  // --- Focus and history ---------------------------------------------------------------------

  focus(sessionId: string, cursor = 0): void {
    this.delivery.focus(sessionId, cursor);
  }
  isSessionFocused(sessionId: string): boolean {
    return this.delivery.isSessionFocused(sessionId);
  }
  unfocus(sessionId: string): void {
    this.delivery.unfocus(sessionId);
  }
  resetHistory(sessionId: string): void {
    this.delivery.resetHistory(sessionId);
  }
  loadOlderHistory(sessionId: string): Promise<void> {
    return this.delivery.loadOlderHistory(sessionId);
  }

  // --- Request primitives --------------------------------------------------------------------

  send(frame: Frame, _redact = false): void {
    this.requireConnected();
    if (!this.ws) throw new Error('websocket is disconnected');
    this.ws.send(frame);
  }

  request(id: string, frame: Frame, redact = false): Promise<ControlReply> {
    if (this.state !== 'connected') return Promise.reject(new Error('client is not connected'));
    return new Promise<ControlReply>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.send(frame, redact);
      } catch (error) {
        this.pending.delete(id);
        reject(asError(error));
      }
    });
  }

  async query(method: string): Promise<ControlReply> {
    const manager = this.requireConnected();
    const id = frameId(method);
    return this.request(id, manager.query(id, method, new Uint8Array()));
  }

  async queryPayload(method: string, payload: unknown): Promise<ControlReply> {
    const manager = this.requireConnected();
    const id = frameId(method);
    const redact = method.startsWith('adapter.auth.');
    const frame = manager.query(id, method, jsonBytes(payload));
    const limit = method.startsWith('session.history')
      ? { ms: this.settings.historyQueryTimeoutMs, text: 'Saved history request timed out. Try again.' }
      : redact
        ? {
            ms: this.settings.authQueryTimeoutMs,
            text: 'Authentication request timed out. Recover status before retrying.',
          }
        : undefined;
    const reply = this.request(id, frame, redact);
    if (!limit) return reply;
    return new Promise<ControlReply>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(limit.text));
      }, limit.ms);
      reply.then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error: unknown) => {
          clearTimeout(timer);
          reject(asError(error));
        },
      );
    });
  }

  async queryJson<T = unknown>(method: string): Promise<T> {
    const reply = await this.query(method);
    if (reply.status !== 1) throw new Error(statusFailure(method, reply));
    return JSON.parse(reply.payload ?? '[]') as T;
  }

  async agentCommand(method: string, payload: unknown, preferMessage = false): Promise<ControlReply> {
    const manager = this.requireConnected();
    const id = frameId(method);
    const reply = await this.request(id, manager.agent_command(id, method, jsonBytes(payload)));
    if (reply.status !== 2) {
      const message = reply.error?.message?.trim();
      throw new AgentRejectedError(
        preferMessage && message ? message : statusFailure(method, reply),
        reply.error?.code ?? '',
      );
    }
    return reply;
  }

  sendCommandAndWaitForAck(
    sessionId: string,
    commandId: string,
    frame: Frame,
    operation = 'prompt',
    timeoutMs = this.settings.commandAckTimeoutMs,
  ): Promise<void> {
    const key = ackKey(sessionId, commandId);
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pendingCommandAcks.delete(key);
        reject(new Error(`Timed out waiting for the agent to accept the ${operation}`));
      }, timeoutMs);
      this.pendingCommandAcks.set(key, { resolve, reject, timer, operation });
      try {
        this.send(frame);
      } catch (error) {
        clearTimeout(timer);
        if (this.pendingCommandAcks.get(key)?.timer === timer) this.pendingCommandAcks.delete(key);
        reject(asError(error));
      }
    });
  }

  // --- Incoming frames -----------------------------------------------------------------------

  private incoming(bytes: Uint8Array): void {
    let reply: ControlReply | undefined;
    try {
      reply = this.deps.controlReply(bytes);
    } catch {
      reply = undefined;
    }
    if (reply) {
      const waiter = this.pending.get(reply.request_id);
      if (waiter) {
        this.pending.delete(reply.request_id);
        waiter.resolve(reply);
      }
      return;
    }
    const manager = this.wasm;
    if (!manager) return;
    let event: ManagerEvent;
    try {
      event = manager.on_envelope(bytes);
    } catch (error) {
      console.warn('incoming session envelope conversion failed', error);
      this.delivery.onUndecodableFrame(error);
      return;
    }
    switch (event.type) {
      case 'welcome':
        this.socketWelcomed = true;
        this.hasAuthenticated = true;
        this.setState('connected');
        if (this.pendingWelcome) {
          const waiter = this.pendingWelcome;
          this.pendingWelcome = undefined;
          waiter.resolve();
        }
        break;
      case 'agent_notification':
        this.saveDiscoveryCache();
        break;
      case 'history':
        this.delivery.onHistory(event);
        return;
      case 'event':
        this.delivery.onEvent(event as unknown as DurableEvent);
        return;
      case 'transcript':
        this.delivery.onTranscript(event);
        break;
      case 'replay_required':
        this.delivery.onReplayRequired(event);
        break;
      case 'summary_removed':
        this.delivery.onSummaryRemoved(event);
        break;
      case 'command_ack':
        this.settleCommandAck(event);
        break;
      case 'summary_resync':
        try {
          this.refreshSessions();
        } catch (error) {
          console.warn('sessions list resubscription failed', error);
        }
        break;
    }
    this.emit(event);
  }

  private settleCommandAck(event: ManagerEvent): void {
    const key = ackKey(String(event.session_id), String(event.command_id));
    const waiter = this.pendingCommandAcks.get(key);
    if (!waiter) return;
    clearTimeout(waiter.timer);
    this.pendingCommandAcks.delete(key);
    const status = Number(event.status);
    if (status === 1 || status === 2) {
      waiter.resolve();
      return;
    }
    const error = event.error as ErrorRecord | undefined;
    waiter.reject(
      new AgentRejectedError(
        error
          ? `${error.code}: ${error.message}`
          : `The agent rejected the ${waiter.operation} (status ${status})`,
        error?.code ?? '',
      ),
    );
  }

  protected emit(event: ManagerEvent): void {
    for (const callback of [...this.eventCbs]) {
      try {
        callback(event);
      } catch (error) {
        console.error('session event observer failed', error);
      }
    }
  }

  protected saveDiscoveryCache(): void {
    try {
      const text = this.wasm?.export_discovery_cache();
      if (text) this.deps.catalogStorage?.write(text);
    } catch {
      // The cache only saves a listing on the next start.
    }
  }

  // --- Sockets -------------------------------------------------------------------------------

  private waitForOpen(
    socket: AgentSocket,
    generation: number,
  ): Promise<{ ok: boolean; error?: string }> {
    return new Promise((resolve) => {
      let error: string | undefined;
      let done = false;
      const finish = (ok: boolean) => {
        if (done) return;
        done = true;
        if (this.cancelOpening === cancel) this.cancelOpening = undefined;
        resolve(ok ? { ok } : { ok, error });
      };
      const cancel = () => finish(false);
      this.cancelOpening = cancel;
      socket.onopen = () => finish(true);
      socket.onerror = (event) => {
        error = errorText(event) || error;
        finish(false);
      };
      socket.onclose = (event) => {
        this.handleClose(socket, generation, event);
        if (event?.reason) error = event.reason;
        finish(false);
      };
    });
  }

  private route(socket: AgentSocket, generation: number): void {
    socket.onmessage = (event) => this.incoming(bytesOf(event.data));
    socket.onclose = (event) => this.handleClose(socket, generation, event);
    socket.onerror = () => {};
  }

  private detach(socket: AgentSocket): void {
    socket.onopen = null;
    socket.onerror = null;
    socket.onclose = null;
    socket.onmessage = null;
  }

  private dropSocket(socket: AgentSocket): void {
    if (this.ws === socket) this.ws = undefined;
    this.detach(socket);
    try {
      socket.close();
    } catch {
      // Closing what is already gone.
    }
  }

  private sendHandshake(frame: Frame): void {
    if (!this.ws) throw new Error('websocket is disconnected');
    this.ws.send(frame);
  }

  private handleClose(socket: AgentSocket, generation: number, event: SocketCloseEvent): void {
    if (this.ws !== socket || this.generation !== generation) return;
    this.ws = undefined;
    this.delivery.invalidateFocused();
    const welcomed = this.socketWelcomed;
    this.socketWelcomed = false;
    this.rejectWelcome('connection closed before welcome');
    this.rejectPending('connection closed before the request completed');
    this.failCommandAcks('connection closed before the prompt was accepted');
    const code = Number(event?.code);
    if (!this.userClosed && !FINAL_CLOSE_CODES.has(code) && (welcomed || this.hasAuthenticated)) {
      this.setState('reconnecting');
      this.scheduleReconnect(generation);
    } else {
      this.setState('disconnected');
    }
  }

  private scheduleReconnect(generation: number): void {
    if (this.userClosed || generation !== this.generation || this.reconnectTimer !== undefined) {
      return;
    }
    this.setState('reconnecting');
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = undefined;
      if (!this.userClosed && generation === this.generation) void this.reopen(generation);
    }, this.settings.reconnectDelayMs);
  }

  private async reopen(generation: number): Promise<void> {
    const current = () => !this.userClosed && this.generation === generation;
    if (!current() || !this.wasm) return;
    const manager = this.wasm;
    this.setState('connecting');
    let socket: AgentSocket;
    try {
      socket = this.deps.createSocket();
    } catch {
      this.setState('reconnecting');
      this.scheduleReconnect(generation);
      return;
    }
    if (!current()) {
      socket.close();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.ws = socket;
    this.socketWelcomed = false;
    const opened = await this.waitForOpen(socket, generation);
    if (!current() || this.ws !== socket) {
      if (this.ws !== socket) {
        this.detach(socket);
        socket.close();
      }
      return;
    }
    if (!opened.ok) {
      this.dropSocket(socket);
      this.setState('reconnecting');
      this.scheduleReconnect(generation);
      return;
    }
    this.route(socket, generation);
    try {
      let frames: unknown;
      try {
        frames = JSON.parse(manager.reconnect_hex());
      } catch {
        frames = [];
      }
      if (!Array.isArray(frames) || frames.length === 0) {
        throw new Error('no reconnect handshake frames');
      }
      for (const hex of frames) this.sendHandshake(hexBytes(String(hex)));
    } catch (error) {
      console.warn('reconnect handshake failed', messageOf(error));
      if (this.ws === socket) this.dropSocket(socket);
      this.setState('reconnecting');
      this.scheduleReconnect(generation);
    }
  }

  // --- Settling what waits -------------------------------------------------------------------

  private rejectWelcome(text: string): void {
    const waiter = this.pendingWelcome;
    this.pendingWelcome = undefined;
    waiter?.reject(new Error(text));
  }

  private rejectPending(text: string): void {
    const waiters = [...this.pending.values()];
    this.pending.clear();
    for (const waiter of waiters) waiter.reject(new Error(text));
  }

  private failCommandAcks(text: string): void {
    const waiters = [...this.pendingCommandAcks.values()];
    this.pendingCommandAcks.clear();
    for (const waiter of waiters) {
      clearTimeout(waiter.timer);
      waiter.reject(new Error(text.replace('prompt', waiter.operation)));
    }
  }

  protected setState(state: ConnectionState): void {
    if (this.state === state) return;
    this.state = state;
    this.stateChanged();
    for (const callback of [...this.connectionCbs]) {
      try {
        callback(state);
      } catch (error) {
        console.error('connection state observer failed', error);
      }
    }
  }

  // A hook for the desktop form, called on every real change of state.
  protected stateChanged(): void {}
}

export function hexBytes(hex: string): Uint8Array {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error('invalid reconnect handshake frame');
  }
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i += 1) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}
