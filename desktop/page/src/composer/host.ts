// The effect hosts of the composer and of its model catalog: which effect does what on the page.
// Drafts are written to local storage one after another; every agent request carries the id the
// workflow fixed, and an outcome that is not a clear acceptance or refusal is fed back as
// "uncertain".
import { AgentRejectedError } from '../agent/errors';
import type { Effect, EffectRunner, WorkflowEvent } from '../workflow/runner';
import { WorkflowHost, WriteQueue } from '../workflow/host';
import type {
  ComposerAuthentication,
  ComposerCreate,
  ComposerPolicy,
  ComposerSend,
  ComposerSnapshot,
  ComposerWorkflow,
  ModelCatalogSnapshot,
  ModelCatalogSource,
  ModelCatalogWorkflow,
  SendResult,
} from '../wasm/composer';

export const DRAFT_PREFIX = 'orbivel-composer:';

export function draftStorageKey(key: string): string {
  return `${DRAFT_PREFIX}${key}`;
}

// What the composer host needs of the page around it (the controller).
export interface ComposerOperations {
  // The current key ([scope, session id]) and whether the client that answers is still the one
  // the effect was made for.
  currentKey(): string;
  sendTurn(request: ComposerSend, signal: AbortSignal): Promise<void>;
  createSession(request: ComposerCreate, signal: AbortSignal): Promise<SendResult>;
  readAuthentication(harness: string, signal: AbortSignal): Promise<ComposerAuthentication>;
  readPermissions(sessionId: string, signal: AbortSignal): Promise<ComposerPolicy>;
  setPermission(sessionId: string, mode: string, revision: number): Promise<void>;
  activate(request: ComposerCreate, signal: AbortSignal): Promise<void>;
  prepare(request: ComposerCreate, effect: Effect, signal: AbortSignal): Promise<boolean>;
  removeFiles(key: string, ids: string[]): void;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function outcomeOf(error: unknown): SendResult {
  return error instanceof AgentRejectedError ? 'rejected' : 'uncertain';
}

export class ComposerHost {
  private readonly host: WorkflowHost<ComposerSnapshot>;
  private readonly writes = new WriteQueue();
  private readonly listeners = new Set<(snapshot: ComposerSnapshot) => void>();

