// The conversation view alone in the page, for the browser tests: the real module, host,
// controller and view, fed either by a stand-in client the test drives (window.__conversation
// .fake) or by this computer's real agent through the desktop's commands.
import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import type { ConnectionState } from '../../../src/agent/client';
import type { DurableEvent, ManagerEvent } from '../../../src/agent/core';
import { loadClientModule } from '../../../src/app/modules';
import { createComputerConnector } from '../../../src/connection';
import { ConversationController, type ClientSource, type ConversationClient } from '../../../src/conversation/controller';
import { ConversationHost, perFrame } from '../../../src/conversation/host';
import { renderMarkdown } from '../../../src/conversation/markdown';
import { ConversationView } from '../../../src/conversation/view';
import { shell } from '../../../src/shell';
import { ActivityFunctions, ConversationWorkflow, type ConversationSnapshot } from '../../../src/wasm/conversation';
import '../../../src/styles/index.css';

// A client whose every move the test makes.
class FakeClient implements ConversationClient {
  state: ConnectionState = 'connected';
  readonly calls: string[] = [];
  private readonly states = new Set<(state: ConnectionState) => void>();
  private readonly events = new Set<(event: ManagerEvent) => void>();
  private ingestor: ((event: DurableEvent) => boolean) | undefined;
  private readonly focused = new Set<string>();

  connectionStatus(): ConnectionState {
    return this.state;
  }
  onConnectionState(callback: (state: ConnectionState) => void): () => void {
    this.states.add(callback);
    callback(this.state);
    return () => this.states.delete(callback);
  }
  onEvent(callback: (event: ManagerEvent) => void): () => void {
    this.events.add(callback);
    return () => this.events.delete(callback);
  }
  setTranscriptIngestor(ingestor: (event: DurableEvent) => boolean): () => void {
    this.ingestor = ingestor;
    return () => {
      if (this.ingestor === ingestor) this.ingestor = undefined;
    };
  }
  focus(sessionId: string): void {
    this.calls.push(`focus ${sessionId}`);
    this.focused.add(sessionId);
  }
  isSessionFocused(sessionId: string): boolean {
    return this.focused.has(sessionId);
  }
  unfocus(sessionId: string): void {
    this.calls.push(`unfocus ${sessionId}`);
    this.focused.delete(sessionId);
  }
  resetHistory(sessionId: string): void {
    this.calls.push(`reset ${sessionId}`);
  }
  loadOlderHistory(sessionId: string): Promise<void> {
    this.calls.push(`older ${sessionId}`);
    return Promise.resolve();
  }
  setState(state: ConnectionState): void {
    this.state = state;
    for (const callback of this.states) callback(state);
  }
  emit(event: ManagerEvent): void {
    for (const callback of this.events) callback(event);
  }
  deliver(event: DurableEvent): boolean {
    return this.ingestor?.(event) === true;
  }
}

interface Mounted {
  // What the view told the read receipts, in order: "key visible atBottom".
  reads: string[];
  host: ConversationHost;
  controller: ConversationController;
  frames: number;
  // Main-thread ms of each snapshot handed to the view: the view's update and the layout it needs.
  renders: number[];
  // Of which the view's own update, before style and layout.
  updates: number[];
  snapshot: () => ConversationSnapshot;
}

async function mount(source: ClientSource, sessionId: string, options: { readOnly?: boolean } = {}): Promise<Mounted> {
  const module = await loadClientModule();
  const host = new ConversationHost(new ConversationWorkflow(module));
  const controller = new ConversationController(host, source);
  const functions = new ActivityFunctions(module);
  const [state, setState] = createSignal<ConversationSnapshot>(host.snapshot(), { equals: false });
  const mounted: Mounted = { reads: [], host, controller, frames: 0, renders: [], updates: [], snapshot: state };
  const feed = perFrame((snapshot) => {
    const start = performance.now();
    mounted.frames += 1;
    setState(snapshot);
    const updated = performance.now();
    void document.body.offsetHeight;
    mounted.renders.push(performance.now() - start);
    mounted.updates.push(updated - start);
  });
  host.subscribe(feed.push);
  const root = document.getElementById('app')!;
  root.replaceChildren();
  root.style.height = '100vh';
  render(
    () => (
      <ConversationView
        state={state()}
        controller={controller}
        functions={functions}
        openUrl={(url) => shell().invoke('desktop_open_authentication_url', { url })}
        title="Test conversation"
        readOnly={options.readOnly}
        reads={{
          key: (header) => `${header.session_id ?? ''}@${header.read_through_seq}`,
          viewport: (key, visible, atBottom) => mounted.reads.push(`${String(key)} ${visible} ${atBottom}`),
        }}
      />
    ),
    root,
  );
  controller.select(sessionId, options.readOnly ?? false);
  return mounted;
}

function sourceOf(client: () => ConversationClient | undefined, subscribe: ClientSource['subscribe']): ClientSource {
  return { current: client, subscribe };
}

const api = {
  fake: undefined as FakeClient | undefined,
  mounted: undefined as Mounted | undefined,
  client: undefined as unknown,

  async standIn(sessionId = 's1', readOnly = false): Promise<void> {
    const fake = new FakeClient();
    api.fake = fake;
    api.mounted = await mount(
      sourceOf(
        () => fake,
        () => () => {},
      ),
      sessionId,
      { readOnly },
    );
  },

  // Connects to this computer's agent, opens `workspace` and creates session `sessionId`.
  async real(workspace: string, sessionId: string): Promise<void> {
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    api.client = client;
    const deadline = Date.now() + 30_000;
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const opened = (await client.openWorkspace(workspace)) as { id?: string; workspace_id?: string };
    await client.createSessionWithIdentity(
      { sessionId, workspaceId: String(opened.id ?? opened.workspace_id), harness: 'fake' },
      `create-${sessionId}`,
    );
    while (!client.summaries().some((s) => s.session_id === sessionId) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    api.mounted = await mount(
      sourceOf(
        () => connector.sessionClient(),
        (callback) => connector.subscribeClient(callback),
      ),
      sessionId,
    );
  },

  async turn(sessionId: string, text: string): Promise<string> {
    const client = api.client as { sendTurn(turn: { sessionId: string; text: string }): Promise<string> };
    return client.sendTurn({ sessionId, text });
  },
};

declare global {
  interface Window {
    __conversation: typeof api;
    __conversationBench: { renderMarkdown: (text: string) => string };
  }
}

window.__conversation = api;
window.__conversationBench = { renderMarkdown };
document.documentElement.dataset.harness = 'ready';
