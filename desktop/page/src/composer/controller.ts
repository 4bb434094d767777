// One composer per workbench: it joins the composer workflow and its model catalog to the agent
// client of the computer in use, rebuilds the composer's source facts whenever the selection, the
// client's sessions, the connection or the catalog change, and offers the operations the view
// calls.
import type { ConnectionState } from '../agent/client';
import type { ControlReply, ManagerEvent, SessionSummary } from '../agent/core';
import { randomUuid } from '../agent/ids';
import { type UploadClient, UploadHost } from '../attachments/uploads';
import type { PrivateFileStore } from '../attachments/store';
import type { ComposerFile as UploadComposerFile, UploadSnapshot } from '../wasm/attachments';
import type { ClientModule } from '../wasm/client';
import {
  type ComposerAuthentication,
  type ComposerCreate,
  type ComposerFile,
  type ComposerPolicy,
  type ComposerSend,
  type ComposerSnapshot,
  type ComposerSource,
  ComposerWorkflow,
  type ModelCatalogSnapshot,
  ModelCatalogWorkflow,
  type SendResult,
} from '../wasm/composer';
import type { Effect } from '../workflow/runner';
import { type CatalogClient, ComposerHost, draftStorageKey, ModelCatalogHost, type StorageLike } from './host';

// What the composer uses of an agent client.
export interface ComposerClient extends CatalogClient, Partial<UploadClient> {
  // Hears the shell's progress of the transfer that carries this signal.
  watchAttachmentProgress?(signal: AbortSignal, onProgress: (loaded: number) => void): () => void;
  connectionStatus(): ConnectionState;
  onConnectionState(callback: (state: ConnectionState) => void): () => void;
  onEvent(callback: (event: ManagerEvent) => void): () => void;
  summaries(): SessionSummary[];
  hasCapability(name: string): boolean;
  readonly supportsSharedSessionAccess: boolean;
  readonly supportsPermissionPolicies: boolean;
  readonly supportsAttachments: boolean;
  queryPayload(method: string, payload: unknown): Promise<ControlReply>;
  getPermissionPolicy(sessionId: string): Promise<Record<string, unknown>>;
  setPermissionMode(sessionId: string, mode: string, expectedRevision: number): Promise<void>;
  sendTurn(turn: {
    sessionId: string;
    text: string;
    modelId?: string | null;
    reasoning?: unknown;
    expectedHarness?: string | null;
    attachments?: unknown[];
    commandId?: string;
  }): Promise<string>;
  createSessionWithIdentity(
    request: { sessionId: string; workspaceId: string; harness: string },
    commandId: string,
    signal?: AbortSignal,
  ): Promise<void>;
}

export interface ComposerControllerOptions {
  module: ClientModule;
  client: ComposerClient | undefined;
  scope: string;
  onChange: (snapshot: ComposerSnapshot) => void;
  subscribeClient: (callback: (client: unknown) => void) => () => void;
  onSessionCreated: (sessionId: string) => void;
  storage?: StorageLike;
  document?: Document;
  onUploadsChange?: (snapshot: UploadSnapshot) => void;
  // The private copies of added files (IndexedDB unless a test gives another).
  fileStore?: PrivateFileStore;
}

interface Selection {
  sessionId: string;
  readOnly: boolean;
  workspaceId: string;
}

// An upload as the composer counts it: its reference (the agent's reply, as text) as an object.
function composerFile(file: UploadComposerFile): ComposerFile {
  const { reference, ...rest } = file;
  if (reference === null) return rest;
  try {
    const parsed: unknown = JSON.parse(reference);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
      return { ...rest, reference: parsed as Record<string, unknown> };
    }
  } catch {
    // Not an object: the file does not count as uploaded.
  }
  return rest;
}

const SUMMARY_EVENTS = new Set(['summary_snapshot', 'summary_changed', 'summary_removed', 'event']);

export class ComposerController {
  private client: ComposerClient | undefined;
  private selection: Selection | undefined;
  private readonly host: ComposerHost;
  private readonly catalog: ModelCatalogHost;
  private readonly uploadHost: UploadHost;
  private rebuildQueued = false;
  private readonly storage: StorageLike;
  private readonly page: Document | undefined;
  private detach: Array<() => void> = [];
  private readonly stopSubscription: () => void;
  private readonly stopVisibility: () => void;
  private disposed = false;
  private rebuilding = false;