  constructor(
    private readonly workflow: ComposerWorkflow,
    private readonly operations: ComposerOperations,
    private readonly storage: StorageLike,
    onChange: (snapshot: ComposerSnapshot) => void,
  ) {
    const run = (
      prefix: (effect: Effect) => string,
      body: (effect: Effect, signal: AbortSignal) => Promise<WorkflowEvent | undefined>,
    ) => {
      return (effect: Effect, runner: EffectRunner) => {
        runner.runTask(prefix(effect), async (signal, emit) => {
          const event = await body(effect, signal);
          if (event) emit(event);
        });
      };
    };
    const timer = (type: string) => (effect: Effect, runner: EffectRunner) => {
      const key = `${type}:${String(effect.key)}:${String(effect.command_id)}`;
      runner.schedule(key, Number(effect.delay_ms ?? 0), {
        type: type === 'send' ? 'deadline' : 'creation_deadline',
        key: effect.key,
        command_id: effect.command_id,
      });
    };
    const cancel = (type: string) => (effect: Effect, runner: EffectRunner) => {
      runner.cancelTimer(`${type}:${String(effect.key)}:${String(effect.command_id)}`);
    };
    this.host = new WorkflowHost<ComposerSnapshot>({
      instance: workflow,
      prefix: 'composer:',
      onChange: (snapshot) => {
        onChange(snapshot);
        for (const listener of [...this.listeners]) listener(snapshot);
      },
      handlers: {
        save: (effect, runner) => {
          const key = String(effect.key);
          const token = Number(effect.token);
          const document = String(effect.document);
          const written = this.writes.enqueue(async () => {
            try {
              this.storage.setItem(draftStorageKey(key), document);
              return true;
            } catch {
              return false;
            }
          });
          runner.runTask(`save:${token}`, async (_signal, emit) => {
            emit({ type: 'saved', key, token, success: await written });
          });
        },
        send: run(
          (effect) => `send:${(effect.request as unknown as ComposerSend).command_id}`,
          async (effect, signal) => {
            const request = effect.request as unknown as ComposerSend;
            const reply = (result: SendResult) => ({
              type: 'reply',
              key: request.key,
              command_id: request.command_id,
              result,
            });
            if (signal.aborted || request.key !== this.operations.currentKey()) return reply('uncertain');
            try {
              await this.operations.sendTurn(request, signal);
              return reply('accepted');
            } catch (error) {
              return reply(outcomeOf(error));
            }
          },
        ),
        schedule: timer('send'),
        cancel_timer: cancel('send'),
        schedule_creation: timer('create'),
        cancel_creation_timer: cancel('create'),
        create_session: run(
          (effect) => `create:${(effect.request as unknown as ComposerCreate).command_id}`,
          async (effect, signal) => {
            const request = effect.request as unknown as ComposerCreate;
            let result: SendResult = 'uncertain';
            if (!signal.aborted && request.key === this.operations.currentKey()) {
              try {
                result = await this.operations.createSession(request, signal);
              } catch (error) {
                result = outcomeOf(error);
              }
            }
            return { type: 'creation_reply', request, result };
          },
        ),
        activate_created_session: run(
          (effect) => `activate:${(effect.request as unknown as ComposerCreate).command_id}`,
          async (effect, signal) => {
            const request = effect.request as unknown as ComposerCreate;
            try {
              await this.operations.activate(request, signal);
              return undefined;
            } catch {
              return { type: 'creation_activation_failed', request };
            }
          },
        ),
        prepare_created_session: run(
          (effect) => `prepare:${(effect.request as unknown as ComposerCreate).command_id}`,
          async (effect, signal) => {
            const request = effect.request as unknown as ComposerCreate;
            let success = false;
            try {
              success = await this.operations.prepare(request, effect, signal);
            } catch {
              success = false;
            }
            return { type: 'creation_prepared', key: request.session_key, command_id: request.command_id, success };
          },
        ),
        read_authentication: run(
          (effect) => `authentication:${Number(effect.token)}`,
          async (effect, signal) => {
            let authentication: ComposerAuthentication | null = null;
            try {
              if (effect.key !== this.operations.currentKey()) throw new Error('Transport changed');
              authentication = await this.operations.readAuthentication(String(effect.harness), signal);
            } catch {
              authentication = null;
            }
            return { type: 'authentication_loaded', key: effect.key, token: effect.token, authentication };
          },
        ),
        read_permissions: run(
          (effect) => `policy:${Number(effect.token)}`,
          async (effect, signal) => {
            let policy: ComposerPolicy | null = null;
            try {
              policy = await this.operations.readPermissions(String(effect.session_id), signal);
            } catch {
              policy = null;
            }
            return { type: 'permissions_loaded', key: effect.key, token: effect.token, policy };
          },
        ),
        permission: run(
          (effect) => `permission:${Number(effect.token)}`,
          async (effect) => {
            try {
              await this.operations.setPermission(
                String(effect.session_id),
                String(effect.mode),
                Number(effect.expected_revision),
              );
              return { type: 'permission_finished', token: effect.token, success: true };
            } catch {
              return { type: 'permission_finished', token: effect.token, success: false };
            }
          },
        ),
        remove_files: (effect) => {
          this.operations.removeFiles(String(effect.key), (effect.ids as string[] | undefined) ?? []);
        },
      },
    });
  }

