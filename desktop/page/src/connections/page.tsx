// The Connections page: the computers the coding agents can run on, their state, and the
// actions to connect, switch and disconnect. Once a computer is active the person continues to
// its workbench, which replaces the page until they come back. Every name on this page comes
// from someone else (the account, a saved entry): it is only ever set as text.
import { createEffect, createMemo, createSignal, For, onCleanup, onMount, Show, type JSX } from 'solid-js';
import type { ClientModule } from '../wasm/client';
import { ConnectionsWorkflow, type ComputerRow, type ConnectionsSnapshot } from '../wasm/connections';
import { AccessWorkflow, type AccessCommand, type AccessSnapshot } from '../wasm/access';
import { AccessController, type AccessConnector } from './access';
import { ConnectionsHost, type ConnectionsConnector } from './host';
import { rowStatus } from './status';
import { AGENT_STATE_EVENT, AgentStatusNotice, readAgentStatus, type AgentStatus } from './agent_status';
import { ModalDialog } from '../components/ModalDialog';
import {
  AccessRequestsDialog,
  ConnectionRequestsDialog,
  IncomingRequests,
  ManageDevicesDialog,
} from './dialogs/access';
import { AddComputerDialog } from './dialogs/add_computer';
import { PairingDialog } from './dialogs/pairing';
import './dialogs/dialogs.css';
import './connections.css';
import './agent_status.css';

export const START_FAILED = 'Could not start Orbivel. Please restart the app.';
// The shell's word that this computer's Agent is now linked to the account (or needs attention).
export const REGISTRATION_EVENT = 'desktop-computer-registration';

export interface PageConnector extends ConnectionsConnector, AccessConnector {
  sessionClient(): unknown;
  subscribeClient(callback: (client: unknown) => void): () => void;
}

export interface ConnectionsServices {
  load: () => Promise<ClientModule>;
  createConnector: () => PageConnector;
  // The shell's commands, for the access requests of this desktop.
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  // The shell's events, for the state of this computer's Agent.
  listen?: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
}

export interface WorkbenchProps {
  profileId: string;
  name: string;
  client: unknown;
  subscribeClient: (callback: (client: unknown) => void) => () => void;
  previousName?: string;
  switchBack?: () => void;
  onCodingAgents?: () => void;
  onFeedbackContext?: (gather: (() => unknown) | undefined) => void;
  back: () => void;
}

export interface ConnectionsPageProps {
  services: ConnectionsServices;
  onClient?: (client: unknown, profileId: string) => void;
  onSnapshot?: (snapshot: ConnectionsSnapshot) => void;
  onSignOut: () => void;
  signingOut: boolean;
  signOutError?: string;
  onCodingAgents?: () => void;
  onFeedbackContext?: (gather: (() => unknown) | undefined) => void;
  workbench?: (props: WorkbenchProps) => JSX.Element;
}

export type DialogPage =
  | { page: 'requests'; computer?: string }
  | { page: 'devices' }
  | { page: 'pair' }
  | { page: 'incoming' }
  | { page: 'add' };

const DIALOG_TITLES: Record<DialogPage['page'], string> = {
  requests: 'Access requests',
  devices: 'Manage devices',
  pair: 'Connect a device',
  incoming: 'Connection requests',
  add: 'Add computer',
};

const NO_ACCESS: AccessSnapshot = { revision: -1, computers: [], requests: [], busy: false };
const EMPTY: ConnectionsSnapshot = { loading: true, computers: [], reconnecting: false, revision: -1 };

