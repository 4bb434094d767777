// Builds the desktop agent client for one connection attempt: its device id, the shell sockets
// wrapped by the request ports, the attachment transport through the shell and the discovery
// cache in local storage.
import type { AttachmentHttp, ClientSettings, HttpRequest, HttpResponse } from '../agent/client';
import type { CoreAccess } from '../agent/core';
import { DesktopAgentClient } from '../agent/desktop';
import { messageOf, randomUuid } from '../agent/ids';
import { RequestPorts, type PortSettings } from '../agent/ports';
import { readHttpAnswer } from '../shell/agentHttp';
import { ShellSocket, type ShellPort } from './shellSocket';

// The certificate the shell last gave for an agent address.
const certificates = new Map<string, string>();

export function rememberCertificate(address: string, pem: string | null | undefined): void {
  if (typeof pem === 'string') certificates.set(address, pem);
}

export function rememberedCertificate(address: string): string | undefined {
  return certificates.get(address);
}

// One device id per page load, reused by every connection attempt: the agent keeps the outcome of
// a command under (session, device, command id), so a turn retried with its command id after a
// new connection attempt is recognised only when the device id stayed the same.
let pageDeviceId: string | undefined;

export function deviceIdOfPage(): string {
  pageDeviceId ??= `desktop-${randomUuid()}`;
  return pageDeviceId;
}

export interface ClientFactoryEnv {
  shell: ShellPort;
  loadCore: () => Promise<CoreAccess>;
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  settings?: Partial<ClientSettings>;
  portSettings?: PortSettings;
}

export interface CreatedClient {
  client: DesktopAgentClient;
  deviceId: string;
}

export type ClientFactory = (address: string, local?: boolean, profileId?: string) => CreatedClient;

function abortError(): Error {
  const error = new Error('Upload cancelled');
  error.name = 'AbortError';
  return error;
}

export function createClientFactory(env: ClientFactoryEnv): ClientFactory {
  return (address, local = false, profileId) => {
    const deviceId = deviceIdOfPage();
    const pem = rememberedCertificate(address);
    const ports = new RequestPorts(env.loadCore, env.portSettings);
    let currentSocketId: string | undefined;
    let client: DesktopAgentClient | undefined;

    const createSocket = () => {
      const socket = new ShellSocket(env.shell, address, pem ?? null, local, profileId);
      currentSocketId = socket.id;
      return ports.wrap(socket);
    };

    const attachmentHttp: AttachmentHttp = (request: HttpRequest) =>
      new Promise<HttpResponse>((resolve, reject) => {
        const signal = request.signal;
        if (signal?.aborted) {
          reject(abortError());
          return;
        }
        const progress = env.shell.channel<{ loaded: number; total: number }>((message) => {
          request.onProgress?.(message.loaded, message.total);
          client?.reportAttachmentProgress(signal, message.loaded, message.total);
        });
        const onAbort = () => {
          void env.shell
            .invoke('desktop_agent_http_cancel', { transferId: request.transferId })
            .catch(() => {});
          reject(abortError());
        };
        signal?.addEventListener('abort', onAbort, { once: true });
        // The body travels raw, beside the other arguments: a file spelt out as numbers would
        // not fit the shell's messages.
        const args: Record<string, unknown> = {
          address,
          local,
          transferId: request.transferId,
          certificatePem: pem ?? null,
          method: request.method,
          path: request.path,
          token: request.token,
          deviceId: request.deviceId,
          headers: request.headers ?? {},
          progress,
        };
        if (!local && currentSocketId !== undefined) args.socketId = currentSocketId;
        env.shell
          .invokeRaw('desktop_agent_http_request', request.body ?? new Uint8Array(), args)
          .then(
            (result) => {
              if (!signal?.aborted) resolve(readHttpAnswer(result));
            },
            (error: unknown) => {
              if (!signal?.aborted) reject(new Error(messageOf(error)));
            },
          )
          .finally(() => {
            signal?.removeEventListener('abort', onAbort);
            progress.close();
          });
      });

    const storage = env.storage ?? globalThis.localStorage;
    const key = `orbivel-catalog:${address}`;
    client = new DesktopAgentClient(
      {
        initWasm: ports.initWasm,
        createSocket,
        controlReply: ports.controlReply,
        attachmentHttp,
        catalogStorage: storage
          ? { read: () => storage.getItem(key), write: (text) => storage.setItem(key, text) }
          : undefined,
        agentAddress: address,
        ports,
      },
      env.settings,
    );
    client.onEvent(ports.receiveEvent);
    return { client, deviceId };
  };
}
