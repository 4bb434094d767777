// The plain agent operations: each builds one request with an id of its own, waits for its reply,
// checks it and turns a refusal into a sentence.
import { AgentConnection, jsonBytes, statusFailure, type HttpResponse } from './client';
import type { ControlReply } from './core';
import { AgentQueryError } from './errors';
import { randomUuid } from './ids';

export interface WorkspaceRecord {
  id?: string;
  workspace_id?: string;
  path?: string;
  [k: string]: unknown;
}

const ATTACHMENTS_UNSUPPORTED = 'This agent does not support attachments.';

function parsed<T>(reply: ControlReply, absent: string): T {
  return JSON.parse(reply.payload || absent) as T;
}

function workspaceId(workspace: WorkspaceRecord): string | undefined {
  const id = workspace.id ?? workspace.workspace_id;
  return typeof id === 'string' ? id : undefined;
}

function responseError(response: HttpResponse): string | undefined {
  try {
    const body: unknown = JSON.parse(new TextDecoder().decode(response.body));
    const error = (body as { error?: unknown } | null)?.error;
    return typeof error === 'string' && error !== '' ? error : undefined;
  } catch {
    return undefined;
  }
}

export class AgentClient extends AgentConnection {
  private readonly discoveryRequests = new Map<string, Promise<unknown>>();

  async listWorkspaces(): Promise<WorkspaceRecord[]> {
    this.requireConnected();
    return this.queryJson<WorkspaceRecord[]>('workspaces.list');
  }

  async listDirectory(request: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
    this.requireConnected();
    const method = 'filesystem.list_directory';
    const reply = await this.queryPayload(method, request);
    if (reply.status !== 1) {
      const error = reply.error;
      if (!error?.code) throw new Error(`${method} status ${reply.status}`);
      throw new AgentQueryError(error.code, error.message ? `${error.code}: ${error.message}` : error.code);
    }
    return parsed(reply, '{}');
  }

  // The registered workspace of a folder. The agent may register it under its canonical path
  // (a symlinked folder resolves elsewhere), so a workspace that appeared with this open counts
  // when no listed path matches.
  async openWorkspace(path: string): Promise<WorkspaceRecord> {
    const listing = await this.listDirectory({
      path,
      options: { type: 'directories', include_hidden: false },
    });
    const before = new Set((await this.listWorkspaces()).map(workspaceId));
    await this.agentCommand('workspace.open', { path });
    const workspaces = await this.listWorkspaces();
    const normalised = typeof listing.path === 'string' ? listing.path : path;
    const match =
      workspaces.find((w) => w.path === normalised) ?? workspaces.find((w) => w.path === path);
    if (match) return match;
    const appeared = workspaces.filter((w) => !before.has(workspaceId(w)));
    if (appeared.length === 1) return appeared[0]!;
    throw new Error('workspace.open did not register the workspace');
  }

  async listAdapters(): Promise<unknown[]> {
    this.requireConnected();
    const reply = await this.query('adapters.list');
    if (reply.status !== 1) throw new Error(statusFailure('adapters.list', reply));
    const adapters = parsed<unknown[]>(reply, '[]');
    try {
      this.wasm?.retain_discovery_reply('adapters.list', reply.payload ?? '[]');
    } catch {
      // The listing stands without the cache.
    }
    this.saveDiscoveryCache();
    return adapters;
  }

  listAdapterModels(
    adapterId: string,
    workspaceId: string,
    options: { refresh?: boolean } = {},
  ): Promise<unknown> {
    try {
      this.requireConnected();
    } catch (error) {
      return Promise.reject(error);
    }
    if (!this.hasCapability('adapter.models.v2')) {
      return Promise.reject(
        new Error('Update the Agent to choose models before creating a session.'),
      );
    }
    const refresh = options.refresh === true;
    const key = JSON.stringify([adapterId, workspaceId, refresh]);
    const inFlight = this.discoveryRequests.get(key);
    if (inFlight) return inFlight;
    const request = this.fetchAdapterModels(adapterId, workspaceId, refresh).finally(() => {
      if (this.discoveryRequests.get(key) === request) this.discoveryRequests.delete(key);
    });
    this.discoveryRequests.set(key, request);
    return request;
  }

  private async fetchAdapterModels(
    adapterId: string,
    workspaceId: string,
    refresh: boolean,
  ): Promise<unknown> {
    const reply = await this.queryPayload('adapter.models', {
      id: adapterId,
      workspace_id: workspaceId,
      refresh,
    });
    if (reply.status !== 1) throw new Error(reply.error?.message || 'Provider discovery failed.');
    let models: Record<string, unknown>;
    try {
      models = JSON.parse(reply.payload ?? '') as Record<string, unknown>;
    } catch {
      throw new Error('Invalid provider discovery response.');
    }
    const valid =
      typeof models === 'object' &&
      models !== null &&
      models.schemaVersion === 2 &&
      models.id === adapterId &&
      models.workspaceId === workspaceId &&
      Number.isSafeInteger(models.revision) &&
      ['pending', 'available', 'provider_default'].includes(models.modelDiscovery as string) &&
      Array.isArray(models.models) &&
      Array.isArray(models.permissionModes) &&
      typeof models.refreshing === 'boolean';
    if (!valid) throw new Error('Invalid provider discovery response.');
    const manager = this.wasm;
    try {
      manager?.retain_discovery_reply('adapter.models', reply.payload ?? '');
    } catch {
      // The reply itself still answers.
    }
    this.saveDiscoveryCache();
    let cached: unknown;
    try {
      cached = manager?.cached_adapter_models(adapterId, workspaceId);
    } catch {
      cached = undefined;
    }
    return cached ?? models;
  }

