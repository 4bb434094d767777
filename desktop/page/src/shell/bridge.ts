// The page's one way to the shell: commands, per-call channels, events and window operations,
// over a transport that carries them (WebKitGTK's script messages, or the test bridge's socket).
import {
  PAGE_COMMANDS,
  WINDOW_COMMANDS,
  WINDOW_EVENTS,
  type PageCommand,
  type ShellCommand,
} from './commands';
import { shellError } from './errors';

export type JsonArgs = Record<string, unknown>;

export interface Transport {
  // Resolves with the command's JSON result; rejects with its failure, {code, message}.
  invoke(command: string, args: JsonArgs): Promise<unknown>;
  // A command whose input is the raw body; the result is JSON or bytes.
  invokeRaw(command: string, body: Uint8Array, args: JsonArgs): Promise<unknown>;
}

// One item of a batch from the shell.
export type BatchItem =
  | { channel: number; index: number; message: unknown }
  | { channel: number; index: number; end: true }
  | { event: string; payload?: unknown };

// A receiver passed as a command argument; written in the JSON as its id. Messages reach
// `onmessage` once each and in the order sent, whatever order they arrive in.
export class Channel<T = unknown> {
  onmessage: ((message: T) => void) | undefined;
  private next = 0;
  private readonly early = new Map<number, T>();
  private endIndex: number | undefined;

  constructor(
    readonly id: number,
    private readonly release: (channel: Channel<T>) => void,
    onmessage?: (message: T) => void,
  ) {
    this.onmessage = onmessage;
  }

  toJSON(): number {
    return this.id;
  }

  get ended(): boolean {
    return this.endIndex !== undefined && this.next >= this.endIndex;
  }

  // Stops listening: later messages are dropped.
  close(): void {
    this.endIndex = this.next;
    this.early.clear();
    this.release(this);
  }

  receive(index: number, message: T): void {
    if (index < this.next || this.early.has(index)) return;
    if (this.endIndex !== undefined && index >= this.endIndex) return;
    this.early.set(index, message);
    this.drain();
  }

  end(index: number): void {
    if (this.endIndex !== undefined || index < this.next) return;
    this.endIndex = index;
    for (const held of this.early.keys()) if (held >= index) this.early.delete(held);
    this.drain();
  }

  private drain(): void {
    while (this.early.has(this.next)) {
      const message = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      try {
        this.onmessage?.(message);
      } catch (error) {
        console.error(`Channel ${this.id} handler failed`, error);
      }
    }
    if (this.ended) this.release(this);
  }
}

type EventHandler = (payload: unknown) => void;

function isIndex(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0;
}

// Byte arrays travel as arrays of numbers; channels as their ids; absent arguments are left out.
export function encodeArgs(args: JsonArgs): JsonArgs {
  return JSON.parse(
    JSON.stringify(args, (_key, value: unknown) =>
      value instanceof Uint8Array ? Array.from(value) : value,
    ),
  ) as JsonArgs;
}

export class ShellBridge {
  private readonly channels = new Map<number, Channel<never>>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private lastChannelId = 0;

  constructor(private transport: Transport) {}

  setTransport(transport: Transport): void {
    this.transport = transport;
  }

  channel<T>(onmessage?: (message: T) => void): Channel<T> {
    do {
      this.lastChannelId = (this.lastChannelId + 1) >>> 0;
    } while (this.lastChannelId === 0 || this.channels.has(this.lastChannelId));
    const channel = new Channel<T>(
      this.lastChannelId,
      (done) => {
        if (this.channels.get(done.id) === (done as unknown)) this.channels.delete(done.id);
      },
      onmessage,
    );
    this.channels.set(channel.id, channel as unknown as Channel<never>);
    return channel;
  }

  get openChannels(): number {
    return this.channels.size;
  }

  async invoke<T = unknown>(command: ShellCommand, args: JsonArgs = {}): Promise<T> {
    try {
      return (await this.transport.invoke(command, encodeArgs(args))) as T;
    } catch (error) {
      // A command that failed streams nothing more.
      for (const value of Object.values(args)) if (value instanceof Channel) value.close();
      throw shellError(error);
    }
  }

  async invokeRaw<T = unknown>(command: PageCommand, body: Uint8Array, args: JsonArgs): Promise<T> {
    try {
      return (await this.transport.invokeRaw(command, body, encodeArgs(args))) as T;
    } catch (error) {
      throw shellError(error);
    }
  }

  // Events reach the page whatever window they name, so a subscription stands at once.
  async listen(event: string, handler: EventHandler): Promise<() => void> {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    const own: EventHandler = (payload) => handler(payload);
    handlers.add(own);
    return () => {
      handlers.delete(own);
    };
  }

  // A batch from the shell: channel messages, channel ends and events, in the order given.
  receive(batch: unknown): void {
    if (!Array.isArray(batch)) return;
    for (const item of batch as unknown[]) {
      if (typeof item !== 'object' || item === null) continue;
      const record = item as Record<string, unknown>;
      if (typeof record.event === 'string') {
        for (const handler of [...(this.listeners.get(record.event) ?? [])]) {
          try {
            handler(record.payload);
          } catch (error) {
            console.error(`Handler of ${record.event} failed`, error);
          }
        }
        continue;
      }
      if (!isIndex(record.channel) || !isIndex(record.index)) continue;
      const channel = this.channels.get(record.channel) as Channel<unknown> | undefined;
      if (!channel) continue;
      if (record.end === true) channel.end(record.index);
      else if ('message' in record) channel.receive(record.index, record.message);
    }
  }

  // Operations on the window that hosts the page.
  readonly window = {
    minimize: () => this.invoke<void>(WINDOW_COMMANDS.minimize),
    toggleMaximize: () => this.invoke<void>(WINDOW_COMMANDS.toggleMaximize),
    close: () => this.invoke<void>(WINDOW_COMMANDS.close),
    startDragging: () => this.invoke<void>(WINDOW_COMMANDS.startDragging),
    scaleFactor: () => this.invoke<number>(WINDOW_COMMANDS.scaleFactor),
    onResized: (handler: () => void) => this.listen(WINDOW_EVENTS.resized, () => handler()),
    onFocusChanged: (handler: (focused: boolean) => void) =>
      this.listen(WINDOW_EVENTS.focusChanged, (payload) =>
        handler(Boolean((payload as { focused?: unknown } | null)?.focused)),
      ),
    onDragDropEvent: (handler: (drop: DragDrop) => void) =>
      this.listen(WINDOW_EVENTS.dragDrop, (payload) => handler(payload as DragDrop)),
  };
}

export interface DragDrop {
  paths: string[];
  position: { x: number; y: number };
}

export function isPageCommand(name: string): name is PageCommand {
  return (PAGE_COMMANDS as readonly string[]).includes(name);
}

// The file name an attachment is presented under: only letters, digits, ".", "_" and "-", at
// most 160 characters, never empty.
export function presentationName(name: string): string {
  const safe = Array.from(name, (c) => (/^[A-Za-z0-9._-]$/.test(c) ? c : '_'))
    .slice(0, 160)
    .join('');
  return safe === '' ? 'Attachment' : safe;
}

export function presentAttachment(
  bridge: ShellBridge,
  bytes: Uint8Array,
  presentation: { id: string; action: 'open' | 'save'; name: string },
): Promise<boolean> {
  return bridge.invokeRaw<boolean>('desktop_present_attachment', bytes, {
    id: presentation.id,
    action: presentation.action,
    name: presentationName(presentation.name),
  });
}
