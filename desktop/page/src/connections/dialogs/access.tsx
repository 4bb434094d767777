// The device access dialogs: this desktop's outgoing requests and the devices of one computer
// (both rendered from the access workflow's snapshot), and the incoming requests that the
// account addressed to this computer's local Agent (decided here through the shell). Every
// name and code shown comes from elsewhere and is only ever set as text.
import { createSignal, For, Show, type JSX } from 'solid-js';
import type { AccessCommand, AccessSnapshot } from '../../wasm/access';
import { ModalDialog } from '../../components/ModalDialog';
import { ComparisonCode, SetupError } from './setup';

export const DECISION_FAILED =
  'Couldn’t confirm the decision. Refresh requests to check its outcome before trying again.';
export const INCOMING_FAILED = 'Can’t check incoming requests. Start this computer’s Agent and refresh.';

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

const ACTION_LABELS: Record<string, { label: string; type: 'cancel' | 'dismiss' | 'keep' | 'revoke_request' }> = {
  cancel: { label: 'Cancel request', type: 'cancel' },
  dismiss: { label: 'Dismiss request', type: 'dismiss' },
  keep: { label: 'Keep access', type: 'keep' },
  revoke: { label: 'Revoke access', type: 'revoke_request' },
};

export function AccessRequestsDialog(props: {
  snapshot: AccessSnapshot;
  computerId?: string;
  refresh: () => void;
  perform: (command: AccessCommand) => void;
  connect: (profileId: string) => void;
}): JSX.Element {
  const shown = () =>
    props.snapshot.requests.filter((request) =>
      props.computerId !== undefined ? request.computer_id === props.computerId : !request.hidden,
    );
  const ids = () => shown().map((request) => request.id);
  return (
    <div class="qz-access-requests">
      <Show when={props.snapshot.busy}>
        <p role="status">Updating access…</p>
      </Show>
      <Show when={props.snapshot.error}>
        {(message) => <SetupError message={message()} retry={props.refresh} />}
      </Show>
      <Show when={shown().length === 0 && !props.snapshot.busy}>
        <p>No pending access requests. Choose a computer on Connections to request access.</p>
      </Show>
      <For each={ids()}>
        {(id) => {
          const request = () => shown().find((r) => r.id === id);
          return (
            <Show when={request()}>
              {(r) => (
                <section class="qz-setup-card">
                  <h3>{r().name}</h3>
                  <Show when={r().details}>{(details) => <p>{details()}</p>}</Show>
                  <Show when={r().code}>{(code) => <ComparisonCode code={code()} label="Comparison code" />}</Show>
                  <p role="status">{r().status}</p>
                  <Show when={r().error}>
                    {(message) => <SetupError message={message()} retry={props.refresh} />}
                  </Show>
                  <div class="qz-setup-actions">
                    <Show when={r().connect_profile_id}>
                      {(profile) => (
                        <button type="button" class="primary" onClick={() => props.connect(profile())}>
                          Connect
                        </button>
                      )}
                    </Show>
                    <For each={r().actions.filter((action) => ACTION_LABELS[action])}>
                      {(action) => (
                        <button
                          type="button"
                          onClick={() =>
                            props.perform({ type: ACTION_LABELS[action]!.type, request_id: r().id })
                          }
                        >
                          {ACTION_LABELS[action]!.label}
                        </button>
                      )}
                    </For>
                  </div>
                </section>
              )}
            </Show>
          );
        }}
      </For>
      <div class="qz-setup-actions">
        <button type="button" disabled={props.snapshot.busy} onClick={() => props.refresh()}>
          Refresh requests
        </button>
      </div>
    </div>
  );
}

export function ManageDevicesDialog(props: {
  snapshot: AccessSnapshot;
  perform: (command: AccessCommand) => void;
}): JSX.Element {
  const [confirming, setConfirming] = createSignal<string>();
  const panel = () => props.snapshot.devices;
  const refresh = () => props.perform({ type: 'refresh_devices' });
  const loading = () => panel()?.loading === true || props.snapshot.busy;
  const deviceOf = (id: string | undefined) => panel()?.devices.find((d) => d.id === id);
  const confirmName = () => deviceOf(confirming())?.name ?? '';
  return (
    <div class="qz-manage-devices">
      <h3>{panel()?.name ?? 'Computer unavailable'}</h3>
      <p>Devices with access to this computer.</p>
      <Show when={loading()}>
        <p role="status">Updating devices…</p>
      </Show>
      <Show when={panel()?.error ?? props.snapshot.error}>
        {(message) => <SetupError message={message()} retry={refresh} />}
      </Show>
      <Show when={panel() && !panel()!.loading && !panel()!.error && panel()!.devices.length === 0}>
        <p>No individually authorized devices.</p>
      </Show>
      <For each={panel()?.devices ?? []}>
        {(device) => (
          <div class="qz-device-row">
            <strong>{device.name}</strong>
            <span role="status">{device.status}</span>
            <Show when={device.can_revoke}>
              <button type="button" aria-label={`Revoke ${device.name}`} onClick={() => setConfirming(device.id)}>
                Revoke
              </button>
            </Show>
          </div>
        )}
      </For>
      <div class="qz-setup-actions">
        <button type="button" disabled={loading()} onClick={refresh}>
          Refresh devices
        </button>
      </div>
      <Show when={confirming()} keyed>
        {(deviceId) => {
          // The name stays as it was when the confirmation opened, even if the row goes.
          const name = confirmName();
          return (
            <ModalDialog title={`Revoke ${name}?`} onClose={() => setConfirming(undefined)}>
              <p>
                {`This ends the device’s access to ${panel()?.name ?? 'this computer'} once the Agent applies it. Other devices and coding sessions continue.`}
              </p>
              <div class="qz-setup-actions">
                <button type="button" onClick={() => setConfirming(undefined)}>
                  Cancel
                </button>
                <button
                  type="button"
                  class="danger"
                  disabled={deviceOf(deviceId)?.can_revoke !== true}
                  onClick={() => {
                    props.perform({ type: 'revoke_device', device_id: deviceId });
                    setConfirming(undefined);
                  }}
                >
                  Revoke access
                </button>
              </div>
            </ModalDialog>
          );
        }}
      </Show>
    </div>
  );
}

