// The Connections page's owner of its access workflow: it gathers the facts the workflow decides
// on (the account's computers, this computer's own record, the saved computers and the saved
// outgoing requests), runs the one command the workflow admits at a time with the shell's access
// commands, and hands every new snapshot to the page.
import type { SavedComputer } from '../connection/connector';
import type {
  AccessCommand,
  AccessComputerFact,
  AccessDeviceFact,
  AccessEffect,
  AccessEvent,
  AccessRequestFact,
  AccessSnapshot,
  AccessWorkflow,
} from '../wasm/access';

export const RECORD_ERROR =
  'Couldn’t refresh this request. Your request is still saved. Check your connection and refresh.';
export const STATUS_FAILED = 'Couldn’t refresh this request. Your request is still saved.';
export const DEVICES_FAILED = 'Can’t load devices. Check your connection and refresh.';
export const COMMAND_FAILED = 'Couldn’t complete this action. Refresh to check its outcome before trying again.';

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Record_ = Record<string, unknown>;

export interface AccessConnector {
  subscribeSaved(callback: (computers: SavedComputer[]) => void): () => void;
  subscribeAccount(callback: (result: unknown) => void): () => void;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// An access record of the shell as the workflow's request fact.
export function requestFact(record: Record_): AccessRequestFact {
  const fact: AccessRequestFact = {
    id: text(record.requestId),
    computer_id: text(record.computerId),
    name: text(record.name),
    code: text(record.code),
    state: text(record.state),
    grant_id: text(record.grantId),
    registration_epoch: text(record.registrationEpoch),
    cancel_requested: record.cancelRequested === true,
  };
  if (typeof record.profileId === 'string') fact.profile_id = record.profileId;
  if (record.error) fact.error = RECORD_ERROR;
  return fact;
}

function computerFact(entry: Record_): AccessComputerFact {
  const version = entry.account_access_version;
  const fact: AccessComputerFact = {
    id: text(entry.computer_id),
    epoch: text(entry.registration_epoch),
    name: text(entry.name),
    state: text(entry.state),
    access_version: typeof version === 'number' && Number.isSafeInteger(version) && version >= 0 ? version : 0,
  };
  if (typeof entry.profile_id === 'string') fact.profile_id = entry.profile_id;
  return fact;
}

function records(value: unknown): Record_[] {
  return Array.isArray(value) ? value.filter((v): v is Record_ => typeof v === 'object' && v !== null) : [];
}

export class AccessController {
  private account: { computers: Record_[]; pending: string[] } = { computers: [], pending: [] };
  private context: Record_ | undefined;
  private savedIds: string[] = [];
  private facts: AccessRequestFact[] = [];
  private generation = 0;
  private fetchingSaved = false;
  private fetchingContext = false;
  private refreshing = false;
  private refreshAgain = false;
  private alive = true;
  private readonly stops: Array<() => void>;

  constructor(
    private readonly workflow: AccessWorkflow,
    connector: AccessConnector,
    private readonly invoke: Invoke,
    private readonly refreshListing: () => void,
    setSnapshot: (snapshot: AccessSnapshot) => void,
    // Told this computer's account id whenever the facts change. The snapshot does not carry it:
    // the account may list this computer before anything marks it as this one, and learning that
    // later (its own record read apart from the listing) changes nothing the snapshot shows.
    private readonly setLocalComputer: (id: string | undefined) => void = () => {},
  ) {
    workflow.subscribe(setSnapshot);
    this.stops = [
      connector.subscribeSaved((computers) => this.savedChanged(computers)),
      connector.subscribeAccount((result) => this.accountChanged(result)),
    ];
  }

  snapshot(): AccessSnapshot {
    return this.workflow.snapshot();
  }

  localComputerId(): string | undefined {
    const own = text(this.context?.computer_id);
    if (own) return own;
    const local = this.account.computers.find((c) => c.profile_id === 'local');
    return local ? text(local.computer_id) || undefined : undefined;
  }

  perform(command: AccessCommand): void {
    this.dispatch({ type: 'perform', command });
  }

  closeDevices(): void {
    this.dispatch({ type: 'close_devices' });
  }

  dispose(): void {
    if (!this.alive) return;
    this.dispatch({ type: 'close' });
    this.alive = false;
    this.generation += 1;
    for (const stop of this.stops) stop();
    this.workflow.subscribe(undefined);
    this.workflow.free();
  }

  private savedChanged(computers: SavedComputer[]): void {
    this.savedIds = computers.map((c) => c.id);
    this.sendListing();
    if (!this.fetchingSaved) {
      this.fetchingSaved = true;
      const generation = this.generation;
      this.invoke<unknown>('desktop_access_saved_requests')
        .then((reply) => {
          const list = records(reply);
          if (!this.alive || generation !== this.generation || list.length === 0) return;
          for (const record of list) {
            const fact = requestFact(record);
            if (!this.facts.some((f) => f.id === fact.id)) this.facts.push(fact);
          }
          this.sendListing();
        })
        .catch(() => {})
        .finally(() => (this.fetchingSaved = false));
    }
    if (!this.fetchingContext) {
      this.fetchingContext = true;
      this.invoke<Record_ | null>('desktop_local_access_context')
        .then((reply) => {
          if (!this.alive || !reply || typeof reply !== 'object') return;
          this.context = reply;
          this.sendListing();
        })
        .catch(() => {})
        .finally(() => (this.fetchingContext = false));
    }
  }