  isCurrent(effect: Effect): boolean {
    return this.host.isOpen && this.workflow.is_effect_current(effect);
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  snapshot(): ComposerSnapshot {
    return this.host.snapshot();
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  // Waits until the save chain is quiet.
  flushWrites(): Promise<void> {
    return this.writes.flush();
  }

  // Resolves with the first snapshot (the held one included) that `ready` accepts.
  until(ready: (snapshot: ComposerSnapshot) => boolean, signal: AbortSignal): Promise<ComposerSnapshot> {
    return new Promise((resolve, reject) => {
      if (ready(this.snapshot())) {
        resolve(this.snapshot());
        return;
      }
      const listener = (snapshot: ComposerSnapshot) => {
        if (!ready(snapshot)) return;
        this.listeners.delete(listener);
        resolve(snapshot);
      };
      this.listeners.add(listener);
      signal.addEventListener('abort', () => {
        this.listeners.delete(listener);
        reject(new DOMException('Cancelled', 'AbortError'));
      });
    });
  }

  close(): void {
    this.listeners.clear();
    this.host.close();
  }
}

// What the catalog host needs of the agent client.
export interface CatalogClient {
  listAdapters(): Promise<unknown[]>;
  listAdapterModels(adapterId: string, workspaceId: string, options?: { refresh?: boolean }): Promise<unknown>;
  listModels(sessionId: string): Promise<{ models: unknown[]; currentModelId: unknown; currentReasoningOptionId: unknown }>;
  getHarnessInfo(sessionId: string): Promise<Record<string, unknown>>;
}

export class ModelCatalogHost {
  private readonly host: WorkflowHost<ModelCatalogSnapshot>;
  private readonly listeners = new Set<(snapshot: ModelCatalogSnapshot) => void>();

  constructor(
    workflow: ModelCatalogWorkflow,
    client: () => CatalogClient | undefined,
    onChange: (snapshot: ModelCatalogSnapshot) => void,
  ) {
    this.host = new WorkflowHost<ModelCatalogSnapshot>({
      instance: workflow,
      prefix: 'models:',
      timerEvent: (effect) => ({ type: 'timer', token: effect.token, kind: effect.kind }),
      onChange: (snapshot) => {
        onChange(snapshot);
        for (const listener of [...this.listeners]) listener(snapshot);
      },
      handlers: {
        read: (effect, runner, key) => {
          runner.runTask(key, async (signal, emit) => {
            const source = effect.source as unknown as ModelCatalogSource;
            let json: string | undefined;
            try {
              json = await read(client, source, effect.force === true, signal);
            } catch {
              json = undefined;
            }
            emit(json === undefined ? { type: 'loaded', token: effect.token } : { type: 'loaded', token: effect.token, json });
          });
        },
      },
    });
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  snapshot(): ModelCatalogSnapshot {
    return this.host.snapshot();
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  // Resolves with the snapshot as soon as it is not loading.
  settled(signal: AbortSignal): Promise<ModelCatalogSnapshot> {
    return new Promise((resolve, reject) => {
      if (signal.aborted) {
        reject(new DOMException('Cancelled', 'AbortError'));
        return;
      }
      if (!this.snapshot().loading) {
        resolve(this.snapshot());
        return;
      }
      const listener = (snapshot: ModelCatalogSnapshot) => {
        if (snapshot.loading) return;
        this.listeners.delete(listener);
        resolve(snapshot);
      };
      this.listeners.add(listener);
      signal.addEventListener('abort', () => {
        this.listeners.delete(listener);
        reject(new DOMException('Cancelled', 'AbortError'));
      });
    });
  }

  close(): void {
    this.listeners.clear();
    this.host.close();
  }
}

async function read(
  current: () => CatalogClient | undefined,
  source: ModelCatalogSource,
  force: boolean,
  signal: AbortSignal,
): Promise<string> {
  const client = current();
  if (!client || signal.aborted) throw new Error('Catalog unavailable');
  const adapters = await client.listAdapters();
  if (current() !== client) throw new Error('Catalog changed');
  if (source.is_draft) {
    const result: Record<string, unknown> = { adapters };
    if (source.harness && source.workspace_id) {
      result.catalog = await client.listAdapterModels(source.harness, source.workspace_id, { refresh: force });
    }
    return JSON.stringify(result);
  }
  const [catalog, info] = await Promise.all([client.listModels(source.session_id), client.getHarnessInfo(source.session_id)]);
  return JSON.stringify({
    adapters,
    catalog: { models: catalog.models, currentModelId: catalog.currentModelId, currentReasoningOptionId: catalog.currentReasoningOptionId },
    info,
  });
}
