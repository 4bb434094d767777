// The identity-carrying request ports: requests whose ids the workflows fix in advance (so a
// retry after an unconfirmed result repeats the same id), settled by watching the socket they
// were sent on for the matching acknowledgement. A lost or replaced socket settles its requests
// as unconfirmed, never as refused.
import type { AgentSocket } from './client';
import { bytesOf, jsonBytes } from './client';
import type { ControlReply, CoreAccess, ManagerEvent, SessionManager } from './core';
import { AgentRejectedError } from './errors';
import { randomUuid } from './ids';

export interface PortSettings {
  timeoutMs: number;
}

export const PORT_SETTINGS: PortSettings = { timeoutMs: 30_000 };

export type CreationClassifier = (
  status: number,
  message: string | undefined,
) => 'accepted' | 'rejected' | 'uncertain';

// The composer's rule for "session.create": a refusal, or an agent that needs its coding agent
// signed in first, is final; anything else may be retried.
export const classifyCreation: CreationClassifier = (status, message) => {
  if (status === 1 || status === 2) return 'accepted';
  if (status >= 3 && status <= 5) return 'rejected';
  if (status === 6 && message === 'adapter authentication required') return 'rejected';
  return 'uncertain';
};

const SESSION_UNCONFIRMED = 'Session action result could not be confirmed.';
const COMMAND_UNCONFIRMED = 'Agent command result could not be confirmed.';
const NOT_CONNECTED = 'Connect to the Agent first.';

interface Entry<T> {
  socket: AgentSocket;
  finish(outcome: { ok: true; value: T } | { ok: false; error: Error }): void;
}

interface CommandEntry extends Entry<string> {
  query: boolean;
  method: string;
}

export class RequestPorts {
  manager: SessionManager | undefined;
  private core: CoreAccess | undefined;
  private current: AgentSocket | undefined;
  private delivering: AgentSocket | undefined;
  private readonly sessionActions = new Map<string, Entry<void>>();
  private readonly commands = new Map<string, CommandEntry>();

  constructor(
    private readonly loadCore: () => Promise<CoreAccess>,
    private readonly settings: PortSettings = PORT_SETTINGS,
    private readonly creation: CreationClassifier = classifyCreation,
  ) {}

  readonly initWasm = async (deviceId: string, credential: string): Promise<SessionManager> => {
    const core = await this.loadCore();
    this.core = core;
    this.manager = core.createManager(deviceId, credential);
    return this.manager;
  };

  readonly controlReply = (frame: Uint8Array): ControlReply | undefined =>
    this.core?.controlReply(frame);

  // The socket the client sees: the ports read each message before the client does.
  wrap(inner: AgentSocket): AgentSocket {
    const ports = this;
    const outer: AgentSocket = {
      get binaryType() {
        return inner.binaryType;
      },
      set binaryType(value: string) {
        inner.binaryType = value;
      },
      onopen: null,
      onerror: null,
      onclose: null,
      onmessage: null,
      send: (data) => inner.send(data),
      close: () => {
        ports.settleSocket(outer);
        inner.close();
      },
    };
    if (this.current && this.current !== outer) this.settleSocket(this.current);
    this.current = outer;
    inner.onopen = (event) => outer.onopen?.(event);
    inner.onerror = (event) => outer.onerror?.(event);
    inner.onclose = (event) => {
      this.settleSocket(outer);
      outer.onclose?.(event);
    };
    inner.onmessage = (event) => {
      this.receive(outer, bytesOf(event.data));
      const previous = this.delivering;
      this.delivering = outer;
      try {
        outer.onmessage?.(event);
      } finally {
        this.delivering = previous;
      }
    };
    return outer;
  }

  private receive(socket: AgentSocket, frame: Uint8Array): void {
    let reply: ControlReply | undefined;
    try {
      reply = this.controlReply(frame);
    } catch {
      return;
    }
    if (!reply) return;
    const entry = this.commands.get(reply.request_id);
    if (!entry || entry.socket !== socket) return;
    if (reply.type === 'agent_command_ack' && !entry.query) {
      if (reply.status === 1 || reply.status === 2) {
        entry.finish({ ok: true, value: '' });
        return;
      }
      const rejected =
        entry.method === 'session.create'
          ? this.creation(reply.status, reply.error?.message) === 'rejected'
          : reply.status >= 3 && reply.status <= 5;
      entry.finish({
        ok: false,
        error: rejected
          ? new AgentRejectedError('The Agent rejected the command.', reply.error?.code)
          : new Error(COMMAND_UNCONFIRMED),
      });
    } else if (reply.type === 'query_reply' && entry.query) {
      if (reply.status === 1) entry.finish({ ok: true, value: reply.payload ?? '' });
      else if (reply.status >= 3 && reply.status <= 5) {
        entry.finish({ ok: false, error: new AgentRejectedError('The Agent rejected the query.', reply.error?.code) });
      } else entry.finish({ ok: false, error: new Error('Agent query failed.') });
    }
  }

