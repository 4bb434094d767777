// The welcome gate: restores the saved account when the window opens, signs in through the
// system browser, cancels a sign-in still open and signs out. The model decides every phase and
// sentence; the gate only runs the commands and reports their outcomes.
import { createSignal, onCleanup, onMount, Show, type Accessor, type JSX } from 'solid-js';
import { BRAND_MARK } from '../frame/brand';
import './welcome.css';
import type { ClientModule } from '../wasm/client';
import { type Account, SIGN_IN_SENTENCES, SignInError } from './account';
import { WelcomeModel, type WelcomePhase } from './model';

export const START_FAILED = 'Could not start Orbivel. Please restart the app.';
export const RESTORE_FAILED = 'Could not read your saved account. Please try again.';
export const CANCEL_FAILED = 'Could not cancel sign-in. Please try again.';
export const SIGN_OUT_FAILED = 'Could not sign out. Please try again.';

export interface WelcomeView {
  phase: WelcomePhase | 'unavailable';
  email?: string;
  error?: string;
}

// What the settings overlay's Account section is built from.
export interface AccountRecord {
  email?: string;
  signingOut: boolean;
  error?: string;
  signOut: () => void;
}

export interface AccountCommands {
  restore(): Promise<Account | null>;
  signIn(mode: 'sign-in' | 'sign-up'): Promise<Account>;
  cancel(): Promise<void>;
  signOut(): Promise<void>;
}

export class WelcomeGate {
  readonly view: Accessor<WelcomeView>;
  private readonly setView: (view: WelcomeView) => void;
  private model: WelcomeModel | undefined;
  private closed = false;
  // Settles once the welcome shows the restored account or why it cannot start, or earlier, once
  // only the keyring's answer is awaited (the main thread is free meanwhile).
  readonly started: Promise<void>;
  private settleStarted: () => void = () => {};

  constructor(
    private readonly account: AccountCommands,
    private readonly load: () => Promise<ClientModule>,
    private readonly accountChanged: (record: AccountRecord) => void = () => {},
  ) {
    const [view, setView] = createSignal<WelcomeView>({ phase: 'restoring' });
    this.view = view;
    this.setView = setView;
    this.started = new Promise((settle) => {
      this.settleStarted = settle;
    });
  }

  async open(): Promise<void> {
    try {
      await this.start();
    } finally {
      this.settleStarted();
    }
  }

  private async start(): Promise<void> {
    // The saved account is asked for while the module loads: the keyring's answer does not need
    // it, and the welcome waits for both. No sign-in can begin before the model exists, so the
    // token taken once it does still dates the restore.
    const saved = this.account.restore();
    let answered = false;
    const noteAnswer = () => {
      answered = true;
    };
    saved.then(noteAnswer, noteAnswer);
    let token: number;
    try {
      const module = await this.load();
      if (this.closed) return;
      this.model = new WelcomeModel(module);
      token = this.model.restore_token();
    } catch (error) {
      console.warn('The welcome gate could not start', error);
      if (!this.closed) this.publish({ phase: 'unavailable', error: START_FAILED });
      return;
    }
    // Still waiting on the keyring: the main thread is free until it answers.
    if (!answered) this.settleStarted();
    try {
      const account = await saved;
      this.live()?.restored(token, account?.accountId, account?.email);
    } catch {
      this.live()?.restored(token, undefined, undefined, RESTORE_FAILED);
    }
    this.refresh();
  }

  async signIn(mode: 'sign-in' | 'sign-up'): Promise<void> {
    const token = this.live()?.begin_sign_in();
    if (token === undefined) return;
    this.refresh();
    try {
      const account = await this.account.signIn(mode);
      this.live()?.sign_in_finished(token, account.accountId, account.email);
    } catch (error) {
      const sentence = error instanceof SignInError ? error.message : SIGN_IN_SENTENCES.unknown;
      this.live()?.sign_in_finished(token, '', '', sentence);
    }
    this.refresh();
  }

