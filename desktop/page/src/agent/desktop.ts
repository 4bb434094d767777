// The desktop form of the agent client: the credential rule at connect time, the operations that
// carry an identity fixed by a workflow (settled by the request ports), the attachment upload
// transport and the summaries-current flag.
import type { AgentClientDeps, ClientSettings, HttpResponse } from './client';
import type { ManagerEvent } from './core';
import { AgentClient } from './operations';
import { randomUuid } from './ids';

export interface IdentityPorts {
  queryPort(method: string, payload: unknown, signal?: AbortSignal): Promise<string>;
  sessionPort(
    sessionId: string,
    method: string,
    payload: unknown,
    commandId: string,
    signal?: AbortSignal,
  ): Promise<void>;
  commandPort(method: string, payload: unknown, commandId?: string, signal?: AbortSignal): Promise<void>;
}

export interface DesktopClientDeps extends AgentClientDeps {
  agentAddress: string;
  ports: IdentityPorts;
}

const DEVICE_CREDENTIAL = /^qzg[12]\.([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.[0-9a-f]{64}$/;
const LOCAL_TOKEN = /^qzl1\.[0-9a-f]{64}$/;
const LOOPBACK = /^(127\.0\.0\.1|localhost|\[::1\])(:[0-9]+)?$/;

export function isLoopbackAddress(address: string): boolean {
  return LOOPBACK.test(address);
}

// The device id the hello carries for a credential, or the sentence that refuses it.
export function deviceIdFor(
  credential: string,
  deviceId: string,
  agentAddress: string,
): { deviceId: string } | { error: string } {
  if (credential.startsWith('qzg1.') || credential.startsWith('qzg2.')) {
    const match = DEVICE_CREDENTIAL.exec(credential);
    if (!match) return { error: 'Invalid device credential.' };
    const local = deviceId.startsWith('desktop-') ? deviceId.slice('desktop-'.length) : deviceId;
    return { deviceId: `g/${match[1]}/${local}` };
  }
  if (!LOCAL_TOKEN.test(credential) || !isLoopbackAddress(agentAddress)) {
    return { error: 'Pair this computer using QR or Request access.' };
  }
  return { deviceId };
}

const PROVIDER_ACTIONS = new Set(['install', 'remove', 'sessions.unload', 'refresh']);

type UploadHttp = (request: {
  method: string;
  path: string;
  headers: Record<string, string>;
  body?: Uint8Array;
  signal?: AbortSignal;
}) => Promise<HttpResponse>;

export class DesktopAgentClient extends AgentClient {
  readonly agentAddress: string;
  private readonly ports: IdentityPorts;
  private summariesCurrent = false;
  private uploadHttp: UploadHttp | undefined;
  private readonly attachmentProgress = new Map<AbortSignal, (loaded: number, total: number) => void>();
  private readonly providerFactsListeners = new Set<() => void>();

  constructor(deps: DesktopClientDeps, settings: Partial<ClientSettings> = {}) {
    super(deps, settings);
    this.agentAddress = deps.agentAddress;
    this.ports = deps.ports;
    this.onEvent((event) => {
      if (event.type === 'summary_snapshot') this.summariesCurrent = true;
    });
  }

  override async connect(credential: string, deviceId: string): Promise<void> {
    this.uploadHttp = undefined;
    const checked = deviceIdFor(credential, deviceId, this.agentAddress);
    if ('error' in checked) throw new Error(checked.error);
    await super.connect(credential, checked.deviceId);
    this.installUploadTransport(credential, checked.deviceId);
    this.subscribeSessions([], this.hasCapability('session.trash.v1'));
  }

  override close(): void {
    this.uploadHttp = undefined;
    super.close();
  }

  hasCurrentSummaries(): boolean {
    return this.connectionStatus() === 'connected' && this.summariesCurrent;
  }

  protected override stateChanged(): void {
    this.summariesCurrent = false;
  }

  // --- Identity operations -------------------------------------------------------------------

  async queryWithSignal(method: string, payload: unknown, signal?: AbortSignal): Promise<string> {
    if (signal?.aborted || this.connectionStatus() !== 'connected') {
      throw new Error('Query transport unavailable');
    }
    return this.ports.queryPort(method, payload, signal);
  }

  async manageProviderWithIdentity(
    request: { action: string; id: string; command_id: string },
    signal?: AbortSignal,
  ): Promise<void> {
    if (
      this.connectionStatus() !== 'connected' ||
      signal?.aborted ||
      !this.supportsSharedSessionAccess ||
      !this.hasCapability('adapter.catalog.v1')
    ) {
      throw new Error('Provider transport unavailable');
    }
    if (!PROVIDER_ACTIONS.has(request.action)) throw new Error('Invalid provider action');
    const refresh = request.action === 'refresh';
    await this.ports.commandPort(
      refresh ? 'adapter.catalog.refresh' : `adapter.${request.action}`,
      refresh ? {} : { id: request.id },
      request.command_id,
      signal,
    );
  }

  async sessionActionWithIdentity(
    request: {
      action: string;
      session_id: string;
      title?: string;
      stop_if_running?: boolean;
      command_id: string;
    },
    signal?: AbortSignal,
  ): Promise<void> {
    if (this.connectionStatus() !== 'connected' || signal?.aborted || !this.supportsSharedSessionAccess) {
      throw new Error('Session transport unavailable');
    }
    const payload: Record<string, unknown> = { session_id: request.session_id };
    if (request.action === 'rename') payload.title = request.title;
    if (request.action === 'trash') payload.stop_if_running = request.stop_if_running;
    await this.ports.commandPort(`session.${request.action}`, payload, request.command_id, signal);
  }

  async markSessionReadWithIdentity(
    request: { key: { session_id: string }; seq: number; command_id: string },
    signal?: AbortSignal,
  ): Promise<void> {
    if (
      this.connectionStatus() !== 'connected' ||
      !this.hasCapability('session.read.v1') ||
      signal?.aborted
    ) {
      throw new Error('Read transport unavailable');
    }
    await this.ports.commandPort(
      'session.read',
      { session_id: request.key.session_id, seq: request.seq },
      request.command_id,
      signal,
    );
  }

  async stopTurnWithIdentity(
    sessionId: string,
    turnId: string,
    commandId: string,
    signal?: AbortSignal,
  ): Promise<void> {
    this.requireSessionPort();
    await this.ports.sessionPort(sessionId, 'turn.cancel', { turnId }, commandId, signal);
  }

  async answerInteractionWithIdentity(
    request: {
      kind: string;
      session_id: string;
      item_id: string;
      action_id?: string;
      answers?: string[];
      command_id: string;
    },
    signal?: AbortSignal,
  ): Promise<void> {
    this.requireSessionPort();
    if (request.kind !== 'approval' && request.kind !== 'question') {
      throw new Error('Unsupported interaction');
    }
    const approval = request.kind === 'approval';
    await this.ports.sessionPort(
      request.session_id,
      approval ? 'approval.answer' : 'question.answer',
      approval
        ? { itemId: request.item_id, actionId: request.action_id }
        : { itemId: request.item_id, answers: request.answers },
      request.command_id,
      signal,
    );
  }

  async createSessionWithIdentity(
    request: { sessionId: string; workspaceId: string; harness: string },
    commandId: string,
    signal?: AbortSignal,
  ): Promise<void> {
    if (this.connectionStatus() !== 'connected' || !this.supportsSharedSessionAccess) {
      throw new Error('Connect to the Agent first.');
    }
    await this.ports.commandPort(
      'session.create',
      {
        session_id: request.sessionId,
        workspace_id: request.workspaceId,
        harness: request.harness,
        title: 'New session',
      },
      commandId,
      signal,
    );
    if (this.connectionStatus() === 'connected') this.refreshSessions();
  }

  async setWorkspaceHidden(workspaceId: string, hidden: boolean): Promise<void> {
    if (this.connectionStatus() !== 'connected') throw new Error('Connect to the Agent first.');
    if (!this.hasCapability('workspace.visibility.v1')) {
      throw new Error('Update the Agent to change workspace visibility.');
    }
    await this.ports.commandPort(
      'workspace.visibility',
      { workspace_id: workspaceId, hidden },
      `desktop-command:${randomUuid()}`,
    );
  }

  private requireSessionPort(): void {
    if (this.connectionStatus() !== 'connected' || !this.supportsSharedSessionAccess) {
      throw new Error('Connect to the Agent first.');
    }
  }

  // --- Uploads -------------------------------------------------------------------------------

  async beginAttachmentUpload(
    sessionId: string,
    file: { name: string; mimeType: string; sizeBytes: number; sha256: string },
    options: { idempotencyKey: string; signal?: AbortSignal },
  ): Promise<{ attachmentId: string; [k: string]: unknown }> {
    const response = await this.upload({
      method: 'POST',
      path: `/v1/sessions/${encodeURIComponent(sessionId)}/attachments`,
      headers: { 'Content-Type': 'application/json', 'Idempotency-Key': options.idempotencyKey },
      body: new TextEncoder().encode(
        JSON.stringify({
          name: file.name,
          mimeType: file.mimeType,
          sizeBytes: file.sizeBytes,
          sha256: file.sha256,
        }),
      ),
      signal: options.signal,
    });
    const reply = JSON.parse(new TextDecoder().decode(response.body)) as { attachmentId?: unknown };
    if (typeof reply?.attachmentId !== 'string' || reply.attachmentId === '') {
      throw new Error('Invalid upload identity');
    }
    return reply as { attachmentId: string };
  }

  async writeAttachmentContent(
    sessionId: string,
    attachmentId: string,
    bytes: Uint8Array,
    options: { signal?: AbortSignal } = {},
  ): Promise<unknown> {
    const response = await this.upload({
      method: 'PUT',
      path:
        `/v1/sessions/${encodeURIComponent(sessionId)}/attachments/` +
        `${encodeURIComponent(attachmentId)}/content`,
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
      signal: options.signal,
    });
    return JSON.parse(new TextDecoder().decode(response.body));
  }

  private async upload(request: Parameters<UploadHttp>[0]): Promise<HttpResponse> {
    const http = this.uploadHttp;
    if (!http) throw new Error('Attachment transport unavailable');
    const response = await http(request);
    if (response.status < 200 || response.status > 299) {
      throw new Error(`Attachment request failed (${response.status})`);
    }
    return response;
  }

  private installUploadTransport(token: string, deviceId: string): void {
    const http = this.deps.attachmentHttp;
    this.uploadHttp = (request) => {
      if (
        !http ||
        this.connectionStatus() !== 'connected' ||
        !this.supportsAttachments ||
        request.signal?.aborted
      ) {
        return Promise.reject(new Error('Attachment transport unavailable'));
      }
      return http({
        transferId: randomUuid(),
        method: request.method,
        path: request.path,
        token,
        deviceId,
        headers: request.headers,
        body: request.body,
        signal: request.signal,
      });
    };
  }

  // --- Progress and provider facts -----------------------------------------------------------

  protected override registerProgress(
    signal: AbortSignal | undefined,
    onProgress: ((loaded: number, total: number) => void) | undefined,
  ): () => void {
    if (!signal || !onProgress) return () => {};
    this.attachmentProgress.set(signal, onProgress);
    return () => {
      if (this.attachmentProgress.get(signal) === onProgress) this.attachmentProgress.delete(signal);
    };
  }

  // Hears the shell's progress of the transfer that carries `signal` (an upload's content).
  watchAttachmentProgress(signal: AbortSignal, onProgress: (loaded: number) => void): () => void {
    return this.registerProgress(signal, (loaded) => onProgress(loaded));
  }

  reportAttachmentProgress(signal: AbortSignal | undefined, loaded: number, total = 0): void {
    if (signal) this.attachmentProgress.get(signal)?.(loaded, total);
  }

  onProviderFactsChanged(callback: () => void): () => void {
    this.providerFactsListeners.add(callback);
    return () => {
      this.providerFactsListeners.delete(callback);
    };
  }

  providerFactsChanged(): void {
    for (const callback of [...this.providerFactsListeners]) {
      try {
        callback();
      } catch (error) {
        console.error('provider facts listener failed', error);
      }
    }
  }
}

export type { ManagerEvent };
