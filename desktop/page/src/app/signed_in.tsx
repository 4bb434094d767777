// What lies behind the welcome: the Connections page with the workbench it opens. It is a chunk
// of its own, so the first screen's script holds the welcome and little else.
import type { JSX } from 'solid-js';
import { ConnectionsPage } from '../connections/page';
import { Workbench } from '../workbench/Workbench';

type Props = Omit<Parameters<typeof ConnectionsPage>[0], 'workbench'>;

export default function SignedIn(props: Props): JSX.Element {
  return <ConnectionsPage {...props} workbench={Workbench} />;
}
