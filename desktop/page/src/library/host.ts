// The sidebar's host and controller. LibraryHost runs the library workflow's effects (catalog
// reads, folder listings, timers) and keeps the page's copies of the navigation state, merged
// from patches, and of the folder browser. LibraryController joins the host with the
// workbench's current agent client: it builds the workflow's source from the client's
// summaries and capabilities and runs the workspace operations.
import { AgentQueryError } from '../agent/errors';
import { EffectRunner, type Effect, type RunnerWorkflow, type WorkflowEvent } from '../workflow/runner';
import type { ClientModule } from '../wasm/client';
import {
  LibraryWorkflow,
  type LibraryBrowserSnapshot,
  type LibraryDirectoryListing,
  type LibraryEvent,
  type LibraryOperation,
  type LibraryPatch,
  type LibrarySession,
  type LibrarySnapshot,
  type LibrarySource,
  type LibraryTransition,
  type LibraryWorkspace,
} from '../wasm/library';

// The agent's answers that mean no folder is at the path (the browser then says so).
const MISSING_FOLDER_CODES = new Set(['filesystem.not_found', 'filesystem.not_directory']);

export const TRANSPORT_UNAVAILABLE = 'Transport unavailable';
export const INCOMPLETE_PATCH = 'Incomplete library patch';

type Listener<T> = (value: T) => void;

// A page copy of the navigation state with a patch applied.
export function mergePatch(base: LibrarySnapshot | undefined, patch: LibraryPatch): LibrarySnapshot {
  const previous = patch.reset ? undefined : base;
  let workspaces = previous?.workspaces ?? [];
  if (
    !previous ||
    patch.workspaces.length > 0 ||
    patch.removed_workspaces.length > 0 ||
    patch.workspace_order !== undefined
  ) {
    const rows = new Map((previous?.workspaces ?? []).map((row) => [row.workspace.id, row]));
    for (const id of patch.removed_workspaces) rows.delete(id);
    for (const row of patch.workspaces) rows.set(row.workspace.id, row);
    const order = patch.workspace_order ?? previous?.workspaces.map((row) => row.workspace.id) ?? [];
    workspaces = order.map((id) => {
      const row = rows.get(id);
      if (!row) throw new Error(INCOMPLETE_PATCH);
      return row;
    });
  }
  return {
    ...patch.header,
    workspaces,
    registered_workspaces: patch.registered_workspaces ?? previous?.registered_workspaces ?? [],
    orphan_sessions: patch.orphan_sessions ?? previous?.orphan_sessions ?? [],
  };
}

// What the host needs to read the catalog and list folders.
export interface LibraryRequests {
  readCatalog(signal: AbortSignal): Promise<LibraryWorkspace[]>;
  listFolder(path: string, signal: AbortSignal): Promise<LibraryDirectoryListing>;
}

export class LibraryHost {
  private readonly workflow: LibraryWorkflow;
  private readonly runner: EffectRunner;
  private navigation: LibrarySnapshot;
  private browser: LibraryBrowserSnapshot;
  private readonly listeners = new Set<Listener<LibrarySnapshot>>();
  private readonly browserListeners = new Set<Listener<LibraryBrowserSnapshot>>();
  private closed = false;

  constructor(module: ClientModule, private readonly requests: LibraryRequests) {
    this.workflow = new LibraryWorkflow(module);
    this.navigation = mergePatch(undefined, this.workflow.navigation_patch()!);
    this.browser = this.workflow.browser_snapshot();
    this.runner = new EffectRunner(
      this.workflow as unknown as RunnerWorkflow,
      (effect, runner) => this.run(effect, runner),
      (transition) => this.refresh(transition as unknown as LibraryTransition),
    );
  }

  dispatch(event: LibraryEvent): LibraryTransition | undefined {
    return this.runner.dispatch(event as WorkflowEvent) as unknown as LibraryTransition | undefined;
  }

  idle(): Promise<void> {
    return this.runner.idle();
  }

  snapshot(): LibrarySnapshot {
    return this.navigation;
  }

