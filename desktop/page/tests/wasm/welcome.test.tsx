import { render } from 'solid-js/web';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { PageState } from '../../src/app/page';
import { ShellBridge, type Transport } from '../../src/shell/bridge';
import { ClientModule } from '../../src/wasm/client';
import { AccountBridge, SIGN_IN_SENTENCES, SignInError } from '../../src/welcome/account';
import { WelcomeGate, WelcomeGateView, type AccountRecord } from '../../src/welcome/gate';
import { WelcomeModel } from '../../src/welcome/model';
import { loadClientModule } from './client_module';

// Commands answered by the test: each call waits until the test settles it.
class FakeShell implements Transport {
  calls: Array<{ cmd: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  invoke(cmd: string, args: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => this.calls.push({ cmd, args, resolve, reject }));
  }
  invokeRaw(): Promise<unknown> {
    return Promise.reject('no raw bodies here');
  }
  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

function setup(options: { load?: () => Promise<ClientModule> } = {}) {
  const fake = new FakeShell();
  const bridge = new ShellBridge(fake);
  const reloads: number[] = [];
  const page = new PageState(() => bridge, () => reloads.push(page.accountGeneration));
  const records: AccountRecord[] = [];
  const gate = new WelcomeGate(new AccountBridge(() => bridge, page), options.load ?? (async () => module), (r) =>
    records.push(r),
  );
  return { fake, bridge, page, gate, reloads, records };
}

async function restoredTo(t: ReturnType<typeof setup>, account: unknown) {
  const opened = t.gate.open();
  await settle();
  t.fake.named('desktop_account_restore')[0]!.resolve(account);
  await opened;
}

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('WelcomeModel through the module', () => {
  it('reads absent values back as undefined and refuses a second sign-in', () => {
    const model = new WelcomeModel(module);
    expect(model.restore_token()).toBe(1);
    model.restored(1, 'acc', undefined);
    expect([model.phase(), model.email(), model.error()]).toEqual([
      'signed-out',
      undefined,
      'Could not read your saved account. Please try again.',
    ]);
    expect(model.begin_sign_in()).toBe(2);
    expect(model.begin_sign_in()).toBeUndefined();
    model.free();
  });
});

describe('welcome gate', () => {
  it('restores null to signed out with both buttons enabled, and an id alone to the restore sentence', async () => {
    const t = setup();
    const target = document.createElement('div');
    document.body.append(target);
    render(() => <WelcomeGateView gate={t.gate} />, target);
    await settle();
    expect(target.querySelector('.qz-welcome__hint')?.textContent).toBe('Restoring your account…');
    expect(target.querySelector<HTMLButtonElement>('.qz-welcome__primary')!.disabled).toBe(true);
    t.fake.named('desktop_account_restore')[0]!.resolve(null);
    await settle();
    expect(t.gate.view()).toEqual({ phase: 'signed-out', email: undefined, error: undefined });
    expect(target.querySelector<HTMLButtonElement>('.qz-welcome__primary')!.disabled).toBe(false);
    expect(target.querySelector<HTMLButtonElement>('.qz-welcome__secondary')!.disabled).toBe(false);
    expect(target.querySelector('[role="alert"]')).toBeNull();

    const other = setup();
    await restoredTo(other, { accountId: 'acc-1' });
    expect(other.gate.view().error).toBe('Could not read your saved account. Please try again.');
    const failed = setup();
    const opened = failed.gate.open();
    await settle();
    failed.fake.named('desktop_account_restore')[0]!.reject('keyring locked');
    await opened;
    expect(failed.gate.view()).toMatchObject({ phase: 'signed-out', error: 'Could not read your saved account. Please try again.' });
  });

  it('asks for the saved account while the module loads, and says when only the keyring is awaited', async () => {
    let loaded: (module: ClientModule) => void = () => {};
    const t = setup({ load: () => new Promise((resolve) => (loaded = resolve)) });
    let started = false;
    void t.gate.started.then(() => (started = true));
    const opening = t.gate.open();
    await settle();
    expect(t.fake.named('desktop_account_restore')).toHaveLength(1);
    t.fake.named('desktop_account_restore')[0]!.resolve({ accountId: 'acc', email: 'a@example.com' });
    await settle();
    expect(t.gate.view().phase).toBe('restoring');
    expect(started).toBe(false);
    loaded(module);
    await opening;
    await settle();
    expect(t.gate.view()).toEqual({ phase: 'signed-in', email: 'a@example.com', error: undefined });
    expect(started).toBe(true);

    // A keyring slower than the module: started while the restore is still out.
    const slow = setup();
    let slowStarted = false;
    void slow.gate.started.then(() => (slowStarted = true));
    const slowOpening = slow.gate.open();
    await settle();
    expect(slowStarted).toBe(true);
    expect(slow.gate.view().phase).toBe('restoring');
    slow.fake.named('desktop_account_restore')[0]!.resolve(null);
    await slowOpening;
    expect(slow.gate.view().phase).toBe('signed-out');
  });

  it('starts one sign-in for a double click and signs in with its account', async () => {
    const t = setup();
    const target = document.createElement('div');
    document.body.append(target);
    render(() => <WelcomeGateView gate={t.gate} signedIn={() => <p class="behind">in</p>} />, target);
    await settle();
    t.fake.named('desktop_account_restore')[0]!.resolve(null);
    await settle();
    const signIn = target.querySelector<HTMLButtonElement>('.qz-welcome__secondary')!;
    signIn.click();
    signIn.click();
    await settle();
    expect(t.fake.named('desktop_account_sign_in').map((c) => c.args)).toEqual([{ mode: 'sign-in' }]);
    expect(target.querySelector('.qz-welcome__hint')?.textContent).toBe(
      'Finish signing in in your browser, then return here.',
    );
    expect(target.querySelector('.qz-welcome__cancel')).not.toBeNull();
    t.fake.named('desktop_account_sign_in')[0]!.resolve({ accountId: 'acc-1', email: 'a@example.com' });
    await settle();
    expect(target.querySelector('.behind')).not.toBeNull();
    expect(t.records.at(-1)).toMatchObject({ email: 'a@example.com', signingOut: false });
  });

  it('settles the races between a cancel and the sign-in it cancels', async () => {
    // The cancel wins: the later "cancelled" failure is ignored.
    const a = setup();
    await restoredTo(a, null);
    const signingA = a.gate.signIn('sign-up');
    const cancelA = a.gate.cancel();
    expect(a.gate.view().phase).toBe('cancelling');
    await settle();
    a.fake.named('desktop_account_cancel')[0]!.resolve(null);
    await cancelA;
    a.fake.named('desktop_account_sign_in')[0]!.reject({ code: 'cancelled', message: 'cancelled' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await signingA;
    expect(a.gate.view()).toEqual({ phase: 'signed-out', email: undefined, error: undefined });

    // The sign-in wins while the cancel runs.
    const b = setup();
    await restoredTo(b, null);
    const signingB = b.gate.signIn('sign-in');
    const cancelB = b.gate.cancel();
    await settle();
    b.fake.named('desktop_account_sign_in')[0]!.resolve({ accountId: 'acc-2', email: 'b@example.com' });
    await signingB;
    b.fake.named('desktop_account_cancel')[0]!.resolve(null);
    await cancelB;
    expect(b.gate.view()).toMatchObject({ phase: 'signed-in', email: 'b@example.com' });

    // The cancel fails with the sign-in still open.
    const c = setup();
    await restoredTo(c, null);
    void c.gate.signIn('sign-in');
    const cancelC = c.gate.cancel();
    await settle();
    c.fake.named('desktop_account_cancel')[0]!.reject('no');
    await cancelC;
    expect(c.gate.view()).toMatchObject({ phase: 'signing-in', error: 'Could not cancel sign-in. Please try again.' });
  });

  it('maps every failure of the sign-in command to its sentence', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const categories = Object.keys(SIGN_IN_SENTENCES).filter((c) => c !== 'account_changed');
    const cases: Array<[unknown, string]> = [
      ...categories.map((c): [unknown, string] => [{ code: c, message: c }, c]),
      [{ code: 'network' }, 'unknown'],
      ['network', 'unknown'],
      [{ code: 'something new', message: 'something new' }, 'unknown'],
    ];
    for (const [rejection, category] of cases) {
      const t = setup();
      await restoredTo(t, null);
      const signing = t.gate.signIn('sign-in');
      await settle();
      t.fake.named('desktop_account_sign_in')[0]!.reject(rejection);
      await signing;
      expect(t.gate.view(), JSON.stringify(rejection)).toMatchObject({
        phase: 'signed-out',
        error: SIGN_IN_SENTENCES[category as keyof typeof SIGN_IN_SENTENCES],
      });
      expect(warn).toHaveBeenLastCalledWith('account.sign_in', { category });
    }
    // A reply that is not an account.
    const t = setup();
    await restoredTo(t, null);
    const signing = t.gate.signIn('sign-in');
    await settle();
    t.fake.named('desktop_account_sign_in')[0]!.resolve(null);
    await signing;
    expect(t.gate.view().error).toBe(SIGN_IN_SENTENCES.response);
  });

  it('ends a sign-in with the account-changed sentence when another window changed the account', async () => {
    const t = setup();
    await restoredTo(t, null);
    const bridge = new AccountBridge(() => t.bridge, t.page);
    const signing = bridge.signIn('sign-in');
    await settle();
    t.bridge.receive([{ event: 'desktop-account-changed', payload: null }]);
    t.fake.named('desktop_account_sign_in')[0]!.resolve({ accountId: 'x', email: 'x@example.com' });
    await expect(signing).rejects.toEqual(new SignInError('account_changed'));
    expect(t.reloads).toEqual([1]);
  });

  it('signs out: this page reloads itself, another page on the event; a failure keeps the account', async () => {
    const a = setup();
    const b = setup();
    await restoredTo(a, { accountId: 'acc', email: 'a@example.com' });
    await restoredTo(b, { accountId: 'acc', email: 'a@example.com' });
    a.records.at(-1)!.signOut();
    expect(a.gate.view().phase).toBe('signing-out');
    expect(a.records.at(-1)!.signingOut).toBe(true);
    await settle();
    a.fake.named('desktop_account_sign_out')[0]!.resolve(null);
    await settle();
    expect(a.reloads).toEqual([1]);
    // The shell tells every window but the one that signed out.
    b.bridge.receive([{ event: 'desktop-account-changed', payload: null }]);
    expect(b.reloads).toEqual([1]);

    const c = setup();
    await restoredTo(c, { accountId: 'acc', email: 'a@example.com' });
    const out = c.gate.signOut();
    await settle();
    c.fake.named('desktop_account_sign_out')[0]!.reject('Secret Service exploded');
    await out;
    expect(c.gate.view()).toEqual({ phase: 'signed-in', email: 'a@example.com', error: 'Could not sign out. Please try again.' });
    expect(c.reloads).toEqual([]);
  });

  it('stays unavailable when the module cannot start, and drops outcomes after dispose', async () => {
    const t = setup({ load: () => Promise.reject(new Error('404 Not Found')) });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const target = document.createElement('div');
    document.body.append(target);
    render(() => <WelcomeGateView gate={t.gate} />, target);
    await settle();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe('Could not start Orbivel. Please restart the app.');
    target.querySelector<HTMLButtonElement>('.qz-welcome__secondary')!.click();
    await settle();
    expect(t.fake.calls.map((call) => call.cmd)).toEqual(['desktop_account_restore']);

    const d = setup();
    const opened = d.gate.open();
    await settle();
    d.gate.dispose();
    d.fake.named('desktop_account_restore')[0]!.resolve({ accountId: 'a', email: 'a@example.com' });
    await opened;
    expect(d.gate.view().phase).toBe('restoring');
  });
});