export function ConnectionsPage(props: ConnectionsPageProps): JSX.Element {
  const [snapshot, setSnapshot] = createSignal<ConnectionsSnapshot>(EMPTY);
  const [startError, setStartError] = createSignal<string>();
  const [workbench, setWorkbench] = createSignal(false);
  const [client, setClient] = createSignal<unknown>();
  const [access, setAccess] = createSignal<AccessSnapshot>(NO_ACCESS);
  const [dialog, setDialog] = createSignal<DialogPage>();
  const [agentStatus, setAgentStatus] = createSignal<AgentStatus>();
  const [localComputer, setLocalComputer] = createSignal<string>();
  const incoming = new IncomingRequests(props.services.invoke);
  let accessController: AccessController | undefined;
  const connector = props.services.createConnector();
  let host: ConnectionsHost | undefined;
  const [started, setStarted] = createSignal(false);
  let disposed = false;
  const stops: Array<() => void> = [];

  const tellClient = () => {
    const s = snapshot();
    props.onClient?.(connector.sessionClient(), s.active_profile_id ?? s.connecting_profile_id ?? '');
  };
  const show = (next: ConnectionsSnapshot) => {
    setSnapshot(next);
    tellClient();
    props.onSnapshot?.(next);
  };
  const onVisibility = () => host?.setForeground(!document.hidden);

  onMount(() => {
    props.services.listen?.(AGENT_STATE_EVENT, (payload) => setAgentStatus(readAgentStatus(payload))).then(
      (stop) => (disposed ? stop() : stops.push(stop)),
      (error: unknown) => console.warn('The Agent’s state cannot be followed', error),
    );
    // Once linked, this computer is among the account's computers: list them again now rather
    // than at the next poll, so its menu offers "Manage devices" at once.
    props.services.listen?.(REGISTRATION_EVENT, (payload) => {
      if ((payload as { state?: unknown } | null)?.state === 'linked') host?.refresh();
    }).then(
      (stop) => (disposed ? stop() : stops.push(stop)),
      (error: unknown) => console.warn('This computer’s link cannot be followed', error),
    );
    stops.push(connector.subscribeAccount(() => void incoming.load()));
    stops.push(
      connector.subscribeClient((next) => {
        setClient(() => next);
        tellClient();
      }),
    );
    props.services.load().then(
      (module) => {
        if (disposed) return;
        accessController = new AccessController(
          new AccessWorkflow(module),
          connector,
          props.services.invoke,
          () => host?.refresh(),
          setAccess,
          setLocalComputer,
        );
        host = new ConnectionsHost(new ConnectionsWorkflow(module, true), connector, show);
        document.addEventListener('visibilitychange', onVisibility);
        host.setForeground(!document.hidden);
        setStarted(true);
      },
      (error: unknown) => {
        console.warn('The Connections page could not start', error);
        if (!disposed) setStartError(START_FAILED);
      },
    );
  });
  onCleanup(() => {
    disposed = true;
    document.removeEventListener('visibilitychange', onVisibility);
    for (const stop of stops) stop();
    props.onClient?.(undefined, '');
    accessController?.dispose();
    accessController = undefined;
    host?.dispose();
    host = undefined;
  });

  const rowOf = (profile: string | undefined) =>
    profile === undefined ? undefined : snapshot().computers.find((row) => row.profile_id === profile);
  const activeRow = () => rowOf(snapshot().active_profile_id);
  const previousRow = () => {
    const s = snapshot();
    return s.previous_profile_id !== s.active_profile_id ? rowOf(s.previous_profile_id) : undefined;
  };
  const attemptRunning = () => snapshot().connecting_profile_id !== undefined;
  // Rows are keyed by id: a poll that brings the same computers keeps their elements (and focus).
  const ids = createMemo(
    () => snapshot().computers.map((row) => row.id),
    undefined,
    { equals: (a, b) => a.length === b.length && a.every((id, n) => id === b[n]) },
  );
  const switchBack = () => {
    const previous = previousRow();
    if (previous?.profile_id !== undefined && !attemptRunning()) host?.connect(previous.profile_id);
  };
  const inWorkbench = () => workbench() && snapshot().active_profile_id !== undefined;
  // The lists are kept fresh only while the page is shown: the workbench covers it.
  const shown = createMemo(() => !inWorkbench());
  createEffect(() => {
    if (started()) host?.setVisible(shown());
  });
  const closeDialog = () => {
    setDialog(undefined);
    accessController?.closeDevices();
  };
  const perform = (command: AccessCommand) => accessController?.perform(command);
  const openIncoming = () => {
    setDialog({ page: 'incoming' });
    void incoming.load();
  };
  const rowActions: RowActions = {
    requestAccess: (computerId) => {
      setDialog({ page: 'requests', computer: computerId });
      perform({ type: 'request', computer_id: computerId });
    },
    manageDevices: (computerId) => {
      setDialog({ page: 'devices' });
      perform({ type: 'devices', computer_id: computerId });
    },
    pair: () => setDialog({ page: 'pair' }),
    incoming: openIncoming,
    incomingCount: () => incoming.list().length,
    localComputerId: () => localComputer(),
  };

  return (
    <>
      <AgentStatusNotice
        status={agentStatus()}
        recovery={{
          localInUse: () => snapshot().active_profile_id === 'local',
          connectLocal: () => host?.connect('local'),
          invoke: props.services.invoke,
          onCodingAgents: props.onCodingAgents,
        }}
      />
      <main class="qz-connections" hidden={inWorkbench()} inert={inWorkbench()}>
        <header class="qz-connections__top">
          <span class="qz-connections__label">Set up · Connections</span>
          <div class="qz-connections__top-actions">
            <Show when={previousRow()}>
              {(previous) => (
                <button type="button" disabled={attemptRunning()} onClick={switchBack}>
                  {'Switch to '}
                  {previous().name}
                </button>
              )}
            </Show>
            <button type="button" disabled={snapshot().loading} onClick={() => host?.refresh()}>
              {snapshot().loading ? 'Refreshing…' : 'Refresh'}
            </button>
            <button type="button" disabled={props.signingOut} onClick={() => props.onSignOut()}>
              Sign out
            </button>
          </div>
        </header>
        <div class="qz-connections__heading">
          <h1>Connections</h1>
          <button type="button" title="Add computer" onClick={() => setDialog({ page: 'add' })}>
            + Add computer
          </button>
        </div>
        <p class="qz-connections__intro">
          Choose an active connection for your coding agents. Switch whenever you need to.
        </p>
        <Show when={access().requests.some((request) => !request.hidden)}>
          <button
            type="button"
            class="qz-connections__connect qz-connections__requests"
            onClick={() => setDialog({ page: 'requests' })}
          >
            Access requests
          </button>
        </Show>
        <Show when={snapshot().discovery_error}>
          {(error) => (
            <div class="qz-connections__warning" role="alert">
              <span>{error()}</span>
              <button type="button" disabled={snapshot().loading} onClick={() => host?.refresh()}>
                Retry
              </button>
            </div>
          )}
        </Show>
        <Show when={startError()}>
          {(error) => (
            <p class="qz-connections__error" role="alert">
              {error()}
            </p>
          )}
        </Show>
        <Show when={props.signOutError}>
          {(error) => (
            <p class="qz-connections__error" role="alert">
              {error()}
            </p>
          )}
        </Show>
        <Show when={snapshot().connection_error}>
          {(error) => (
            <p class="qz-connections__error" role="alert">
              {error()}
            </p>
          )}
        </Show>
        <Show when={snapshot().loading && snapshot().computers.length === 0 && !startError()}>
          <p class="qz-connections__loading" role="status">
            Loading computers…
          </p>
        </Show>
        <Show when={attemptRunning() && !rowOf(snapshot().connecting_profile_id)}>
          <div class="qz-connections__warning" role="status">
            <span>Connecting… </span>
            <button type="button" onClick={() => host?.cancel()}>
              Cancel connection
            </button>
          </div>
        </Show>
        <Show when={snapshot().computers.length > 0}>
          <ul class="qz-connections__list" aria-label="Computers">
            <For each={ids()}>
              {(id) => {
                const row = () => snapshot().computers.find((r) => r.id === id);
                return (
                  <Show when={row()}>
                    {(current) => (
                      <Row
                        row={current()}
                        snapshot={snapshot()}
                        access={access()}
                        host={() => host}
                        actions={rowActions}
                      />
                    )}
                  </Show>
                );
              }}
            </For>
          </ul>
        </Show>
        <button
          type="button"
          class="qz-connections__continue"
          disabled={snapshot().active_profile_id === undefined}
          onClick={() => setWorkbench(true)}
        >
          Continue
        </button>
        <Show when={dialog()} keyed>
          {(open) => (
            <ModalDialog title={DIALOG_TITLES[open.page] ?? 'Connections'} onClose={closeDialog}>
              {open.page === 'requests' ? (
                <AccessRequestsDialog
                  snapshot={access()}
                  computerId={open.computer}
                  refresh={() => host?.refresh()}
                  perform={perform}
                  connect={(profileId) => {
                    closeDialog();
                    host?.connect(profileId);
                  }}
                />
              ) : open.page === 'devices' ? (
                <ManageDevicesDialog snapshot={access()} perform={perform} />
              ) : open.page === 'pair' ? (
                <PairingDialog invoke={props.services.invoke} />
              ) : open.page === 'incoming' ? (
                <ConnectionRequestsDialog
                  list={incoming.list()}
                  loading={incoming.loading()}
                  error={incoming.error()}
                  refresh={() => incoming.load()}
                  invoke={props.services.invoke}
                />
              ) : (
                <AddComputerDialog
                  invoke={props.services.invoke}
                  saved={() => {
                    closeDialog();
                    host?.refresh();
                  }}
                />
              )}
            </ModalDialog>
          )}
        </Show>
      </main>
      <Show when={inWorkbench() ? snapshot().active_profile_id : undefined} keyed>
        {(profileId) =>
          (props.workbench ?? WorkbenchStandIn)({
            profileId,
            name: activeRow()?.name ?? 'Computer',
            client: client(),
            subscribeClient: (callback) => connector.subscribeClient(callback),
            previousName: previousRow()?.name,
            switchBack,
            onCodingAgents: props.onCodingAgents,
            onFeedbackContext: props.onFeedbackContext,
            back: () => setWorkbench(false),
          })
        }
      </Show>
    </>
  );
}

