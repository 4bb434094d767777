// The page-side wrapper of the module's ConnectionsWorkflow: the merged list of computers and the
// one connection attempt the Connections page runs at a time. Absent values are absent members.
import { type ClientModule, WasmObject, WasmWorkflow } from './client';

export interface ComputerRow {
  id: string;
  name: string;
  profile_id?: string;
  is_local: boolean;
  online?: boolean;
}

export interface ConnectionsSnapshot {
  loading: boolean;
  computers: ComputerRow[];
  discovery_error?: string;
  active_profile_id?: string;
  previous_profile_id?: string;
  connecting_profile_id?: string;
  reconnecting: boolean;
  connection_error?: string;
  revision: number;
}

export type TransportStatus = 'disconnected' | 'connecting' | 'ready' | 'reconnecting' | 'failed';
export type TimerKind = 'poll' | 'discovery' | 'connect';

export interface SavedEntry {
  id: string;
  name: string;
}

export interface AccountEntry {
  computer_id: string;
  name: string;
  profile_id?: string | null;
  online?: boolean;
}

export type ConnectionsEvent =
  | { type: 'refresh' }
  | { type: 'set_visible'; visible: boolean }
  | { type: 'set_foreground'; foreground: boolean }
  | { type: 'saved_changed'; saved: SavedEntry[]; failed: boolean }
  | { type: 'discovery_saved'; token: number; saved: SavedEntry[]; failed: boolean }
  | { type: 'account_changed'; account: AccountEntry[] }
  | {
      type: 'discovery_finished';
      token: number;
      result: { saved: SavedEntry[]; account: AccountEntry[]; saved_error: boolean; account_error: boolean };
    }
  | { type: 'connect'; profile_id: string }
  | { type: 'opened'; authenticated: boolean; attempt: number; status: TransportStatus; message?: string | null }
  | { type: 'transport_changed'; attempt: number; status: TransportStatus; message?: string | null }
  | { type: 'connect_failed'; attempt: number; message: string }
  | { type: 'cancel' }
  | { type: 'timer_fired'; kind: TimerKind; token: number }
  | { type: 'close' };

export type ConnectionsEffect =
  | { type: 'discover'; token: number }
  | { type: 'cancel_discovery'; token: number }
  | { type: 'open'; attempt: number; profile_id: string }
  | { type: 'release'; attempt: number }
  | { type: 'schedule'; kind: TimerKind; token: number; delay_ms: number }
  | { type: 'cancel_timer'; kind: TimerKind; token: number };

export class ConnectionsWorkflow extends WasmWorkflow<ConnectionsSnapshot, ConnectionsEvent> {
  private listener: ((snapshot: ConnectionsSnapshot) => void) | undefined;
  private seen = 0;

  constructor(module: ClientModule, includeLocal = true) {
    super(module, 'ConnectionsWorkflow', { include_local: includeLocal });
  }

  // The listener hears every snapshot that a dispatch changed; nothing unsubscribes it.
  subscribe(listener?: (snapshot: ConnectionsSnapshot) => void): void {
    this.listener = listener;
    if (listener) this.seen = this.snapshot().revision;
  }

  override dispatch(event: ConnectionsEvent): {
    revision: number;
    effects: Array<{ type: string; [k: string]: unknown }>;
  } {
    const result = super.dispatch(event);
    if (this.listener && result.revision !== this.seen) {
      this.seen = result.revision;
      const snapshot = this.snapshot();
      try {
        this.listener(snapshot);
      } catch (error) {
        console.error('State listener failed', error);
      }
    }
    return result;
  }

  is_connect_current(attempt: number): boolean {
    return this.call('is_connect_current', attempt);
  }

  is_discovery_current(token: number): boolean {
    return this.call('is_discovery_current', token);
  }
}

// The same list and connection state operated call by call, without timers or effects. The
// listener hears every call that changed the snapshot.
export class ConnectionsModel extends WasmObject {
  private listener: ((snapshot: ConnectionsSnapshot) => void) | undefined;
  private seen = 0;

  constructor(module: ClientModule, includeLocal = true) {
    super(module, 'ConnectionsModel', { include_local: includeLocal });
  }

  snapshot(): ConnectionsSnapshot {
    return this.call('snapshot');
  }

  subscribe(listener?: (snapshot: ConnectionsSnapshot) => void): void {
    this.listener = listener;
    if (listener) this.seen = this.snapshot().revision;
  }

  begin_refresh(): number {
    return this.changed(this.call<number>('begin_refresh'));
  }

  finish_refresh(
    token: number,
    result: { saved: SavedEntry[]; account: AccountEntry[]; saved_error: boolean; account_error: boolean },
  ): void {
    this.changed(this.call('finish_refresh', { token, result }));
  }

  begin_connect(profileId: string): number | undefined {
    const attempt = this.call<number | null>('begin_connect', { profile_id: profileId });
    return this.changed(attempt === null ? undefined : attempt);
  }

  finish_connect(attempt: number, error?: string): void {
    this.changed(this.call('finish_connect', { attempt, error: error ?? null }));
  }

  cancel_connect(): void {
    this.changed(this.call('cancel_connect'));
  }

  transport_changed(profileId: string, reconnecting: boolean, lost: boolean): void {
    this.changed(this.call('transport_changed', { profile_id: profileId, reconnecting, lost }));
  }

  is_connect_pending(attempt: number): boolean {
    return this.call('is_connect_pending', attempt);
  }

  private changed<T>(value: T): T {
    if (this.listener) {
      const snapshot = this.snapshot();
      if (snapshot.revision !== this.seen) {
        this.seen = snapshot.revision;
        try {
          this.listener(snapshot);
        } catch (error) {
          console.error('State listener failed', error);
        }
      }
    }
    return value;
  }
}
