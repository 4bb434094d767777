// A WebSocket-shaped object whose traffic the shell carries: the page never opens a network
// connection itself. Frames go out through "desktop_socket_send", one shell call after another,
// and come back on the socket's event channel.
import type { AgentSocket, SocketCloseEvent } from '../agent/client';
import { messageOf, randomUuid } from '../agent/ids';
import type { JsonArgs } from '../shell/bridge';

export interface ShellChannel {
  readonly id: number;
  close(): void;
  toJSON(): number;
}

// What the connection needs of the command bridge (ShellBridge has this shape).
export interface ShellPort {
  invoke<T = unknown>(command: string, args?: JsonArgs): Promise<T>;
  // A command whose bytes travel as the call's raw body; the answer is JSON or bytes.
  invokeRaw<T = unknown>(command: string, body: Uint8Array, args: JsonArgs): Promise<T>;
  channel<T>(onmessage?: (message: T) => void): ShellChannel;
}

type SocketMessage =
  | { type: 'open' }
  | { type: 'message'; data: number[] }
  | { type: 'error'; reason?: string }
  | { type: 'close'; code?: number; reason?: string };

export class ShellSocket implements AgentSocket {
  readonly id = randomUuid();
  binaryType = 'arraybuffer';
  onopen: AgentSocket['onopen'] = null;
  onerror: AgentSocket['onerror'] = null;
  onclose: AgentSocket['onclose'] = null;
  onmessage: AgentSocket['onmessage'] = null;
  closed = false;
  // Each shell call waits for the one before, the open included, so frames keep their order.
  private chain: Promise<unknown>;
  private readonly events: ShellChannel;

  constructor(
    private readonly shell: ShellPort,
    address: string,
    certificatePem: string | null | undefined,
    local = false,
    profileId?: string,
  ) {
    this.events = shell.channel<SocketMessage>((message) => this.receive(message));
    const args: JsonArgs = {
      id: this.id,
      address,
      certificatePem: certificatePem ?? null,
      local,
      events: this.events,
    };
    if (profileId !== undefined) args.profileId = profileId;
    this.chain = shell.invoke('desktop_socket_open', args).catch((error: unknown) => {
      this.fail(messageOf(error));
    });
  }

  send(data: Uint8Array): void {
    if (this.closed) throw new Error('Agent connection is closed');
    this.chain = this.chain
      .then(() => this.shell.invoke('desktop_socket_send', { id: this.id, data }))
      .catch((error: unknown) => this.fail(messageOf(error)));
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.events.close();
    const id = this.id;
    this.chain = this.chain
      .then(() => this.shell.invoke('desktop_socket_close', { id }))
      .catch(() => {});
  }

  private receive(message: SocketMessage): void {
    if (this.closed || typeof message !== 'object' || message === null) return;
    switch (message.type) {
      case 'open':
        this.onopen?.();
        break;
      case 'message':
        this.onmessage?.({ data: Uint8Array.from(message.data ?? []).buffer });
        break;
      case 'error':
        this.fail(message.reason ?? 'websocket connection failed');
        break;
      case 'close': {
        this.closed = true;
        this.events.close();
        const event: SocketCloseEvent = { code: Number(message.code ?? 1006), reason: message.reason ?? '' };
        this.onclose?.(event);
        break;
      }
    }
  }

  private fail(reason: string): void {
    if (this.closed) return;
    this.onerror?.(reason);
    this.close();
    this.onclose?.({ code: 1006, reason });
  }
}
