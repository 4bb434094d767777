// The conversation view with the workbench's turn controls (the approval and question card, the
// stop control, read receipts and saved-output panels) on this computer's real agent, for the
// browser tests: every page connects on its own, the first one creates the session.
import { createSignal, Show } from 'solid-js';
import { render } from 'solid-js/web';
import { loadClientModule } from '../../../src/app/modules';
import { createComputerConnector } from '../../../src/connection';
import { ConversationController, type ConversationClient } from '../../../src/conversation/controller';
import { ConversationHost, perFrame } from '../../../src/conversation/host';
import { ConversationView } from '../../../src/conversation/view';
import { createSessionControls, type SessionControls } from '../../../src/interaction/controls';
import { ActivityFunctions, ConversationWorkflow, type ConversationSnapshot } from '../../../src/wasm/conversation';
import '../../../src/styles/index.css';

const api = {
  client: undefined as unknown,
  controls: undefined as SessionControls | undefined,
  conversation: undefined as ConversationController | undefined,

  // Connects to this computer's agent; with `workspace`, opens it and creates `sessionId`.
  async open(sessionId: string, workspace?: string): Promise<void> {
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    api.client = client;
    const deadline = Date.now() + 30_000;
    const wait = () => new Promise((r) => setTimeout(r, 50));
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await wait();
    if (workspace) {
      const opened = (await client.openWorkspace(workspace)) as { id?: string; workspace_id?: string };
      await client.createSessionWithIdentity(
        { sessionId, workspaceId: String(opened.id ?? opened.workspace_id), harness: 'fake' },
        `create-${sessionId}`,
      );
    }
    while (!client.summaries().some((s) => s.session_id === sessionId) && Date.now() < deadline) await wait();

    const module = await loadClientModule();
    const host = new ConversationHost(new ConversationWorkflow(module));
    const conversation = new ConversationController(host, {
      current: () => connector.sessionClient() as ConversationClient | undefined,
      subscribe: (callback) => connector.subscribeClient((next) => callback(next as ConversationClient | undefined)),
    });
    api.conversation = conversation;
    const functions = new ActivityFunctions(module);
    const controls = createSessionControls({
      module,
      client: connector.sessionClient(),
      scope: 'local',
      subscribeClient: (callback) => connector.subscribeClient(callback),
      functions,
    });
    api.controls = controls;
    const [state, setState] = createSignal<ConversationSnapshot>(host.snapshot(), { equals: false });
    host.subscribe(
      perFrame((snapshot) => {
        setState(snapshot);
        controls.conversation(snapshot);
      }).push,
    );
    const stopState = () => controls.stopSnapshot().sessions.find((s) => s.session_id === sessionId);
    const root = document.getElementById('app')!;
    root.replaceChildren();
    root.style.height = '100vh';
    root.style.display = 'flex';
    root.style.flexDirection = 'column';
    render(
      () => (
        <>
          <ConversationView
            state={state()}
            controller={conversation}
            functions={functions}
            openUrl={async () => {}}
            title="Test conversation"
            reads={controls.reads}
            savedDetail={controls.savedDetail}
          />
          <controls.Card onLatest={() => conversation.latest()} />
          <div class="qz-harness-stop">
            <button
              type="button"
              disabled={!stopState()?.can_stop}
              onClick={() => controls.stop.stop(sessionId)}
            >
              Stop response
            </button>
            <Show when={stopState()?.stopping}>
              <span role="status">Stopping…</span>
            </Show>
          </div>
        </>
      ),
      root,
    );
    conversation.select(sessionId, false);
    controls.select(sessionId, false);
  },

  async turn(sessionId: string, text: string): Promise<string> {
    const client = api.client as { sendTurn(turn: { sessionId: string; text: string }): Promise<string> };
    return client.sendTurn({ sessionId, text });
  },
};

declare global {
  interface Window {
    __turnControls: typeof api;
  }
}

window.__turnControls = api;
document.documentElement.dataset.harness = 'ready';