  private accountChanged(result: unknown): void {
    const reply = (typeof result === 'object' && result !== null ? result : {}) as Record_;
    this.account = {
      computers: records(reply.computers),
      pending: Array.isArray(reply.pending) ? reply.pending.filter((p): p is string => typeof p === 'string') : [],
    };
    this.sendListing();
    void this.refreshStatuses();
  }

  private async refreshStatuses(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return;
    }
    this.refreshing = true;
    this.generation += 1;
    const generation = this.generation;
    const pending = [...this.account.pending];
    try {
      const results = await Promise.all(
        pending.map((requestId) =>
          this.invoke<Record_>('desktop_access_status', { requestId }).then(
            (record) => requestFact(record),
            () => {
              const earlier = this.facts.find((f) => f.id === requestId);
              return earlier ? { ...earlier, error: STATUS_FAILED } : undefined;
            },
          ),
        ),
      );
      if (this.alive && generation === this.generation) {
        const still = new Set(this.account.pending);
        this.facts = results.filter((f): f is AccessRequestFact => f !== undefined && still.has(f.id));
        this.sendListing();
      }
    } finally {
      this.refreshing = false;
      if (this.refreshAgain && this.alive) {
        this.refreshAgain = false;
        void this.refreshStatuses();
      }
    }
  }

  private computers(): AccessComputerFact[] {
    const own = this.context ? text(this.context.computer_id) : '';
    const listed = this.account.computers.filter((c) => !own || text(c.computer_id) !== own).map(computerFact);
    if (this.context && own) listed.push(computerFact(this.context));
    return listed;
  }

  private sendListing(): void {
    if (this.alive) this.setLocalComputer(this.localComputerId());
    this.dispatch({
      type: 'listing',
      computers: this.computers(),
      requests: this.facts,
      saved_profile_ids: this.savedIds,
    });
  }

  private dispatch(event: AccessEvent): void {
    if (!this.alive) return;
    let effects: AccessEffect[];
    try {
      effects = this.workflow.dispatch(event).effects;
    } catch (error) {
      console.error('The access workflow refused an event', error);
      return;
    }
    for (const effect of effects) {
      if (effect.type === 'refresh_listing') this.refreshListing();
      else if (this.workflow.is_current(effect.token)) void this.execute(effect);
    }
  }

  private async execute(effect: Extract<AccessEffect, { type: 'execute' }>): Promise<void> {
    const { token, epoch, command } = effect;
    const panel = this.workflow.snapshot().devices;
    const listed = (computerId: string | undefined) =>
      this.computers().find((c) => c.id === computerId && (epoch === undefined || c.epoch === epoch));
    const loadsDevices = command.type === 'devices' || command.type === 'refresh_devices';
    try {
      if (loadsDevices) {
        const computer = listed(command.type === 'devices' ? command.computer_id : panel?.computer_id);
        if (!computer) throw new Error('That computer is no longer listed.');
        const local = computer.profile_id === 'local';
        const reply = await this.invoke<{ devices?: unknown }>(
          local ? 'desktop_local_access_devices' : 'desktop_access_devices',
          { computerId: computer.id, registrationEpoch: epoch },
        );
        const devices: AccessDeviceFact[] = records(reply?.devices).map((d) => ({
          id: text(d.grant_id) || text(d.id),
          name: text(d.name),
          state: local ? (d.revoked === true ? 'revoked' : 'active') : text(d.state),
        }));
        this.dispatch({ type: 'devices_loaded', token, devices });
        return;
      }
      switch (command.type) {
        case 'request': {
          const record = await this.invoke<Record_>('desktop_access_request', { computerId: command.computer_id });
          if (!this.alive || !this.workflow.is_current(token)) return;
          const fact = requestFact(record);
          this.facts = [...this.facts.filter((f) => f.id !== fact.id), fact];
          this.sendListing();
          break;
        }
        case 'cancel':
        case 'dismiss':
          await this.invoke('desktop_access_cancel', {
            requestId: command.request_id,
            dismiss: command.type === 'dismiss',
          });
          break;
        case 'keep':
          await this.invoke('desktop_access_keep', { requestId: command.request_id });
          break;
        case 'revoke_request': {
          const fact = this.facts.find((f) => f.id === command.request_id);
          if (!fact) throw new Error('That request is no longer listed.');
          await this.invoke('desktop_access_revoke', {
            computerId: fact.computer_id,
            registrationEpoch: fact.registration_epoch,
            grantId: fact.grant_id,
          });
          break;
        }
        case 'revoke_device': {
          if (!panel) throw new Error('No devices are shown.');
          const local = this.computers().some((c) => c.id === panel.computer_id && c.profile_id === 'local');
          await this.invoke(local ? 'desktop_local_access_revoke' : 'desktop_access_revoke', {
            computerId: panel.computer_id,
            registrationEpoch: epoch,
            grantId: command.device_id,
          });
          break;
        }
      }
      this.dispatch({ type: 'completed', token });
    } catch {
      if (loadsDevices) this.dispatch({ type: 'devices_loaded', token, devices: [], error: DEVICES_FAILED });
      else this.dispatch({ type: 'completed', token, error: COMMAND_FAILED });
    }
  }
}
