// The application root: the welcome gate and what it leads to. Until the gate's screens join
// it, the root only brings up the client module and says so when it cannot.
import { createSignal, onMount, Show, type JSX } from 'solid-js';
import { loadClientModule } from './modules';

export const START_FAILED = 'Could not start Orbivel. Please restart the app.';

export function ApplicationRoot(props: { load?: () => Promise<unknown> }): JSX.Element {
  const [failed, setFailed] = createSignal(false);
  onMount(() => {
    (props.load ?? loadClientModule)().catch((error: unknown) => {
      console.warn('The client module could not be loaded', error);
      setFailed(true);
    });
  });
  return (
    <Show when={failed()}>
      <p class="qz-welcome__error" role="alert">
        {START_FAILED}
      </p>
    </Show>
  );
}
