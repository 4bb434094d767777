// The library's share of the workbench: the header in the title bar, the sidebar with the search
// and the tree of workspaces and sessions, the "Open workspace" folder browser and the session
// trash with the session menu and its dialogs. It renders the controllers' snapshots; remote
// text (titles, names, paths) is only ever text content.
import { createSignal, For, Index, onCleanup, Show, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { ModalDialog } from '../components/ModalDialog';
import { icon, type IconName } from '../components/icons';
import type {
  LibraryBrowserSnapshot,
  LibrarySessionRow,
  LibrarySnapshot,
  SessionActionsSnapshot,
} from '../wasm/library';
import type { StopState } from '../wasm/interaction';
import type { LibraryController } from './host';
import type { SessionActionsController } from './actions';
import './library.css';

// The fixed indicator texts; anything else is drawn as no indicator.
const INDICATORS = new Set(['Responding', 'Unread', 'Needs input', 'Saved history']);

function Icon(props: { name: IconName }): JSX.Element {
  return <span class="qz-library__icon">{icon(props.name)}</span>;
}

function Chevron(props: { expanded: boolean }): JSX.Element {
  return <Icon name={props.expanded ? 'chevron-down' : 'chevron-right'} />;
}

export interface LibraryViewProps {
  library: LibraryController;
  actions: SessionActionsController;
  navigation: () => LibrarySnapshot;
  browser: () => LibraryBrowserSnapshot;
  sessionActions: () => SessionActionsSnapshot;
  computer: string;
  previousComputer?: string;
  onConnections?: () => void;
  onPrevious?: () => void;
  // The composer's part: whether a draft is shown, and opening a draft or a session.
  draftShown?: () => boolean;
  onNewSession?: (workspaceId?: string) => void;
  onSelectSession?: (sessionId: string, cached: boolean) => void;
  detail?: JSX.Element;
  // The stop control of a session, for its menu.
  stop?: SessionStop;
  // The read-only conversation of an inspected trashed session.
  inspection?: (sessionId: string) => JSX.Element;
}

export interface SessionStop {
  state: (sessionId: string) => StopState | undefined;
  stop: (sessionId: string) => void;
  retry: (sessionId: string) => void;
}

export function LibraryView(props: LibraryViewProps): JSX.Element {
  const [sidebarShown, setSidebarShown] = createSignal(true);
  let search: HTMLInputElement | undefined;
  const nav = () => props.navigation();
  const draft = () => props.draftShown?.() ?? false;

  const shortcut = (event: KeyboardEvent) => {
    // Nothing while the title bar's workbench slot is inert (the settings overlay is open).
    if (document.querySelector('.desktop-window__workbench')?.closest('[inert]')) return;
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k') {
      event.preventDefault();
      setSidebarShown(true);
      queueMicrotask(() => search?.focus());
    }
  };
  document.addEventListener('keydown', shortcut);
  onCleanup(() => document.removeEventListener('keydown', shortcut));

  const context = () => {
    if (draft()) return 'New session';
    const id = nav().selected_workspace_id;
    return nav().registered_workspaces.find((w) => w.id === id)?.name ?? '';
  };

  const header = (
    <header class="qz-library__header">
      <button
        type="button"
        class="qz-library__computer"
        title="Manage connections"
        aria-label={`Active computer: ${props.computer}. Manage connections`}
        onClick={() => props.onConnections?.()}
      >
        <b>{props.computer}</b>
        <Icon name="chevron-down" />
      </button>
      <Show when={props.previousComputer}>
        {(name) => (
          <button
            type="button"
            class="qz-library__previous"
            title={`Switch to ${name()}`}
            aria-label={`Switch to ${name()}`}
            onClick={() => props.onPrevious?.()}
          >
            {`← ${name()}`}
          </button>
        )}
      </Show>
      <span class="qz-library__context">
        {context()}
        <Show when={!draft() && nav().selected_session}>
          {(row) => (
            <>
              {' / '}
              <b>{row().session.title}</b>
            </>
          )}
        </Show>
      </span>
      <button
        type="button"
        class="qz-library__toggle"
        title="Toggle sidebar"
        aria-label="Toggle sidebar"
        aria-expanded={sidebarShown() ? 'true' : 'false'}
        onClick={() => setSidebarShown(!sidebarShown())}
      >
        <Icon name="menu" />
      </button>
    </header>
  );

  const slot = document.querySelector('.desktop-window__workbench');
  const row = (session: LibrarySessionRow) => (
    <div class="qz-library__session-row">
      <button
        type="button"
        class="qz-library__session"
        aria-current={session.selected && !draft() ? 'page' : undefined}
        onClick={() => {
          props.onSelectSession?.(session.session.id, session.session.cached);
          void props.library.perform('focus', session.session.id);
        }}
      >
        <span>{session.session.title}</span>
        <Show when={session.indicator && INDICATORS.has(session.indicator) ? session.indicator : undefined}>
          {(indicator) => (
            <small
              class="qz-library__session-indicator"
              role="img"
              data-status={indicator()}
              aria-label={indicator()}
              title={indicator()}
            />
          )}
        </Show>
      </button>
      <button
        type="button"
        class="qz-library__session-more"
        aria-label={`Session actions for ${session.session.title}`}
        disabled={session.session.cached}
        onClick={() => props.actions.open(session.session.id)}
      >
        <Icon name="ellipsis" />
      </button>
    </div>
  );

  return (
    <section class="qz-library">
      <Show when={slot} fallback={header}>
        {(target) => <Portal mount={target() as HTMLElement}>{header}</Portal>}
      </Show>
      <div class="qz-library__layout">
        <aside class="qz-library__sidebar" aria-label="Workspaces and sessions" hidden={!sidebarShown()}>
          <label class="qz-library__search">
            <Icon name="search" />
            <input
              ref={search}
              type="search"
              aria-label="Search sessions"
              placeholder="Search sessions"
              value={nav().query}
              onInput={(event) => props.library.search(event.currentTarget.value)}
            />
            <kbd>Ctrl K</kbd>
          </label>
          <div class="qz-library__tree" aria-busy={nav().loading ? 'true' : 'false'}>
            <div class="qz-library__actions">
              <button
                type="button"
                class="qz-library__section"
                aria-expanded={nav().workspaces_expanded ? 'true' : 'false'}
                onClick={() => props.library.toggle('section:workspaces')}
              >
                <h2>Workspaces</h2>
                <Chevron expanded={nav().workspaces_expanded} />
              </button>
              <button
                type="button"
                aria-label="New session"
                title="New session"
                onClick={() => props.onNewSession?.()}
              >
                +
              </button>
              <button
                type="button"
                aria-label="Open workspace"
                title="Open workspace"
                disabled={!nav().can_open}
                onClick={() => props.library.openBrowser()}
              >
                <Icon name="folder-plus" />
              </button>
            </div>
            <Show when={nav().error}>
              {(error) => (
                <p class="qz-library__error" role="alert">
                  {error()}
                </p>
              )}
            </Show>
            <Show when={nav().orphan_sessions.length > 0}>
              <button
                type="button"
                class="qz-library__section"
                aria-expanded={nav().orphan_sessions_expanded ? 'true' : 'false'}
                onClick={() => props.library.toggle('section:orphans')}
              >
                <h2>Orphan sessions</h2>
                <Chevron expanded={nav().orphan_sessions_expanded} />
              </button>
              <Show when={nav().orphan_sessions_expanded}>
                <For each={nav().orphan_sessions}>{row}</For>
              </Show>
            </Show>
            <Show when={nav().workspaces_expanded}>
              <For each={nav().workspaces}>
                {(group) => (
                  <section class="qz-library__group">
                    <header class="qz-library__workspace">
                      <button
                        type="button"
                        title={group.workspace.path}
                        aria-expanded={group.expanded ? 'true' : 'false'}
                        onClick={() => props.library.toggle(group.workspace.id)}
                      >
                        <Chevron expanded={group.expanded} />
                        <span>{group.workspace.name}</span>
                      </button>
                      <button
                        type="button"
                        title="New session"
                        aria-label={`New session in ${group.workspace.name}`}
                        onClick={() => props.onNewSession?.(group.workspace.id)}
                      >
                        +
                      </button>
                      <button
                        type="button"
                        aria-label={`Close workspace ${group.workspace.name}`}
                        title={
                          group.can_hide
                            ? 'Close workspace'
                            : 'Update the Agent to close workspaces across clients'
                        }
                        disabled={!group.can_hide}
                        onClick={() => void props.library.perform('hide', group.workspace.id)}
                      >
                        ×
                      </button>
                    </header>
                    <Show when={group.expanded}>
                      <Show
                        when={group.sessions.length > 0}
                        fallback={<p class="qz-library__empty">No sessions yet</p>}
                      >
                        <For each={group.sessions}>{row}</For>
                      </Show>
                    </Show>
                  </section>
                )}
              </For>
            </Show>
            <Show when={nav().empty && !nav().loading}>
              <p class="qz-library__empty">Open a folder on your computer to find your sessions.</p>
            </Show>
            <Show when={nav().no_results}>
              <p class="qz-library__empty">No matching sessions</p>
            </Show>
          </div>
          <button
            type="button"
            class="qz-library__trash"
            disabled={!props.sessionActions().can_open_trash}
            onClick={() => props.actions.trash(true)}
          >
            <Icon name="trash-2" />
            Session trash
          </button>
        </aside>
        <main class="qz-library__detail">{props.detail}</main>
      </div>
      <Show when={props.browser().open}>
        <ModalDialog title="Open workspace" onClose={() => props.library.closeBrowser()}>
          <FolderBrowser
            library={props.library}
            navigation={props.navigation}
            browser={props.browser}
            onDone={() => props.library.closeBrowser()}
          />
        </ModalDialog>
      </Show>
      <SessionTrashDialog
        actions={props.actions}
        snapshot={props.sessionActions}
        onConnections={props.onConnections}
        stop={props.stop}
        inspection={props.inspection}
      />
    </section>
  );
}

