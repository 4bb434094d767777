// The session actions' host and controller: the host runs the workflow's effects (agent commands
// under a 30 s deadline), the controller builds the workflow's source from the client's summaries
// and sends the commands with the identities the workflow fixed.
import { AgentRejectedError } from '../agent/errors';
import { randomUuid } from '../agent/ids';
import type { ClientModule } from '../wasm/client';
import {
  SessionActionsWorkflow,
  type SessionActionKey,
  type SessionActionRequest,
  type SessionActionSource,
  type SessionActionsSnapshot,
} from '../wasm/library';
import { EffectRunner, type Effect, type WorkflowEvent } from '../workflow/runner';

export type ActionResult = 'accepted' | 'rejected' | 'uncertain';
export type Executor = (request: SessionActionRequest, signal: AbortSignal) => Promise<ActionResult>;

export class SessionActionsHost {
  private readonly workflow: SessionActionsWorkflow;
  private readonly runner: EffectRunner;
  private held: SessionActionsSnapshot;
  private closed = false;

  constructor(
    module: ClientModule,
    private readonly executor: Executor,
    private readonly listener: (snapshot: SessionActionsSnapshot) => void = () => {},
    private readonly onConfirmed?: (request: SessionActionRequest) => void,
  ) {
    this.workflow = new SessionActionsWorkflow(module);
    this.held = this.workflow.snapshot();
    this.runner = new EffectRunner(
      this.workflow,
      (effect, runner) => this.run(effect, runner),
      (transition) => {
        if (this.closed || transition.revision === this.held.revision) return;
        this.held = this.workflow.snapshot();
        try {
          this.listener(this.held);
        } catch (error) {
          console.error('Session actions listener failed', error);
        }
      },
    );
  }

  dispatch(event: WorkflowEvent): void {
    this.runner.dispatch(event);
  }

  snapshot(): SessionActionsSnapshot {
    return this.held;
  }

  idle(): Promise<void> {
    return this.runner.idle();
  }

  close(): void {
    if (this.closed) return;
    this.runner.close({ type: 'close' }, () => {
      this.closed = true;
      this.workflow.free();
    });
  }

  private run(effect: Effect, runner: EffectRunner): void {
    const request = effect.request as SessionActionRequest | undefined;
    const token = request?.token ?? (effect.token as number);
    const key = `session-action:${token}`;
    switch (effect.type) {
      case 'execute':
        runner.runTask(key, async (signal, emit) => {
          let result: ActionResult;
          try {
            result = await this.executor(request!, signal);
          } catch {
            result = 'uncertain';
          }
          emit({ type: 'reply', request, result });
        });
        return;
      case 'schedule':
        runner.schedule(key, effect.delay_ms ?? 0, { type: 'deadline', request });
        return;
      case 'release':
        runner.cancelTimer(key);
        runner.cancelTask(key);
        return;
      case 'confirmed':
        if (this.onConfirmed) {
          const callback = this.onConfirmed;
          runner.runTask(`confirmed:${token}`, async () => callback(request!));
        }
        return;
      default:
        throw new Error(`No handler for the effect "${effect.type}"`);
    }
  }
}

// What the controller needs of the agent client.
export interface ActionsClient {
  connectionStatus(): string;
  capabilities(): string[];
  readonly supportsSharedSessionAccess: boolean;
  hasCurrentSummaries(): boolean;
  summaries(): Array<Record<string, unknown>>;
  onEvent(callback: (event: { type: string; [k: string]: unknown }) => void): () => void;
  onConnectionState(callback: (state: string) => void): () => void;
  sessionActionWithIdentity(
    request: { action: string; session_id: string; title?: string; stop_if_running?: boolean; command_id: string },
    signal?: AbortSignal,
  ): Promise<void>;
}

