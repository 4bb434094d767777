// Stopping the running turn of a session: the host runs the workflow's cancels (a task each,
// under a 30 s deadline), the controller builds the facts from the client's summaries and sends
// "turn.cancel" with the command id the workflow fixed.
import { randomUuid } from '../agent/ids';
import type { ClientModule } from '../wasm/client';
import {
  StopWorkflow,
  type ResponseResult,
  type StopRequest,
  type StopSnapshot,
  type StopSource,
  type StopState,
} from '../wasm/interaction';
import { task, WorkflowHost } from '../workflow/host';
import { ClientFollower, outcomeOf, text, type SessionClient, type SubscribeClient } from './client';

export type Canceller = (request: StopRequest, signal: AbortSignal) => Promise<ResponseResult>;

export class StopHost extends WorkflowHost<StopSnapshot> {
  constructor(module: ClientModule, cancel: Canceller, onChange?: (snapshot: StopSnapshot) => void) {
    super({
      instance: new StopWorkflow(module),
      prefix: 'stop:',
      handlers: {
        cancel: task(
          async (effect, signal) => ({
            type: 'reply',
            request: effect.request,
            result: await cancel(effect.request as unknown as StopRequest, signal),
          }),
          (effect) => ({ type: 'reply', request: effect.request, result: 'uncertain' }),
        ),
      },
      timerEvent: (effect) => ({ type: 'deadline', request: effect.request }),
      onChange,
    });
  }
}

export interface StopControllerOptions {
  module: ClientModule;
  client: SessionClient | undefined;
  scope: string;
  subscribeClient?: SubscribeClient;
  onSnapshot?: (snapshot: StopSnapshot) => void;
}

export class StopController {
  readonly host: StopHost;
  private readonly follower: ClientFollower;

  constructor(private readonly options: StopControllerOptions) {
    this.host = new StopHost(
      options.module,
      (request, signal) => this.cancel(request, signal),
      (snapshot) => options.onSnapshot?.(snapshot),
    );
    this.follower = new ClientFollower(options.client, options.subscribeClient, {
      reset: () => this.host.dispatch({ type: 'reset_transport' }),
      rebuild: () => {
        if (this.host.isOpen) this.host.dispatch({ type: 'source', source: this.source() });
      },
    });
    this.follower.start();
  }

  snapshot(): StopSnapshot {
    return this.host.snapshot();
  }

  state(sessionId: string | undefined): StopState | undefined {
    return this.snapshot().sessions.find((state) => state.session_id === sessionId);
  }

  stop(sessionId: string): void {
    this.host.dispatch({ type: 'stop', session_id: sessionId, command_id: randomUuid() });
  }

  retry(sessionId: string): void {
    this.host.dispatch({ type: 'retry', session_id: sessionId });
  }

  dispose(): void {
    this.follower.dispose();
    this.host.close();
  }

  private source(): StopSource {
    const client = this.follower.client;
    return {
      scope: this.options.scope,
      connected: client?.connectionStatus() === 'connected',
      writable: client?.supportsSharedSessionAccess ?? false,
      fresh: client?.hasCurrentSummaries() ?? false,
      sessions: (client?.summaries() ?? []).map((summary) => {
        const session: StopSource['sessions'][number] = { session_id: text(summary.session_id) };
        if (typeof summary.active_turn_id === 'string' && summary.active_turn_id !== '') {
          session.active_turn_id = summary.active_turn_id;
        }
        return session;
      }),
    };
  }

  private async cancel(request: StopRequest, signal: AbortSignal): Promise<ResponseResult> {
    const client = this.follower.client;
    if (!client?.stopTurnWithIdentity || signal.aborted) return 'uncertain';
    const send = client.stopTurnWithIdentity.bind(client);
    return outcomeOf(() => send(request.session_id, request.turn_id, request.command_id, signal));
  }
}
