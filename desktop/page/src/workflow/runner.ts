// One runner per workflow instance: it owns the instance's tasks and timers, drops work that has
// gone stale and shuts everything down in order.

export interface WorkflowEvent {
  type: string;
  [field: string]: unknown;
}

export interface Effect {
  type: string;
  token?: number;
  request?: { token?: number; [field: string]: unknown };
  delay_ms?: number;
  [field: string]: unknown;
}

export interface Transition {
  revision: number;
  effects: Effect[];
  [field: string]: unknown;
}

// What the runner needs of a workflow: the instance itself or a wrapper around it.
export interface RunnerWorkflow {
  dispatch(event: WorkflowEvent): Transition;
  is_effect_current(effect: Effect): boolean;
}

export type Emit = (event: WorkflowEvent) => void;
export type TaskBody = (signal: AbortSignal, emit: Emit) => Promise<unknown>;
export type EffectTable = (effect: Effect, runner: EffectRunner) => void;
export type RefreshStep = (transition: Transition) => void;

export class EffectRunner {
  private open = true;
  private closing = false;
  private readonly tasks = new Map<string, AbortController>();
  private readonly inFlight = new Set<Promise<void>>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly workflow: RunnerWorkflow,
    private readonly table: EffectTable,
    private readonly refresh: RefreshStep,
  ) {}

  get isOpen(): boolean {
    return this.open;
  }

  dispatch(event: WorkflowEvent): Transition | undefined {
    if (!this.open) return undefined;
    const transition = this.workflow.dispatch(event);
    this.refresh(transition);
    for (const effect of transition.effects ?? []) {
      // A handler may have dispatched synchronously and moved the state past later effects.
      if (!this.open || !this.workflow.is_effect_current(effect)) continue;
      this.table(effect, this);
    }
    return transition;
  }

  runTask(key: string, body: TaskBody): void {
    if (!this.open) return;
    this.cancelTask(key);
    const controller = new AbortController();
    const { signal } = controller;
    this.tasks.set(key, controller);
    const emit: Emit = (event) => {
      if (this.open && !signal.aborted) this.dispatch(event);
    };
    let onAbort = (): void => {};
    const aborted = new Promise<void>((resolve) => {
      onAbort = resolve;
      signal.addEventListener('abort', onAbort, { once: true });
    });
    // The body starts no earlier than the next microtask, and not at all once aborted.
    const settled = Promise.resolve()
      .then(() => (signal.aborted ? undefined : body(signal, emit)))
      .then(
        () => undefined,
        (error: unknown) => {
          if (!signal.aborted) console.error(`Task ${key} failed`, error);
        },
      );
    const completion: Promise<void> = Promise.race([settled, aborted]).then(() => {
      signal.removeEventListener('abort', onAbort);
      if (this.tasks.get(key) === controller) this.tasks.delete(key);
      this.inFlight.delete(completion);
    });
    this.inFlight.add(completion);
  }

  cancelTask(key: string): void {
    const controller = this.tasks.get(key);
    if (!controller) return;
    this.tasks.delete(key);
    controller.abort();
  }

  schedule(key: string, delayMs: number, event: WorkflowEvent): void {
    if (!this.open) return;
    this.cancelTimer(key);
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        this.dispatch(event);
      }, delayMs),
    );
  }

  cancelTimer(key: string): void {
    const timer = this.timers.get(key);
    if (timer === undefined) return;
    this.timers.delete(key);
    clearTimeout(timer);
  }

  // Settles once no task runs, tasks started meanwhile included.
  async idle(): Promise<void> {
    while (this.open && this.inFlight.size > 0) {
      await Promise.all([...this.inFlight]);
    }
  }

  close(finalEvent: WorkflowEvent, finalizer?: () => void): void {
    if (!this.open || this.closing) return;
    this.closing = true;
    try {
      this.dispatch(finalEvent);
    } finally {
      this.open = false;
      for (const controller of this.tasks.values()) controller.abort();
      this.tasks.clear();
      for (const timer of this.timers.values()) clearTimeout(timer);
      this.timers.clear();
      finalizer?.();
    }
  }
}

// The token that keys an effect's work: the request's when it has one.
export function effectToken(effect: Effect): number | undefined {
  return effect.request?.token ?? effect.token;
}

// Stamps the page's clock on timer events at the moment they are dispatched, for the workflows
// that measure time.
export function withClock(workflow: RunnerWorkflow, now: () => number = Date.now): RunnerWorkflow {
  return {
    dispatch: (event) =>
      workflow.dispatch(event.type === 'timer' ? { ...event, now_ms: now() } : event),
    is_effect_current: (effect) => workflow.is_effect_current(effect),
  };
}
