// The page-side wrappers of the module's library classes: the sidebar's workflow (catalog,
// folder browser, navigation patches), the model on its own, and the session actions workflow.
// Absent values are absent members.
import { type ClientModule, WasmObject, WasmWorkflow } from './client';

export interface LibraryWorkspace {
  id: string;
  name: string;
  path: string;
  hidden: boolean;
}

export interface LibrarySession {
  id: string;
  workspace_id: string;
  title: string;
  status: string;
  last_activity_at: number;
  needs_input: boolean;
  responding: boolean;
  unread: boolean;
  cached: boolean;
}

export interface LibrarySource {
  workspaces: LibraryWorkspace[];
  sessions: LibrarySession[];
  visibility_supported: boolean;
  focused_session_id?: string;
  selected_workspace_id?: string;
  connected: boolean;
  writable: boolean;
  trash_supported: boolean;
  creating: boolean;
  busy_session_ids: string[];
  loading: boolean;
}

export interface LibraryOperation {
  token: number;
  kind: string;
  target: string;
  hidden?: boolean;
}

export interface LibraryDirectoryListing {
  path: string;
  parent_path?: string;
  entries: Array<{ name: string; path: string }>;
}

export interface LibrarySessionRow {
  session: LibrarySession;
  selected: boolean;
  indicator?: string;
  can_rename: boolean;
  can_stop: boolean;
  can_trash: boolean;
}

export interface LibraryWorkspaceRow {
  workspace: LibraryWorkspace;
  expanded: boolean;
  selected: boolean;
  can_create: boolean;
  can_hide: boolean;
  sessions: LibrarySessionRow[];
}

export interface LibraryHeader {
  revision: number;
  query: string;
  workspaces_expanded: boolean;
  orphan_sessions_expanded: boolean;
  selected_session?: LibrarySessionRow;
  selected_workspace_id?: string;
  loading: boolean;
  busy: boolean;
  can_refresh: boolean;
  can_open: boolean;
  empty: boolean;
  no_results: boolean;
  error?: string;
}

export interface LibrarySnapshot extends LibraryHeader {
  workspaces: LibraryWorkspaceRow[];
  registered_workspaces: LibraryWorkspace[];
  orphan_sessions: LibrarySessionRow[];
}

export interface LibraryBrowserSnapshot {
  revision: number;
  open: boolean;
  directory?: LibraryDirectoryListing;
  directory_path: string;
  directory_loading: boolean;
  directory_error?: string;
}

export interface LibraryPatch {
  header: LibraryHeader;
  reset: boolean;
  workspaces: LibraryWorkspaceRow[];
  removed_workspaces: string[];
  workspace_order?: string[];
  registered_workspaces?: LibraryWorkspace[];
  orphan_sessions?: LibrarySessionRow[];
}

export interface LibraryTransition {
  revision: number;
  browser_revision: number;
  operation?: LibraryOperation;
  effects: Array<{ type: string; [k: string]: unknown }>;
}

export type LibraryEvent = { type: string; [field: string]: unknown };

export class LibraryWorkflow extends WasmWorkflow<LibrarySnapshot, LibraryEvent> {
  constructor(module: ClientModule) {
    super(module, 'LibraryWorkflow');
  }

  override dispatch(event: LibraryEvent): LibraryTransition {
    return super.dispatch(event) as LibraryTransition;
  }

  snapshot_since(revision?: number): LibrarySnapshot | null {
    return this.call('snapshot_since', revision ?? null);
  }

  browser_snapshot(): LibraryBrowserSnapshot {
    return this.call('browser_snapshot');
  }

  browser_snapshot_since(revision?: number): LibraryBrowserSnapshot | null {
    return this.call('browser_snapshot_since', revision ?? null);
  }

  navigation_patch(revision?: number): LibraryPatch | null {
    return this.call('navigation_patch', revision ?? null);
  }

