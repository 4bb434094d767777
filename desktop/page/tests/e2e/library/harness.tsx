// The library screens alone in the page, for the browser tests: the real module, controllers and
// views on this computer's real agent through the desktop's commands. The test reaches the
// client through window.__library to set up sessions and to read what the page sent.
import { render } from 'solid-js/web';
import { loadClientModule } from '../../../src/app/modules';
import { createComputerConnector } from '../../../src/connection';
import { LibraryScreens } from '../../../src/library/workbench';
import '../../../src/styles/index.css';

type Client = NonNullable<ReturnType<ReturnType<typeof createComputerConnector>['sessionClient']>>;

const api = {
  client: undefined as Client | undefined,
  // The session commands the page sent, in order.
  sent: [] as Array<Record<string, unknown>>,
  catalogReads: 0,

  async real(): Promise<void> {
    const module = await loadClientModule();
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    api.client = client;
    const deadline = Date.now() + 30_000;
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const act = client.sessionActionWithIdentity.bind(client);
    client.sessionActionWithIdentity = (request, signal) => {
      api.sent.push({ ...request });
      return act(request, signal);
    };
    const list = client.listWorkspaces.bind(client);
    client.listWorkspaces = () => {
      api.catalogReads += 1;
      return list();
    };
    const root = document.getElementById('app')!;
    root.replaceChildren();
    root.style.height = '100vh';
    render(
      () => (
        <LibraryScreens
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
  },

  async session(sessionId: string, workspaceId: string, title: string): Promise<void> {
    const client = api.client!;
    await client.createSessionWithIdentity({ sessionId, workspaceId, harness: 'fake' }, `create-${sessionId}`);
    const deadline = Date.now() + 30_000;
    while (!client.summaries().some((s) => s.session_id === sessionId) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await client.sessionActionWithIdentity({ action: 'rename', session_id: sessionId, title, command_id: `rename-${sessionId}` });
  },

  async trash(sessionId: string): Promise<void> {
    await api.client!.sessionActionWithIdentity({
      action: 'trash',
      session_id: sessionId,
      stop_if_running: true,
      command_id: `trash-${sessionId}`,
    });
  },

  async turn(sessionId: string, text: string): Promise<string> {
    return api.client!.sendTurn({ sessionId, text });
  },

  summary(sessionId: string): Record<string, unknown> | undefined {
    return api.client!.summaries().find((s) => s.session_id === sessionId);
  },
};

declare global {
  interface Window {
    __library: typeof api;
  }
}

window.__library = api;
document.documentElement.dataset.harness = 'ready';