  async getHarnessInfo(sessionId: string): Promise<Record<string, unknown>> {
    this.requireConnected();
    const reply = await this.queryPayload('harness.info', { session_id: sessionId });
    if (reply.status !== 1) {
      throw new Error(reply.error?.message || 'Could not inspect attachment support.');
    }
    return parsed(reply, '{}');
  }

  async listModels(sessionId: string): Promise<{
    models: unknown[];
    currentModelId: unknown;
    currentReasoningOptionId: unknown;
  }> {
    this.requireConnected();
    const reply = await this.queryPayload('harness.models', { session_id: sessionId });
    if (reply.status !== 1) throw new Error(statusFailure('harness.models', reply));
    const payload = parsed<Record<string, unknown>>(reply, '{}');
    return {
      models: Array.isArray(payload.models) ? payload.models : [],
      currentModelId: payload.currentModelId,
      currentReasoningOptionId: payload.currentReasoningOptionId,
    };
  }

  async getPermissionPolicy(sessionId: string): Promise<Record<string, unknown>> {
    this.requireConnected();
    if (!this.supportsPermissionPolicies) {
      throw new Error('This agent does not support session permission policies.');
    }
    const reply = await this.queryPayload('session.permissions.get', { session_id: sessionId });
    if (reply.status !== 1) throw new Error(statusFailure('session.permissions.get', reply));
    return parsed(reply, '{}');
  }

  async setPermissionMode(sessionId: string, mode: string, expectedRevision: number): Promise<void> {
    const manager = this.requireConnected();
    if (!this.supportsSharedSessionAccess || !this.supportsPermissionPolicies) {
      throw new Error('Update the agent to change session permission modes.');
    }
    const commandId = `permission-${sessionId}-${randomUuid()}`;
    const frame = manager.session_command(
      sessionId,
      commandId,
      'session.permissions.set',
      jsonBytes({ mode, expectedRevision }),
    );
    await this.sendCommandAndWaitForAck(sessionId, commandId, frame, 'permission mode change');
  }

  async sendTurn(turn: {
    sessionId: string;
    text: string;
    modelId?: string | null;
    reasoning?: unknown;
    expectedHarness?: string | null;
    attachments?: unknown[];
    commandId?: string;
  }): Promise<string> {
    const manager = this.requireConnected();
    this.requireSharedSessionAccess();
    const attachments = turn.attachments ?? [];
    if (attachments.length > 0 && !this.supportsAttachments) {
      throw new Error(ATTACHMENTS_UNSUPPORTED);
    }
    const payload: Record<string, unknown> = {
      modelId: turn.modelId ?? null,
      reasoning: turn.reasoning ?? { kind: 'keep' },
      expectedHarness: turn.expectedHarness ?? null,
      input: turn.text !== '' || attachments.length === 0 ? [{ text: turn.text }] : [],
    };
    if (attachments.length > 0) payload.attachments = attachments;
    const commandId = turn.commandId ?? `turn-${turn.sessionId}-${randomUuid()}`;
    const frame = manager.session_command(turn.sessionId, commandId, 'turn.start', jsonBytes(payload));
    await this.sendCommandAndWaitForAck(turn.sessionId, commandId, frame, 'prompt');
    return commandId;
  }

  // --- Attachments over the agent's HTTP routes ------------------------------------------------

  async removeAttachment(sessionId: string, attachmentId: string): Promise<void> {
    await this.attachmentRequest(
      'DELETE',
      `/v1/sessions/${encodeURIComponent(sessionId)}/attachments/${encodeURIComponent(attachmentId)}`,
    );
  }

  async readAttachmentWithProgress(
    sessionId: string,
    attachmentId: string,
    signal?: AbortSignal,
    onProgress?: (loaded: number, total: number) => void,
  ): Promise<{ bytes: Uint8Array; contentType: string }> {
    const path =
      `/v1/sessions/${encodeURIComponent(sessionId)}/attachments/` +
      `${encodeURIComponent(attachmentId)}/content`;
    const response = await this.attachmentRequest('GET', path, signal, onProgress);
    return {
      bytes: response.body,
      contentType: response.headers['content-type'] ?? 'application/octet-stream',
    };
  }

  protected async attachmentRequest(
    method: string,
    path: string,
    signal?: AbortSignal,
    onProgress?: (loaded: number, total: number) => void,
  ): Promise<HttpResponse> {
    this.requireConnected();
    if (!this.supportsAttachments) throw new Error(ATTACHMENTS_UNSUPPORTED);
    const credentials = this.attachmentCredentials;
    const http = this.deps.attachmentHttp;
    if (!credentials || !http) throw new Error('Attachment transfer is unavailable in this client.');
    const unregister = this.registerProgress(signal, onProgress);
    try {
      const response = await http({
        transferId: randomUuid(),
        method,
        path,
        token: credentials.token,
        deviceId: credentials.deviceId,
        headers: {},
        // Progress reaches the callback through the client's map, under the signal.
        signal,
      });
      if (response.status < 200 || response.status > 299) {
        throw new Error(responseError(response) ?? `Attachment request failed (${response.status}).`);
      }
      return response;
    } finally {
      unregister();
    }
  }

  // The desktop form keeps the callbacks so the shell's progress reaches the reader.
  protected registerProgress(
    _signal: AbortSignal | undefined,
    _onProgress: ((loaded: number, total: number) => void) | undefined,
  ): () => void {
    return () => {};
  }
}