export function FolderBrowser(props: {
  library: LibraryController;
  navigation: () => LibrarySnapshot;
  browser: () => LibraryBrowserSnapshot;
  onDone: () => void;
}): JSX.Element {
  const b = () => props.browser();
  const loading = () => b().directory_loading;
  const canOpen = () => props.navigation().can_open;
  return (
    <div class="qz-library__open">
      <h3>Registered workspaces</h3>
      <For each={props.navigation().registered_workspaces}>
        {(workspace) => (
          <button
            type="button"
            onClick={async () => {
              if (await props.library.perform('workspace', workspace.id)) props.onDone();
            }}
          >
            {workspace.name}
            <small>{workspace.path}</small>
          </button>
        )}
      </For>
      <h3>Folders on your computer</h3>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          props.library.browse(b().directory_path);
        }}
      >
        <label>
          Folder path
          <input
            type="text"
            value={b().directory_path}
            onInput={(event) => props.library.pathChanged(event.currentTarget.value)}
          />
        </label>
        <button type="submit" disabled={loading() || !canOpen()}>
          Browse
        </button>
      </form>
      <Show when={b().directory?.parent_path}>
        {(parent) => (
          <button type="button" disabled={loading()} onClick={() => props.library.browse(parent())}>
            Parent folder
          </button>
        )}
      </Show>
      <Show when={loading()}>
        <p role="status">Loading folders…</p>
      </Show>
      <Show when={b().directory_error ?? props.navigation().error}>
        {(error) => (
          <p class="qz-library__error" role="alert">
            {error()}
          </p>
        )}
      </Show>
      <div class="qz-library__folders">
        <For each={b().directory?.entries ?? []}>
          {(entry) => (
            <button type="button" disabled={loading()} onClick={() => props.library.browse(entry.path)}>
              {entry.name}
            </button>
          )}
        </For>
      </div>
      <button
        type="button"
        class="qz-library__open-folder"
        disabled={b().directory_path.trim() === '' || loading() || props.navigation().busy || !canOpen()}
        onClick={async () => {
          if (await props.library.perform('open', b().directory_path)) props.onDone();
        }}
      >
        {props.navigation().busy ? 'Opening…' : 'Open folder'}
      </button>
    </div>
  );
}

