// The workbench's controls around a running turn, built once per computer: the pending approval
// or question card (placed after the conversation view), the saved-content panels of expanded
// items, the read receipts the view reports to, and the stop control of the composer and the
// session menu. The workbench feeds them its conversation copy and selection.
import { createSignal, onCleanup, onMount, Show, type JSX } from 'solid-js';
import type { ClientModule } from '../wasm/client';
import type { ActivityFunctions, ConversationItem, ConversationSnapshot } from '../wasm/conversation';
import type { DetailSnapshot, InteractionSnapshot, StopSnapshot } from '../wasm/interaction';
import { DETAIL_UNAVAILABLE } from '../conversation/view';
import type { SessionClient, SubscribeClient } from './client';
import { DetailController } from './detail';
import { DetailPanel } from './DetailPanel';
import { InteractionCard } from './InteractionCard';
import { InteractionController } from './interaction';
import { ReadReceiptController } from './read_receipt';
import { StopController } from './stop';

export interface SessionControlsOptions {
  module: ClientModule;
  client: unknown;
  scope: string;
  subscribeClient?: SubscribeClient;
  functions: ActivityFunctions;
}

export interface SessionControls {
  interaction: InteractionController;
  detail: DetailController;
  reads: ReadReceiptController;
  stop: StopController;
  stopSnapshot: () => StopSnapshot;
  // Every conversation change and selection.
  conversation(copy: ConversationSnapshot | undefined): void;
  select(sessionId: string | undefined, cached: boolean): void;
  // The card under the transcript; `onLatest` asks the conversation for its latest window.
  Card(props: { onLatest: () => void }): JSX.Element;
  // For ConversationView's savedDetail.
  savedDetail(item: ConversationItem): JSX.Element;
  dispose(): void;
}

export function createSessionControls(options: SessionControlsOptions): SessionControls {
  const client = options.client as SessionClient | undefined;
  const common = { module: options.module, client, scope: options.scope, subscribeClient: options.subscribeClient };
  const [card, setCard] = createSignal<InteractionSnapshot>();
  const [panel, setPanel] = createSignal<DetailSnapshot>();
  const [stops, setStops] = createSignal<StopSnapshot>();
  const interaction = new InteractionController({ ...common, onSnapshot: (s) => setCard(s) });
  const detail = new DetailController({ ...common, onSnapshot: (s) => setPanel(s) });
  const reads = new ReadReceiptController(common);
  const stop = new StopController({ ...common, onSnapshot: (s) => setStops(s) });

  function SavedDetail(props: { item: ConversationItem }): JSX.Element {
    onMount(() => detail.open(props.item));
    onCleanup(() => detail.dismiss(props.item));
    const shown = (): DetailSnapshot | undefined => {
      const snapshot = panel() ?? detail.snapshot();
      const key = snapshot.key;
      return key && key.item_id === props.item.item_id && key.session_id === props.item.session_id ? snapshot : undefined;
    };
    return (
      <Show when={shown()} fallback={<p class="qz-conversation__note">{DETAIL_UNAVAILABLE}</p>}>
        {(snapshot) => (
          <DetailPanel
            snapshot={snapshot()}
            readable={(text) => options.functions.activityDetail(text)}
            onNext={(revision) => detail.dispatch({ type: 'next', revision })}
            onFirst={(revision) => detail.dispatch({ type: 'first', revision })}
            onRetry={(revision) => detail.dispatch({ type: 'retry', revision })}
          />
        )}
      </Show>
    );
  }

  return {
    interaction,
    detail,
    reads,
    stop,
    stopSnapshot: () => stops() ?? stop.snapshot(),
    conversation(copy) {
      interaction.conversation(copy);
      reads.conversation(copy);
    },
    select(sessionId, cached) {
      detail.select(sessionId, cached);
    },
    Card: (props) => (
      <InteractionCard snapshot={card() ?? interaction.snapshot()} actions={interaction} onLatest={props.onLatest} />
    ),
    savedDetail: (item) => <SavedDetail item={item} />,
    dispose() {
      stop.dispose();
      interaction.dispose();
      reads.dispose();
      detail.dispose();
    },
  };
}
