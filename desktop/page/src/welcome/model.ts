// The page-side wrapper of the module's WelcomeModel: optional values cross as null and are read
// back as undefined.
import { type ClientModule, WasmObject } from '../wasm/client';

export type WelcomePhase =
  | 'restoring'
  | 'signed-out'
  | 'signing-in'
  | 'cancelling'
  | 'signed-in'
  | 'signing-out';

function optional<T>(value: T | null): T | undefined {
  return value === null ? undefined : value;
}

export class WelcomeModel extends WasmObject {
  constructor(module: ClientModule) {
    super(module, 'WelcomeModel');
  }

  restore_token(): number {
    return this.call('restore_token');
  }

  restored(token: number, account_id?: string, email?: string, error?: string): void {
    this.call('restored', { token, account_id, email, error });
  }

  restored_pending(token: number): number | undefined {
    return optional(this.call<number | null>('restored_pending', { token }));
  }

  begin_sign_in(): number | undefined {
    return optional(this.call<number | null>('begin_sign_in'));
  }

  sign_in_finished(token: number, account_id: string, email: string, error?: string): void {
    this.call('sign_in_finished', { token, account_id, email, error });
  }

  begin_cancel(): number | undefined {
    return optional(this.call<number | null>('begin_cancel'));
  }

  cancel_finished(token: number, error?: string): void {
    this.call('cancel_finished', { token, error });
  }

  begin_sign_out(): number | undefined {
    return optional(this.call<number | null>('begin_sign_out'));
  }

  sign_out_finished(token: number, error?: string): void {
    this.call('sign_out_finished', { token, error });
  }

  phase(): WelcomePhase {
    return this.call('phase');
  }

  account_id(): string | undefined {
    return optional(this.call<string | null>('account_id'));
  }

  email(): string | undefined {
    return optional(this.call<string | null>('email'));
  }

  error(): string | undefined {
    return optional(this.call<string | null>('error'));
  }
}