function Notices(props: { actions: SessionActionsController; snapshot: () => SessionActionsSnapshot }): JSX.Element {
  return (
    <div class="qz-session-operations">
      <For each={props.snapshot().operations}>
        {(operation) => (
          <div class="qz-session-operation" role="status">
            <b>{operation.session_title || 'New session'}</b> <span>{operation.message}</span>
            <Show when={operation.can_retry}>
              <button type="button" onClick={() => props.actions.dispatch({ type: 'retry', key: operation.key })}>
                Retry same action
              </button>
            </Show>
            <Show when={operation.can_dismiss}>
              <button
                type="button"
                onClick={() => props.actions.dispatch({ type: 'dismiss_operation', key: operation.key })}
              >
                Dismiss
              </button>
            </Show>
          </div>
        )}
      </For>
    </div>
  );
}

// The menu's stop control of a session whose turn is running: it stops the turn (or retries an
// unconfirmed stop) and closes the menu.
function SessionMenuStop(props: { stop: SessionStop; sessionId: string; onDone: () => void }): JSX.Element {
  const state = () => props.stop.state(props.sessionId);
  const retrying = () => state()?.can_retry === true;
  return (
    <button
      type="button"
      disabled={!state()?.can_stop && !retrying()}
      onClick={() => {
        if (retrying()) props.stop.retry(props.sessionId);
        else props.stop.stop(props.sessionId);
        props.onDone();
      }}
    >
      {retrying() ? 'Retry stopping response' : 'Stop response'}
    </button>
  );
}

