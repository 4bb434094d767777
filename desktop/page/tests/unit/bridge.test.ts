import { describe, expect, it, vi } from 'vitest';
import { ShellBridge, presentationName, presentAttachment, type Transport } from '../../src/shell/bridge';
import { readHttpAnswer, writeHttpAnswer } from '../../src/shell/agentHttp';
import { SocketTransport, type SocketLike } from '../../src/shell/socket';
import { MissingTransport, WebKitTransport } from '../../src/shell/webkit';
import { ShellError } from '../../src/shell/errors';

function fakeTransport(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const raw: Array<{ command: string; body: Uint8Array; args: Record<string, unknown> }> = [];
  const transport: Transport = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return answer(command, args);
    },
    invokeRaw: async (command, body, args) => {
      raw.push({ command, body, args });
      return true;
    },
  };
  return { transport, calls, raw };
}

describe('channels', () => {
  it('hands messages over in the order sent and releases the channel after the end', async () => {
    const { transport, calls } = fakeTransport(() => null);
    const bridge = new ShellBridge(transport);
    const got: unknown[] = [];
    const events = bridge.channel<string>((message) => got.push(message));
    await bridge.invoke('desktop_socket_open', { id: 's', events, data: new Uint8Array([1, 255]) });
    expect(calls[0]!.args).toEqual({ id: 's', events: events.id, data: [1, 255] });

    const id = events.id;
    bridge.receive([{ channel: id, index: 2, message: 'two' }]);
    expect(got).toEqual([]);
    bridge.receive([{ channel: id, index: 0, message: 'zero' }]);
    expect(got).toEqual(['zero']);
    bridge.receive([{ channel: id, index: 3, end: true }, { channel: id, index: 1, message: 'one' }]);
    expect(got).toEqual(['zero', 'one', 'two']);
    expect(events.ended).toBe(true);
    expect(bridge.openChannels).toBe(0);
    // A repeat after the end reaches nothing.
    bridge.receive([{ channel: id, index: 1, message: 'again' }]);
    expect(got).toEqual(['zero', 'one', 'two']);
  });

  it('ignores repeats and malformed items, and keeps other handlers running', () => {
    const bridge = new ShellBridge(fakeTransport(() => null).transport);
    const got: unknown[] = [];
    const channel = bridge.channel((m) => {
      got.push(m);
      if (m === 'boom') throw new Error('handler bug');
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.receive('not a batch');
    bridge.receive([null, 7, { channel: channel.id, index: -1, message: 'x' }, { channel: 'a', index: 0 }]);
    bridge.receive([
      { channel: channel.id, index: 0, message: 'boom' },
      { channel: channel.id, index: 0, message: 'boom again' },
      { channel: channel.id, index: 1, message: 'after' },
    ]);
    expect(got).toEqual(['boom', 'after']);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it('stops a channel whose command failed', async () => {
    const bridge = new ShellBridge(fakeTransport(() => { throw 'Could not reach the local Agent.'; }).transport);
    const progress = bridge.channel(() => {});
    await expect(bridge.invoke('desktop_prepare_update', { version: '1', filename: 'f', progress })).rejects.toBe(
      'Could not reach the local Agent.',
    );
    expect(bridge.openChannels).toBe(0);
  });
});

describe('events', () => {
  it('reaches every listener of the name until it unsubscribes', async () => {
    const bridge = new ShellBridge(fakeTransport(() => null).transport);
    const seen: unknown[] = [];
    const stop = await bridge.listen('desktop-account-changed', (payload) => seen.push(payload ?? 'none'));
    bridge.receive([{ event: 'desktop-account-changed' }, { event: 'desktop-agent-state', payload: 1 }]);
    stop();
    bridge.receive([{ event: 'desktop-account-changed' }]);
    expect(seen).toEqual(['none']);
  });
});

describe('presentation name', () => {
  it.each([
    ['', 'Attachment'],
    ['report.pdf', 'report.pdf'],
    ['a b/ç?.txt', 'a_b___.txt'],
    ['///', '___'],
    ['x'.repeat(200), 'x'.repeat(160)],
    ['é'.repeat(170), '_'.repeat(160)],
  ])('%j is presented as %j', (name, expected) => {
    expect(presentationName(name)).toBe(expected);
  });

  it('goes as a raw body with the cleaned name', async () => {
    const { transport, raw } = fakeTransport(() => null);
    const bridge = new ShellBridge(transport);
    await presentAttachment(bridge, new Uint8Array([7]), { id: 'u', action: 'save', name: '' });
    expect(raw).toEqual([
      { command: 'desktop_present_attachment', body: new Uint8Array([7]), args: { id: 'u', action: 'save', name: 'Attachment' } },
    ]);
  });
});

describe('WebKit transport', () => {
  it('posts {cmd, args}, reads the shell’s JSON text answers and passes its failure on as the rejection', async () => {
    const posted: unknown[] = [];
    const restoreFailed = { code: 'failed', message: 'Could not read the saved account.' };
    const transport = new WebKitTransport({
      postMessage: async (message) => {
        posted.push(message);
        if (message.cmd === 'desktop_account_restore') throw new Error(JSON.stringify(restoreFailed));
        if (message.cmd === 'desktop_account_sign_in') {
          throw new Error(JSON.stringify({ code: 'cancelled', message: 'cancelled' }));
        }
        return JSON.stringify({ platform: 'linux', maximized: false });
      },
    });
    const state = await transport.invoke('desktop_window_state', {});
    expect(Object.keys(state as object)).toEqual(['platform', 'maximized']);
    await expect(transport.invoke('desktop_account_restore', {})).rejects.toEqual(restoreFailed);
    const bridge = new ShellBridge(transport);
    const signIn = await bridge.invoke('desktop_account_sign_in').catch((error: unknown) => error);
    expect(signIn).toBeInstanceOf(ShellError);
    expect(signIn).toMatchObject({ code: 'cancelled', message: 'cancelled' });
    expect(posted).toEqual([
      { cmd: 'desktop_window_state', args: {} },
      { cmd: 'desktop_account_restore', args: {} },
      { cmd: 'desktop_account_sign_in', args: {} },
    ]);
  });

  it('reads a raw call’s failure and a missing shell’s the same way', async () => {
    const fetchImpl = (async () =>
      new Response('{"code":"failed","message":"Could not present attachment"}', { status: 400 })) as unknown as typeof fetch;
    const bridge = new ShellBridge(new WebKitTransport({ postMessage: async () => null }, fetchImpl));
    const raw = await bridge.invokeRaw('desktop_present_attachment', new Uint8Array(), {}).catch((e: unknown) => e);
    expect(raw).toBeInstanceOf(ShellError);
    expect(raw).toMatchObject({ code: 'failed', message: 'Could not present attachment' });
    const missing = await new ShellBridge(new MissingTransport()).invoke('desktop_window_state').catch((e: unknown) => e);
    expect(missing).toBeInstanceOf(ShellError);
    expect(missing).toMatchObject({ code: 'unavailable', message: 'The desktop shell is not available.' });
  });

  it('sends raw bodies to the ipc scheme with the arguments in one header', async () => {
    const requests: Array<{ url: string; init: RequestInit }> = [];
    const fetchImpl = (async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      if (requests.length === 2) {
        return new Response('{"code":"failed","message":"Could not present attachment"}', { status: 400 });
      }
      return new Response('true', { headers: { 'Content-Type': 'application/json' } });
    }) as unknown as typeof fetch;
    const transport = new WebKitTransport({ postMessage: async () => null }, fetchImpl);
    await expect(transport.invokeRaw('desktop_present_attachment', new Uint8Array([1]), { name: 'é' })).resolves.toBe(true);
    expect(requests[0]!.url).toBe('ipc://localhost/desktop_present_attachment');
    expect(requests[0]!.init.method).toBe('POST');
    expect((requests[0]!.init.headers as Record<string, string>)['Orbivel-Args']).toBe('{"name":"\\u00e9"}');
    await expect(transport.invokeRaw('desktop_present_attachment', new Uint8Array(), {})).rejects.toEqual({
      code: 'failed',
      message: 'Could not present attachment',
    });
  });
});

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Array<Record<string, unknown>> = [];
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  binaryType: BinaryType = 'blob';
  // A binary message is kept as its request with the bytes after its line as `body`.
  send(data: string | Uint8Array): void {
    if (typeof data === 'string') {
      this.sent.push(JSON.parse(data) as Record<string, unknown>);
      return;
    }
    const end = data.indexOf(10);
    const request = JSON.parse(new TextDecoder().decode(data.subarray(0, end))) as Record<string, unknown>;
    this.sent.push({ ...request, body: Array.from(data.subarray(end + 1)) });
  }
  open(): void {
    this.onopen?.(new Event('open'));
  }
  deliver(data: unknown): void {
    this.onmessage?.({ data: JSON.stringify(data) } as MessageEvent);
  }
  deliverBinary(bytes: Uint8Array): void {
    this.onmessage?.({ data: bytes.slice().buffer } as MessageEvent);
  }
  close(): void {
    this.onclose?.({} as CloseEvent);
  }
}

describe('socket transport', () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('waits for the socket, matches answers by id in any order and routes batches', async () => {
    const socket = new FakeSocket();
    const batches: unknown[] = [];
    const transport = new SocketTransport(socket, (batch) => batches.push(batch));
    const state = transport.invoke('desktop_window_state', {});
    const restore = transport.invoke('desktop_account_restore', {});
    const raw = transport.invokeRaw('desktop_present_attachment', new Uint8Array([0, 1, 2, 255]), { id: 'a' });
    await flush();
    expect(socket.sent).toEqual([]);
    socket.open();
    await flush();
    expect(socket.sent).toEqual([
      { id: 1, cmd: 'desktop_window_state', args: {} },
      { id: 2, cmd: 'desktop_account_restore', args: {} },
      { id: 3, cmd: 'desktop_present_attachment', args: { id: 'a' }, body: [0, 1, 2, 255] },
    ]);
    expect(socket.binaryType).toBe('arraybuffer');
    socket.deliver({ id: 2, error: { kind: 'cancelled' } });
    socket.deliver([{ event: 'desktop-window-resized', payload: {} }]);
    socket.deliver({ id: 1, ok: { platform: 'linux', maximized: false } });
    socket.deliver({ id: 3, ok: null });
    await expect(restore).rejects.toEqual({ kind: 'cancelled' });
    expect(Object.keys((await state) as object)).toEqual(['platform', 'maximized']);
    await expect(raw).resolves.toBe(null);
    expect(batches).toEqual([[{ event: 'desktop-window-resized', payload: {} }]]);

    // A raw answer comes binary, its id on the first line, and is handed over as bytes.
    const transfer = transport.invokeRaw('desktop_agent_http_request', new Uint8Array([7]), { method: 'PUT' });
    await flush();
    const encode = (text: string) => new TextEncoder().encode(text);
    socket.deliverBinary(encode('{"id":99}\n'));
    socket.deliverBinary(new Uint8Array([...encode('{"id":4}\n{"status":201,"headers":{"a":"b"}}\n\n'), 0, 255]));
    const answer = readHttpAnswer(await transfer);
    expect(answer).toEqual({ status: 201, headers: { a: 'b' }, body: new Uint8Array([10, 0, 255]) });
  });

  it('reads only well-formed raw transfer answers', () => {
    const encode = (text: string) => new TextEncoder().encode(text);
    expect(readHttpAnswer(writeHttpAnswer({ status: 200, body: [10, 10] }))).toEqual({
      status: 200,
      headers: {},
      body: new Uint8Array([10, 10]),
    });
    for (const bad of [null, [1, 2], encode('{"status":200,"headers":{}}'), encode('{"status":"200","headers":{}}\n'), encode('nope\n')]) {
      expect(() => readHttpAnswer(bad)).toThrow('Invalid attachment response');
    }
  });

  it('fails calls in flight and later ones once the socket closes', async () => {
    const GONE = { code: 'unavailable', message: 'The desktop shell is not available.' };
    const socket = new FakeSocket();
    const transport = new SocketTransport(socket, () => undefined);
    socket.open();
    const waiting = transport.invoke('desktop_account_restore', {});
    await flush();
    socket.close();
    await expect(waiting).rejects.toEqual(GONE);
    await expect(transport.invoke('desktop_window_state', {})).rejects.toEqual(GONE);
    const never = new FakeSocket();
    const refused = new SocketTransport(never, () => undefined).invoke('desktop_window_state', {});
    never.close();
    await expect(refused).rejects.toEqual(GONE);
  });
});
