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

// Builds the four controllers one at a time, so that a workbench can make them in its own order
// among its other controllers; `finish` then gives the controls over them.
export class SessionControlsBuilder {
  private readonly common: {
    module: ClientModule;
    client: SessionClient | undefined;
    scope: string;
    subscribeClient?: SubscribeClient;
  };
  private readonly cardState = createSignal<InteractionSnapshot>();
  private readonly panelState = createSignal<DetailSnapshot>();
  private readonly stopState = createSignal<StopSnapshot>();
  private built: Partial<Pick<SessionControls, 'interaction' | 'detail' | 'reads' | 'stop'>> = {};

  constructor(private readonly options: SessionControlsOptions) {
    const client = options.client as SessionClient | undefined;
    this.common = { module: options.module, client, scope: options.scope, subscribeClient: options.subscribeClient };
  }

  stop(): StopController {
    const set = this.stopState[1];
    return (this.built.stop = new StopController({ ...this.common, onSnapshot: (s) => set(s) }));
  }

  interaction(): InteractionController {
    const set = this.cardState[1];
    return (this.built.interaction = new InteractionController({ ...this.common, onSnapshot: (s) => set(s) }));
  }

  reads(): ReadReceiptController {
    return (this.built.reads = new ReadReceiptController(this.common));
  }

  detail(): DetailController {
    const set = this.panelState[1];
    return (this.built.detail = new DetailController({ ...this.common, onSnapshot: (s) => set(s) }));
  }

  finish(): SessionControls {
    const { interaction, detail, reads, stop } = this.built;
    if (!interaction || !detail || !reads || !stop) throw new Error('Session controls finished before all were built');
    return sessionControls(this.options, { interaction, detail, reads, stop }, this.cardState[0], this.panelState[0], this.stopState[0]);
  }
}

export function createSessionControls(options: SessionControlsOptions): SessionControls {
  const builder = new SessionControlsBuilder(options);
  builder.interaction();
  builder.detail();
  builder.reads();
  builder.stop();
  return builder.finish();
}

function sessionControls(
  options: SessionControlsOptions,
  parts: Pick<SessionControls, 'interaction' | 'detail' | 'reads' | 'stop'>,
  card: () => InteractionSnapshot | undefined,
  panel: () => DetailSnapshot | undefined,
  stops: () => StopSnapshot | undefined,
): SessionControls {
  const { interaction, detail, reads, stop } = parts;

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
