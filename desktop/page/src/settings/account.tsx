// The Account section: the signed-in address with sign-out, or the way back to sign in.
import { Show, type JSX } from 'solid-js';
import type { AccountRecord } from '../welcome/gate';

export function AccountSection(props: { record: AccountRecord; onBack: () => void }): JSX.Element {
  return (
    <section class="qz-settings-section">
      <h1 id="settings-heading">Account</h1>
      <Show
        when={props.record.email}
        fallback={
          <>
            <p>Sign in to Orbivel to connect your computers.</p>
            <button type="button" class="qz-settings-link" onClick={() => props.onBack()}>
              Back to sign in
            </button>
          </>
        }
      >
        {(email) => (
          <>
            <p>{email()}</p>
            <Show when={props.record.error}>
              {(error) => <p role="alert">{error()}</p>}
            </Show>
            <button
              type="button"
              class="qz-settings-link"
              disabled={props.record.signingOut}
              onClick={() => props.record.signOut()}
            >
              {props.record.signingOut ? 'Signing out…' : 'Sign out'}
            </button>
          </>
        )}
      </Show>
    </section>
  );
}
