// The saved-content panel: the host runs the workflow's loads (a task each, under a 15 s
// deadline), the controller feeds it the selection and connection and reads each piece through
// the client's query port, checking before and after that its client is still the current one.
import type { ClientModule } from '../wasm/client';
import type { ConversationItem } from '../wasm/conversation';
import { DetailWorkflow, type DetailContext, type DetailRequest, type DetailSnapshot } from '../wasm/interaction';
import { task, WorkflowHost } from '../workflow/host';
import type { WorkflowEvent } from '../workflow/runner';
import { ClientFollower, type SessionClient, type SubscribeClient } from './client';

export const DETAIL_TRANSPORT_CHANGED = 'Detail transport changed';
export const DETAIL_QUERY_UNAVAILABLE = 'Detail query unavailable';

export type Loader = (request: DetailRequest, signal: AbortSignal) => Promise<string>;

export class DetailHost extends WorkflowHost<DetailSnapshot> {
  constructor(module: ClientModule, load: Loader, onChange?: (snapshot: DetailSnapshot) => void) {
    super({
      instance: new DetailWorkflow(module),
      prefix: 'detail:',
      handlers: {
        load: task(
          async (effect, signal) => ({
            type: 'reply',
            request: effect.request,
            json: await load(effect.request as unknown as DetailRequest, signal),
          }),
          (effect) => ({ type: 'failure', request: effect.request }),
        ),
      },
      timerEvent: (effect) => ({ type: 'deadline', request: effect.request }),
      onChange,
    });
  }
}

export interface DetailControllerOptions {
  module: ClientModule;
  client: SessionClient | undefined;
  scope: string;
  subscribeClient?: SubscribeClient;
  onSnapshot?: (snapshot: DetailSnapshot) => void;
}

export class DetailController {
  readonly host: DetailHost;
  private readonly follower: ClientFollower;
  private sessionId = '';
  private cached = false;
  private lastSent: string | undefined;

  constructor(private readonly options: DetailControllerOptions) {
    this.host = new DetailHost(
      options.module,
      (request, signal) => this.load(request, signal),
      (snapshot) => options.onSnapshot?.(snapshot),
    );
    this.follower = new ClientFollower(options.client, options.subscribeClient, {
      reset: () => {
        this.lastSent = undefined;
        this.host.dispatch({ type: 'reset_transport' });
      },
      rebuild: () => this.sendContext(),
    });
    this.follower.start();
  }

  snapshot(): DetailSnapshot {
    return this.host.snapshot();
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  select(sessionId: string | undefined, cached = false): void {
    this.sessionId = sessionId ?? '';
    this.cached = cached;
    this.sendContext();
  }

  // Shows the saved content of an item from its start, as recorded up to its last event.
  open(item: ConversationItem): void {
    this.dispatch({
      type: 'open',
      key: { scope: this.options.scope, session_id: item.session_id, item_id: item.item_id, snapshot_seq: item.last_seq },
    });
  }

  dismiss(item: ConversationItem): void {
    this.dispatch({
      type: 'dismiss',
      key: { scope: this.options.scope, session_id: item.session_id, item_id: item.item_id, snapshot_seq: item.last_seq },
    });
  }

  dispose(): void {
    this.follower.dispose();
    this.host.close();
  }

  private sendContext(): void {
    if (!this.host.isOpen) return;
    const client = this.follower.client;
    const context: DetailContext = {
      scope: this.options.scope,
      session_id: this.sessionId,
      connected: client?.connectionStatus() === 'connected' && !this.cached,
      supported: client?.capabilities().includes('session.history.v1') ?? false,
    };
    const json = JSON.stringify(context);
    if (json === this.lastSent) return;
    this.lastSent = json;
    this.host.dispatch({ type: 'context', context });
  }

  private async load(request: DetailRequest, signal: AbortSignal): Promise<string> {
    const client = this.follower.client;
    if (
      !client?.queryWithSignal ||
      signal.aborted ||
      request.key.scope !== this.options.scope ||
      client.connectionStatus() !== 'connected'
    ) {
      throw new Error(DETAIL_TRANSPORT_CHANGED);
    }
    const reply = await client.queryWithSignal(
      'session.history.detail',
      {
        session_id: request.key.session_id,
        item_id: request.key.item_id,
        snapshot_seq: request.key.snapshot_seq,
        offset: request.offset,
      },
      signal,
    );
    if (signal.aborted || this.follower.client !== client) throw new Error(DETAIL_QUERY_UNAVAILABLE);
    return reply;
  }
}
