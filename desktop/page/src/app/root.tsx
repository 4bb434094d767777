// The application root: the welcome gate, and the Connections page behind it once signed in. It
// holds no state of its own.
import { lazy, type JSX } from 'solid-js';
import type { ConnectionsServices } from '../connections/page';
import type { SettingsHooks } from '../settings/overlay';
import { WelcomeGateView, type WelcomeGate } from '../welcome/gate';

// Fetched once the welcome has started (preloadSignedIn), or when first shown.
const SignedIn = lazy(() => import('./signed_in'));

export function preloadSignedIn(): void {
  SignedIn.preload().catch((error: unknown) => console.warn('The signed-in page could not load', error));
}

export function ApplicationRoot(props: {
  gate: WelcomeGate;
  connections: ConnectionsServices;
  settings?: Partial<SettingsHooks>;
}): JSX.Element {
  return (
    <WelcomeGateView
      gate={props.gate}
      signedIn={(gate) => (
        <SignedIn
          services={props.connections}
          signingOut={gate.view().phase === 'signing-out'}
          signOutError={gate.view().error}
          onSignOut={() => void gate.signOut()}
          onSnapshot={(snapshot) => props.settings?.connectionChanged?.(snapshot)}
          onClient={(client, scope) =>
            props.settings?.clientChanged?.(client as Parameters<SettingsHooks['clientChanged']>[0], scope)
          }
          onCodingAgents={() => props.settings?.openCodingAgents?.()}
          onFeedbackContext={(gather) => props.settings?.feedbackContextChanged?.(gather)}
        />
      )}
    />
  );
}
