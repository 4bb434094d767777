// The workbench of the computer in use: the sidebar of workspaces and sessions, and a detail pane
// with the selected conversation or a new-session draft above the composer. It builds the
// controllers for the connection's client and scope, passes selections between them, hands the
// issue-report section its context and takes everything down in order when it goes.
import { createResource, createSignal, onCleanup, Show, type JSX } from 'solid-js';
import { loadClientModule } from '../app/modules';
import { createTranscriptAttachments, type TranscriptClient } from '../attachments/transcript';
import { ComposerController, type ComposerClient } from '../composer/controller';
import type { DropShell } from '../composer/dropTarget';
import { ComposerView } from '../composer/view';
import type { WorkbenchProps } from '../connections/page';
import { ConversationController, type ConversationClient } from '../conversation/controller';
import { ConversationHost, perFrame } from '../conversation/host';
import { ConversationView } from '../conversation/view';
import { SessionControlsBuilder } from '../interaction/controls';
import { SessionActionsController, type ActionsClient } from '../library/actions';
import { LibraryController, type LibraryClient } from '../library/host';
import { LibraryView } from '../library/Sidebar';
import { shell } from '../shell';
import type { PageCommand } from '../shell/commands';
import type { ClientModule } from '../wasm/client';
import type { UploadSnapshot } from '../wasm/attachments';
import type { ComposerSnapshot } from '../wasm/composer';
import { ActivityFunctions, ConversationWorkflow, type ConversationSnapshot } from '../wasm/conversation';
import type { LibraryBrowserSnapshot, LibrarySnapshot, SessionActionsSnapshot } from '../wasm/library';
import './workbench.css';

export const CONVERSATION_TEXT_LIMIT = 10_485_760;

// The transcript as the issue report carries it: turns and messages, or nothing when too large.
export function reportConversation(snapshot: ConversationSnapshot): string {
  const encoder = new TextEncoder();
  let size = 0;
  const parts: string[] = [];
  for (const item of snapshot.items) {
    if (item.kind !== 'turn' && item.kind !== 'message') continue;
    const part = `${item.kind} ${item.status}\n${item.content}\n\n`;
    size += encoder.encode(part).length;
    if (size > CONVERSATION_TEXT_LIMIT) return '';
    parts.push(part);
  }
  return parts.join('');
}

