// A stand-in of the shell's agent sockets for tests under Node: "desktop_agent_start" answers
// with the record of a real `orbivel serve` started for the test, and each shell socket is a
// websocket over TLS on 127.0.0.1, pinned to the agent's certificate fingerprint, with its events
// on the socket's channel as the shell sends them.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Duplex } from 'node:stream';
import tls from 'node:tls';
import type { ShellChannel, ShellPort } from '../../src/connection/shellSocket';
import type { JsonArgs } from '../../src/shell/bridge';

export interface AgentRecord {
  address: string;
  certPem: string;
  fingerprint: string;
  token: string;
}

export class ServedAgent {
  private constructor(
    private readonly child: ChildProcess,
    readonly home: string,
    readonly record: AgentRecord,
  ) {}

  // `prepare` gets the agent's data folder before the agent starts.
  static async start(program: string, prepare?: (dataDir: string) => void): Promise<ServedAgent> {
    const home = mkdtempSync(join(tmpdir(), 'orbivel-agent-'));
    prepare?.(join(home, 'orbivel', 'production'));
    const child = spawn(program, ['serve', '--managed', '--addr', '127.0.0.1:0'], {
      env: { XDG_DATA_HOME: home, HOME: '/nonexistent', PATH: '/usr/bin:/bin' },
      // A managed agent ends when its standard input closes, so the test holds it open.
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let errors = '';
    child.stderr!.on('data', (chunk: Buffer) => (errors += chunk.toString()));
    const line = await new Promise<string>((resolve, reject) => {
      const lines = createInterface({ input: child.stdout! });
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`orbivel serve exited (${code}): ${errors}`)));
    });
    const ready = JSON.parse(line) as Record<string, string>;
    return new ServedAgent(child, home, {
      address: ready.listen_addr!,
      certPem: ready.cert_pem!,
      fingerprint: ready.fingerprint!,
      token: ready.token!,
    });
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

export interface Handlers {
  open(): void;
  // A whole message; `binary` when it came as binary, else text.
  message(bytes: Uint8Array, binary: boolean): void;
  close(code: number, reason: string): void;
}

// The client side of RFC 6455 as far as these tests need it: one message per frame or
// fragments, ping, close. `start` connects the stream; the upgrade is sent once `ready` is
// called (after a TLS pin check, say).
export class RawWebSocket {
  private buffer = Buffer.alloc(0);
  private upgraded = false;
  private fragments: Buffer[] = [];
  private binary = false;
  private ended = false;
  private readonly socket: Duplex & { destroy(): void };

