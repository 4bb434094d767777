// The transport of the test bridge: the same calls as a JSON conversation over a websocket of
// the page's own origin. Requests carry an id the answer repeats; arrays are the shell's batches.
// A raw body goes as a binary message: the request's JSON, a line break, then the bytes; a raw
// answer comes back the same way, its JSON only the id.
import type { JsonArgs, Transport } from './bridge';

const GONE = { code: 'unavailable', message: 'The desktop shell is not available.' };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  // Binary messages must arrive as ArrayBuffers.
  binaryType: BinaryType;
  send(data: string | Uint8Array): void;
}

const LINE = 0x0a;

// A request with its raw body, as one binary message.
function rawMessage(request: object, body: Uint8Array): Uint8Array {
  const head = new TextEncoder().encode(JSON.stringify(request));
  const message = new Uint8Array(head.length + 1 + body.length);
  message.set(head);
  message[head.length] = LINE;
  message.set(body, head.length + 1);
  return message;
}

// The socket named by the page's start (a test's init script); only on the page's own origin,
// so nothing outside it is ever handed the page's calls.
export function bridgeSocketUrl(): string | undefined {
  if (typeof window === 'undefined') return undefined;
  const named = window.__ORBIVEL_BRIDGE__;
  if (typeof named !== 'string') return undefined;
  try {
    const url = new URL(named, window.location.href);
    const own = new URL(window.location.href);
    if (url.protocol !== (own.protocol === 'https:' ? 'wss:' : 'ws:') || url.host !== own.host) {
      return undefined;
    }
    return url.href;
  } catch {
    return undefined;
  }
}

declare global {
  interface Window {
    __ORBIVEL_BRIDGE__?: unknown;
  }
}

export class SocketTransport implements Transport {
  private readonly pending = new Map<number, Pending>();
  private readonly opened: Promise<void>;
  private lastId = 0;
  private closed = false;

  constructor(
    private readonly socket: SocketLike,
    onBatch: (batch: unknown[]) => void,
  ) {
    this.opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(GONE);
      socket.onclose = () => {
        this.closed = true;
        reject(GONE);
        for (const call of this.pending.values()) call.reject(GONE);
        this.pending.clear();
      };
    });
    // A call made before the socket failed learns so from its own promise.
    this.opened.catch(() => undefined);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => {
      if (event.data instanceof ArrayBuffer) {
        this.rawAnswer(new Uint8Array(event.data));
        return;
      }
      let data: unknown;
      try {
        data = JSON.parse(String(event.data));
      } catch {
        return;
      }
      if (Array.isArray(data)) {
        onBatch(data);
        return;
      }
      if (typeof data !== 'object' || data === null) return;
      const answer = data as { id?: unknown; ok?: unknown; error?: unknown };
      const call = this.take(answer.id);
      if (!call) return;
      if ('error' in answer) call.reject(answer.error);
      else call.resolve(answer.ok ?? null);
    };
  }

  invoke(command: string, args: JsonArgs): Promise<unknown> {
    return this.call({ cmd: command, args });
  }

  invokeRaw(command: string, body: Uint8Array, args: JsonArgs): Promise<unknown> {
    return this.call({ cmd: command, args }, body);
  }

  private take(id: unknown): Pending | undefined {
    const call = typeof id === 'number' ? this.pending.get(id) : undefined;
    if (call) this.pending.delete(id as number);
    return call;
  }

  // {"id": n}, a line break, then the answer's bytes (a view of the message, not a copy).
  private rawAnswer(message: Uint8Array): void {
    const end = message.indexOf(LINE);
    if (end < 0) return;
    let head: { id?: unknown };
    try {
      head = JSON.parse(new TextDecoder().decode(message.subarray(0, end))) as { id?: unknown };
    } catch {
      return;
    }
    this.take(head?.id)?.resolve(message.subarray(end + 1));
  }

  private async call(request: { cmd: string; args: JsonArgs }, body?: Uint8Array): Promise<unknown> {
    if (this.closed) throw GONE;
    await this.opened;
    this.lastId += 1;
    const id = this.lastId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(body ? rawMessage({ id, ...request }, body) : JSON.stringify({ id, ...request }));
    });
  }
}
