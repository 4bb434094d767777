// The page's side of the conversation workflow: it runs the workflow's effects on an effect
// runner (requests as tasks, deadlines as timers, releases) and keeps the page's copy of the
// transcript by applying the workflow's patches, so that one streamed character costs one item.
import { EffectRunner, type Effect, type RunnerWorkflow, type WorkflowEvent } from '../workflow/runner';
import type {
  ConversationEvent,
  ConversationItem,
  ConversationPatch,
  ConversationRequest,
  ConversationSnapshot,
  ConversationTransition,
} from '../wasm/conversation';

export const INCOMPLETE_PATCH = 'Incomplete conversation patch';

// What the host needs of the module's instance.
export interface ConversationInstance {
  dispatch(event: ConversationEvent): ConversationTransition;
  is_effect_current(effect: { type: string }): boolean;
  patch_since(revision?: number): ConversationPatch | undefined;
  free(): void;
}

// What the host hands to its controller.
export interface ConversationOperations {
  request(request: ConversationRequest, signal: AbortSignal): Promise<void>;
  release(sessionId: string): void;
}

export type ConversationListener = (snapshot: ConversationSnapshot) => void;

// An item whose preview only grew comes with the new text alone, to be added to the copy's: the
// copy holds exactly the preview last sent, whose length in bytes the patch names.
type PatchedItem = ConversationItem & { live_preview_from?: number; live_preview_append?: string };

// For the view: how each item's preview grew in the patch that made it. The view draws only the
// added text when it drew the base just before.
export const previewGrowth = new WeakMap<ConversationItem, { base: string; append: string }>();

function grown(item: PatchedItem, held: ConversationItem | undefined): ConversationItem {
  if (item.live_preview_append === undefined) return item;
  const { live_preview_from: from = 0, live_preview_append: append, ...rest } = item;
  const before = held?.live_preview;
  if (before === undefined ? from !== 0 : before.length > from || (from > 0 && before.length === 0)) {
    throw new Error(INCOMPLETE_PATCH);
  }
  const next: ConversationItem = { ...rest, live_preview: (before ?? '') + append };
  if (before !== undefined) previewGrowth.set(next, { base: before, append });
  return next;
}

// Lays a patch over a copy: after a reset from nothing, else over the copy's items.
export function applyPatch(copy: ConversationSnapshot | undefined, patch: ConversationPatch): ConversationSnapshot {
  const base = patch.reset || !copy ? [] : copy.items;
  if (!patch.reset && copy && patch.items.length === 0 && patch.removed_item_ids.length === 0 && !patch.order) {
    return { header: patch.header, items: copy.items };
  }
  const byId = new Map<string, ConversationItem>();
  for (const item of base) byId.set(item.item_id, item);
  for (const id of patch.removed_item_ids) byId.delete(id);
  for (const item of patch.items) byId.set(item.item_id, grown(item, byId.get(item.item_id)));
  let items: ConversationItem[];
  if (patch.order) {
    items = patch.order.map((id) => {
      const item = byId.get(id);
      if (!item) throw new Error(INCOMPLETE_PATCH);
      return item;
    });
  } else {
    // Same order as before: only changed items are swapped in place.
    items = [];
    for (const old of base) {
      const item = byId.get(old.item_id);
      if (item) items.push(item);
    }
    if (items.length !== byId.size) throw new Error(INCOMPLETE_PATCH);
  }
  return { header: patch.header, items };
}

export class ConversationHost {
  private readonly runner: EffectRunner;
  private copy: ConversationSnapshot;
  private listeners: ConversationListener[] = [];
  private operations: ConversationOperations | undefined;

  constructor(private readonly instance: ConversationInstance) {
    const first = instance.patch_since();
    if (!first) throw new Error(INCOMPLETE_PATCH);
    this.copy = applyPatch(undefined, first);
    this.runner = new EffectRunner(
      instance as unknown as RunnerWorkflow,
      (effect, runner) => this.run(effect, runner),
      (transition) => this.refresh(transition.revision),
    );
  }

  // The controller's operations; effects before it attaches find none and fail as requests do.
  attach(operations: ConversationOperations): void {
    this.operations = operations;
  }

  dispatch(event: ConversationEvent): ConversationTransition | undefined {
    return this.runner.dispatch(event as unknown as WorkflowEvent) as ConversationTransition | undefined;
  }

  idle(): Promise<void> {
    return this.runner.idle();
  }

  snapshot(): ConversationSnapshot {
    return this.copy;
  }

  get isOpen(): boolean {
    return this.runner.isOpen;
  }

  // A listener added while listeners are being called hears the next change on.
  subscribe(listener: ConversationListener): () => void {
    this.listeners = [...this.listeners, listener];
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  close(): void {
    this.runner.close({ type: 'close' }, () => {
      this.instance.free();
      this.listeners = [];
    });
  }

  private refresh(revision: number): void {
    if (revision === this.copy.header.revision) return;
    const patch = this.instance.patch_since(this.copy.header.revision);
    if (!patch) return;
    this.copy = applyPatch(this.copy, patch);
    for (const listener of this.listeners) {
      try {
        listener(this.copy);
      } catch (error) {
        console.error('Conversation listener failed', error);
      }
    }
  }

  private run(effect: Effect, runner: EffectRunner): void {
    const token = effect.request?.token ?? effect.token;
    switch (effect.type) {
      case 'request': {
        const request = effect.request as unknown as ConversationRequest;
        runner.runTask(`request:${token}`, async (signal, emit) => {
          try {
            if (!this.operations) throw new Error('Conversation transport changed');
            await this.operations.request(request, signal);
          } catch {
            emit({ type: 'request_failed', token: request.token });
          }
        });
        return;
      }
      case 'cancel_request':
        runner.cancelTask(`request:${token}`);
        return;
      case 'schedule':
        runner.schedule(`deadline:${token}`, effect.delay_ms ?? 0, { type: 'timer_fired', token: token ?? 0 });
        return;
      case 'cancel_timer':
        runner.cancelTimer(`deadline:${token}`);
        return;
      case 'release':
        this.operations?.release(String(effect.session_id));
        return;
      default:
        throw new Error(`No handler for the effect "${effect.type}"`);
    }
  }
}

// Hands snapshots on at most once per animation frame: the newest one of the frame.
export function perFrame(
  deliver: (snapshot: ConversationSnapshot) => void,
  frame: (callback: () => void) => number = (callback) => requestAnimationFrame(callback),
  cancel: (handle: number) => void = (handle) => cancelAnimationFrame(handle),
): { push: ConversationListener; dispose: () => void } {
  let latest: ConversationSnapshot | undefined;
  let handle: number | undefined;
  return {
    push: (snapshot) => {
      latest = snapshot;
      if (handle !== undefined) return;
      handle = frame(() => {
        handle = undefined;
        const next = latest;
        latest = undefined;
        if (next) deliver(next);
      });
    },
    dispose: () => {
      if (handle !== undefined) cancel(handle);
      handle = undefined;
      latest = undefined;
    },
  };
}