  constructor(private readonly options: ComposerControllerOptions) {
    this.storage = options.storage ?? window.localStorage;
    this.page = options.document ?? (typeof document === 'undefined' ? undefined : document);
    this.catalog = new ModelCatalogHost(new ModelCatalogWorkflow(options.module), () => this.client, () => this.rebuild());
    this.uploadHost = new UploadHost({
      module: options.module,
      scope: options.scope,
      client: () => this.uploadClient(),
      composerKey: () => this.key(),
      store: options.fileStore,
      storage: this.storage,
      watchProgress: (signal, onProgress) => this.client?.watchAttachmentProgress?.(signal, onProgress) ?? (() => {}),
      onChange: (snapshot) => {
        this.options.onUploadsChange?.(snapshot);
        this.queueRebuild();
      },
    });
    this.host = new ComposerHost(
      new ComposerWorkflow(options.module),
      {
        currentKey: () => this.key(),
        sendTurn: (request) => this.sendTurn(request),
        createSession: (request, signal) => this.createSession(request, signal),
        readAuthentication: (harness) => this.readAuthentication(harness),
        readPermissions: (sessionId) => this.readPermissions(sessionId),
        setPermission: async (sessionId, mode, revision) => {
          const client = this.requireClient();
          await client.setPermissionMode(sessionId, mode, revision);
        },
        activate: (request, signal) => this.activate(request, signal),
        prepare: (request, effect, signal) => this.prepare(request, effect, signal),
        removeFiles: (key, ids) => {
          this.uploadHost.dispatch({ type: 'consumed', key, ids });
        },
      },
      this.storage,
      (snapshot) => this.options.onChange(snapshot),
    );
    const visibility = () => this.rebuild();
    this.page?.addEventListener('visibilitychange', visibility);
    this.stopVisibility = () => this.page?.removeEventListener('visibilitychange', visibility);
    this.attachClient(options.client);
    let started = false;
    const unsubscribe = options.subscribeClient((client) => {
      if (started) this.changeClient(client as ComposerClient | undefined);
    });
    queueMicrotask(() => {
      started = true;
    });
    this.stopSubscription = unsubscribe;
  }

  snapshot(): ComposerSnapshot {
    return this.host.snapshot();
  }

  catalogSnapshot(): ModelCatalogSnapshot {
    return this.catalog.snapshot();
  }

  uploads(): UploadSnapshot {
    return this.uploadHost.snapshot();
  }

  // A guard for adding files: true while the same selection stays and files may be added.
  captureInput(): () => boolean {
    const key = this.key();
    return () =>
      !this.disposed &&
      key !== '' &&
      this.key() === key &&
      this.host.snapshot().can_edit_files &&
      this.uploadHost.snapshot().can_add;
  }

  attachFiles(files: Iterable<File>): Promise<void> {
    const unchanged = this.captureInput();
    if (!unchanged()) return Promise.resolve();
    return this.uploadHost.attachFiles(files, unchanged);
  }

  removeFile(id: string): void {
    this.uploadHost.dispatch({ type: 'remove', key: this.key(), id, revision: this.uploads().revision });
  }

  retryFile(id: string): void {
    this.uploadHost.dispatch({ type: 'retry', key: this.key(), id, revision: this.uploads().revision });
  }

  retryFileStorage(): void {
    this.uploadHost.dispatch({ type: 'retry_storage', revision: this.uploads().revision });
  }

  clearUnreadableFiles(): void {
    this.uploadHost.dispatch({ type: 'clear_corrupt', revision: this.uploads().revision });
  }

  select(sessionId: string | undefined, readOnly = false, workspaceId = ''): void {
    this.selection = sessionId ? { sessionId, readOnly, workspaceId } : undefined;
    this.rebuild();
  }

  openDraft(workspaceId?: string): void {
    this.select(`draft:${workspaceId || 'unassigned'}`, false, workspaceId ?? '');
  }

