// The page-side wrapper of the module's AccessWorkflow: this desktop's outgoing access requests
// and the devices of one computer. Absent values are absent members.
import { type ClientModule, WasmObject } from './client';

export type AccessAction = 'cancel' | 'dismiss' | 'keep' | 'revoke';

export type AccessCommand =
  | { type: 'request'; computer_id: string }
  | { type: 'cancel' | 'dismiss' | 'keep' | 'revoke_request'; request_id: string }
  | { type: 'devices'; computer_id: string }
  | { type: 'refresh_devices' }
  | { type: 'revoke_device'; device_id: string };

export interface AccessComputerFact {
  id: string;
  epoch: string;
  name: string;
  state: string;
  access_version: number;
  profile_id?: string;
}

export interface AccessRequestFact {
  id: string;
  computer_id: string;
  name: string;
  code: string;
  state: string;
  profile_id?: string;
  grant_id: string;
  registration_epoch: string;
  cancel_requested: boolean;
  error?: string;
}

export interface AccessDeviceFact {
  id: string;
  name: string;
  state: string;
}

export type AccessEvent =
  | { type: 'listing'; computers: AccessComputerFact[]; requests: AccessRequestFact[]; saved_profile_ids: string[] }
  | { type: 'perform'; command: AccessCommand }
  | { type: 'completed'; token: number; error?: string }
  | { type: 'devices_loaded'; token: number; devices: AccessDeviceFact[]; error?: string }
  | { type: 'close_devices' }
  | { type: 'close' };

export type AccessEffect =
  | { type: 'execute'; token: number; epoch?: string; command: AccessCommand }
  | { type: 'refresh_listing' };

export interface AccessRequestView {
  id: string;
  computer_id: string;
  name: string;
  status: string;
  details?: string;
  code?: string;
  connect_profile_id?: string;
  actions: AccessAction[];
  hidden: boolean;
  error?: string;
}

export interface AccessSnapshot {
  revision: number;
  computers: Array<{ id: string; name: string; can_request: boolean }>;
  requests: AccessRequestView[];
  devices?: {
    computer_id: string;
    epoch: string;
    name: string;
    loading: boolean;
    devices: Array<{ id: string; name: string; status: string; can_revoke: boolean }>;
    error?: string;
  };
  busy: boolean;
  error?: string;
}

export const LISTENER_FAILED = 'Access state listener failed';

export class AccessWorkflow extends WasmObject {
  private listener: ((snapshot: AccessSnapshot) => void) | undefined;
  private seen = 0;

  constructor(module: ClientModule) {
    super(module, 'AccessWorkflow');
  }

  subscribe(listener?: (snapshot: AccessSnapshot) => void): void {
    this.listener = listener;
    if (listener) this.seen = this.snapshot().revision;
  }

  // A listener that throws fails the dispatch; the workflow has changed all the same.
  dispatch(event: AccessEvent): { effects: AccessEffect[] } {
    const result = this.call<{ effects: AccessEffect[] }>('dispatch', event);
    if (this.listener) {
      const snapshot = this.snapshot();
      if (snapshot.revision !== this.seen) {
        this.seen = snapshot.revision;
        try {
          this.listener(snapshot);
        } catch (error) {
          console.error(LISTENER_FAILED, error);
          throw new Error(LISTENER_FAILED);
        }
      }
    }
    return result;
  }

  snapshot(): AccessSnapshot {
    return this.call('snapshot');
  }

  is_current(token: number): boolean {
    return this.call('is_current', token);
  }
}
