// The transport of the test bridge: the same calls as a JSON conversation over a websocket of
// the page's own origin. Requests carry an id the answer repeats; arrays are the shell's batches.
// Raw bodies, and the raw answers some of them get, travel base64.
import type { JsonArgs, Transport } from './bridge';

const GONE = 'The desktop shell is not available.';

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
  send(text: string): void;
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(text);
}

// A raw answer's bytes.
function unbase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let at = 0; at < binary.length; at += 1) bytes[at] = binary.charCodeAt(at);
  return bytes;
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
    socket.onmessage = (event) => {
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
      const answer = data as { id?: unknown; ok?: unknown; error?: unknown; body?: unknown };
      const call = typeof answer.id === 'number' ? this.pending.get(answer.id) : undefined;
      if (!call) return;
      this.pending.delete(answer.id as number);
      if ('error' in answer) call.reject(answer.error);
      else if (typeof answer.body === 'string') call.resolve(unbase64(answer.body));
      else call.resolve(answer.ok ?? null);
    };
  }

  invoke(command: string, args: JsonArgs): Promise<unknown> {
    return this.call({ cmd: command, args });
  }

  invokeRaw(command: string, body: Uint8Array, args: JsonArgs): Promise<unknown> {
    return this.call({ cmd: command, args, body: base64(body) });
  }

  private async call(request: { cmd: string; args: JsonArgs; body?: string }): Promise<unknown> {
    if (this.closed) throw GONE;
    await this.opened;
    this.lastId += 1;
    const id = this.lastId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, ...request }));
    });
  }
}
