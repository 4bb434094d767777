// The application root: the welcome gate, and what lies behind it once signed in. It holds no
// state of its own.
import type { JSX } from 'solid-js';
import { WelcomeGateView, type WelcomeGate } from '../welcome/gate';

export function ApplicationRoot(props: { gate: WelcomeGate }): JSX.Element {
  // The Connections page takes this place once it joins the page.
  return <WelcomeGateView gate={props.gate} signedIn={() => <div class="qz-connections" />} />;
}
