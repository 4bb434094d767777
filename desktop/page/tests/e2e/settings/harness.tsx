// The settings overlay as the page mounts it, with what a build and the workbench would give it
// named by the test instead: the feedback service's address and the page's context for a report
// (window.__FEEDBACK). window.__settings.real() connects this computer's real agent through the
// desktop's commands and hands its client to the overlay as the Connections page does; the test
// reads through window.__settings when the page read the catalog and what the agent answers.
import { loadClientModule } from '../../../src/app/modules';
import { createComputerConnector } from '../../../src/connection';
import { createSettingsOverlay } from '../../../src/settings/overlay';
import { ThemeModel } from '../../../src/settings/theme_model';
import { UpdateController } from '../../../src/settings/updates';
import { render } from 'solid-js/web';
import { CodingAgentsPage, type ProviderSnapshot } from '../../../src/settings/providers';
import { shell } from '../../../src/shell';

interface Given {
  endpoint?: string;
  context?: unknown;
}

const given = (window as unknown as { __FEEDBACK?: Given }).__FEEDBACK ?? {};
const content = document.createElement('div');
content.className = 'qz-application-content';
document.getElementById('app')?.append(content);
const settings = createSettingsOverlay(content, {
  load: loadClientModule,
  createTheme: (module, storage, dark) => new ThemeModel(module, storage, dark),
  feedbackEndpoint: given.endpoint,
  createUpdates: (module, onChange) => new UpdateController(module, shell(), onChange),
});
settings.feedbackContextChanged(() => given.context);

type Client = NonNullable<ReturnType<ReturnType<typeof createComputerConnector>['sessionClient']>>;

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

const api = {
  client: undefined as Client | undefined,
  // When the overlay asked the agent for its catalog, in ms since the page's start.
  catalogReads: [] as number[],
  // The agent's events, as text, from the connection on.
  events: [] as string[],

  async real(): Promise<void> {
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    const query = client.queryWithSignal.bind(client);
    client.queryWithSignal = (method, payload, signal) => {
      if (method === 'adapter.catalog') api.catalogReads.push(performance.now());
      return query(method, payload, signal);
    };
    client.onEvent((event) => api.events.push(JSON.stringify(event)));
    api.client = client;
    settings.connectionChanged({
      active_profile_id: 'local',
      computers: [{ profile_id: 'local', name: 'This computer' }],
    });
    settings.clientChanged(client as unknown as Parameters<typeof settings.clientChanged>[0], 'local');
    const deadline = Date.now() + 30_000;
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await wait(50);
  },

  // The Coding agents page alone, drawn from `snapshot`, in place of the page (its looks only).
  providerPage(snapshot: ProviderSnapshot): void {
    document.body.replaceChildren();
    const root = document.createElement('div');
    root.className = 'qz-settings-root';
    const content = document.createElement('main');
    content.className = 'qz-settings-content';
    root.append(content);
    document.body.append(root);
    render(() => <CodingAgentsPage snapshot={snapshot} controller={undefined} computerName="This computer" />, content);
  },

  // The agent's "adapters.list", as the page reads it.
  adapters(): Promise<unknown[]> {
    return api.client!.listAdapters();
  },

  // A session of `harness` in a new workspace at `folder`, and one turn of `text` in it.
  async turn(folder: string, harness: string, text: string): Promise<string> {
    const client = api.client!;
    const step = async <T,>(name: string, run: () => Promise<T>): Promise<T> => {
      try {
        return await run();
      } catch (error) {
        throw new Error(`${name}: ${(error as Error).message}`);
      }
    };
    const opened = (await step('workspace.open', () => client.openWorkspace(folder))) as {
      id?: string;
      workspace_id?: string;
    };
    const workspaceId = String(opened.id ?? opened.workspace_id);
    const sessionId = `s-${crypto.randomUUID()}`;
    await step('session.create', () =>
      client.createSessionWithIdentity({ sessionId, workspaceId, harness }, crypto.randomUUID()),
    );
    for (let tries = 0; !client.summaries().some((s) => s.session_id === sessionId); tries += 1) {
      if (tries > 600) throw new Error('the session was never listed');
      await wait(50);
    }
    client.focus(sessionId);
    return step('turn.start', () => client.sendTurn({ sessionId, text }));
  },
};

(window as unknown as { __settings: typeof api }).__settings = api;
