// The transport inside the desktop's own web view: commands as script messages with a reply,
// raw bodies as POSTs to the ipc: scheme.
import type { JsonArgs, Transport } from './bridge';

interface ReplyHandler {
  postMessage(message: { cmd: string; args: JsonArgs }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { orbivel?: ReplyHandler } };
    __orbivelReceive?: (batch: unknown) => void;
  }
}

export function webkitHandler(): ReplyHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.orbivel;
}

// A header carries Latin-1 only: anything beyond ASCII is escaped inside the JSON text.
function headerJson(args: JsonArgs): string {
  return JSON.stringify(args).replace(
    /[\u007f-\uffff]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

// The shell answers with the result's JSON text, since a value handed across the script message
// loses its members' order, and rejects with the failure's JSON text ({code, message}). WebKit
// hands a rejection over wrapped in an Error.
function replyValue(text: unknown): unknown {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function errorValue(error: unknown): unknown {
  return replyValue(error instanceof Error ? error.message : error);
}

export class WebKitTransport implements Transport {
  constructor(
    private readonly handler: ReplyHandler,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
  ) {}

  async invoke(command: string, args: JsonArgs): Promise<unknown> {
    try {
      return replyValue(await this.handler.postMessage({ cmd: command, args }));
    } catch (error) {
      throw errorValue(error);
    }
  }

  async invokeRaw(command: string, body: Uint8Array, args: JsonArgs): Promise<unknown> {
    const response = await this.fetchImpl(`ipc://localhost/${encodeURIComponent(command)}`, {
      method: 'POST',
      body: body as BodyInit,
      headers: { 'Orbivel-Args': headerJson(args) },
    });
    if (!response.ok) throw replyValue(await response.text());
    const type = response.headers.get('Content-Type') ?? '';
    if (type.includes('json')) {
      const text = await response.text();
      return text === '' ? null : JSON.parse(text);
    }
    return new Uint8Array(await response.arrayBuffer());
  }
}

// Without a shell (a plain browser) every command fails the same way.
const NO_SHELL = { code: 'unavailable', message: 'The desktop shell is not available.' };

export class MissingTransport implements Transport {
  invoke(): Promise<unknown> {
    return Promise.reject(NO_SHELL);
  }
  invokeRaw(): Promise<unknown> {
    return Promise.reject(NO_SHELL);
  }
}
