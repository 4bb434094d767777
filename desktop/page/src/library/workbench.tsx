// The library mounted as a computer's workbench: the controllers built for the connection's
// client and scope, the sidebar and trash screens over their snapshots, and the way back to the
// Connections page. The conversation and composer take the detail pane once they exist.
import { createResource, createSignal, onCleanup, Show, type JSX } from 'solid-js';
import { loadClientModule } from '../app/modules';
import type { WorkbenchProps } from '../connections/page';
import type { ClientModule } from '../wasm/client';
import type { LibraryBrowserSnapshot, LibrarySnapshot, SessionActionsSnapshot } from '../wasm/library';
import { SessionActionsController, type ActionsClient } from './actions';
import { LibraryController, type LibraryClient } from './host';
import { LibraryView } from './Sidebar';

export function LibraryScreens(props: WorkbenchProps & { module: ClientModule; detail?: JSX.Element }): JSX.Element {
  // The controllers report from their constructors on, so the signals come first.
  const [navigation, setNavigation] = createSignal<LibrarySnapshot>();
  const [browser, setBrowser] = createSignal<LibraryBrowserSnapshot>();
  const [sessionActions, setSessionActions] = createSignal<SessionActionsSnapshot>();
  const library = new LibraryController({
    module: props.module,
    client: props.client as LibraryClient | undefined,
    subscribeClient: props.subscribeClient,
    onNavigation: (snapshot) => setNavigation(snapshot),
    onBrowser: (snapshot) => setBrowser(snapshot),
  });
  const actions = new SessionActionsController({
    module: props.module,
    client: props.client as ActionsClient | undefined,
    scope: props.profileId,
    subscribeClient: props.subscribeClient,
    onSnapshot: (snapshot) => setSessionActions(snapshot),
  });
  onCleanup(() => {
    actions.dispose();
    library.dispose();
  });
  return (
    <LibraryView
      library={library}
      actions={actions}
      navigation={() => navigation() ?? library.snapshot()}
      browser={() => browser() ?? library.browserSnapshot()}
      sessionActions={() => sessionActions() ?? actions.snapshot()}
      computer={props.name || 'Computer'}
      previousComputer={props.previousName}
      onConnections={props.back}
      onPrevious={props.switchBack}
      detail={props.detail}
    />
  );
}

export function LibraryWorkbench(props: WorkbenchProps): JSX.Element {
  const [module] = createResource(() => loadClientModule());
  return (
    <Show when={module()} fallback={<section class="qz-library" aria-busy="true" />}>
      {(loaded) => <LibraryScreens {...props} module={loaded()} />}
    </Show>
  );
}