  constructor(
    start: (ready: () => void, fail: (reason: string) => void) => Duplex & { destroy(): void },
    private readonly request: { host: string; path?: string; origin?: string },
    private readonly on: Handlers,
  ) {
    const key = randomBytes(16).toString('base64');
    this.socket = start(
      () => {
        const origin = this.request.origin ? `Origin: ${this.request.origin}\r\n` : '';
        this.socket.write(
          `GET ${this.request.path ?? '/'} HTTP/1.1\r\nHost: ${this.request.host}\r\n` +
            `Upgrade: websocket\r\nConnection: Upgrade\r\n${origin}` +
            `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        );
      },
      (reason) => this.end(1006, reason),
    );
    this.socket.on('data', (chunk: Buffer) => this.read(chunk));
    this.socket.on('error', (error: Error) => this.end(1006, error.message));
    this.socket.on('close', () => this.end(1006, ''));
  }

  send(bytes: Uint8Array, opcode = 2): void {
    const mask = randomBytes(4);
    const length = bytes.length;
    const head =
      length < 126
        ? Buffer.from([0x80 | opcode, 0x80 | length])
        : length < 65536
          ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
          : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), bigLength(length)]);
    const body = Buffer.from(bytes);
    for (let i = 0; i < body.length; i += 1) body[i]! ^= mask[i % 4]!;
    this.socket.write(Buffer.concat([head, mask, body]));
  }

  sendText(text: string): void {
    this.send(Buffer.from(text, 'utf8'), 1);
  }

  close(): void {
    if (this.ended) return;
    this.send(Buffer.from([0x03, 0xe8]), 8);
    this.ended = true;
    this.socket.end();
  }

  // A lost network: the connection is cut without a close frame.
  cut(): void {
    this.socket.destroy();
  }

  private end(code: number, reason: string): void {
    if (this.ended) return;
    this.ended = true;
    this.socket.destroy();
    this.on.close(code, reason);
  }

  private read(chunk: Buffer): void {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    if (!this.upgraded) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buffer.subarray(0, end).toString();
      this.buffer = this.buffer.subarray(end + 4);
      if (!/^HTTP\/1\.1 101 /.test(head)) {
        this.end(1006, `websocket upgrade refused: ${head.split('\r\n')[0]}`);
        return;
      }
      this.upgraded = true;
      this.on.open();
    }
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0]! & 0x80) !== 0;
      const opcode = this.buffer[0]! & 0x0f;
      let length = this.buffer[1]! & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (this.buffer.length < offset + length) return;
      const payload = this.buffer.subarray(offset, offset + length);
      this.buffer = this.buffer.subarray(offset + length);
      if (opcode === 8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        this.end(code, payload.subarray(2).toString());
        return;
      }
      if (opcode === 9) this.send(payload, 10);
      if (opcode === 0 || opcode === 1 || opcode === 2) {
        if (opcode !== 0) this.binary = opcode === 2;
        this.fragments.push(Buffer.from(payload));
        if (fin) {
          const message = Buffer.concat(this.fragments);
          this.fragments = [];
          this.on.message(new Uint8Array(message), this.binary);
        }
      }
    }
  }
}

// A websocket over TLS on loopback, pinned to the agent's certificate fingerprint.
function pinnedWebSocket(address: string, fingerprint: string, on: Handlers): RawWebSocket {
  const at = address.lastIndexOf(':');
  const [host, port] = [address.slice(0, at), Number(address.slice(at + 1))];
  return new RawWebSocket(
    (ready, fail) => {
      const socket = tls.connect({ host, port, rejectUnauthorized: false });
      socket.on('secureConnect', () => {
        const der = socket.getPeerCertificate().raw;
        if (createHash('sha256').update(der).digest('hex') !== fingerprint) {
          fail('certificate fingerprint mismatch');
          return;
        }
        ready();
      });
      return socket;
    },
    { host: address },
    on,
  );
}

function bigLength(length: number): Buffer {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(length));
  return out;
}

interface Channel extends ShellChannel {
  onmessage?: (message: unknown) => void;
}

export class LoopbackShell implements ShellPort {
  private readonly sockets = new Map<string, RawWebSocket>();
  private lastChannel = 0;
  private lastSocket: string | undefined;

  constructor(private readonly agent: AgentRecord) {}

  async invoke<T>(command: string, args: JsonArgs = {}): Promise<T> {
    switch (command) {
      case 'desktop_agent_start':
        return { ...this.agent, lanAddresses: [], listenAddress: this.agent.address, persistentIdentity: true } as T;
      case 'desktop_socket_open': {
        const id = args.id as string;
        const channel = args.events as Channel;
        const emit = (message: unknown) => channel.onmessage?.(message);
        this.lastSocket = id;
        this.sockets.set(
          id,
          pinnedWebSocket(args.address as string, this.agent.fingerprint, {
            open: () => emit({ type: 'open' }),
            message: (bytes) => emit({ type: 'message', data: Array.from(bytes) }),
            close: (code, reason) => {
              this.sockets.delete(id);
              emit({ type: 'close', code, reason });
            },
          }),
        );
        return null as T;
      }
      case 'desktop_socket_send': {
        const socket = this.sockets.get(args.id as string);
        if (!socket) throw 'Agent connection is closed';
        socket.send(args.data as Uint8Array);
        return null as T;
      }
      case 'desktop_socket_close':
        this.sockets.get(args.id as string)?.close();
        this.sockets.delete(args.id as string);
        return null as T;
      default:
        throw `The loopback shell has no ${command}.`;
    }
  }

  invokeRaw<T>(command: string): Promise<T> {
    return Promise.reject(`The loopback shell has no ${command}.`);
  }

  channel<T>(onmessage?: (message: T) => void): ShellChannel {
    const channel: Channel = {
      id: ++this.lastChannel,
      onmessage: onmessage as (message: unknown) => void,
      close: () => {
        channel.onmessage = undefined;
      },
      toJSON: () => channel.id,
    };
    return channel;
  }

  // Cuts the newest socket's connection as a lost network would.
  cutNewest(): void {
    if (this.lastSocket) this.sockets.get(this.lastSocket)?.cut();
  }
}
