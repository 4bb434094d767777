// The object a screen holds for one workflow: the instance, its runner, the held snapshot and
// the table that turns effects into tasks and timers.
import {
  EffectRunner,
  effectToken,
  type Effect,
  type RunnerWorkflow,
  type Transition,
  type WorkflowEvent,
} from './runner';

export interface HostedWorkflow<S> extends RunnerWorkflow {
  snapshot(): S;
  free(): void;
}

// Runs one effect. `key` is the host's prefix and the effect's token.
export type EffectHandler = (effect: Effect, runner: EffectRunner, key: string) => void;

// A handler for effects that start work: `run` calls one injected operation and answers the
// result event; `failed` turns any failure into the event the workflow expects.
export function task(
  run: (effect: Effect, signal: AbortSignal) => Promise<WorkflowEvent | undefined | void>,
  failed: (effect: Effect, error: unknown) => WorkflowEvent | undefined,
): EffectHandler {
  return (effect, runner, key) => {
    runner.runTask(key, async (signal, emit) => {
      let result: WorkflowEvent | undefined | void;
      try {
        result = await run(effect, signal);
      } catch (error) {
        result = failed(effect, error);
      }
      if (result) emit(result);
    });
  };
}

export interface HostOptions<S> {
  instance: HostedWorkflow<S>;
  prefix: string;
  handlers: Record<string, EffectHandler>;
  // The event a "schedule" effect's timer delivers.
  timerEvent?: (effect: Effect) => WorkflowEvent;
  onChange?: (snapshot: S) => void;
  revisionOf?: (snapshot: S) => number;
  // The runner's view of the workflow, e.g. withClock(instance).
  workflow?: RunnerWorkflow;
  // In place of the snapshot copy: hosts that merge patches since the held revision.
  refresh?: (transition: Transition) => void;
  // Releases what the host holds besides the instance.
  finalizer?: () => void;
}

export class WorkflowHost<S> {
  private held: S;
  private readonly runner: EffectRunner;
  private readonly revisionOf: (snapshot: S) => number;

  constructor(private readonly options: HostOptions<S>) {
    this.revisionOf =
      options.revisionOf ?? ((snapshot) => (snapshot as { revision: number }).revision);
    this.held = options.instance.snapshot();
    this.runner = new EffectRunner(
      options.workflow ?? options.instance,
      (effect, runner) => this.handle(effect, runner),
      (transition) => this.refresh(transition),
    );
  }

  dispatch(event: WorkflowEvent): Transition | undefined {
    return this.runner.dispatch(event);
  }

  snapshot(): S {
    return this.held;
  }

  idle(): Promise<void> {
    return this.runner.idle();
  }

  get isOpen(): boolean {
    return this.runner.isOpen;
  }

  close(): void {
    this.runner.close({ type: 'close' }, () => {
      this.options.instance.free();
      this.options.finalizer?.();
    });
  }

  private refresh(transition: Transition): void {
    if (this.options.refresh) {
      this.options.refresh(transition);
      return;
    }
    if (transition.revision === this.revisionOf(this.held)) return;
    this.held = this.options.instance.snapshot();
    this.options.onChange?.(this.held);
  }

  private handle(effect: Effect, runner: EffectRunner): void {
    const key = `${this.options.prefix}${effectToken(effect) ?? ''}`;
    if (effect.type === 'schedule' && this.options.timerEvent) {
      runner.schedule(key, effect.delay_ms ?? 0, this.options.timerEvent(effect));
      return;
    }
    if (effect.type === 'release') {
      runner.cancelTask(key);
      runner.cancelTimer(key);
      return;
    }
    const handler = this.options.handlers[effect.type];
    if (!handler) throw new Error(`No handler for the effect "${effect.type}"`);
    handler(effect, runner, key);
  }
}

// Storage writes that must land in order: each starts once the previous one has settled.
export class WriteQueue {
  private tail: Promise<void> = Promise.resolve();
  private pending = 0;

  enqueue<T>(write: () => Promise<T>): Promise<T> {
    this.pending += 1;
    const result = this.tail.then(write);
    this.tail = result.then(
      () => {
        this.pending -= 1;
      },
      () => {
        this.pending -= 1;
      },
    );
    return result;
  }

  // Waits until the queue is empty and stays empty.
  async flush(): Promise<void> {
    while (this.pending > 0) await this.tail;
  }
}
