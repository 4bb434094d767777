// Read receipts: the host runs the workflow's marks (each a task whose failure is ignored: the
// next summary tells whether the read was recorded) and its timers; the controller feeds it the
// facts of the conversation's session and the view's reports of whether its end is really seen.
import type { ClientModule } from '../wasm/client';
import type { ConversationHeader, ConversationSnapshot } from '../wasm/conversation';
import { ReadReceiptWorkflow, type ReadReceiptKey, type ReadReceiptRequest } from '../wasm/interaction';
import { EffectRunner, type Effect, type WorkflowEvent } from '../workflow/runner';
import { ClientFollower, text, type SessionClient, type SubscribeClient } from './client';

export const READ_TRANSPORT_CHANGED = 'Read transport changed';

export type Marker = (request: ReadReceiptRequest, signal: AbortSignal) => Promise<void>;

export class ReadReceiptHost {
  private readonly workflow: ReadReceiptWorkflow;
  private readonly runner: EffectRunner;

  constructor(module: ClientModule, private readonly mark: Marker) {
    this.workflow = new ReadReceiptWorkflow(module);
    this.runner = new EffectRunner(this.workflow, (effect, runner) => this.run(effect, runner), () => {});
  }

  dispatch(event: WorkflowEvent): void {
    this.runner.dispatch(event);
  }

  idle(): Promise<void> {
    return this.runner.idle();
  }

  get isOpen(): boolean {
    return this.runner.isOpen;
  }

  close(): void {
    this.runner.close({ type: 'close' }, () => this.workflow.free());
  }

  private run(effect: Effect, runner: EffectRunner): void {
    const request = effect.request as unknown as ReadReceiptRequest | undefined;
    const key = `read:${request?.token ?? effect.token ?? ''}`;
    switch (effect.type) {
      case 'mark':
        runner.runTask(key, async (signal) => {
          try {
            await this.mark(request!, signal);
          } catch {
            // Repeated at the next pause until a summary shows the read.
          }
        });
        return;
      case 'schedule':
        runner.schedule(key, effect.delay_ms ?? 0, { type: 'timer', request });
        return;
      case 'release':
        runner.cancelTask(key);
        runner.cancelTimer(key);
        return;
      default:
        throw new Error(`No handler for the effect "${effect.type}"`);
    }
  }
}

export interface ReadReceiptControllerOptions {
  module: ClientModule;
  client: SessionClient | undefined;
  scope: string;
  subscribeClient?: SubscribeClient;
}

function sequence(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

export class ReadReceiptController {
  readonly host: ReadReceiptHost;
  private readonly follower: ClientFollower;
  private header: ConversationHeader | undefined;
  private lastSent: string | undefined;

  constructor(private readonly options: ReadReceiptControllerOptions) {
    this.host = new ReadReceiptHost(options.module, (request, signal) => this.mark(request, signal));
    this.follower = new ClientFollower(options.client, options.subscribeClient, {
      reset: () => {
        this.lastSent = undefined;
        this.host.dispatch({ type: 'reset_transport' });
      },
      rebuild: () => this.sendFacts(),
    });
    this.follower.start();
  }

  key(header: ConversationHeader): ReadReceiptKey {
    return {
      scope: this.options.scope,
      session_id: header.session_id ?? '',
      generation: header.generation,
      revision: header.revision,
    };
  }

  conversation(copy: ConversationSnapshot | undefined): void {
    this.header = copy?.header;
    this.sendFacts();
  }

  viewport(key: ReadReceiptKey, visible: boolean, atBottom: boolean): void {
    this.sendFacts();
    this.host.dispatch({ type: 'viewport', key, visible, at_bottom: atBottom });
  }

  dispose(): void {
    this.follower.dispose();
    this.host.close();
  }

  private sendFacts(): void {
    const header = this.header;
    if (!header || !this.host.isOpen) return;
    const client = this.follower.client;
    const sessionId = header.session_id ?? '';
    const summary = sessionId ? client?.summaries().find((entry) => text(entry.session_id) === sessionId) : undefined;
    const facts = {
      scope: this.options.scope,
      session_id: sessionId,
      connected: client?.connectionStatus() === 'connected',
      supported: client?.capabilities().includes('session.read.v1') ?? false,
      fresh: client?.hasCurrentSummaries() ?? false,
      read_only: summary?.trashed_at != null,
      attention_seq: sequence(summary?.latest_attention_seq),
      read_seq: sequence(summary?.last_read_seq),
      conversation: header,
    };
    const json = JSON.stringify(facts);
    if (json === this.lastSent) return;
    this.lastSent = json;
    this.host.dispatch({ type: 'facts', facts });
  }

  private async mark(request: ReadReceiptRequest, signal: AbortSignal): Promise<void> {
    const client = this.follower.client;
    if (!client?.markSessionReadWithIdentity || signal.aborted || request.key.scope !== this.options.scope) {
      throw new Error(READ_TRANSPORT_CHANGED);
    }
    await client.markSessionReadWithIdentity(request, signal);
  }
}