  browserSnapshot(): LibraryBrowserSnapshot {
    return this.browser;
  }

  subscribe(listener: Listener<LibrarySnapshot>): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  subscribeBrowser(listener: Listener<LibraryBrowserSnapshot>): () => void {
    this.browserListeners.add(listener);
    return () => this.browserListeners.delete(listener);
  }

  isCurrent(operation: LibraryOperation): boolean {
    return !this.closed && this.workflow.is_current(operation);
  }

  operationSucceeded(operation: LibraryOperation): boolean {
    return !this.closed && this.workflow.operation_succeeded(operation);
  }

  close(): void {
    if (this.closed) return;
    this.runner.close({ type: 'close' }, () => {
      this.closed = true;
      this.listeners.clear();
      this.browserListeners.clear();
      this.workflow.free();
    });
  }

  private refresh(transition: LibraryTransition): void {
    if (transition.revision !== this.navigation.revision) {
      const patch = this.workflow.navigation_patch(this.navigation.revision);
      if (patch) {
        const next = mergePatch(this.navigation, patch);
        this.navigation = next;
        this.notify(this.listeners, next, () => this.navigation === next);
      }
    }
    if (transition.browser_revision !== this.browser.revision) {
      const browser = this.workflow.browser_snapshot_since(this.browser.revision);
      if (browser) {
        this.browser = browser;
        this.notify(this.browserListeners, browser, () => this.browser === browser);
      }
    }
  }

  private notify<T>(listeners: Set<Listener<T>>, value: T, still: () => boolean): void {
    for (const listener of [...listeners]) {
      if (this.closed || !still()) return;
      try {
        listener(value);
      } catch (error) {
        console.error('Library listener failed', error);
      }
    }
  }

  private run(effect: Effect, runner: EffectRunner): void {
    const token = effect.token as number;
    switch (effect.type) {
      case 'fetch_directory': {
        const operation = effect.operation as LibraryOperation;
        runner.runTask(`directory:${operation.token}`, async (signal, emit) => {
          let listing: LibraryDirectoryListing | undefined;
          let missing = false;
          try {
            listing = await this.requests.listFolder(operation.target, signal);
          } catch (error) {
            listing = undefined;
            missing = error instanceof AgentQueryError && MISSING_FOLDER_CODES.has(error.code);
          }
          emit({ type: 'directories_finished', operation, listing: listing ?? null, missing });
        });
        return;
      }
      case 'cancel_directory':
        runner.cancelTask(`directory:${token}`);
        return;
      case 'fetch_catalog':
        runner.runTask(`catalog:${token}`, async (signal, emit) => {
          let workspaces: LibraryWorkspace[];
          try {
            workspaces = await this.requests.readCatalog(signal);
          } catch {
            emit({ type: 'catalog_failed', token });
            return;
          }
          emit({ type: 'catalog_loaded', token, workspaces });
        });
        return;
      case 'cancel_fetch':
        runner.cancelTask(`catalog:${token}`);
        return;
      case 'schedule':
        runner.schedule(`${effect.kind as string}:${token}`, effect.delay_ms ?? 0, {
          type: 'timer_fired',
          kind: effect.kind,
          token,
        });
        return;
      case 'cancel_timer':
        runner.cancelTimer(`${effect.kind as string}:${token}`);
        return;
      default:
        throw new Error(`No handler for the effect "${effect.type}"`);
    }
  }
}