export interface IncomingRequest {
  request_id: string;
  device_name: string;
  confirmation_code: string;
  binding_digest: string;
}

// The incoming requests of this computer's agent, one load at a time: a load asked for while
// one runs joins it. A failed load keeps the last good list.
export class IncomingRequests {
  private running: Promise<boolean> | undefined;
  private readonly listSignal = createSignal<IncomingRequest[]>([]);
  private readonly loadingSignal = createSignal(false);
  private readonly errorSignal = createSignal<string>();
  readonly list = this.listSignal[0];
  readonly loading = this.loadingSignal[0];
  readonly error = this.errorSignal[0];

  constructor(private readonly invoke: Invoke) {}

  load(): Promise<boolean> {
    if (this.running) return this.running;
    this.loadingSignal[1](true);
    this.running = this.invoke<{ requests?: unknown }>('desktop_access_owner_requests')
      .then(
        (reply) => {
          const requests = Array.isArray(reply?.requests) ? reply.requests : [];
          this.listSignal[1](
            requests
              .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
              .filter((r) => typeof r.request_id === 'string')
              .map((r) => ({
                request_id: r.request_id as string,
                device_name: typeof r.device_name === 'string' ? r.device_name : '',
                confirmation_code: typeof r.confirmation_code === 'string' ? r.confirmation_code : '',
                binding_digest: typeof r.binding_digest === 'string' ? r.binding_digest : '',
              })),
          );
          this.errorSignal[1](undefined);
          return true;
        },
        () => {
          this.errorSignal[1](INCOMING_FAILED);
          return false;
        },
      )
      .finally(() => {
        this.running = undefined;
        this.loadingSignal[1](false);
      });
    return this.running;
  }
}

export function ConnectionRequestsDialog(props: {
  list: IncomingRequest[];
  loading: boolean;
  error?: string;
  refresh: () => Promise<boolean>;
  invoke: Invoke;
}): JSX.Element {
  const [submitting, setSubmitting] = createSignal(false);
  const [failed, setFailed] = createSignal(false);
  const [decisionError, setDecisionError] = createSignal<string>();
  const refresh = async () => {
    if (await props.refresh()) {
      setDecisionError(undefined);
      setFailed(false);
    }
  };
  const blocked = () => submitting() || props.loading || failed() || props.error !== undefined;
  const decide = async (request: IncomingRequest, approve: boolean) => {
    if (submitting() || failed()) return;
    setSubmitting(true);
    try {
      await props.invoke('desktop_access_decide', {
        requestId: request.request_id,
        bindingDigest: request.binding_digest,
        approve,
      });
      await props.refresh();
    } catch {
      setFailed(true);
      setDecisionError(DECISION_FAILED);
    } finally {
      setSubmitting(false);
    }
  };
  const ids = () => props.list.map((r) => r.request_id);
  return (
    <div class="qz-connection-requests">
      <p>Compare the code on both devices before approving. These requests target this computer’s local Agent.</p>
      <Show when={decisionError() ?? props.error}>
        {(message) => <SetupError message={message()} retry={() => void refresh()} />}
      </Show>
      <Show when={props.loading}>
        <p role="status">Checking requests…</p>
      </Show>
      <Show when={!props.loading && props.error === undefined && props.list.length === 0}>
        <p>No incoming connection requests.</p>
      </Show>
      <For each={ids()}>
        {(id) => (
          <Show when={props.list.find((r) => r.request_id === id)}>
            {(request) => (
              <section class="qz-setup-card">
                <h3>{request().device_name}</h3>
                <ComparisonCode code={request().confirmation_code} />
                <p>Approve only if the codes match.</p>
                <div class="qz-setup-actions">
                  <button type="button" disabled={blocked()} onClick={() => void decide(request(), false)}>
                    Reject
                  </button>
                  <button
                    type="button"
                    class="primary"
                    disabled={blocked()}
                    onClick={() => void decide(request(), true)}
                  >
                    {submitting() ? 'Submitting…' : 'Approve'}
                  </button>
                </div>
              </section>
            )}
          </Show>
        )}
      </For>
      <div class="qz-setup-actions">
        <button type="button" disabled={submitting() || props.loading} onClick={() => void refresh()}>
          Refresh requests
        </button>
      </div>
    </div>
  );
}
