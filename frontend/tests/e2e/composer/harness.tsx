// The computer's workbench alone in the page, for the browser tests: the real module,
// controllers and views on this computer's real agent through the desktop's commands. The test
// reaches the client through window.__workbench to open a workspace and to read what the page
// sent.
import { render } from 'solid-js/web';
import { loadClientModule } from '../../../src/app/modules';
import { createComputerConnector } from '../../../src/connection';
import { WorkbenchScreens } from '../../../src/workbench/Workbench';
import '../../../src/styles/index.css';

type Client = NonNullable<ReturnType<ReturnType<typeof createComputerConnector>['sessionClient']>>;

const api = {
  client: undefined as Client | undefined,
  // The agent and session commands the page sent, in order.
  sent: [] as Array<Record<string, unknown>>,
  holdTurns: false,

  async real(workspace: string): Promise<string> {
    const module = await loadClientModule();
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    api.client = client;
    const deadline = Date.now() + 30_000;
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const opened = (await client.openWorkspace(workspace)) as { id?: string; workspace_id?: string };
    const create = client.createSessionWithIdentity.bind(client);
    client.createSessionWithIdentity = (request, commandId, signal) => {
      api.sent.push({ method: 'session.create', session_id: request.sessionId, command_id: commandId });
      return create(request, commandId, signal);
    };
    const turn = client.sendTurn.bind(client);
    client.sendTurn = (request) => {
      api.sent.push({ method: 'turn.start', session_id: request.sessionId, command_id: request.commandId, text: request.text });
      // A held turn never leaves the page, as when its acknowledgement is lost on the way back.
      if (api.holdTurns) return new Promise<string>(() => {});
      return turn(request);
    };
    const root = document.getElementById('app')!;
    root.replaceChildren();
    root.style.height = '100vh';
    render(
      () => (
        <WorkbenchScreens
          module={module}
          profileId="local"
          name="This computer"
          client={client}
          subscribeClient={(callback) => connector.subscribeClient(callback)}
          back={() => {}}
        />
      ),
      root,
    );
    return String(opened.id ?? opened.workspace_id);
  },

  // Local storage refuses every write from now on.
  failStorage(): void {
    Storage.prototype.setItem = () => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    };
  },

  // The composer's stored drafts.
  drafts(): string[] {
    return Object.keys(localStorage).filter((key) => key.startsWith('orbivel-composer:'));
  },
};

declare global {
  interface Window {
    __workbench: typeof api;
  }
}

window.__workbench = api;
document.documentElement.dataset.harness = 'ready';
