import { inflateSync } from 'node:zlib';
import { createSignal, Show } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccessSnapshot } from '../../src/wasm/access';
import {
  AccessRequestsDialog,
  ConnectionRequestsDialog,
  DECISION_FAILED,
  INCOMING_FAILED,
  IncomingRequests,
  ManageDevicesDialog,
} from '../../src/connections/dialogs/access';
import { AddComputerDialog, SAVE_FAILED } from '../../src/connections/dialogs/add_computer';
import { DECIDE_FAILED, PairingDialog, POLL_FAILED } from '../../src/connections/dialogs/pairing';
import { qrImage, qrModules } from '../../src/connections/dialogs/qr';
import { groupCode } from '../../src/connections/dialogs/setup';

const settle = async () => {
  for (let n = 0; n < 10; n += 1) await Promise.resolve();
};

interface Call {
  command: string;
  args?: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// An invoke whose calls wait until the test answers them.
function scriptedInvoke() {
  const calls: Call[] = [];
  const invoke = <T,>(command: string, args?: Record<string, unknown>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      calls.push({ command, args, resolve: resolve as (value: unknown) => void, reject });
    });
  const pending = (command: string) => calls.filter((c) => c.command === command);
  const last = (command: string) => pending(command).at(-1)!;
  return { calls, invoke, pending, last, names: () => calls.map((c) => c.command) };
}

let dispose = () => {};
afterEach(() => {
  dispose();
  dispose = () => {};
  document.body.replaceChildren();
  vi.useRealTimers();
});

function mount(view: () => unknown): HTMLElement {
  const host = document.createElement('div');
  document.body.append(host);
  dispose = render(view as () => never, host);
  return host;
}