  workspace(id: string): void {
    if (!this.selection || !this.snapshot().can_edit_options) return;
    if (!this.selection.sessionId.startsWith('draft:')) return;
    this.selection = { ...this.selection, workspaceId: id };
    this.rebuild();
  }

  harness(id: string): void {
    const snapshot = this.snapshot();
    if (!snapshot.can_edit_options || !(snapshot.source.harnesses ?? []).some((h) => h.id === id)) return;
    this.host.dispatch({ type: 'harness', id });
    this.rebuild();
  }

  edit(text: string): void {
    this.host.dispatch({ type: 'edit', text });
  }

  model(id: string | null): void {
    this.host.dispatch({ type: 'model', id });
  }

  thinking(id: string | null): void {
    this.host.dispatch({ type: 'thinking', id });
  }

  permission(mode: string): void {
    this.host.dispatch({ type: 'permission', mode });
  }

  send(): void {
    const snapshot = this.snapshot();
    const selection = this.selection;
    if (!selection) return;
    if (snapshot.creation?.can_retry) {
      this.host.dispatch({ type: 'retry_creation' });
      return;
    }
    if (selection.sessionId.startsWith('draft:')) {
      const sessionId = `s-${randomUuid()}`;
      this.host.dispatch({
        type: 'create',
        session_id: sessionId,
        session_key: JSON.stringify([this.options.scope, sessionId]),
        command_id: randomUuid(),
        send_id: randomUuid(),
      });
      return;
    }
    this.host.dispatch({ type: 'send', command_id: randomUuid() });
  }

  retry(): void {
    this.host.dispatch({ type: 'retry' });
  }

  retryStorage(): void {
    this.host.dispatch({ type: 'retry_storage' });
  }

  refresh(): void {
    this.catalog.dispatch({ type: 'refresh' });
    this.host.dispatch({ type: 'refresh_permissions' });
  }

  refreshAuthentication(): void {
    this.host.dispatch({ type: 'refresh_authentication' });
  }

  refreshPermissions(): void {
    this.host.dispatch({ type: 'refresh_permissions' });
  }

  idle(): Promise<void> {
    return Promise.all([this.host.idle(), this.catalog.idle(), this.uploadHost.idle()]).then(() => undefined);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopSubscription();
    this.stopVisibility();
    for (const stop of this.detach) stop();
    this.detach = [];
    this.host.close();
    this.catalog.close();
    this.uploadHost.close();
    this.client = undefined;
  }

  // --- Source facts ------------------------------------------------------------------------

  private key(): string {
    return this.selection ? JSON.stringify([this.options.scope, this.selection.sessionId]) : '';
  }

  private summary(sessionId: string): SessionSummary | undefined {
    return this.client?.summaries().find((s) => s.session_id === sessionId);
  }

  private source(): ComposerSource {
    const selection = this.selection;
    const client = this.client;
    const catalog = this.catalog.snapshot();
    const isDraft = selection?.sessionId.startsWith('draft:') ?? false;
    const summary = selection && !isDraft ? this.summary(selection.sessionId) : undefined;
    const connected = client?.connectionStatus() === 'connected';
    const held = this.host.snapshot();
    const heldHarness = held.source.key === this.key() ? held.source.harness : undefined;
    const harness = summary?.harness ?? (isDraft ? heldHarness || '' : '');
    let capabilities: Record<string, unknown> = {};
    try {
      capabilities = catalog.attachments ? (JSON.parse(catalog.attachments) as Record<string, unknown>) : {};
    } catch {
      capabilities = {};
    }
    const count = (value: unknown) => (typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0);
    const status = typeof summary?.status === 'string' ? summary.status : '';
    const uploads = this.uploadHost.snapshot();
    const sameCatalog = catalog.source.key === this.key() && catalog.source.harness === harness;
    return {
      key: this.key(),
      session_id: selection?.sessionId ?? '',
      harness,
      workspace_id: isDraft ? (selection?.workspaceId ?? '') : (summary?.workspace_id ?? ''),
      harnesses: catalog.harnesses,
      connected,
      writable:
        !!selection && !selection.readOnly && (isDraft || !!summary) && client?.supportsSharedSessionAccess === true,
      working: !!summary && (!!summary.active_turn_id || status === 'running' || status === 'awaiting_input'),
      preparing: false,
      is_draft: isDraft,
      models_loaded: sameCatalog && catalog.loaded,
      models_loading: sameCatalog ? catalog.loading : true,
      models_failed: sameCatalog && catalog.error !== undefined,
      models: sameCatalog ? catalog.models : [],
      ...(sameCatalog && catalog.default_model !== undefined ? { default_model: catalog.default_model } : {}),
      ...(sameCatalog && catalog.default_thinking !== undefined ? { default_thinking: catalog.default_thinking } : {}),
      files: uploads.key === this.key() ? uploads.files.map(composerFile) : [],
      attachments_supported: capabilities.supported === true && client?.supportsAttachments === true,
      image_only: capabilities.imageOnlyTurns === true,
      mime_types: Array.isArray(capabilities.mimeTypes) ? capabilities.mimeTypes.filter((t) => typeof t === 'string') : [],
      max_files: count(capabilities.maxCount),
      max_file_bytes: count(capabilities.maxFileBytes),
      max_total_bytes: count(capabilities.maxTotalBytes),
    };
  }

