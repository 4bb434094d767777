// The Connections page's host of its workflow: it runs the workflow's effects with the computer
// connector (listings, connection attempts, timers), reports their outcomes back as events, and
// keeps the window's title on the computer being connected or in use.
import type { ConnectionState } from '../agent/client';
import type { AccountComputer, SavedComputer } from '../connection/connector';
import { EffectRunner, type Effect, type WorkflowEvent } from '../workflow/runner';
import type {
  AccountEntry,
  ConnectionsEvent,
  ConnectionsSnapshot,
  ConnectionsWorkflow,
  SavedEntry,
  TransportStatus,
} from '../wasm/connections';

// What the host needs of the computer connector.
export interface ConnectionsConnector {
  listSaved(): Promise<SavedComputer[]>;
  listAccount(): Promise<AccountComputer[]>;
  connect(attempt: unknown, target: string, isCurrent?: () => boolean): Promise<void>;
  disconnect(attempt?: unknown): void;
  transportState(): ConnectionState;
  subscribeTransport(callback: (attempt: unknown, state: ConnectionState) => void): () => void;
  setWindowComputer(computerId?: string | null, name?: string | null): Promise<unknown>;
}

export const WINDOW_MENU_FAILED = 'Could not update the computer window menu.';

function status(state: ConnectionState): TransportStatus {
  return state === 'connected' ? 'ready' : state;
}

// Listings come from the shell; anything that is not a computer is left out rather than
// refused, so one odd entry does not hide the rest.
function savedEntries(list: unknown): SavedEntry[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((item): item is SavedComputer => typeof item?.id === 'string')
    .map((item) => ({ id: item.id, name: typeof item.name === 'string' ? item.name : '' }));
}

function accountEntries(list: unknown): AccountEntry[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((item): item is AccountComputer => typeof item?.computer_id === 'string')
    .map((item) => {
      const entry: AccountEntry = {
        computer_id: item.computer_id,
        name: typeof item.name === 'string' ? item.name : '',
        profile_id: typeof item.profile_id === 'string' ? item.profile_id : null,
      };
      if (typeof item.online === 'boolean') entry.online = item.online;
      return entry;
    });
}

export class ConnectionsHost {
  private readonly runner: EffectRunner;
  private readonly stopTransport: () => void;
  private alive = true;
  private shown: string | undefined;
  private titles: Promise<void> = Promise.resolve();

  constructor(
    private readonly workflow: ConnectionsWorkflow,
    private readonly connector: ConnectionsConnector,
    private readonly onSnapshot: (snapshot: ConnectionsSnapshot) => void = () => {},
  ) {
    this.runner = new EffectRunner(
      workflow as unknown as ConstructorParameters<typeof EffectRunner>[0],
      (effect, runner) => this.run(effect, runner),
      () => {},
    );
    workflow.subscribe((snapshot) => {
      this.onSnapshot(snapshot);
      this.updateTitle(snapshot);
    });
    this.stopTransport = connector.subscribeTransport((attempt, state) => {
      if (typeof attempt !== 'number') return;
      this.dispatch({ type: 'transport_changed', attempt, status: status(state) });
    });
  }

  snapshot(): ConnectionsSnapshot {
    return this.workflow.snapshot();
  }

  refresh(): void {
    this.dispatch({ type: 'refresh' });
  }
  connect(profileId: string): void {
    this.dispatch({ type: 'connect', profile_id: profileId });
  }
  cancel(): void {
    this.dispatch({ type: 'cancel' });
  }
  setVisible(visible: boolean): void {
    this.dispatch({ type: 'set_visible', visible });
  }
  setForeground(foreground: boolean): void {
    this.dispatch({ type: 'set_foreground', foreground });
  }

  // Settles once no listing or attempt runs.
  idle(): Promise<void> {
    return this.runner.idle();
  }

  dispose(): void {
    if (!this.alive) return;
    this.alive = false;
    try {
      this.stopTransport();
    } catch (error) {
      console.error('stopping the transport subscription failed', error);
    }
    this.runner.close({ type: 'close' }, () => {
      this.workflow.subscribe(undefined);
      this.workflow.free();
    });
  }

  private dispatch(event: ConnectionsEvent): void {
    this.runner.dispatch(event as WorkflowEvent);
  }

  private run(effect: Effect, runner: EffectRunner): void {
    switch (effect.type) {
      case 'schedule': {
        const { kind, token } = effect as Effect & { kind: string; token: number };
        runner.schedule(`${kind}:${token}`, effect.delay_ms ?? 0, { type: 'timer_fired', kind, token });
        return;
      }
      case 'cancel_timer':
        runner.cancelTimer(`${effect.kind as string}:${effect.token as number}`);
        return;
      case 'discover':
        this.discover(effect.token as number, runner);
        return;
      case 'cancel_discovery':
        runner.cancelTask(`discovery:${effect.token as number}`);
        return;
      case 'open':
        this.open(effect.attempt as number, effect.profile_id as string, runner);
        return;
      case 'release': {
        const attempt = effect.attempt as number;
        runner.cancelTask(`connection:${attempt}`);
        this.connector.disconnect(attempt);
        return;
      }
      default:
        throw new Error(`No handler for the effect "${effect.type}"`);
    }
  }

  private discover(token: number, runner: EffectRunner): void {
    if (!this.workflow.is_discovery_current(token)) return;
    runner.runTask(`discovery:${token}`, async (signal, emit) => {
      const saved = this.connector.listSaved().then(
        (list) => {
          const entries = savedEntries(list);
          emit({ type: 'discovery_saved', token, saved: entries, failed: false });
          return { entries, failed: false };
        },
        () => {
          emit({ type: 'discovery_saved', token, saved: [], failed: true });
          return { entries: [] as SavedEntry[], failed: true };
        },
      );
      const account = this.connector.listAccount().then(
        (list) => ({ entries: accountEntries(list), failed: false }),
        () => ({ entries: [] as AccountEntry[], failed: true }),
      );
      const [s, a] = await Promise.all([saved, account]);
      if (signal.aborted) return;
      emit({
        type: 'discovery_finished',
        token,
        result: { saved: s.entries, account: a.entries, saved_error: s.failed, account_error: a.failed },
      });
    });
  }

  private open(attempt: number, profileId: string, runner: EffectRunner): void {
    if (!this.workflow.is_connect_current(attempt)) return;
    runner.runTask(`connection:${attempt}`, async (signal, emit) => {
      const current = () => this.alive && !signal.aborted && this.workflow.is_connect_current(attempt);
      try {
        await this.connector.connect(attempt, profileId, current);
      } catch (error) {
        emit({
          type: 'connect_failed',
          attempt,
          message: error instanceof Error ? error.message : String(error),
        });
        return;
      }
      emit({
        type: 'opened',
        authenticated: true,
        attempt,
        status: status(this.connector.transportState()),
        message: null,
      });
    });
  }

  // The title names the computer being connected, else the one in use; calls run one after
  // another, and a failed one lets the same pair be set again.
  private updateTitle(snapshot: ConnectionsSnapshot): void {
    const profile = snapshot.connecting_profile_id ?? snapshot.active_profile_id;
    const name = profile ? snapshot.computers.find((row) => row.profile_id === profile)?.name : undefined;
    const pair = JSON.stringify([profile, name]);
    if (pair === this.shown) return;
    this.shown = pair;
    this.titles = this.titles.then(async () => {
      try {
        await this.connector.setWindowComputer(profile, name);
      } catch (error) {
        console.error(WINDOW_MENU_FAILED, error);
        if (this.shown === pair) this.shown = undefined;
      }
    });
  }
}
