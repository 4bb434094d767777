// One expanded coding agent's sign-in panel. The sign-in address is never shown as a link: the
// "Open sign-in page" button asks the shell to open it in the browser.
import { createEffect, createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import type { ClientModule } from '../wasm/client';
import { SignInController, type AuthenticationSnapshot, type AuthenticationSource, type SignInPorts } from './sign_in';

export function ProviderSignInPanel(props: {
  name: string;
  snapshot: AuthenticationSnapshot | undefined;
  controller: SignInController;
}): JSX.Element {
  const s = () => props.snapshot;
  const act = (action: string, method = '') => {
    const current = s();
    if (current) props.controller.act(current.key, action, method);
  };
  return (
    <div class="qz-provider-auth" aria-label={`${props.name} sign-in`}>
      <p role="status">{s()?.status ?? 'Checking sign-in…'}</p>
      <Show when={s()?.message}>
        <p>{s()?.message}</p>
      </Show>
      <Show when={s()?.cached}>
        <p>Saved sign-in status</p>
      </Show>
      <Show when={s()?.error}>
        <p role="alert" class="qz-provider-error">
          {s()?.error}
        </p>
      </Show>
      <Show when={s()?.device_code}>
        <p>
          Enter this code: <strong class="qz-provider-code">{s()?.device_code}</strong>
        </p>
      </Show>
      {/* Keyed by the request's identity, not by the snapshot's object: every snapshot is a new
          object, and a form made again would drop what the person has typed so far. */}
      <Show when={s()?.input?.identity} keyed>
        {(_identity) => {
          const input = () => s()?.input;
          let field: HTMLInputElement | undefined;
          let button: HTMLButtonElement | undefined;
          return (
            <form
              onSubmit={(event) => {
                event.preventDefault();
                const current = s();
                if (!field || !current) return;
                const text = field.value;
                field.value = '';
                if (button) button.disabled = true;
                props.controller.submit(current.key, text);
              }}
            >
              <label>
                {input()?.label}
                <input
                  ref={field}
                  type="password"
                  autocomplete="off"
                  onInput={(e) => {
                    if (button) button.disabled = !s()?.can_submit || e.currentTarget.value === '';
                  }}
                />
              </label>
              <button ref={button} type="submit" disabled>
                {input()?.kind === 'callback' ? 'Submit response' : 'Submit secret'}
              </button>
            </form>
          );
        }}
      </Show>
      <div class="qz-provider-actions">
        <Show when={s()?.can_open}>
          <button type="button" onClick={() => act('open')}>
            Open sign-in page
          </button>
        </Show>
        <Show when={s()?.can_cancel}>
          <button type="button" onClick={() => act('cancel')}>
            Cancel sign-in
          </button>
        </Show>
        <For each={s()?.methods ?? []}>
          {(method) => (
            <button type="button" disabled={!method.enabled} onClick={() => act('start', method.id)}>
              {method.label}
            </button>
          )}
        </For>
        <Show when={s()?.can_change_account}>
          <button type="button" onClick={() => act('change_account')}>
            {s()?.changing_account ? 'Keep current account' : 'Change account'}
          </button>
        </Show>
        <Show when={s()?.can_logout}>
          <button type="button" onClick={() => act('logout')}>
            Sign out
          </button>
        </Show>
        <Show when={s()?.can_retry}>
          <button type="button" onClick={() => act('retry')}>
            Check sign-in status
          </button>
        </Show>
      </div>
    </div>
  );
}

// The panel with its own controller, for one expanded row: built when the row opens, disposed
// when it closes.
export function ProviderSignInSection(props: {
  module: ClientModule;
  ports: SignInPorts;
  source: () => AuthenticationSource;
  name: string;
}): JSX.Element {
  const [snapshot, setSnapshot] = createSignal<AuthenticationSnapshot>();
  const controller = new SignInController(props.module, props.ports, setSnapshot);
  const onVisibility = () => controller.source({ ...props.source(), foreground: !document.hidden });
  document.addEventListener('visibilitychange', onVisibility);
  createEffect(() => controller.source({ ...props.source(), foreground: !document.hidden }));
  onCleanup(() => {
    document.removeEventListener('visibilitychange', onVisibility);
    controller.dispose();
  });
  return <ProviderSignInPanel name={props.name} snapshot={snapshot()} controller={controller} />;
}
