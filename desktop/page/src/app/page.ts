// State that lives once per page and is lost on reload: the account generation, the account
// event subscription and the disconnect operations of every open agent connection.
import type { ShellBridge } from '../shell/bridge';
import { ACCOUNT_CHANGED_EVENT } from '../shell/commands';
import { shell } from '../shell';

export class PageState {
  private generation = 0;
  private subscription: Promise<() => void> | undefined;
  private readonly disconnects = new Set<() => void>();

  constructor(
    private readonly bridge: () => ShellBridge,
    private readonly reload: () => void = () => window.location.replace('/'),
  ) {}

  get accountGeneration(): number {
    return this.generation;
  }

  bumpAccountGeneration(): void {
    this.generation += 1;
  }

  // A connector registers while it holds or opens a connection; the answer unregisters.
  addDisconnect(disconnect: () => void): () => void {
    const own = () => disconnect();
    this.disconnects.add(own);
    return () => {
      this.disconnects.delete(own);
    };
  }

  disconnectAll(): void {
    for (const disconnect of [...this.disconnects]) {
      try {
        disconnect();
      } catch (error) {
        console.error('Disconnecting failed', error);
      }
    }
  }

  ensureAccountSubscription(): Promise<() => void> {
    if (!this.subscription) {
      const attempt = this.bridge().listen(ACCOUNT_CHANGED_EVENT, () => this.accountChanged());
      this.subscription = attempt;
      attempt.catch(() => {
        if (this.subscription === attempt) this.subscription = undefined;
      });
    }
    return this.subscription;
  }

  // Another window changed the account, or this one signed out: every reply still awaited
  // belongs to the old account, every connection is closed, and the page starts again at "/".
  accountChanged(): void {
    this.bumpAccountGeneration();
    this.disconnectAll();
    this.reload();
  }
}

export const page = new PageState(shell);