  // An observer of the client's events: session command acknowledgements.
  readonly receiveEvent = (event: ManagerEvent): void => {
    if (event.type !== 'command_ack') return;
    const key = JSON.stringify([String(event.session_id), String(event.command_id)]);
    const entry = this.sessionActions.get(key);
    if (!entry || entry.socket !== this.delivering) return;
    const status = Number(event.status);
    if (status === 1 || status === 2) entry.finish({ ok: true, value: undefined });
    else if (status >= 3 && status <= 5) {
      entry.finish({ ok: false, error: new AgentRejectedError('The Agent rejected the session action.') });
    } else entry.finish({ ok: false, error: new Error(SESSION_UNCONFIRMED) });
  };

  private settleSocket(socket: AgentSocket): void {
    for (const entry of [...this.sessionActions.values()]) {
      if (entry.socket === socket) entry.finish({ ok: false, error: new Error(SESSION_UNCONFIRMED) });
    }
    for (const entry of [...this.commands.values()]) {
      if (entry.socket === socket) entry.finish({ ok: false, error: new Error(COMMAND_UNCONFIRMED) });
    }
  }

  // --- The three ports ---------------------------------------------------------------------

  readonly queryPort = (method: string, payload: unknown, signal?: AbortSignal): Promise<string> => {
    const ready = this.ready(signal);
    if (!ready) return Promise.reject(new Error(NOT_CONNECTED));
    const id = `desktop-query:${randomUuid()}`;
    return this.track<string>(
      ready.socket,
      (finish) => {
        this.commands.set(id, { socket: ready.socket, query: true, method, finish });
        return () => this.commands.delete(id);
      },
      () => ready.socket.send(ready.manager.query(id, method, jsonBytes(payload))),
      { signal, aborted: 'Agent query cancelled.', failed: 'Agent query failed.' },
    );
  };

  readonly sessionPort = (
    sessionId: string,
    method: string,
    payload: unknown,
    commandId: string,
    signal?: AbortSignal,
  ): Promise<void> => {
    const ready = this.ready(signal);
    if (!ready) return Promise.reject(new Error(NOT_CONNECTED));
    const key = JSON.stringify([sessionId, commandId]);
    if (this.sessionActions.has(key)) {
      return Promise.reject(new Error('Session action is still pending.'));
    }
    return this.track<void>(
      ready.socket,
      (finish) => {
        this.sessionActions.set(key, { socket: ready.socket, finish });
        return () => this.sessionActions.delete(key);
      },
      () =>
        ready.socket.send(
          ready.manager.session_command(sessionId, commandId, method, jsonBytes(payload)),
        ),
      {
        signal,
        aborted: SESSION_UNCONFIRMED,
        failed: SESSION_UNCONFIRMED,
        timeout: SESSION_UNCONFIRMED,
      },
    );
  };

  readonly commandPort = (
    method: string,
    payload: unknown,
    commandId?: string,
    signal?: AbortSignal,
  ): Promise<void> => {
    const ready = this.ready(signal);
    if (!ready) return Promise.reject(new Error(NOT_CONNECTED));
    const id = commandId || `desktop-command:${randomUuid()}`;
    if (this.commands.has(id)) return Promise.reject(new Error('Agent command is still pending.'));
    return this.track<string>(
      ready.socket,
      (finish) => {
        this.commands.set(id, { socket: ready.socket, query: false, method, finish });
        return () => this.commands.delete(id);
      },
      () => ready.socket.send(ready.manager.agent_command(id, method, jsonBytes(payload))),
      {
        signal,
        aborted: COMMAND_UNCONFIRMED,
        failed: COMMAND_UNCONFIRMED,
        timeout: COMMAND_UNCONFIRMED,
      },
    ).then(() => undefined);
  };

  private ready(signal?: AbortSignal): { socket: AgentSocket; manager: SessionManager } | undefined {
    if (!this.current || !this.manager || signal?.aborted) return undefined;
    return { socket: this.current, manager: this.manager };
  }

  // Registers an entry, sends, and settles it once: by its reply, a timer, an abort, a failed
  // send, or the end of its socket.
  private track<T>(
    _socket: AgentSocket,
    register: (finish: Entry<T>['finish']) => () => void,
    send: () => void,
    texts: { signal?: AbortSignal; aborted: string; failed: string; timeout?: string },
  ): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      let settled = false;
      let timer: ReturnType<typeof setTimeout> | undefined;
      let remove = () => {};
      const onAbort = () => finish({ ok: false, error: new Error(texts.aborted) });
      const finish: Entry<T>['finish'] = (outcome) => {
        if (settled) return;
        settled = true;
        remove();
        clearTimeout(timer);
        texts.signal?.removeEventListener('abort', onAbort);
        if (outcome.ok) resolve(outcome.value);
        else reject(outcome.error);
      };
      remove = register(finish);
      texts.signal?.addEventListener('abort', onAbort);
      if (texts.timeout !== undefined) {
        const text = texts.timeout;
        timer = setTimeout(() => finish({ ok: false, error: new Error(text) }), this.settings.timeoutMs);
      }
      try {
        send();
      } catch {
        finish({ ok: false, error: new Error(texts.failed) });
      }
    });
  }
}
