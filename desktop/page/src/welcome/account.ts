// The page's calls of the hosted-account commands. Replies that arrive after the account changed
// in another window belong to the old account and are refused.
import type { ShellBridge } from '../shell/bridge';
import { ShellError } from '../shell/errors';

export interface Account {
  accountId: string;
  email: string;
}

export const SIGN_IN_SENTENCES = {
  network: 'Can’t reach Orbivel. Check your connection and try again.',
  service: 'Orbivel sign-in is unavailable. Try again in a moment.',
  browser: 'Can’t open your browser. Enable a default browser, then try again.',
  storage: 'Can’t save your sign-in. Unlock your system credential store and try again.',
  callback: 'Couldn’t finish signing in. Start sign-in again.',
  callback_busy: 'Can’t start sign-in. Close other Orbivel sign-in windows and try again.',
  response: 'Couldn’t finish signing in. Start sign-in again.',
  timeout: 'Sign-in timed out. Start sign-in again.',
  cancelled: 'Sign-in was cancelled. Start sign-in again when you’re ready.',
  in_progress: 'Sign-in is already open. Finish it in your browser or cancel it first.',
  account_changed: 'Your Orbivel account changed in another window. Try again.',
  unknown: 'Couldn’t start sign-in. Try again.',
} as const;

export type SignInCategory = keyof typeof SIGN_IN_SENTENCES;

export class SignInError extends Error {
  constructor(readonly category: SignInCategory) {
    super(SIGN_IN_SENTENCES[category]);
    this.name = 'SignInError';
  }
}

function isCategory(value: unknown): value is SignInCategory {
  return typeof value === 'string' && Object.hasOwn(SIGN_IN_SENTENCES, value);
}

// What the bridge needs of the page-wide state.
export interface AccountPage {
  readonly accountGeneration: number;
  ensureAccountSubscription(): Promise<unknown>;
  // Bumps the generation, closes every connection and reloads the page at its root.
  accountChanged(): void;
}

export class AccountBridge {
  constructor(
    private readonly bridge: () => ShellBridge,
    private readonly page: AccountPage,
  ) {}

  restore(): Promise<Account | null> {
    return this.checked<Account | null>('desktop_account_restore', {});
  }

  async signIn(mode: 'sign-in' | 'sign-up'): Promise<Account> {
    let reply: Account | null;
    try {
      reply = await this.checked<Account | null>('desktop_account_sign_in', { mode });
    } catch (error) {
      if (error instanceof SignInError) throw error;
      const code = error instanceof ShellError ? error.code : undefined;
      const category = isCategory(code) ? code : 'unknown';
      console.warn('account.sign_in', { category });
      throw new SignInError(category);
    }
    if (!reply) throw new SignInError('response');
    return reply;
  }

  async cancel(): Promise<void> {
    await this.bridge().invoke('desktop_account_cancel');
  }

  async signOut(): Promise<void> {
    await this.bridge().invoke('desktop_account_sign_out');
    // The shell tells the other windows; this one follows the change itself.
    this.page.accountChanged();
  }

  private async checked<T>(command: 'desktop_account_restore' | 'desktop_account_sign_in', args: Record<string, unknown>): Promise<T> {
    await this.page.ensureAccountSubscription();
    const generation = this.page.accountGeneration;
    const stale = () => this.page.accountGeneration !== generation;
    let reply: T;
    try {
      reply = await this.bridge().invoke<T>(command, args);
    } catch (error) {
      // A failure of the old account's command is no failure of the new account's.
      if (stale()) throw new SignInError('account_changed');
      throw error;
    }
    if (stale()) throw new SignInError('account_changed');
    return reply;
  }
}
