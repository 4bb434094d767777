// A scripted shell for the connection tests: commands answered by per-test handlers, sockets
// whose frames the test reads and writes through their event channels.
import type { ShellChannel, ShellPort } from '../../../src/connection/shellSocket';
import { writeHttpAnswer } from '../../../src/shell/agentHttp';
import type { JsonArgs } from '../../../src/shell/bridge';
import { frame, unframe, type Sent } from './fakes';

interface FakeChannel extends ShellChannel {
  onmessage: ((message: unknown) => void) | undefined;
  closed: boolean;
}

export interface ShellSocketRecord {
  id: string;
  args: JsonArgs;
  sent: Sent[];
  channel: FakeChannel;
}

export class FakeShell implements ShellPort {
  readonly calls: Array<{ command: string; args: JsonArgs }> = [];
  readonly sockets: ShellSocketRecord[] = [];
  readonly handlers: Record<string, (args: JsonArgs) => unknown> = {};
  private lastChannel = 0;
  // Opens each socket at once unless a test says otherwise.
  autoOpen = true;

  constructor() {
    this.handlers.desktop_socket_open = (args) => {
      const record: ShellSocketRecord = {
        id: args.id as string,
        args,
        sent: [],
        channel: args.events as FakeChannel,
      };
      this.sockets.push(record);
      if (this.autoOpen) queueMicrotask(() => record.channel.onmessage?.({ type: 'open' }));
      return null;
    };
    this.handlers.desktop_socket_send = (args) => {
      const record = this.sockets.find((s) => s.id === args.id);
      if (!record) throw 'Agent connection is closed';
      record.sent.push(unframe(args.data as Uint8Array) as Sent);
      return null;
    };
    this.handlers.desktop_socket_close = () => null;
  }

  async invoke<T>(command: string, args: JsonArgs = {}): Promise<T> {
    this.calls.push({ command, args });
    await Promise.resolve();
    const handler = this.handlers[command];
    return (handler ? await handler(args) : null) as T;
  }

  // The raw calls reach the same handlers with the body among the arguments; an answer of
  // {status, headers, body} comes back in the desktop's raw form.
  async invokeRaw<T>(command: string, body: Uint8Array, args: JsonArgs): Promise<T> {
    const answer = await this.invoke<unknown>(command, { ...args, body });
    if (typeof answer === 'object' && answer !== null && 'status' in answer) {
      return writeHttpAnswer(answer as Parameters<typeof writeHttpAnswer>[0]) as T;
    }
    return answer as T;
  }

  channel<T>(onmessage?: (message: T) => void): ShellChannel {
    const channel: FakeChannel = {
      id: ++this.lastChannel,
      onmessage: onmessage as ((message: unknown) => void) | undefined,
      closed: false,
      close() {
        channel.closed = true;
      },
      toJSON() {
        return channel.id;
      },
    };
    return channel;
  }

  commands(name: string) {
    return this.calls.filter((c) => c.command === name);
  }

  get socket(): ShellSocketRecord {
    return this.sockets[this.sockets.length - 1]!;
  }

  // A frame from the agent on the last socket (or the one given).
  deliver(value: unknown, record = this.socket): void {
    record.channel.onmessage?.({ type: 'message', data: Array.from(frame(value)) });
  }

  closeSocket(code: number, reason = '', record = this.socket): void {
    record.channel.onmessage?.({ type: 'close', code, reason });
  }
}
