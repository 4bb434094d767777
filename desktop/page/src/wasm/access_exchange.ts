// The page-side wrapper of the module's AccessExchange: one outgoing access request driven
// through one action, with the page's own HTTP and storage answering its effects. The embedded
// page does not drive it (the shell runs the same exchange natively); the wrapper keeps the
// module's classes usable from a page that would.
import { type ClientModule, WasmObject } from './client';

export interface AccessIdentity {
  environment: string;
  account_id: string;
  computer_id: string;
  fingerprint: string;
}

export interface AccessRequestBody {
  request_id: string;
  registration_epoch: string;
  installation_id: string;
  grant_id: string;
  credential_hash: string;
  device_name: string;
  fingerprint: string;
}

export interface AccessExchangeRecord {
  identity: AccessIdentity;
  body: AccessRequestBody;
  binding_digest?: string;
  expires_at?: number;
  profile_id?: string;
  cancel_requested: boolean;
  has_response: boolean;
  missing: boolean;
}

export type AccessExchangeAction = 'refresh' | 'cancel' | 'dismiss' | 'keep';

export type AccessExchangeEffect =
  | { type: 'save'; record: AccessExchangeRecord }
  | {
      type: 'http';
      method: 'GET' | 'POST' | 'DELETE';
      path: string;
      body_json: string | null;
      idempotency_key: string | null;
    }
  | { type: 'import' }
  | { type: 'remove' };

export type AccessExchangeReply =
  | { type: 'saved' }
  | { type: 'http_finished'; status: number; body: string }
  | { type: 'imported'; profile_id?: string }
  | { type: 'removed' }
  | { type: 'failed'; message: string };

export interface AccessExchangeResult {
  record: AccessExchangeRecord;
  state: string;
  code?: string;
  removed: boolean;
}

export type AccessExchangeHost = (
  effect: AccessExchangeEffect,
) => AccessExchangeReply | Promise<AccessExchangeReply>;

export const HOST_FAILED = 'Native access I/O failed.';

type Step = { effect: AccessExchangeEffect } | { result: AccessExchangeResult };

const REPLY_TYPES = new Set(['saved', 'http_finished', 'imported', 'removed', 'failed']);

// Only the shape is checked here; the module reads the members and treats anything it cannot
// use as the host's failure too.
function isReply(value: unknown): value is AccessExchangeReply {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const type = (value as { type?: unknown }).type;
  return typeof type === 'string' && REPLY_TYPES.has(type);
}

export class AccessExchange extends WasmObject {
  private cancelRun: (() => void) | undefined;

  constructor(module: ClientModule, record: AccessExchangeRecord, action: AccessExchangeAction) {
    super(module, 'AccessExchange', { record, action });
  }

  // Calls `host` for every effect, one at a time, and settles with the result or rejects with
  // the exchange's sentence.
  async run(host: AccessExchangeHost): Promise<AccessExchangeResult> {
    let step = this.call<Step>('run');
    while ('effect' in step) {
      const effect = step.effect;
      const reply = await new Promise<AccessExchangeReply>((resolve) => {
        // A cancel answers at once: the module drops the reply and fails with its sentence.
        this.cancelRun = () => resolve({ type: 'failed', message: HOST_FAILED });
        let answer: AccessExchangeReply | Promise<AccessExchangeReply>;
        try {
          answer = host(effect);
        } catch {
          resolve({ type: 'failed', message: HOST_FAILED });
          return;
        }
        Promise.resolve(answer).then(
          (value) => resolve(isReply(value) ? value : { type: 'failed', message: HOST_FAILED }),
          () => resolve({ type: 'failed', message: HOST_FAILED }),
        );
      });
      this.cancelRun = undefined;
      step = this.call<Step>('reply', reply);
    }
    return step.result;
  }

  cancel(): void {
    this.call('cancel');
    this.cancelRun?.();
  }
}
