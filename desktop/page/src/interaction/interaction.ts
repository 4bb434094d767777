// The pending approval or question of the selected session: the host runs the workflow's answers
// (a task each, under a 30 s deadline), the controller builds the workflow's facts from the
// client's summaries and the conversation copy and sends the answers with the workflow's ids.
import { randomUuid } from '../agent/ids';
import type { ClientModule } from '../wasm/client';
import type { ConversationSnapshot } from '../wasm/conversation';
import {
  InteractionWorkflow,
  type InteractionKey,
  type InteractionRequest,
  type InteractionSnapshot,
  type InteractionSource,
  type ResponseResult,
} from '../wasm/interaction';
import { task, WorkflowHost } from '../workflow/host';
import type { WorkflowEvent } from '../workflow/runner';
import { ClientFollower, outcomeOf, text, type SessionClient, type SubscribeClient } from './client';

export type Answerer = (request: InteractionRequest, signal: AbortSignal) => Promise<ResponseResult>;

export class InteractionHost extends WorkflowHost<InteractionSnapshot> {
  constructor(module: ClientModule, answer: Answerer, onChange?: (snapshot: InteractionSnapshot) => void) {
    super({
      instance: new InteractionWorkflow(module),
      prefix: 'interactions:',
      handlers: {
        answer: task(
          async (effect, signal) => ({
            type: 'reply',
            request: effect.request,
            result: await answer(effect.request as unknown as InteractionRequest, signal),
          }),
          (effect) => ({ type: 'reply', request: effect.request, result: 'uncertain' }),
        ),
      },
      timerEvent: (effect) => ({ type: 'deadline', request: effect.request }),
      onChange,
    });
  }
}

export interface InteractionControllerOptions {
  module: ClientModule;
  client: SessionClient | undefined;
  scope: string;
  subscribeClient?: SubscribeClient;
  onSnapshot?: (snapshot: InteractionSnapshot) => void;
}

export class InteractionController {
  readonly host: InteractionHost;
  private readonly follower: ClientFollower;
  private copy: ConversationSnapshot | undefined;
  private lastSent: string | undefined;

  constructor(private readonly options: InteractionControllerOptions) {
    this.host = new InteractionHost(
      options.module,
      (request, signal) => this.send(request, signal),
      (snapshot) => options.onSnapshot?.(snapshot),
    );
    this.follower = new ClientFollower(options.client, options.subscribeClient, {
      reset: () => {
        this.lastSent = undefined;
        this.host.dispatch({ type: 'reset_transport' });
      },
      rebuild: () => this.rebuild(),
    });
    this.follower.start();
  }

  snapshot(): InteractionSnapshot {
    return this.host.snapshot();
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  choose(target: InteractionKey, option: string): void {
    this.dispatch({ type: 'choose', target, option });
  }

  custom(target: InteractionKey, value: string): void {
    this.dispatch({ type: 'custom', target, text: value });
  }

  // Every answer carries a new command id; a retry repeats the held one.
  answer(target: InteractionKey, actionId?: string): void {
    const event: WorkflowEvent = { type: 'answer', target, command_id: randomUuid() };
    if (actionId !== undefined) event.action_id = actionId;
    this.dispatch(event);
  }

  retry(target: InteractionKey): void {
    this.dispatch({ type: 'retry', target });
  }

  conversation(copy: ConversationSnapshot | undefined): void {
    this.copy = copy;
    this.rebuild();
  }

  dispose(): void {
    this.follower.dispose();
    this.host.close();
  }

  private source(): InteractionSource {
    const client = this.follower.client;
    const header = this.copy?.header;
    const source: InteractionSource = {
      scope: this.options.scope,
      connected: client?.connectionStatus() === 'connected',
      writable: (client?.supportsSharedSessionAccess ?? false) && !(header?.read_only ?? true),
      fresh: client?.hasCurrentSummaries() ?? false,
      loaded: (header?.loaded ?? false) && (header?.connected ?? false),
      sessions: (client?.summaries() ?? []).map((summary) => {
        const session: InteractionSource['sessions'][number] = { session_id: text(summary.session_id) };
        const pending = summary.pending_interaction as { interaction_id?: unknown } | null | undefined;
        if (pending && typeof pending.interaction_id === 'string') session.pending_item_id = pending.interaction_id;
        return session;
      }),
      items: (this.copy?.items ?? [])
        .filter((item) => item.kind === 'approval' || item.kind === 'question')
        .map((item) => {
          const entry: InteractionSource['items'][number] = {
            item_id: item.item_id,
            kind: item.kind,
            status: item.status,
            content: item.content,
          };
          if (item.title !== undefined) entry.title = item.title;
          return entry;
        }),
    };
    if (header?.session_id !== undefined) source.session_id = header.session_id;
    return source;
  }

  private rebuild(): void {
    if (!this.host.isOpen) return;
    const source = this.source();
    const json = JSON.stringify(source);
    if (json === this.lastSent) return;
    this.lastSent = json;
    this.host.dispatch({ type: 'source', source });
  }

  private async send(request: InteractionRequest, signal: AbortSignal): Promise<ResponseResult> {
    const client = this.follower.client;
    if (!client?.answerInteractionWithIdentity || signal.aborted || request.scope !== this.options.scope) {
      return 'uncertain';
    }
    const send = client.answerInteractionWithIdentity.bind(client);
    return outcomeOf(() => send(request, signal));
  }
}