  private stored(key: string): string | null {
    if (!key) return null;
    try {
      return this.storage.getItem(draftStorageKey(key));
    } catch {
      return 'unreadable';
    }
  }

  // Feeds the catalog its source, then the composer its facts and the sessions list.
  private rebuild(): void {
    if (this.disposed || this.rebuilding) return;
    this.rebuilding = true;
    try {
      const selection = this.selection;
      const isDraft = selection?.sessionId.startsWith('draft:') ?? false;
      let source = this.source();
      // A draft reads the coding agents even before one is chosen: that list is where the
      // choice comes from.
      const connected = source.connected && !!selection && !selection.readOnly;
      this.catalog.dispatch({
        type: 'source',
        source: {
          key: source.key,
          scope: this.options.scope,
          session_id: source.session_id,
          harness: source.harness,
          workspace_id: source.workspace_id,
          is_draft: isDraft,
          connected,
          active: !(this.page?.hidden ?? false),
        },
      });
      this.feedUploads(source, this.uploadsEditable());
      source = this.source();
      this.host.dispatch({ type: 'source', source, document: this.stored(source.key) });
      // Whether files may change follows from the composer's own state.
      const canEdit = this.uploadsEditable();
      if (canEdit !== this.uploadEditable) {
        this.feedUploads(source, canEdit);
        source = this.source();
        this.host.dispatch({ type: 'source', source, document: this.stored(source.key) });
      }
      this.host.dispatch({
        type: 'sessions',
        sessions: (this.client?.summaries() ?? []).map((s) => ({
          session_id: s.session_id,
          workspace_id: s.workspace_id,
          harness: s.harness,
        })),
      });
    } finally {
      this.rebuilding = false;
    }
  }

  private uploadEditable = false;

  // The files of the selection may change while the composer allows it, and while a new
  // session's creation prepares them: its files still have to be uploaded then, though the
  // composer is locked for the creation (no file can be added meanwhile: see captureInput).
  private uploadsEditable(): boolean {
    const state = this.host.snapshot();
    const preparing = !!state.creation?.busy && state.creation.request.session_key === this.key();
    return state.can_edit_files || preparing;
  }

  // The upload workflow's facts: the composer's key, connection and the coding agent's limits.
  private feedUploads(source: ComposerSource, canEdit: boolean): void {
    if (!source.key) return;
    let maxPixels = 0;
    try {
      const catalog = this.catalog.snapshot();
      const capabilities = catalog.attachments ? (JSON.parse(catalog.attachments) as Record<string, unknown>) : {};
      const pixels = capabilities.maxImagePixels;
      if (typeof pixels === 'number' && Number.isSafeInteger(pixels) && pixels > 0) maxPixels = pixels;
    } catch {
      maxPixels = 0;
    }
    this.uploadEditable = canEdit;
    this.uploadHost.setSource({
      key: source.key,
      session_id: source.session_id,
      is_draft: source.is_draft,
      connected: source.connected,
      can_edit: canEdit,
      supported: source.attachments_supported,
      mime_types: source.mime_types,
      max_files: source.max_files,
      max_file_bytes: source.max_file_bytes,
      max_total_bytes: source.max_total_bytes,
      max_pixels: maxPixels,
    });
  }