interface RowActions {
  requestAccess: (computerId: string) => void;
  manageDevices: (computerId: string) => void;
  pair: () => void;
  incoming: () => void;
  incomingCount: () => number;
  localComputerId: () => string | undefined;
}

function Row(props: {
  row: ComputerRow;
  snapshot: ConnectionsSnapshot;
  access: AccessSnapshot;
  host: () => ConnectionsHost | undefined;
  actions: RowActions;
}): JSX.Element {
  const profile = () => props.row.profile_id;
  const active = () => profile() !== undefined && props.snapshot.active_profile_id === profile();
  const connecting = () => profile() !== undefined && props.snapshot.connecting_profile_id === profile();
  const otherConnecting = () => props.snapshot.connecting_profile_id !== undefined && !connecting();
  const requested = () => props.access.requests.some((r) => r.computer_id === props.row.id);
  const mayRequest = () => props.access.computers.some((c) => c.id === props.row.id && c.can_request);
  const local = () => props.row.is_local;
  // The access workflow knows this computer under its account id, the others under their row id.
  const accessId = () => (local() ? props.actions.localComputerId() : props.row.id);
  const knownToAccess = () => {
    const id = accessId();
    return id !== undefined && props.access.computers.some((c) => c.id === id);
  };
  const hasMenu = () => local() || knownToAccess() || active();
  let menu: HTMLDetailsElement | undefined;
  const choose = (action: () => void) => {
    if (menu) menu.open = false;
    menu?.querySelector('summary')?.focus();
    action();
  };
  return (
    <li class="qz-connections__row" classList={{ 'qz-connections__row--active': active() }}>
      <span class="qz-connections__icon" aria-hidden="true" />
      <div class="qz-connections__info">
        <strong>{props.row.name}</strong>
        <span class="qz-connections__status" classList={{ 'qz-connections__status--active': active() }}>
          {rowStatus(props.row, props.snapshot)}
        </span>
      </div>
      <Show
        when={profile() !== undefined}
        fallback={
          <button
            type="button"
            class="qz-connections__connect"
            disabled={!mayRequest() && !requested()}
            onClick={() => props.actions.requestAccess(props.row.id)}
          >
            {requested() ? 'View request' : 'Request access'}
          </button>
        }
      >
        <Show when={!active()}>
          <button
            type="button"
            class="qz-connections__connect"
            disabled={otherConnecting()}
            onClick={() => (connecting() ? props.host()?.cancel() : props.host()?.connect(profile()!))}
          >
            {connecting() ? 'Cancel connection' : 'Connect'}
          </button>
        </Show>
      </Show>
      <Show when={local() && props.actions.incomingCount() > 0}>
        <button type="button" class="qz-connections__connect" onClick={() => props.actions.incoming()}>
          {`Review requests · ${props.actions.incomingCount()}`}
        </button>
      </Show>
      <Show when={hasMenu()}>
        <details class="qz-computer-menu" ref={menu}>
          <summary aria-label={`More options for ${props.row.name}`} title={`More options for ${props.row.name}`}>
            ···
          </summary>
          <div class="qz-computer-menu__items">
            <Show when={local()}>
              <button type="button" onClick={() => choose(() => props.actions.pair())}>
                Connect a device
              </button>
              <button type="button" onClick={() => choose(() => props.actions.incoming())}>
                Incoming requests
              </button>
            </Show>
            <Show when={knownToAccess()}>
              <button type="button" onClick={() => choose(() => props.actions.manageDevices(accessId()!))}>
                Manage devices
              </button>
            </Show>
            <Show when={active()}>
              <button type="button" onClick={() => choose(() => props.host()?.cancel())}>
                Disconnect
              </button>
            </Show>
          </div>
        </details>
      </Show>
    </li>
  );
}

// Shown in place of the workbench until one is given: the computer in use and the way back.
function WorkbenchStandIn(props: WorkbenchProps): JSX.Element {
  return (
    <section class="qz-workbench" aria-label={props.name}>
      <h1>{props.name}</h1>
      <button type="button" onClick={() => props.back()}>
        Connections
      </button>
    </section>
  );
}