// What the controller needs of the agent client (the desktop client has all of it).
export interface LibraryClient {
  connectionStatus(): string;
  capabilities(): string[];
  readonly supportsSharedSessionAccess: boolean;
  summaries(): Array<Record<string, unknown>>;
  onEvent(callback: (event: { type: string; [k: string]: unknown }) => void): () => void;
  onConnectionState(callback: (state: string) => void): () => void;
  listWorkspaces(): Promise<Array<Record<string, unknown>>>;
  listDirectory(request: Record<string, unknown>): Promise<Record<string, unknown>>;
  openWorkspace(path: string): Promise<Record<string, unknown>>;
  setWorkspaceHidden(workspaceId: string, hidden: boolean): Promise<void>;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function librarySession(summary: Record<string, unknown>): LibrarySession {
  return {
    id: text(summary.session_id),
    workspace_id: text(summary.workspace_id),
    title: text(summary.title),
    status: text(summary.status),
    last_activity_at: count(summary.last_activity_at),
    needs_input: summary.pending_interaction != null,
    responding: typeof summary.active_turn_id === 'string' && summary.active_turn_id !== '',
    unread: count(summary.latest_attention_seq) > count(summary.last_read_seq),
    cached: false,
  };
}

export interface LibraryControllerOptions {
  module: ClientModule;
  client: LibraryClient | undefined;
  onNavigation?: Listener<LibrarySnapshot>;
  onBrowser?: Listener<LibraryBrowserSnapshot>;
  subscribeClient?: (callback: (client: unknown) => void) => () => void;
  document?: Document;
}

export class LibraryController {
  readonly host: LibraryHost;
  private client: LibraryClient | undefined;
  private stopClient: Array<() => void> = [];
  private readonly stopSubscription: () => void;
  private readonly stopVisibility: () => void;
  private source: LibrarySource = {
    workspaces: [],
    sessions: [],
    visibility_supported: false,
    connected: false,
    writable: false,
    trash_supported: false,
    creating: false,
    busy_session_ids: [],
    loading: false,
  };
  private summariesSeen = false;
  private alive = true;
  private initial = true;

  constructor(options: LibraryControllerOptions) {
    this.host = new LibraryHost(options.module, {
      readCatalog: (signal) => this.readCatalog(signal),
      listFolder: (path, signal) => this.listFolder(path, signal),
    });
    this.host.subscribe((snapshot) => {
      this.source = {
        ...this.source,
        workspaces: snapshot.registered_workspaces,
        selected_workspace_id: snapshot.selected_workspace_id,
        focused_session_id: snapshot.selected_session?.session.id,
      };
      if (this.source.selected_workspace_id === undefined) delete this.source.selected_workspace_id;
      if (this.source.focused_session_id === undefined) delete this.source.focused_session_id;
      options.onNavigation?.(snapshot);
    });
    this.host.subscribeBrowser((snapshot) => options.onBrowser?.(snapshot));
    this.useClient(options.client);
    this.stopSubscription =
      options.subscribeClient?.((client) => this.useClient(client as LibraryClient | undefined)) ??
      (() => {});
    const doc = options.document ?? (typeof document === 'undefined' ? undefined : document);
    const visibility = () => this.host.dispatch({ type: 'foreground', value: !(doc?.hidden ?? false) });
    doc?.addEventListener('visibilitychange', visibility);
    this.stopVisibility = () => doc?.removeEventListener('visibilitychange', visibility);
    visibility();
  }

  snapshot(): LibrarySnapshot {
    return this.host.snapshot();
  }

  browserSnapshot(): LibraryBrowserSnapshot {
    return this.host.browserSnapshot();
  }

  async perform(kind: string, target = '', previous?: LibraryOperation): Promise<boolean> {
    const transition = this.host.dispatch(
      previous ? { type: 'continue', previous, kind, target } : { type: 'begin', kind, target },
    );
    const operation = transition?.operation;
    if (!operation || !this.host.isCurrent(operation)) return false;
    try {
      let opened: Record<string, unknown> | undefined;
      let confirm = false;
      const client = this.client;
      if (kind === 'open') {
        if (!client) throw new Error(TRANSPORT_UNAVAILABLE);
        opened = await client.openWorkspace(target);
        confirm = true;
      } else if (operation.hidden !== undefined) {
        if (!client) throw new Error(TRANSPORT_UNAVAILABLE);
        await client.setWorkspaceHidden(operation.target, operation.hidden);
        confirm = true;
      }
      if (!this.alive || !this.host.isCurrent(operation)) return false;
      if (confirm) {
        this.host.dispatch({ type: 'confirm', operation });
        await this.host.idle();
      } else {
        this.host.dispatch({ type: 'finish', operation, failed: false });
      }
      if (!this.host.operationSucceeded(operation)) return false;
      if (kind === 'open') {
        const id = text(opened?.workspace_id ?? opened?.id);
        return this.perform('workspace', id, operation);
      }
      return true;
    } catch {
      if (this.alive && this.host.isCurrent(operation)) {
        this.host.dispatch({ type: 'finish', operation, failed: true });
      }
      return false;
    }
  }

