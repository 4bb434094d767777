import { describe, expect, it, vi } from 'vitest';
import { EffectRunner, type Effect, type Transition, type WorkflowEvent } from '../../src/workflow/runner';
import { WorkflowHost, task } from '../../src/workflow/host';

// A scripted workflow: each event type answers the effects given for it; an effect is current
// while its token is in `current`.
function scripted(script: Record<string, Effect[]>) {
  const seen: WorkflowEvent[] = [];
  const current = new Set<number>();
  let revision = 0;
  return {
    seen,
    current,
    bump: () => (revision += 1),
    dispatch(event: WorkflowEvent): Transition {
      seen.push(event);
      const effects = script[event.type] ?? [];
      for (const effect of effects) if (effect.token !== undefined) current.add(effect.token);
      return { revision, effects };
    },
    is_effect_current(effect: Effect) {
      return effect.token === undefined || current.has(effect.token);
    },
  };
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('EffectRunner', () => {
  it('aborts the task a second effect of the same key replaces, dropping its emits', async () => {
    const workflow = scripted({ go: [{ type: 'work', token: 1 }, { type: 'work', token: 2 }] });
    const releases: Array<() => void> = [];
    const signals: AbortSignal[] = [];
    const runner = new EffectRunner(workflow, (effect, r) => {
      r.runTask('work:', async (signal, emit) => {
        signals.push(signal);
        await new Promise<void>((resolve) => releases.push(resolve));
        emit({ type: 'done', token: effect.token });
      });
    }, () => {});
    runner.dispatch({ type: 'go' });
    await tick();
    // The first body never started: it was replaced before its microtask came.
    expect(signals).toHaveLength(1);
    releases[0]!();
    await runner.idle();
    expect(workflow.seen.map((e) => [e.type, e.token])).toEqual([['go', undefined], ['done', 2]]);

    // A task that started and is then replaced can still finish its body, but not feed back.
    const late = scripted({ go: [{ type: 'work', token: 1 }], again: [{ type: 'work', token: 2 }] });
    const bodies: Array<() => void> = [];
    const lateRunner = new EffectRunner(late, (effect, r) => {
      r.runTask('work:', async (_signal, emit) => {
        await new Promise<void>((resolve) => bodies.push(resolve));
        emit({ type: 'done', token: effect.token });
      });
    }, () => {});
    lateRunner.dispatch({ type: 'go' });
    await tick();
    lateRunner.dispatch({ type: 'again' });
    await tick();
    bodies[0]!();
    bodies[1]!();
    await lateRunner.idle();
    expect(late.seen.map((e) => [e.type, e.token])).toEqual([
      ['go', undefined],
      ['again', undefined],
      ['done', 2],
    ]);
  });

  it('skips an effect that an earlier handler made stale', () => {
    const workflow = scripted({ go: [{ type: 'first', token: 1 }, { type: 'second', token: 2 }] });
    const handled: string[] = [];
    const runner = new EffectRunner(workflow, (effect) => {
      handled.push(effect.type);
      if (effect.type === 'first') workflow.current.delete(2);
    }, () => {});
    runner.dispatch({ type: 'go' });
    expect(handled).toEqual(['first']);
  });

  it('refreshes before handling effects, in transition order', () => {
    const order: string[] = [];
    const workflow = scripted({ go: [{ type: 'a' }, { type: 'b' }] });
    const runner = new EffectRunner(workflow, (effect) => order.push(effect.type), () => order.push('refresh'));
    runner.dispatch({ type: 'go' });
    expect(order).toEqual(['refresh', 'a', 'b']);
  });

  it('lets only the last timer under a key fire', () => {
    vi.useFakeTimers();
    try {
      const workflow = scripted({});
      const runner = new EffectRunner(workflow, () => {}, () => {});
      runner.schedule('t:1', 100, { type: 'timer', n: 1 });
      runner.schedule('t:1', 300, { type: 'timer', n: 2 });
      runner.schedule('t:2', 50, { type: 'timer', n: 3 });
      runner.cancelTimer('t:2');
      vi.advanceTimersByTime(1000);
      expect(workflow.seen.map((e) => e.n)).toEqual([2]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('closes once: one final event, no bodies started by it, nothing afterwards', async () => {
    vi.useFakeTimers();
    try {
      const workflow = scripted({ close: [{ type: 'work', token: 9 }] });
      const bodies: string[] = [];
      const finalizer = vi.fn();
      const runner = new EffectRunner(workflow, (_effect, r) => {
        r.runTask('work:9', async () => {
          bodies.push('ran');
        });
      }, () => {});
      runner.schedule('t', 10, { type: 'timer' });
      runner.close({ type: 'close' }, finalizer);
      runner.close({ type: 'close' }, finalizer);
      await vi.runAllTimersAsync();
      expect(workflow.seen.map((e) => e.type)).toEqual(['close']);
      expect(bodies).toEqual([]);
      expect(finalizer).toHaveBeenCalledTimes(1);
      expect(runner.dispatch({ type: 'go' })).toBeUndefined();
      runner.runTask('x', async () => {
        bodies.push('late');
      });
      await vi.runAllTimersAsync();
      expect(bodies).toEqual([]);
      expect(workflow.seen).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('closes in order even when the final dispatch throws', () => {
    const finalizer = vi.fn();
    const runner = new EffectRunner(
      { dispatch: () => { throw new Error('unknown event'); }, is_effect_current: () => true },
      () => {},
      () => {},
    );
    expect(() => runner.close({ type: 'close' }, finalizer)).toThrow('unknown event');
    expect(finalizer).toHaveBeenCalledTimes(1);
    expect(runner.isOpen).toBe(false);
  });

  it('is idle at once without tasks, and only after tasks that start further tasks', async () => {
    const runner = new EffectRunner(scripted({}), () => {}, () => {});
    await runner.idle();
    const finished: string[] = [];
    let releaseSecond = () => {};
    runner.runTask('a', async () => {
      await tick();
      runner.runTask('b', async () => {
        await new Promise<void>((resolve) => (releaseSecond = resolve));
        finished.push('b');
      });
      finished.push('a');
    });
    let idle = false;
    const waiting = runner.idle().then(() => (idle = true));
    await tick();
    await tick();
    expect(finished).toEqual(['a']);
    expect(idle).toBe(false);
    releaseSecond();
    await waiting;
    expect(finished).toEqual(['a', 'b']);
  });
});

describe('WorkflowHost', () => {
  function counterInstance() {
    let revision = 0;
    let value = 0;
    const freed = vi.fn();
    return {
      freed,
      snapshots: 0,
      dispatch(event: WorkflowEvent): Transition {
        if (event.type === 'add') {
          value += 1;
          revision += 1;
          return { revision, effects: [{ type: 'save', token: revision }, { type: 'schedule', token: revision, delay_ms: 5 }] };
        }
        if (event.type === 'saved' || event.type === 'noop' || event.type === 'timer') return { revision, effects: [] };
        if (event.type === 'close') return { revision, effects: [] };
        throw new Error(`unknown event ${event.type}`);
      },
      snapshot() {
        this.snapshots += 1;
        return { revision, value };
      },
      is_effect_current: () => true,
      free: freed,
    };
  }

  it('copies a snapshot only on a new revision and keys tasks by prefix and token', async () => {
    vi.useFakeTimers();
    try {
      const instance = counterInstance();
      const changes: unknown[] = [];
      const saves: number[] = [];
      const host = new WorkflowHost({
        instance,
        prefix: 'save:',
        handlers: {
          save: task(
            async (effect) => {
              saves.push(effect.token!);
              return { type: 'saved', token: effect.token };
            },
            () => ({ type: 'saved', failed: true }),
          ),
        },
        timerEvent: (effect) => ({ type: 'timer', token: effect.token }),
        onChange: (snapshot) => changes.push(snapshot),
      });
      expect(instance.snapshots).toBe(1);
      host.dispatch({ type: 'noop' });
      expect(changes).toEqual([]);
      host.dispatch({ type: 'add' });
      expect(changes).toEqual([{ revision: 1, value: 1 }]);
      expect(host.snapshot()).toEqual({ revision: 1, value: 1 });
      await vi.runAllTimersAsync();
      await host.idle();
      expect(saves).toEqual([1]);
      expect(instance.snapshots).toBe(2);
      host.close();
      host.close();
      expect(instance.freed).toHaveBeenCalledTimes(1);
      expect(host.dispatch({ type: 'add' })).toBeUndefined();
      expect(host.snapshot()).toEqual({ revision: 1, value: 1 });
    } finally {
      vi.useRealTimers();
    }
  });

  it('turns a failed operation into the failure event', async () => {
    const instance = counterInstance();
    const events: WorkflowEvent[] = [];
    const original = instance.dispatch.bind(instance);
    instance.dispatch = (event) => {
      events.push(event);
      return original(event);
    };
    const host = new WorkflowHost({
      instance,
      prefix: 'save:',
      handlers: {
        save: task(async () => Promise.reject(new Error('disk full')), (_e, error) => ({
          type: 'saved',
          error: String((error as Error).message),
        })),
      },
      timerEvent: () => ({ type: 'timer' }),
    });
    host.dispatch({ type: 'add' });
    await host.idle();
    expect(events.at(-1)).toEqual({ type: 'saved', error: 'disk full' });
    host.close();
  });
});