export interface SessionActionsControllerOptions {
  module: ClientModule;
  client: ActionsClient | undefined;
  scope: string;
  onSnapshot?: (snapshot: SessionActionsSnapshot) => void;
  subscribeClient?: (callback: (client: unknown) => void) => () => void;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export class SessionActionsController {
  readonly host: SessionActionsHost;
  private client: ActionsClient | undefined;
  private stopClient: Array<() => void> = [];
  private readonly stopSubscription: () => void;
  private initial = true;

  constructor(private readonly options: SessionActionsControllerOptions) {
    this.host = new SessionActionsHost(
      options.module,
      (request, signal) => this.execute(request, signal),
      (snapshot) => options.onSnapshot?.(snapshot),
    );
    this.useClient(options.client);
    this.stopSubscription =
      options.subscribeClient?.((client) => this.useClient(client as ActionsClient | undefined)) ??
      (() => {});
  }

  snapshot(): SessionActionsSnapshot {
    return this.host.snapshot();
  }
  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }
  open(sessionId: string): void {
    this.dispatch({ type: 'open', scope: this.options.scope, session_id: sessionId });
  }
  trash(open: boolean): void {
    this.dispatch({ type: 'trash', scope: this.options.scope, open });
  }
  selectTrash(key: SessionActionKey, selected: boolean): void {
    this.dispatch({ type: 'select_trash', key, selected });
  }
  selectAll(selected: boolean): void {
    this.dispatch({ type: 'select_all_trash', scope: this.options.scope, selected });
  }
  bulk(action: 'restore' | 'delete'): void {
    this.dispatch({ type: 'bulk', scope: this.options.scope, action, command_id: randomUuid() });
  }
  confirmBulk(revision: string): void {
    this.dispatch({ type: 'confirm_bulk', revision, command_id: randomUuid() });
  }
  inspect(key: SessionActionKey): void {
    this.dispatch({ type: 'inspect', key });
  }
  choose(key: SessionActionKey, action: string): void {
    this.dispatch({ type: 'start', key, action, command_id: randomUuid() });
  }
  edit(key: SessionActionKey, value: string): void {
    this.dispatch({ type: 'edit', key, value });
  }
  submit(key: SessionActionKey): void {
    this.dispatch({ type: 'submit', key, command_id: randomUuid() });
  }

  dispose(): void {
    for (const stop of this.stopClient) stop();
    this.stopClient = [];
    this.stopSubscription();
    this.host.close();
  }

  private async execute(request: SessionActionRequest, signal: AbortSignal): Promise<ActionResult> {
    const client = this.client;
    if (!client || signal.aborted || request.scope !== this.options.scope) return 'uncertain';
    try {
      await client.sessionActionWithIdentity(request, signal);
      return 'accepted';
    } catch (error) {
      return error instanceof AgentRejectedError ? 'rejected' : 'uncertain';
    }
  }

  private source(): SessionActionSource {
    const client = this.client;
    return {
      scope: this.options.scope,
      connected: client?.connectionStatus() === 'connected',
      fresh: client?.hasCurrentSummaries() ?? false,
      writable: client?.supportsSharedSessionAccess ?? false,
      trash_supported: client?.capabilities().includes('session.trash.v1') ?? false,
      sessions: (client?.summaries() ?? []).map((summary) => {
        const session: SessionActionSource['sessions'][number] = {
          session_id: text(summary.session_id),
          workspace_id: text(summary.workspace_id),
          title: text(summary.title),
          active: summary.status === 'running' || summary.status === 'awaiting_input',
          trashed: summary.trashed_at != null,
          cached: false,
        };
        if (typeof summary.active_turn_id === 'string') session.active_turn_id = summary.active_turn_id;
        return session;
      }),
    };
  }

  private useClient(client: ActionsClient | undefined): void {
    if (!this.initial && client === this.client) return;
    this.initial = false;
    for (const stop of this.stopClient) stop();
    this.stopClient = [];
    this.dispatch({ type: 'reset_transport' });
    this.client = client;
    if (client) {
      let first = true;
      this.stopClient.push(
        client.onEvent((event) => {
          if (
            event.type === 'summary_snapshot' ||
            event.type === 'summary_changed' ||
            event.type === 'summary_removed'
          ) {
            this.dispatch({ type: 'source', source: this.source() });
          }
        }),
        client.onConnectionState(() => {
          // The registration answers the current state at once; only changes reset.
          if (!first) this.dispatch({ type: 'reset_transport' });
          this.dispatch({ type: 'source', source: this.source() });
        }),
      );
      first = false;
    }
    this.dispatch({ type: 'source', source: this.source() });
  }
}