export function SessionTrashDialog(props: {
  actions: SessionActionsController;
  snapshot: () => SessionActionsSnapshot;
  // The read-only conversation of an inspected trashed session, when the workbench gives one.
  inspection?: (sessionId: string) => JSX.Element;
  onConnections?: () => void;
  stop?: SessionStop;
}): JSX.Element {
  const s = () => props.snapshot();
  const allSelected = () => s().trash.length > 0 && s().trash.every((row) => row.selected);
  const anyBusy = () => s().operations.some((operation) => operation.busy);
  const title = (raw: string) => (raw.trim() === '' ? 'New session' : raw);
  const stopOf = (sessionId: string) => props.stop?.state(sessionId);
  const dialogTitle = () => {
    const dialog = s().dialog!;
    if (dialog.kind === 'menu') return title(dialog.session_title);
    if (dialog.kind === 'rename') return 'Rename session';
    if (dialog.kind === 'confirm:delete') return 'Delete session permanently?';
    return 'Move session to trash?';
  };
  return (
    <>
      <Show when={!s().trash_open && !s().dialog && s().operations.length > 0}>
        <Notices actions={props.actions} snapshot={props.snapshot} />
      </Show>
      <Show when={s().trash_open}>
        <ModalDialog title="Session trash" onClose={() => props.actions.trash(false)}>
          <div class="qz-session-actions">
            <p>Restore a conversation or permanently delete it.</p>
            <Notices actions={props.actions} snapshot={props.snapshot} />
            <Show
              when={s().inspected_session_id}
              fallback={
                <>
                  <div class="qz-trash-toolbar">
                    <label>
                      <input
                        type="checkbox"
                        aria-label="Select all sessions"
                        checked={allSelected()}
                        onChange={(event) => props.actions.selectAll(event.currentTarget.checked)}
                      />
                      Select all
                    </label>
                    <span>{`${s().selected_count} selected`}</span>
                    <button
                      type="button"
                      disabled={!s().can_restore_selected}
                      onClick={() => props.actions.bulk('restore')}
                    >
                      Restore selected
                    </button>
                    <button
                      type="button"
                      class="qz-session-danger"
                      disabled={!s().can_delete_selected}
                      onClick={() => props.actions.bulk('delete')}
                    >
                      Delete selected
                    </button>
                    <button
                      type="button"
                      class="qz-session-danger"
                      disabled={s().trash.length === 0 || anyBusy()}
                      onClick={() => {
                        props.actions.selectAll(true);
                        props.actions.bulk('delete');
                      }}
                    >
                      Empty trash
                    </button>
                  </div>
                  <Show when={s().trash.length > 0} fallback={<p>Trash is empty.</p>}>
                    <For each={s().trash}>
                      {(row) => (
                        <div class="qz-session-trash-row">
                          <b>{title(row.title)}</b>
                          <input
                            type="checkbox"
                            aria-label={`Select ${title(row.title)}`}
                            checked={row.selected}
                            onChange={(event) => props.actions.selectTrash(row.key, event.currentTarget.checked)}
                          />
                          <button type="button" disabled={!row.can_inspect} onClick={() => props.actions.inspect(row.key)}>
                            Inspect conversation
                          </button>
                          <button
                            type="button"
                            disabled={!row.can_restore}
                            onClick={() => props.actions.choose(row.key, 'restore')}
                          >
                            Restore
                          </button>
                          <button
                            type="button"
                            class="qz-session-danger"
                            disabled={!row.can_delete}
                            onClick={() => props.actions.choose(row.key, 'delete')}
                          >
                            Delete permanently
                          </button>
                        </div>
                      )}
                    </For>
                  </Show>
                  <Show when={s().bulk_confirmation}>
                    {(revision) => (
                      <section
                        class="qz-trash-confirmation"
                        role="alertdialog"
                        aria-label="Delete selected sessions permanently?"
                      >
                        <p>
                          {`Permanently delete ${s().selected_count} conversations and their attachments? This cannot be undone.`}
                        </p>
                        <button
                          type="button"
                          class="qz-session-danger"
                          disabled={!s().can_delete_selected}
                          onClick={() => props.actions.confirmBulk(revision())}
                        >
                          Delete permanently
                        </button>
                        <button
                          type="button"
                          ref={(element) => queueMicrotask(() => element.focus())}
                          onClick={() => props.actions.dispatch({ type: 'dismiss_bulk' })}
                        >
                          Cancel
                        </button>
                      </section>
                    )}
                  </Show>
                </>
              }
            >
              {(id) => (
                <>
                  <button type="button" onClick={() => props.actions.dispatch({ type: 'close_inspection' })}>
                    Back to trash
                  </button>
                  <p>Read-only · This conversation is in Trash.</p>
                  <section aria-label="Deleted conversation">
                    <h3>Deleted conversation</h3>
                    {props.inspection?.(id())}
                  </section>
                </>
              )}
            </Show>
          </div>
        </ModalDialog>
      </Show>
      <Show when={s().dialog}>
        {(dialog) => (
          <ModalDialog
            title={dialogTitle()}
            onClose={() => props.actions.dispatch({ type: 'dismiss_dialog', key: dialog().key })}
          >
            <div class="qz-session-actions">
              <Notices actions={props.actions} snapshot={props.snapshot} />
              <Show
                when={dialog().kind !== 'menu'}
                fallback={
                  <>
                    {/* Every snapshot brings new choice objects: kept by position, a button stays
                        the same element while its session changes, so a press that lands between
                        two snapshots is not lost on a replaced button. */}
                    <Index each={dialog().choices}>
                      {(choice) => (
                        <button
                          type="button"
                          class={choice().destructive ? 'qz-session-danger' : undefined}
                          disabled={!choice().enabled}
                          onClick={() => props.actions.choose(dialog().key, choice().id)}
                        >
                          {choice().label}
                        </button>
                      )}
                    </Index>
                    <Show when={props.stop && stopOf(dialog().key.session_id)?.active_turn_id !== undefined}>
                      <SessionMenuStop
                        stop={props.stop!}
                        sessionId={dialog().key.session_id}
                        onDone={() => props.actions.dispatch({ type: 'dismiss_dialog', key: dialog().key })}
                      />
                    </Show>
                    <Show when={props.onConnections}>
                      {(change) => (
                        <button
                          type="button"
                          onClick={() => {
                            props.actions.dispatch({ type: 'dismiss_dialog', key: dialog().key });
                            change()();
                          }}
                        >
                          Change computer
                        </button>
                      )}
                    </Show>
                  </>
                }
              >
                <form
                  onSubmit={(event) => {
                    event.preventDefault();
                    props.actions.submit(dialog().key);
                  }}
                >
                  <Show
                    when={dialog().kind === 'rename'}
                    fallback={<b>{title(dialog().session_title)}</b>}
                  >
                    <label>
                      Session name
                      <input
                        type="text"
                        value={dialog().value}
                        aria-invalid={dialog().error ? 'true' : undefined}
                        aria-describedby={dialog().error ? 'qz-session-rename-error' : undefined}
                        onInput={(event) => props.actions.edit(dialog().key, event.currentTarget.value)}
                      />
                    </label>
                  </Show>
                  <Show when={dialog().message}>{(message) => <p>{message()}</p>}</Show>
                  <p id="qz-session-rename-error" role="alert" class="qz-session-danger">
                    {dialog().error ?? ''}
                  </p>
                  <button
                    type="submit"
                    class={dialog().kind === 'rename' ? undefined : 'qz-session-danger'}
                    disabled={!dialog().can_submit}
                  >
                    {dialog().submit_label}
                  </button>
                </form>
              </Show>
              <button type="button" onClick={() => props.actions.dispatch({ type: 'dismiss_dialog', key: dialog().key })}>
                Cancel
              </button>
            </div>
          </ModalDialog>
        )}
      </Show>
    </>
  );
}