  // Upload changes (progress among them) rebuild once per turn of the event loop.
  private queueRebuild(): void {
    if (this.rebuilding || this.rebuildQueued || this.disposed) return;
    this.rebuildQueued = true;
    queueMicrotask(() => {
      this.rebuildQueued = false;
      this.rebuild();
    });
  }

  private uploadClient(): UploadClient | undefined {
    const client = this.client;
    if (!client?.beginAttachmentUpload || !client.writeAttachmentContent || !client.removeAttachment) return undefined;
    return client as UploadClient;
  }

  // --- The client ----------------------------------------------------------------------------

  private attachClient(client: ComposerClient | undefined): void {
    this.client = client;
    if (!client) return;
    this.detach.push(client.onConnectionState(() => this.rebuild()));
    this.detach.push(
      client.onEvent((event) => {
        if (event.type === 'command_ack') {
          const status = Number(event.status);
          if (status >= 1 && status <= 5) {
            this.host.dispatch({
              type: 'reply',
              key: JSON.stringify([this.options.scope, String(event.session_id)]),
              command_id: String(event.command_id),
              result: status <= 2 ? 'accepted' : 'rejected',
            });
          }
        }
        if (event.type === 'notification') {
          const method = String((event as { method?: unknown }).method ?? '');
          if (method === 'adapter.models.changed' || method === 'adapters.changed') {
            this.catalog.dispatch({ type: 'notify' });
          }
        }
        if (SUMMARY_EVENTS.has(event.type)) this.rebuild();
      }),
    );
  }

  private changeClient(client: ComposerClient | undefined): void {
    if (this.disposed || client === this.client) return;
    const wasConnected = this.client?.connectionStatus() === 'connected';
    for (const stop of this.detach) stop();
    this.detach = [];
    this.catalog.dispatch({ type: 'reset_transport' });
    this.uploadHost.dispatch({ type: 'reset_transport' });
    this.attachClient(client);
    this.rebuild();
    if (wasConnected) this.host.dispatch({ type: 'refresh_permissions' });
  }

  private requireClient(): ComposerClient {
    const client = this.client;
    if (!client || client.connectionStatus() !== 'connected') throw new Error('Connect to the Agent first.');
    return client;
  }

  private async sendTurn(request: ComposerSend): Promise<void> {
    const client = this.requireClient();
    const payload = JSON.parse(request.payload) as {
      input?: Array<{ text?: string }>;
      modelId?: string;
      reasoning?: unknown;
      expectedHarness?: string;
      attachments?: unknown[];
    };
    await client.sendTurn({
      sessionId: request.session_id,
      text: payload.input?.[0]?.text ?? '',
      modelId: payload.modelId ?? null,
      reasoning: payload.reasoning,
      expectedHarness: payload.expectedHarness ?? null,
      attachments: payload.attachments ?? [],
      commandId: request.command_id,
    });
  }

  private async createSession(request: ComposerCreate, signal: AbortSignal): Promise<SendResult> {
    const client = this.requireClient();
    await client.createSessionWithIdentity(
      { sessionId: request.session.session_id, workspaceId: request.session.workspace_id, harness: request.session.harness },
      request.command_id,
      signal,
    );
    return 'accepted';
  }

  private async readAuthentication(harness: string): Promise<ComposerAuthentication> {
    const client = this.requireClient();
    if (!client.hasCapability('adapter.authentication.v1')) return { supported: false, ready: false, state: 'unknown' };
    const reply = await client.queryPayload('adapter.auth.get', { id: harness });
    if (reply.status !== 1) throw new Error('Invalid authentication facts');
    const facts = JSON.parse(reply.payload ?? '') as { supported?: unknown; status?: { ready?: unknown; state?: unknown } };
    if (typeof facts.supported !== 'boolean') throw new Error('Invalid authentication facts');
    if (facts.supported && (typeof facts.status?.ready !== 'boolean' || typeof facts.status?.state !== 'string')) {
      throw new Error('Invalid authentication facts');
    }
    return {
      supported: facts.supported,
      ready: facts.status?.ready === true,
      state: typeof facts.status?.state === 'string' ? facts.status.state : 'unknown',
    };
  }

