// "Connect a device": an invitation of the local Agent shown as a QR code, watched until a
// device claims it, and approved or rejected after the person compares the code on both
// devices. Every late reply (a poll after a decision or a new invitation, a start that finishes
// after the dialog closed) is recognised by the attempt counter and the invitation id, and
// dropped. The invitation carries a pairing secret: it and its image go when the dialog does.
import { createSignal, onCleanup, Show, type JSX } from 'solid-js';
import { copyText } from '../../components/copyText';
import { ComparisonCode, SetupError } from './setup';
import { qrImage } from './qr';

export const CREATE_FAILED = 'Can’t create an invitation. Check the local Agent and network, then try again.';
export const POLL_FAILED = 'Couldn’t refresh this invitation. Check its status before making another decision.';
export const DECIDE_FAILED =
  'Couldn’t confirm the decision. Refresh this invitation to check its outcome before trying again.';
export const COPY_FAILED = 'Couldn’t copy the invitation. Scan the QR instead.';
export const POLL_MS = 1000;

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

interface Invitation {
  id: string;
  invitation: string;
  expiresAt?: number;
}

export interface PairingStatus {
  state: string;
  request_id?: string;
  device_name?: string;
  code?: string;
  expires_at?: number;
}

function invitationOf(value: unknown): Invitation {
  const v = value as Partial<Invitation> | null;
  if (typeof v?.id !== 'string' || typeof v.invitation !== 'string') throw new Error('not an invitation');
  return { id: v.id, invitation: v.invitation, expiresAt: v.expiresAt };
}

// The shell hands the agent's status through as it is; its state may be named "status".
function statusOf(value: unknown): PairingStatus {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const text = (key: string) => (typeof v[key] === 'string' ? (v[key] as string) : undefined);
  const status: PairingStatus = { state: text('state') ?? text('status') ?? '' };
  const requestId = text('request_id');
  if (requestId !== undefined) status.request_id = requestId;
  const device = text('device_name');
  if (device !== undefined) status.device_name = device;
  const code = text('code');
  if (code !== undefined) status.code = code;
  if (typeof v.expires_at === 'number') status.expires_at = v.expires_at;
  return status;
}

export function PairingDialog(props: { invoke: Invoke }): JSX.Element {
  const [invitation, setInvitation] = createSignal<Invitation>();
  const [status, setStatus] = createSignal<PairingStatus>();
  const [image, setImage] = createSignal<string>();
  const [enlarged, setEnlarged] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<string>();
  const [copied, setCopied] = createSignal(false);
  let alive = true;
  let attempt = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const stopTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const cancel = (id: string) => props.invoke('desktop_pairing_cancel', { id }).catch(() => undefined);

  const poll = async () => {
    stopTimer();
    const current = invitation();
    if (!alive || !current) return;
    const started = attempt;
    const counts = () => alive && invitation() === current && attempt === started;
    try {
      const next = statusOf(await props.invoke('desktop_pairing_status', { id: current.id }));
      if (!counts()) return;
      setStatus(next);
      setError(undefined);
      if (next.state === 'waiting' || next.state === 'pending') {
        stopTimer();
        timer = setTimeout(() => void poll(), POLL_MS);
      }
    } catch {
      if (counts()) setError(POLL_FAILED);
    }
  };

  const create = async () => {
    if (busy()) return;
    attempt += 1;
    setBusy(true);
    setError(undefined);
    setImage(undefined);
    setStatus(undefined);
    setCopied(false);
    stopTimer();
    try {
      const previous = invitation();
      if (previous) {
        await cancel(previous.id);
        setInvitation(undefined);
      }
      const made = invitationOf(await props.invoke('desktop_pairing_start'));
      if (!alive) {
        void cancel(made.id);
        return;
      }
      setInvitation(made);
      setImage(qrImage(made.invitation));
    } catch {
      if (alive) setError(CREATE_FAILED);
    } finally {
      if (alive) {
        setBusy(false);
        if (invitation()) void poll();
      }
    }
  };

  const decide = async (approve: boolean) => {
    const current = invitation();
    const requestId = status()?.request_id;
    if (!current || requestId === undefined || busy() || error()) return;
    attempt += 1;
    setBusy(true);
    stopTimer();
    try {
      const next = statusOf(
        await props.invoke('desktop_pairing_decide', { id: current.id, requestId, approve }),
      );
      if (alive && invitation() === current) setStatus(next);
    } catch {
      if (alive && invitation() === current) setError(DECIDE_FAILED);
    } finally {
      if (alive) setBusy(false);
    }
  };

  const copy = async () => {
    const current = invitation();
    if (!current) return;
    try {
      await copyText(current.invitation);
      if (alive) setCopied(true);
    } catch {
      if (alive) setError(COPY_FAILED);
    }
  };

  queueMicrotask(() => {
    if (alive) void create();
  });
  onCleanup(() => {
    alive = false;
    stopTimer();
    const current = invitation();
    if (current) void cancel(current.id);
    setInvitation(undefined);
    setImage(undefined);
    setStatus(undefined);
  });

  const state = () => status()?.state;
  return (
    <div class="qz-pairing">
      <Show when={error()}>{(message) => <SetupError message={message()} />}</Show>
      <Show when={busy()}>
        <p role="status">Updating invitation…</p>
      </Show>
      <Show
        when={state() === 'pending'}
        fallback={
          <Show
            when={state() === 'approved'}
            fallback={
              <Show
                when={state() === 'rejected'}
                fallback={
                  <>
                    <p>On your phone, open Connections and scan this code. Both devices must be on the same network.</p>
                    <Show when={image()}>
                      {(src) => (
                        <img
                          src={src()}
                          alt="Pairing invitation QR"
                          class="qz-pairing-qr"
                          classList={{ enlarged: enlarged() }}
                        />
                      )}
                    </Show>
                    <p role="status">Waiting for a device to scan. The invitation expires after three minutes.</p>
                  </>
                }
              >
                <p role="status">Pairing request rejected.</p>
              </Show>
            }
          >
            <p role="status">Device approved. Complete setup on your phone.</p>
          </Show>
        }
      >
        <h3>Connection request · {status()?.device_name ?? ''}</h3>
        <p>Compare this code on both devices. Approve only if the codes match.</p>
        <ComparisonCode code={status()?.code ?? ''} />
        <div class="qz-setup-actions">
          <button type="button" disabled={busy() || error() !== undefined} onClick={() => void decide(false)}>
            Reject
          </button>
          <button
            type="button"
            class="primary"
            disabled={busy() || error() !== undefined}
            onClick={() => void decide(true)}
          >
            Approve
          </button>
        </div>
      </Show>
      <div class="qz-setup-actions">
        <Show when={image() && state() === 'waiting'}>
          <button type="button" onClick={() => void copy()}>
            {copied() ? 'Copied' : 'Copy invitation'}
          </button>
          <button type="button" onClick={() => setEnlarged(!enlarged())}>
            {enlarged() ? 'Reduce QR' : 'Enlarge QR'}
          </button>
        </Show>
        <Show when={error() && invitation()}>
          <button type="button" disabled={busy()} onClick={() => void poll()}>
            Refresh invitation
          </button>
        </Show>
        <Show when={error() || state() === 'approved' || state() === 'rejected'}>
          <button type="button" disabled={busy()} onClick={() => void create()}>
            New invitation
          </button>
        </Show>
      </div>
    </div>
  );
}