  search(query: string): void {
    this.host.dispatch({ type: 'search', query });
  }
  toggle(id: string): void {
    this.host.dispatch({ type: 'toggle', id });
  }
  pathChanged(path: string): void {
    this.host.dispatch({ type: 'path_changed', path });
  }
  openBrowser(): void {
    this.host.dispatch({ type: 'open_browser' });
  }
  browse(path: string): void {
    this.host.dispatch({ type: 'browse', path });
  }
  closeBrowser(): void {
    this.host.dispatch({ type: 'close_browser' });
  }

  dispose(): void {
    if (!this.alive) return;
    this.alive = false;
    for (const stop of this.stopClient) stop();
    this.stopClient = [];
    this.stopSubscription();
    this.stopVisibility();
    this.host.close();
  }

  private async readCatalog(signal: AbortSignal): Promise<LibraryWorkspace[]> {
    const client = this.client;
    if (!client || signal.aborted) throw new Error(TRANSPORT_UNAVAILABLE);
    const list = await client.listWorkspaces();
    return list.map((entry) => ({
      id: text(entry.workspace_id),
      name: text(entry.name),
      path: text(entry.path),
      hidden: entry.hidden === true,
    }));
  }

  private async listFolder(path: string, signal: AbortSignal): Promise<LibraryDirectoryListing> {
    const client = this.client;
    if (!client || signal.aborted) throw new Error(TRANSPORT_UNAVAILABLE);
    const request: Record<string, unknown> = { options: { type: 'directories', include_hidden: false } };
    if (path !== '') request.path = path;
    const result = await client.listDirectory(request);
    const listing: LibraryDirectoryListing = {
      path: text(result.path),
      entries: (Array.isArray(result.entries) ? result.entries : []).map((entry: Record<string, unknown>) => ({
        name: text(entry?.name),
        path: text(entry?.path),
      })),
    };
    if (typeof result.parent_path === 'string') listing.parent_path = result.parent_path;
    return listing;
  }

  private refreshSource(): void {
    const client = this.client;
    const capabilities = client?.capabilities() ?? [];
    const sessions = this.summariesSeen
      ? (client?.summaries() ?? []).filter((s) => s.trashed_at == null).map(librarySession)
      : this.source.sessions;
    this.source = {
      ...this.source,
      connected: client?.connectionStatus() === 'connected',
      writable: client?.supportsSharedSessionAccess ?? false,
      trash_supported: capabilities.includes('session.trash.v1'),
      visibility_supported: capabilities.includes('workspace.visibility.v1'),
      sessions,
    };
    this.host.dispatch({ type: 'update', source: this.source });
  }

  private useClient(client: LibraryClient | undefined): void {
    if (!this.initial && client === this.client) return;
    this.initial = false;
    for (const stop of this.stopClient) stop();
    this.stopClient = [];
    this.host.dispatch({ type: 'reset_transport' });
    this.client = client;
    this.summariesSeen = (client?.summaries().length ?? 0) > 0;
    if (client) {
      this.stopClient.push(
        client.onEvent((event) => {
          if (event.type === 'agent_notification') {
            this.host.dispatch({ type: 'notification', kind: text(event.kind) });
          } else if (
            event.type === 'summary_snapshot' ||
            event.type === 'summary_changed' ||
            event.type === 'summary_removed'
          ) {
            if (event.type === 'summary_snapshot' || this.source.sessions.length === 0) this.summariesSeen = true;
            this.refreshSource();
          }
        }),
        client.onConnectionState(() => this.refreshSource()),
      );
    }
    this.refreshSource();
  }
}