  private async readPermissions(sessionId: string): Promise<ComposerPolicy> {
    const client = this.requireClient();
    if (!client.supportsPermissionPolicies) return { supported: false, mode: '', revision: 0, choices: [] };
    const reply = (await client.getPermissionPolicy(sessionId)) as {
      policy?: { requestedMode?: unknown; revision?: unknown };
      revision?: unknown;
      supportedModes?: Array<{ mode?: unknown; supported?: unknown }>;
    };
    const mode = reply.policy?.requestedMode;
    if (typeof mode !== 'string') throw new Error('Missing permission policy');
    const revision = typeof reply.policy?.revision === 'number' ? reply.policy.revision : Number(reply.revision ?? 0);
    const choices = (reply.supportedModes ?? [])
      .filter((m) => m.supported === true && typeof m.mode === 'string')
      .map((m) => ({ id: String(m.mode), label: m.mode === 'ask' ? 'Ask first' : 'Full access' }));
    return { supported: true, mode, revision: Number.isSafeInteger(revision) ? revision : 0, choices };
  }

  // The created session is in the list: the draft moves to it.
  private async activate(request: ComposerCreate, signal: AbortSignal): Promise<void> {
    const client = this.client;
    await this.host.flushWrites();
    if (signal.aborted || client !== this.client || this.key() !== request.key) throw new Error('Selection changed');
    if (this.snapshot().creation?.request.command_id !== request.command_id) throw new Error('Selection changed');
    if (this.stored(request.session_key) !== null) throw new Error('Existing session draft must be opened directly');
    await this.uploadHost.flushWrites();
    const moved = this.uploadHost.dispatch({ type: 'move', from: request.key, to: request.session_key });
    if (!moved?.effects.some((effect) => effect.type === 'save' && effect.key === request.session_key)) {
      throw new Error('Attachment move unavailable');
    }
    await this.uploadHost.flushWrites(request.session_key);
    // The composer learns of the move from "creation_activated" alone: a plain source change
    // would leave the draft first and end its creation.
    this.selection = { sessionId: request.session.session_id, readOnly: false, workspaceId: '' };
    this.rebuilding = true;
    try {
      this.catalog.dispatch({
      type: 'source',
      source: {
        key: request.session_key,
        scope: this.options.scope,
        session_id: request.session.session_id,
        harness: request.session.harness,
        workspace_id: request.session.workspace_id,
        is_draft: false,
        connected: client?.connectionStatus() === 'connected',
        active: !(this.page?.hidden ?? false),
      },
    });
      this.host.dispatch({ type: 'creation_activated', request, source: this.source() });
    } finally {
      this.rebuilding = false;
    }
    this.rebuild();
    await this.host.flushWrites();
    // The last write's outcome reaches the workflow on a later turn of the event loop.
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (this.snapshot().storage_failed) throw new Error('Draft storage unavailable');
    try {
      this.storage.removeItem(draftStorageKey(request.key));
      this.storage.removeItem(`${draftStorageKey(request.key)}:files`);
    } catch {
      // The draft's entries stay; the session goes on.
    }
    this.options.onSessionCreated(request.session.session_id);
  }

  private async prepare(request: ComposerCreate, effect: Effect, signal: AbortSignal): Promise<boolean> {
    this.catalog.dispatch({ type: 'refresh' });
    const settled = await this.catalog.settled(signal);
    if (settled.source.key !== request.session_key || !settled.loaded) throw new Error('Model catalog unavailable');
    this.rebuild();
    await this.host.until((snapshot) => !snapshot.permissions_loading, signal);
    if (!this.host.isCurrent(effect)) throw new Error('Preparation expired');
    await this.uploadHost.prepare(request.session_key, signal);
    this.rebuild();
    return true;
  }
}