const buttons = (root: HTMLElement) => [...root.querySelectorAll('button')].map((b) => b.textContent);
const button = (root: HTMLElement, text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe('comparison codes and the QR image', () => {
  it('groups six digits and leaves anything else as it is', () => {
    for (const [code, shown] of [
      ['123456', '123 456'],
      ['000999', '000 999'],
      ['12345', '12345'],
      ['1234567', '1234567'],
      ['12a456', '12a456'],
      ['', ''],
    ]) {
      expect(groupCode(code!)).toBe(shown);
    }
  });

  it('is a PNG of (modules + 8) × 6 pixels whose pixels are the symbol’s modules', () => {
    const text = 'orbivel://pair/v2#' + 'A'.repeat(180);
    const { size, dark } = qrModules(text);
    const png = Buffer.from(qrImage(text).replace('data:image/png;base64,', ''), 'base64');
    expect([...png.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const side = (size + 8) * 6;
    expect(png.readUInt32BE(16)).toBe(side);
    expect(png.readUInt32BE(20)).toBe(side);
    const idatLength = png.readUInt32BE(33);
    expect(png.subarray(37, 41).toString('latin1')).toBe('IDAT');
    const raw = inflateSync(png.subarray(41, 41 + idatLength));
    const rowBytes = Math.ceil(side / 8) + 1;
    expect(raw.length).toBe(side * rowBytes);
    const black = (x: number, y: number) => (raw[y * rowBytes + 1 + (x >> 3)]! & (0x80 >> (x & 7))) === 0;
    let mismatches = 0;
    for (let y = 0; y < side; y += 1) {
      for (let x = 0; x < side; x += 1) {
        const mx = Math.floor(x / 6) - 4;
        const my = Math.floor(y / 6) - 4;
        const expected = mx >= 0 && my >= 0 && mx < size && my < size && dark(mx, my);
        if (black(x, y) !== expected) mismatches += 1;
      }
    }
    expect(mismatches).toBe(0);
  });
});

describe('PairingDialog', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const invitation = { id: 'inv-1', invitation: 'orbivel://pair/v2#secret', expiresAt: 1 };

  async function opened() {
    const shell = scriptedInvoke();
    const [open, setOpen] = createSignal(true);
    const root = mount(() => (
      <Show when={open()}>
        <PairingDialog invoke={shell.invoke} />
      </Show>
    ));
    await settle();
    return { shell, root, close: () => setOpen(false) };
  }

  it('shows the QR, polls each second while waiting or pending, and approves with the code shown', async () => {
    const { shell, root } = await opened();
    expect(shell.names()).toEqual(['desktop_pairing_start']);
    expect(root.textContent).toContain('Updating invitation…');
    shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    const img = root.querySelector('img.qz-pairing-qr') as HTMLImageElement;
    expect(img.alt).toBe('Pairing invitation QR');
    expect(img.src.startsWith('data:image/png;base64,')).toBe(true);
    // Copy and enlarge wait for the first status.
    expect(button(root, 'Copy invitation')).toBeUndefined();
    expect(shell.last('desktop_pairing_status').args).toEqual({ id: 'inv-1' });
    shell.last('desktop_pairing_status').resolve({ status: 'waiting' });
    await settle();
    expect(buttons(root)).toEqual(['Copy invitation', 'Enlarge QR']);
    button(root, 'Enlarge QR')!.click();
    expect(img.classList.contains('enlarged')).toBe(true);

    vi.advanceTimersByTime(999);
    expect(shell.pending('desktop_pairing_status')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(shell.pending('desktop_pairing_status')).toHaveLength(2);
    shell.last('desktop_pairing_status').resolve({
      status: 'pending',
      request_id: 'a'.repeat(32),
      device_name: '<b>Phone</b>',
      code: '123456',
    });
    await settle();
    expect(root.querySelector('h3')!.textContent).toBe('Connection request · <b>Phone</b>');
    expect(root.querySelector('b')).toBeNull();
    expect(root.querySelector('.qz-comparison-code')!.textContent).toBe('123 456');
    vi.advanceTimersByTime(1000);
    expect(shell.pending('desktop_pairing_status')).toHaveLength(3);
    shell.last('desktop_pairing_status').resolve({ status: 'pending', request_id: 'a'.repeat(32), code: '123456' });
    await settle();

    button(root, 'Approve')!.click();
    await settle();
    expect(shell.last('desktop_pairing_decide').args).toEqual({ id: 'inv-1', requestId: 'a'.repeat(32), approve: true });
    expect(button(root, 'Approve')!.disabled).toBe(true);
    shell.last('desktop_pairing_decide').resolve({ status: 'approved', request_id: 'a'.repeat(32) });
    await settle();
    expect(root.textContent).toContain('Device approved. Complete setup on your phone.');
    vi.advanceTimersByTime(5000);
    expect(shell.pending('desktop_pairing_status')).toHaveLength(3);
    expect(buttons(root)).toEqual(['New invitation']);
  });

  it('keeps a decision over a poll that was still in flight', async () => {
    const { shell, root } = await opened();
    shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    shell.last('desktop_pairing_status').resolve({ status: 'pending', request_id: 'r1', code: '654321' });
    await settle();
    vi.advanceTimersByTime(1000);
    const inFlight = shell.last('desktop_pairing_status');
    button(root, 'Reject')!.click();
    await settle();
    shell.last('desktop_pairing_decide').resolve({ status: 'rejected' });
    await settle();
    inFlight.resolve({ status: 'pending', request_id: 'r1', code: '654321' });
    await settle();
    expect(root.textContent).toContain('Pairing request rejected.');
    expect(root.querySelector('.qz-comparison-code')).toBeNull();
  });

  it('cancels an invitation that arrives after the dialog closed, and the current one on close', async () => {
    const late = await opened();
    late.close();
    await settle();
    late.shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    expect(late.shell.names()).toEqual(['desktop_pairing_start', 'desktop_pairing_cancel']);
    expect(late.shell.last('desktop_pairing_cancel').args).toEqual({ id: 'inv-1' });
    dispose();

    const current = await opened();
    current.shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    current.close();
    await settle();
    expect(current.shell.last('desktop_pairing_cancel').args).toEqual({ id: 'inv-1' });
    expect(current.root.querySelector('img')).toBeNull();
    // A poll answered after the close changes nothing and schedules nothing.
    current.shell.last('desktop_pairing_status').resolve({ status: 'waiting' });
    await settle();
    vi.advanceTimersByTime(3000);
    expect(current.shell.pending('desktop_pairing_status')).toHaveLength(1);
  });

  it('cancels the previous invitation before asking for a new one', async () => {
    const { shell, root } = await opened();
    shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    shell.last('desktop_pairing_status').resolve({ status: 'rejected' });
    await settle();
    button(root, 'New invitation')!.click();
    await settle();
    expect(shell.names().slice(-1)).toEqual(['desktop_pairing_cancel']);
    // A failing cancel is ignored; the start waits for it.
    shell.last('desktop_pairing_cancel').reject(new Error('gone'));
    await settle();
    expect(shell.names().slice(-2)).toEqual(['desktop_pairing_cancel', 'desktop_pairing_start']);
    shell.last('desktop_pairing_start').reject(new Error('Update the local Agent to use QR pairing.'));
    await settle();
    expect(root.querySelector('.qz-setup-error')!.textContent).toBe(
      'Can’t create an invitation. Check the local Agent and network, then try again.',
    );
    expect(root.textContent).not.toContain('Update the local Agent');
    expect(buttons(root)).toEqual(['New invitation']);
  });

  it('blocks decisions after a failed poll or decision until a refresh succeeds', async () => {
    const { shell, root } = await opened();
    shell.last('desktop_pairing_start').resolve(invitation);
    await settle();
    shell.last('desktop_pairing_status').resolve({ status: 'pending', request_id: 'r1', code: '111222' });
    await settle();
    vi.advanceTimersByTime(1000);
    shell.last('desktop_pairing_status').reject(new Error('This invitation expired or was cancelled. Create a new one.'));
    await settle();
    expect(root.querySelector('.qz-setup-error')!.textContent).toBe(POLL_FAILED);
    expect(button(root, 'Approve')!.disabled).toBe(true);
    expect(button(root, 'Reject')!.disabled).toBe(true);
    vi.advanceTimersByTime(5000);
    expect(shell.pending('desktop_pairing_status')).toHaveLength(2);
    button(root, 'Refresh invitation')!.click();
    await settle();
    shell.last('desktop_pairing_status').resolve({ status: 'pending', request_id: 'r1', code: '111222' });
    await settle();
    expect(root.querySelector('.qz-setup-error')).toBeNull();
    button(root, 'Approve')!.click();
    await settle();
    shell.last('desktop_pairing_decide').reject(new Error('Pairing request timed out.'));
    await settle();
    expect(root.querySelector('.qz-setup-error')!.textContent).toBe(DECIDE_FAILED);
    expect(button(root, 'Approve')!.disabled).toBe(true);
    expect(buttons(root)).toContain('Refresh invitation');
  });
});

describe('AddComputerDialog', () => {
  function opened() {
    const shell = scriptedInvoke();
    const saved = vi.fn();
    const [open, setOpen] = createSignal(true);
    const root = mount(() => (
      <Show when={open()}>
        <AddComputerDialog invoke={shell.invoke} saved={saved} />
      </Show>
    ));
    const form = root.querySelector('form')!;
    const input = (name: string) => form.querySelector(`input[name="${name}"]`) as HTMLInputElement;
    const fill = () => {
      input('name').value = 'Studio';
      input('address').value = '192.0.2.7:7443';
      input('token').value = 'qzg2.secret';
      input('fingerprint').value = 'ab'.repeat(32);
    };
    const submit = () => form.dispatchEvent(new Event('submit', { cancelable: true, bubbles: true }));
    return { shell, saved, root, form, input, fill, submit, close: () => setOpen(false) };
  }

  it('has four required fields with the credential as a password, and saves once for a double submit', async () => {
    const d = opened();
    const labels = [...d.form.querySelectorAll('label.qz-setup-field')].map((l) => l.querySelector('span')!.textContent);
    expect(labels).toEqual(['Computer name', 'Address (host:port)', 'Approved device credential', 'Certificate fingerprint']);
    const inputs = [...d.form.querySelectorAll('input')];
    expect(inputs.map((i) => i.type)).toEqual(['text', 'text', 'password', 'text']);
    expect(inputs.every((i) => i.required && i.getAttribute('autocomplete') === 'off')).toBe(true);
    d.fill();
    d.submit();
    d.submit();
    await settle();
    expect(d.shell.names()).toEqual(['desktop_computers_save']);
    expect(d.shell.last('desktop_computers_save').args).toEqual({
      id: null,
      name: 'Studio',
      address: '192.0.2.7:7443',
      token: 'qzg2.secret',
      fingerprint: 'ab'.repeat(32),
      retrust: false,
    });
    expect(button(d.root, 'Saving…')!.disabled).toBe(true);
    d.shell.last('desktop_computers_save').resolve({ id: 'c1' });
    await settle();
    expect(d.saved).toHaveBeenCalledTimes(1);
  });

  it('shows its one sentence on failure and keeps the values; a close drops the outcome', async () => {
    const d = opened();
    d.fill();
    d.submit();
    await settle();
    d.shell.last('desktop_computers_save').reject(new Error('The certificate fingerprint does not match.'));
    await settle();
    expect(d.root.querySelector('.qz-setup-error')!.textContent).toBe(SAVE_FAILED);
    expect(d.input('address').value).toBe('192.0.2.7:7443');
    expect(d.input('token').value).toBe('qzg2.secret');
    expect(button(d.root, 'Add computer')!.disabled).toBe(false);

    d.submit();
    await settle();
    d.close();
    d.shell.last('desktop_computers_save').resolve({ id: 'c1' });
    await settle();
    expect(d.saved).not.toHaveBeenCalled();
    expect(d.root.querySelector('form')).toBeNull();
  });
});

const snapshot = (over: Partial<AccessSnapshot> = {}): AccessSnapshot => ({
  revision: 1,
  computers: [],
  requests: [],
  busy: false,
  ...over,
});

describe('AccessRequestsDialog', () => {
  const requests: AccessSnapshot['requests'] = [
    { id: 'r1', computer_id: 'c1', name: 'Studio', status: 'Waiting for approval.', code: '123456', actions: ['cancel'], hidden: false },
    { id: 'r2', computer_id: 'c2', name: 'Laptop', status: 'Access ready.', connect_profile_id: 'p2', actions: ['dismiss', 'revoke'], hidden: true },
  ];

  it('lists the visible requests, or those of one computer with its hidden one and Connect', async () => {
    const perform = vi.fn();
    const connect = vi.fn();
    const [computer, setComputer] = createSignal<string>();
    const root = mount(() => (
      <AccessRequestsDialog
        snapshot={snapshot({ requests })}
        computerId={computer()}
        refresh={() => {}}
        perform={perform}
        connect={connect}
      />
    ));
    expect([...root.querySelectorAll('.qz-setup-card h3')].map((h) => h.textContent)).toEqual(['Studio']);
    const code = root.querySelector('.qz-comparison-code')!;
    expect(code.textContent).toBe('123 456');
    expect(code.getAttribute('aria-label')).toBe('Comparison code');
    button(root, 'Cancel request')!.click();
    expect(perform).toHaveBeenCalledWith({ type: 'cancel', request_id: 'r1' });

    setComputer('c2');
    expect([...root.querySelectorAll('.qz-setup-card h3')].map((h) => h.textContent)).toEqual(['Laptop']);
    expect(buttons(root)).toEqual(['Connect', 'Dismiss request', 'Revoke access', 'Refresh requests']);
    button(root, 'Connect')!.click();
    expect(connect).toHaveBeenCalledWith('p2');
    button(root, 'Revoke access')!.click();
    expect(perform).toHaveBeenLastCalledWith({ type: 'revoke_request', request_id: 'r2' });
  });

  it('says there is nothing pending only when no request is shown and nothing runs', () => {
    const [busy, setBusy] = createSignal(true);
    const root = mount(() => (
      <AccessRequestsDialog
        snapshot={snapshot({ requests: [requests[1]!], busy: busy() })}
        refresh={() => {}}
        perform={() => {}}
        connect={() => {}}
      />
    ));
    expect(root.textContent).toContain('Updating access…');
    expect(root.textContent).not.toContain('No pending access requests.');
    setBusy(false);
    expect(root.textContent).toContain('No pending access requests. Choose a computer on Connections to request access.');
  });
});

describe('ManageDevicesDialog', () => {
  it('revokes through a confirmation whose button is disabled once the device can no longer be revoked', async () => {
    const perform = vi.fn();
    const device = { id: 'd1', name: 'Phone', status: 'Active', can_revoke: true };
    const [devices, setDevices] = createSignal([device]);
    const root = mount(() => (
      <ManageDevicesDialog
        snapshot={snapshot({
          devices: { computer_id: 'c1', epoch: 'e1', name: 'Studio', loading: false, devices: devices() },
        })}
        perform={perform}
      />
    ));
    expect(root.querySelector('h3')!.textContent).toBe('Studio');
    const revoke = root.querySelector('.qz-device-row button') as HTMLButtonElement;
    expect(revoke.getAttribute('aria-label')).toBe('Revoke Phone');
    revoke.click();
    await settle();
    const confirm = root.querySelector('dialog[aria-label="Revoke Phone?"]')!;
    expect(confirm.textContent).toContain(
      'This ends the device’s access to Studio once the Agent applies it. Other devices and coding sessions continue.',
    );
    setDevices([{ ...device, can_revoke: false }]);
    expect(button(root, 'Revoke access')!.disabled).toBe(true);
    setDevices([]);
    expect(button(root, 'Revoke access')!.disabled).toBe(true);
    setDevices([device]);
    button(root, 'Revoke access')!.click();
    expect(perform).toHaveBeenCalledWith({ type: 'revoke_device', device_id: 'd1' });
    expect(root.querySelector('dialog[aria-label="Revoke Phone?"]')).toBeNull();
    button(root, 'Refresh devices')!.click();
    expect(perform).toHaveBeenLastCalledWith({ type: 'refresh_devices' });
  });

  it('reads "No individually authorized devices." only when loaded without error', () => {
    const [error, setError] = createSignal<string>();
    const root = mount(() => (
      <ManageDevicesDialog
        snapshot={snapshot({ devices: { computer_id: 'c1', epoch: 'e1', name: 'Studio', loading: false, devices: [], error: error() } })}
        perform={() => {}}
      />
    ));
    expect(root.textContent).toContain('No individually authorized devices.');
    setError('Can’t load devices. Check your connection and refresh.');
    expect(root.textContent).not.toContain('No individually authorized devices.');
    expect(root.querySelector('.qz-setup-error')!.textContent).toBe('Can’t load devices. Check your connection and refresh.Refresh');
  });
});

describe('Connection requests', () => {
  const request = { request_id: 'q1', device_name: 'Phone', confirmation_code: '987654', binding_digest: 'd'.repeat(64) };

  it('shares one load, keeps the last good list on failure and says so', async () => {
    const shell = scriptedInvoke();
    const incoming = new IncomingRequests(shell.invoke);
    const first = incoming.load();
    const joined = incoming.load();
    expect(shell.calls).toHaveLength(1);
    expect(incoming.loading()).toBe(true);
    shell.last('desktop_access_owner_requests').resolve({ requests: [request, { nope: 1 }] });
    expect(await first).toBe(true);
    expect(await joined).toBe(true);
    expect(incoming.list()).toEqual([request]);
    const failed = incoming.load();
    shell.last('desktop_access_owner_requests').reject(new Error('down'));
    expect(await failed).toBe(false);
    expect(incoming.list()).toEqual([request]);
    expect(incoming.error()).toBe(INCOMING_FAILED);
    expect(incoming.loading()).toBe(false);
  });

  it('blocks both buttons after a failed decision until a refresh succeeds, which clears the error', async () => {
    const shell = scriptedInvoke();
    const incoming = new IncomingRequests(shell.invoke);
    const loaded = incoming.load();
    shell.last('desktop_access_owner_requests').resolve({ requests: [request] });
    await loaded;
    const root = mount(() => (
      <ConnectionRequestsDialog
        list={incoming.list()}
        loading={incoming.loading()}
        error={incoming.error()}
        refresh={() => incoming.load()}
        invoke={shell.invoke}
      />
    ));
    expect(root.querySelector('.qz-comparison-code')!.textContent).toBe('987 654');
    button(root, 'Approve')!.click();
    await settle();
    expect(shell.last('desktop_access_decide').args).toEqual({ requestId: 'q1', bindingDigest: 'd'.repeat(64), approve: true });
    expect(button(root, 'Submitting…')!.disabled).toBe(true);
    shell.last('desktop_access_decide').reject(new Error('agent down'));
    await settle();
    expect(root.querySelector('.qz-setup-error > span')!.textContent).toBe(DECISION_FAILED);
    expect(button(root, 'Approve')!.disabled).toBe(true);
    expect(button(root, 'Reject')!.disabled).toBe(true);

    // A failing refresh keeps the block; a good one lifts it.
    button(root, 'Refresh requests')!.click();
    await settle();
    shell.last('desktop_access_owner_requests').reject(new Error('down'));
    await settle();
    expect(button(root, 'Approve')!.disabled).toBe(true);
    button(root, 'Refresh requests')!.click();
    await settle();
    shell.last('desktop_access_owner_requests').resolve({ requests: [request] });
    await settle();
    expect(root.querySelector('.qz-setup-error')).toBeNull();
    expect(button(root, 'Approve')!.disabled).toBe(false);
    button(root, 'Reject')!.click();
    await settle();
    expect(shell.last('desktop_access_decide').args).toMatchObject({ approve: false });
    shell.last('desktop_access_decide').resolve(null);
    await settle();
    expect(shell.names().at(-1)).toBe('desktop_access_owner_requests');
  });
});