  async cancel(): Promise<void> {
    const token = this.live()?.begin_cancel();
    if (token === undefined) return;
    this.refresh();
    try {
      await this.account.cancel();
      this.live()?.cancel_finished(token);
    } catch {
      this.live()?.cancel_finished(token, CANCEL_FAILED);
    }
    this.refresh();
  }

  async signOut(): Promise<void> {
    const token = this.live()?.begin_sign_out();
    if (token === undefined) return;
    this.refresh();
    try {
      await this.account.signOut();
      this.live()?.sign_out_finished(token);
    } catch {
      // The shell's own failure text is not for the person.
      this.live()?.sign_out_finished(token, SIGN_OUT_FAILED);
    }
    this.refresh();
  }

  dispose(): void {
    this.closed = true;
    this.model?.free();
    this.model = undefined;
  }

  // The model, unless the gate was disposed while a command ran.
  private live(): WelcomeModel | undefined {
    return this.closed ? undefined : this.model;
  }

  private refresh(): void {
    const model = this.live();
    if (!model) return;
    this.publish({ phase: model.phase(), email: model.email(), error: model.error() });
  }

  private publish(view: WelcomeView): void {
    this.setView(view);
    this.accountChanged({
      email: view.email,
      signingOut: view.phase === 'signing-out',
      error: view.error,
      signOut: () => void this.signOut(),
    });
  }
}

export function isSignedIn(view: WelcomeView): boolean {
  return view.phase === 'signed-in' || view.phase === 'signing-out';
}

const HINTS: Partial<Record<WelcomeView['phase'], string>> = {
  restoring: 'Restoring your account…',
  cancelling: 'Cancelling sign-in…',
  'signing-in': 'Finish signing in in your browser, then return here.',
};

export function WelcomeScreen(props: { gate: WelcomeGate }): JSX.Element {
  const view = () => props.gate.view();
  const idle = () => view().phase === 'signed-out' || view().phase === 'signed-in';
  return (
    <main class="qz-welcome">
      <section class="qz-welcome__content" aria-labelledby="welcome-title">
        <img class="qz-welcome__mark" src={BRAND_MARK} alt="" />
        <h1 id="welcome-title">Welcome to Orbivel</h1>
        <p class="qz-welcome__description">Your coding environment, everywhere.</p>
        <div class="qz-welcome__actions">
          <button
            type="button"
            class="qz-welcome__primary"
            disabled={!idle()}
            onClick={() => void props.gate.signIn('sign-up')}
          >
            Create a free account
          </button>
          <button
            type="button"
            class="qz-welcome__secondary"
            disabled={!idle()}
            onClick={() => void props.gate.signIn('sign-in')}
          >
            Sign in
          </button>
        </div>
        <Show when={HINTS[view().phase]}>
          {(hint) => (
            <p class="qz-welcome__hint" role="status">
              {hint()}
            </p>
          )}
        </Show>
        <Show when={view().phase === 'signing-in'}>
          <button type="button" class="qz-welcome__cancel" onClick={() => void props.gate.cancel()}>
            Cancel sign-in
          </button>
        </Show>
        <Show when={view().error}>
          {(error) => (
            <p class="qz-welcome__error" role="alert">
              {error()}
            </p>
          )}
        </Show>
      </section>
    </main>
  );
}

// The gate on screen: the welcome screen, or what lies behind it once signed in.
export function WelcomeGateView(props: {
  gate: WelcomeGate;
  signedIn?: (gate: WelcomeGate) => JSX.Element;
}): JSX.Element {
  onMount(() => void props.gate.open());
  onCleanup(() => props.gate.dispose());
  return (
    <Show when={isSignedIn(props.gate.view())} fallback={<WelcomeScreen gate={props.gate} />}>
      {props.signedIn?.(props.gate)}
    </Show>
  );
}