  is_current(operation: LibraryOperation): boolean {
    return this.call('is_current', operation);
  }

  operation_succeeded(operation: LibraryOperation): boolean {
    return this.call('operation_succeeded', operation);
  }
}

// The model call by call; the page uses the workflow, which embeds one.
export class LibraryModel extends WasmObject {
  constructor(module: ClientModule) {
    super(module, 'LibraryModel');
  }
  update(source: LibrarySource): LibrarySnapshot {
    return this.call('update', source);
  }
  search(query: string): LibrarySnapshot {
    return this.call('search', query);
  }
  toggle(id: string): LibrarySnapshot {
    return this.call('toggle', id);
  }
  begin(kind: string, target: string): LibraryOperation | undefined {
    return this.call<LibraryOperation | null>('begin', { kind, target }) ?? undefined;
  }
  finish(operation: LibraryOperation, failed: boolean): LibrarySnapshot {
    return this.call('finish', { operation, failed });
  }
  is_current(operation: LibraryOperation): boolean {
    return this.call('is_current', operation);
  }
  path_changed(path: string): LibrarySnapshot {
    return this.call('path_changed', path);
  }
  directories_finished(operation: LibraryOperation, listing?: LibraryDirectoryListing): LibrarySnapshot {
    return this.call('directories_finished', { operation, listing: listing ?? null });
  }
  close_browser(): LibrarySnapshot {
    return this.call('close_browser');
  }
  snapshot(): LibrarySnapshot {
    return this.call('snapshot');
  }
  browser_snapshot(): LibraryBrowserSnapshot {
    return this.call('browser_snapshot');
  }
}

export function workspaceCatalogInvalidated(module: ClientModule, frame: Uint8Array): boolean {
  return module.callFunction('workspace_catalog_invalidated', Array.from(frame)) as boolean;
}

// --- Session actions ---------------------------------------------------------------------------

export interface SessionActionSession {
  session_id: string;
  workspace_id: string;
  title: string;
  active_turn_id?: string;
  active: boolean;
  trashed: boolean;
  cached: boolean;
}

export interface SessionActionSource {
  scope: string;
  connected: boolean;
  fresh: boolean;
  writable: boolean;
  trash_supported: boolean;
  sessions: SessionActionSession[];
}

export interface SessionActionKey {
  scope: string;
  session_id: string;
  revision: string;
}

export interface SessionActionRequest {
  scope: string;
  session_id: string;
  command_id: string;
  action: 'rename' | 'trash' | 'restore' | 'delete';
  title?: string;
  stop_if_running: boolean;
  token: number;
}

export interface SessionActionDialog {
  key: SessionActionKey;
  kind: 'menu' | 'rename' | 'confirm:trash' | 'confirm:retry_trash' | 'confirm:delete';
  session_title: string;
  value: string;
  choices: Array<{ id: string; label: string; enabled: boolean; destructive: boolean }>;
  can_submit: boolean;
  submit_label: string;
  message?: string;
  error?: string;
}

export interface SessionActionOperation {
  key: SessionActionKey;
  session_title: string;
  action: string;
  busy: boolean;
  can_retry: boolean;
  can_dismiss: boolean;
  message: string;
}

export interface SessionActionTrashRow {
  key: SessionActionKey;
  title: string;
  workspace_id: string;
  selected: boolean;
  can_inspect: boolean;
  can_restore: boolean;
  can_delete: boolean;
}

export interface SessionActionsSnapshot {
  revision: number;
  dialog?: SessionActionDialog;
  operations: SessionActionOperation[];
  trash_open: boolean;
  can_open_trash: boolean;
  trash: SessionActionTrashRow[];
  selected_count: number;
  can_restore_selected: boolean;
  can_delete_selected: boolean;
  bulk_confirmation?: string;
  inspected_session_id?: string;
}

export class SessionActionsWorkflow extends WasmWorkflow<SessionActionsSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'SessionActionsWorkflow');
  }
}