export function WorkbenchScreens(props: WorkbenchProps & { module: ClientModule }): JSX.Element {
  const [navigation, setNavigation] = createSignal<LibrarySnapshot>();
  const [browser, setBrowser] = createSignal<LibraryBrowserSnapshot>();
  const [sessionActions, setSessionActions] = createSignal<SessionActionsSnapshot>();
  const [composerState, setComposerState] = createSignal<ComposerSnapshot>();
  const [uploadsState, setUploadsState] = createSignal<UploadSnapshot>();
  const [conversationState, setConversationState] = createSignal<ConversationSnapshot>(undefined as never, {
    equals: false,
  });

  // Built in this order; taken down in the order of the clean-up below.
  const functions = new ActivityFunctions(props.module);
  const turnControls = new SessionControlsBuilder({
    module: props.module,
    client: props.client,
    scope: props.profileId,
    subscribeClient: props.subscribeClient,
    functions,
  });
  turnControls.stop();
  let library: LibraryController | undefined;
  const composer: ComposerController = new ComposerController({
    module: props.module,
    client: props.client as ComposerClient | undefined,
    scope: props.profileId,
    subscribeClient: props.subscribeClient,
    onChange: (snapshot) => setComposerState(snapshot),
    onUploadsChange: (snapshot) => setUploadsState(snapshot),
    onSessionCreated: (sessionId) => void library?.perform('focus', sessionId),
  });
  const conversationHost = new ConversationHost(new ConversationWorkflow(props.module));
  const conversation = new ConversationController(conversationHost, {
    current: () => props.client as ConversationClient | undefined,
    subscribe: (callback) => props.subscribeClient((client) => callback(client as ConversationClient | undefined)),
  });
  setConversationState(conversationHost.snapshot());
  turnControls.interaction();
  turnControls.reads();
  // The controller reports its first snapshot while it is being made, before `follow` exists;
  // the library's first navigation follows then.
  let following = false;
  const actions = new SessionActionsController({
    module: props.module,
    client: props.client as ActionsClient | undefined,
    scope: props.profileId,
    subscribeClient: props.subscribeClient,
    onSnapshot: (snapshot) => {
      setSessionActions(snapshot);
      if (following) follow();
    },
  });
  turnControls.detail();
  // The approval or question card, saved output, read receipts and the stop control.
  const controls = turnControls.finish();
  // The files of the shown transcript, and the reader their chips open.
  const attachments = createTranscriptAttachments({
    module: props.module,
    scope: props.profileId,
    client: props.client as TranscriptClient | undefined,
    subscribeClient: props.subscribeClient,
    shell: shell(),
  });
  const dropShell: DropShell = {
    invoke: (command, args) => shell().invoke(command as PageCommand, args),
    scaleFactor: () => shell().window.scaleFactor(),
    onDragDrop: (handler) => shell().window.onDragDropEvent(handler),
  };
  // The view draws at most one conversation snapshot per frame; the card and the read receipts
  // act on every one of them as it comes.
  controls.conversation(conversationHost.snapshot());
  const frames = perFrame((snapshot) => setConversationState(snapshot));
  const stopFrames = conversationHost.subscribe(frames.push);
  const stopControls = conversationHost.subscribe((snapshot) => controls.conversation(snapshot));

  const creating = () => {
    const state = composer.snapshot();
    return state.source.is_draft === true || state.creation !== null;
  };
  // The conversation, details and attachments follow the inspected trashed session, else the
  // library's selected one.
  let followed: string | undefined;
  const follow = () => {
    const selected = (navigation() ?? library?.snapshot())?.selected_session;
    const inspected = (sessionActions() ?? actions.snapshot()).inspected_session_id;
    const target = inspected ?? selected?.session.id;
    const cached = !inspected && selected?.session.cached === true;
    const key = `${target ?? ''}:${cached}`;
    if (key === followed) return;
    followed = key;
    // An inspected trashed session is not a cached one: its history loads (the view is read-only).
    attachments.select(target ?? '', cached || !!inspected);
    controls.select(target, cached);
    conversation.select(target, cached);
  };
  following = true;

  library = new LibraryController({
    module: props.module,
    client: props.client as LibraryClient | undefined,
    subscribeClient: props.subscribeClient,
    onNavigation: (snapshot) => {
      setNavigation(snapshot);
      if (!creating()) {
        const selected = snapshot.selected_session;
        composer.select(selected?.session.id, selected?.session.cached === true);
      }
      follow();
    },
    onBrowser: (snapshot) => setBrowser(snapshot),
  });
  const libraryController = library;

  const gather = () => {
    const header = conversationHost.snapshot().header;
    const state = composer.snapshot();
    return {
      screen: header.session_id ? 'conversation' : 'workspaces',
      connection_state: header.connected ? 'connected' : 'disconnected',
      agent: { provider: state.source.harness ?? '', model: state.model_id },
      errors: header.error ? [header.error] : [],
      conversation: reportConversation(conversationHost.snapshot()),
    };
  };
  props.onFeedbackContext?.(gather);

  onCleanup(() => {
    props.onFeedbackContext?.(undefined);
    stopFrames();
    stopControls();
    frames.dispose();
    libraryController.dispose();
    conversation.dispose();
    composer.dispose();
    // The stop control, the card, the read receipts and the saved-content panels, in that order.
    controls.dispose();
    attachments.dispose();
    actions.dispose();
  });

  const nav = () => navigation() ?? libraryController.snapshot();
  const composerSnapshot = () => composerState() ?? composer.snapshot();
  const draft = () => composerSnapshot().source.is_draft === true;
  const inspecting = () => (sessionActions() ?? actions.snapshot()).inspected_session_id !== undefined;
  const workspaces = () => nav().registered_workspaces.filter((w) => !w.hidden).map((w) => ({ id: w.id, name: w.name }));

  const detail = (
    <Show when={!inspecting()}>
      <Show
        when={draft()}
        fallback={
          <Show
            when={nav().selected_session}
            fallback={
              <div class="qz-workbench__empty">
                <h2>Your sessions</h2>
                <p>Choose a session or start a new one.</p>
              </div>
            }
          >
            {(row) => (
              <div class="qz-workbench__detail qz-library__detail--conversation">
                <div class="qz-workbench__conversation">
                  <ConversationView
                    state={conversationState()}
                    controller={conversation}
                    functions={functions}
                    openUrl={(url) => shell().invoke('desktop_open_authentication_url', { url })}
                    title={row().session.title}
                    reads={controls.reads}
                    savedDetail={controls.savedDetail}
                    itemFooter={(item) => <attachments.Chips content={item.content} />}
                  />
                  <controls.Card onLatest={() => conversation.latest()} />
                  <attachments.Reader />
                </div>
                <ComposerView
                  state={composerSnapshot()}
                  uploads={uploadsState() ?? composer.uploads()}
                  controller={composer}
                  dropShell={dropShell}
                  stop={controls.stopSnapshot().sessions.find((s) => s.session_id === row().session.id)}
                  onStop={() => controls.stop.stop(row().session.id)}
                  onRetryStop={() => controls.stop.retry(row().session.id)}
                  onCodingAgents={props.onCodingAgents}
                />
              </div>
            )}
          </Show>
        }
      >
        <div class="qz-workbench__detail qz-library__detail--draft">
          <div class="qz-workbench__empty">
            <h2>New session</h2>
            <p>What would you like to work on?</p>
          </div>
          <ComposerView
            state={composerSnapshot()}
            uploads={uploadsState() ?? composer.uploads()}
            controller={composer}
            dropShell={dropShell}
            workspaces={workspaces()}
            onCodingAgents={props.onCodingAgents}
          />
        </div>
      </Show>
    </Show>
  );

  return (
    <LibraryView
      library={libraryController}
      actions={actions}
      navigation={nav}
      browser={() => browser() ?? libraryController.browserSnapshot()}
      sessionActions={() => sessionActions() ?? actions.snapshot()}
      computer={props.name || 'Computer'}
      previousComputer={props.previousName}
      onConnections={props.back}
      onPrevious={props.switchBack}
      draftShown={draft}
      onNewSession={(workspaceId) => composer.openDraft(workspaceId ?? nav().selected_workspace_id)}
      onSelectSession={(sessionId, cached) => composer.select(sessionId, cached)}
      detail={detail}
      stop={{
        state: (sessionId) => controls.stopSnapshot().sessions.find((s) => s.session_id === sessionId),
        stop: (sessionId) => controls.stop.stop(sessionId),
        retry: (sessionId) => controls.stop.retry(sessionId),
      }}
      inspection={() => (
        <ConversationView
          state={conversationState()}
          controller={conversation}
          functions={functions}
          openUrl={(url) => shell().invoke('desktop_open_authentication_url', { url })}
          title="Deleted conversation"
          readOnly
          reads={controls.reads}
          savedDetail={controls.savedDetail}
        />
      )}
    />
  );
}

export function Workbench(props: WorkbenchProps): JSX.Element {
  const [module] = createResource(() => loadClientModule());
  return (
    <Show when={module()} fallback={<section class="qz-library" aria-busy="true" />}>
      {(loaded) => <WorkbenchScreens {...props} module={loaded()} />}
    </Show>
  );
}
