// The approval and question card, stopping a turn, read receipts and the saved-content panel over
// the real client module, with an agent client stand-in that records what it was asked to send.
import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { AgentRejectedError } from '../../src/agent/errors';
import { DetailController } from '../../src/interaction/detail';
import { DetailPanel } from '../../src/interaction/DetailPanel';
import { InteractionCard } from '../../src/interaction/InteractionCard';
import { InteractionController } from '../../src/interaction/interaction';
import { ReadReceiptController } from '../../src/interaction/read_receipt';
import { StopController } from '../../src/interaction/stop';
import { ClientModule } from '../../src/wasm/client';
import type { ConversationHeader, ConversationItem, ConversationSnapshot } from '../../src/wasm/conversation';
import type { DetailSnapshot, InteractionSnapshot } from '../../src/wasm/interaction';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

type Listener = (event: { type: string; [k: string]: unknown }) => void;

class FakeClient {
  state = 'connected';
  caps = ['session.shared_access.v1', 'session.read.v1', 'session.history.v1'];
  sessions: Array<Record<string, unknown>> = [];
  answers: Array<Record<string, unknown>> = [];
  cancels: Array<{ sessionId: string; turnId: string; commandId: string }> = [];
  reads: Array<{ session_id: string; seq: number; command_id: string }> = [];
  queries: Array<Record<string, unknown>> = [];
  answerResult: () => Promise<void> = async () => {};
  query: (payload: Record<string, unknown>) => Promise<string> = async () => '{}';
  private readonly listeners = new Set<Listener>();
  private readonly states = new Set<(state: string) => void>();

  get supportsSharedSessionAccess() {
    return true;
  }
  connectionStatus() {
    return this.state;
  }
  capabilities() {
    return this.caps;
  }
  hasCurrentSummaries() {
    return this.state === 'connected';
  }
  summaries() {
    return this.sessions;
  }
  onEvent(listener: Listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  onConnectionState(callback: (state: string) => void) {
    this.states.add(callback);
    callback(this.state);
    return () => this.states.delete(callback);
  }
  summariesChanged(sessions: Array<Record<string, unknown>>) {
    this.sessions = sessions;
    for (const listener of [...this.listeners]) listener({ type: 'summary_changed' });
  }
  async answerInteractionWithIdentity(request: Record<string, unknown>) {
    this.answers.push(request);
    await this.answerResult();
  }
  async stopTurnWithIdentity(sessionId: string, turnId: string, commandId: string) {
    this.cancels.push({ sessionId, turnId, commandId });
  }
  async markSessionReadWithIdentity(request: { key: { session_id: string }; seq: number; command_id: string }) {
    this.reads.push({ session_id: request.key.session_id, seq: request.seq, command_id: request.command_id });
  }
  async queryWithSignal(method: string, payload: Record<string, unknown>) {
    this.queries.push({ method, ...payload });
    return this.query(payload);
  }
}

function header(overrides: Partial<ConversationHeader> = {}): ConversationHeader {
  return {
    revision: 3,
    generation: 1,
    session_id: 's1',
    source_revision: 1,
    read_through_seq: 5,
    connected: true,
    read_only: false,
    loaded: true,
    loading: false,
    has_more: false,
    has_newer: false,
    following_latest: true,
    can_load_older: false,
    can_retry: false,
    ...overrides,
  };
}

function item(kind: string, content: unknown, status = 'pending', id = 'i1'): ConversationItem {
  return {
    session_id: 's1',
    item_id: id,
    first_seq: 4,
    last_seq: 5,
    kind,
    status,
    content: JSON.stringify(content),
    preview_incomplete: false,
  };
}

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  dispose = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

function mountCard(client: FakeClient, items: ConversationItem[]) {
  const [snapshot, setSnapshot] = createSignal<InteractionSnapshot>();
  const controller = new InteractionController({
    module,
    client,
    scope: 'c1',
    onSnapshot: (next) => setSnapshot(next),
  });
  controller.conversation({ header: header(), items });
  const latest = vi.fn();
  const root = document.createElement('div');
  document.body.append(root);
  const stop = render(
    () => <InteractionCard snapshot={snapshot() ?? controller.snapshot()} actions={controller} onLatest={latest} />,
    root,
  );
  dispose = () => {
    stop();
    controller.dispose();
  };
  return { controller, root, latest };
}

function button(root: HTMLElement, label: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('approvals and questions', () => {
  it('offers one "Allow once" for repeated and unknown actions, answers once and goes when resolved', async () => {
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'approval', interaction_id: 'i1' } }];
    const approval = item('approval', {
      providerItem: {
        title: 'Run the tests',
        command: 'make test',
        cwd: '/src/app',
        actions: [{ id: 'allow_once' }, { id: 'unknown' }, { id: 'allow_once', label: 'Again' }],
      },
    });
    const { controller, root } = mountCard(client, [approval]);
    const section = root.querySelector('section.qz-interaction')!;
    expect(section.getAttribute('aria-label')).toBe('Approval required');
    expect(section.querySelector('h3')!.textContent).toBe('Run the tests');
    expect([...section.querySelectorAll('dt')].map((dt) => dt.textContent)).toEqual(['Command', 'Working directory']);
    const buttons = [...section.querySelectorAll('.qz-interaction__actions button')].map((b) => b.textContent);
    expect(buttons).toEqual(['Allow once']);
    button(root, 'Allow once')!.click();
    await controller.host.idle();
    expect(client.answers).toHaveLength(1);
    expect(client.answers[0]).toMatchObject({ kind: 'approval', session_id: 's1', item_id: 'i1', action_id: 'allow_once' });
    expect(root.textContent).toContain('Response sent or sending. Waiting for the agent…');
    expect(button(root, 'Allow once')!.disabled).toBe(true);
    // The agent settles the item: the summary no longer names it and the item is approved.
    client.sessions = [{ session_id: 's1' }];
    controller.conversation({ header: header(), items: [{ ...approval, status: 'approved' }] });
    expect(root.querySelector('section.qz-interaction')).toBeNull();
  });

  it('shows the unconfirmed sentence 30 s after an unresolved answer; retry reuses the command id', async () => {
    vi.useFakeTimers();
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'approval', interaction_id: 'i1' } }];
    const { root } = mountCard(client, [item('approval', { options: ['Accept', 'Reject once'] })]);
    expect([...root.querySelectorAll('.qz-interaction__actions button')].map((b) => b.textContent)).toEqual([
      'Allow once',
      'Deny',
    ]);
    button(root, 'Deny')!.click();
    await vi.advanceTimersByTimeAsync(29_999);
    expect(root.textContent).toContain('Waiting for the agent…');
    expect(button(root, 'Retry same response')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(root.textContent).toContain(
      'Response isn’t confirmed. Check the connection and retry the same response.',
    );
    button(root, 'Retry same response')!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.answers).toHaveLength(2);
    expect(client.answers[1]!.command_id).toBe(client.answers[0]!.command_id);
    expect(client.answers[1]!.action_id).toBe('deny');
  });

  it('a refused answer shows the refusal and the card is editable again', async () => {
    const client = new FakeClient();
    client.answerResult = async () => {
      throw new AgentRejectedError('harness.no_pending_approval');
    };
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'approval', interaction_id: 'i1' } }];
    const { controller, root } = mountCard(client, [item('approval', { actions: [{ id: 'deny' }] })]);
    button(root, 'Deny')!.click();
    await controller.host.idle();
    expect(root.textContent).toContain('Can’t send this response. Check the current question or approval and try again.');
    expect(button(root, 'Deny')!.disabled).toBe(false);
  });

  it('single choice replaces, multiple choice toggles, and the answers are sent', async () => {
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'question', interaction_id: 'q1' } }];
    const single = item('question', { prompt: 'Which branch?', options: ['main', 'dev'] }, 'pending', 'q1');
    const { controller, root } = mountCard(client, [single]);
    expect(root.querySelector('section')!.getAttribute('aria-label')).toBe('Question');
    const radios = [...root.querySelectorAll<HTMLInputElement>('input[type=radio]')];
    expect(radios.map((r) => r.name)).toEqual(['question-s1-q1', 'question-s1-q1']);
    expect(button(root, 'Submit answer')!.disabled).toBe(true);
    radios[0]!.click();
    radios[1]!.click();
    expect(controller.snapshot().prompt!.selected).toEqual(['dev']);
    button(root, 'Submit answer')!.click();
    await controller.host.idle();
    expect(client.answers[0]).toMatchObject({ kind: 'question', item_id: 'q1', answers: ['dev'] });

    const multiple = item(
      'question',
      { prompt: 'Which checks?', options: ['lint', 'unit', 'e2e'], multiple: true, allowCustom: true },
      'pending',
      'q2',
    );
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'question', interaction_id: 'q2' } }];
    controller.conversation({ header: header(), items: [{ ...single, status: 'answered' }, multiple] });
    const boxes = [...root.querySelectorAll<HTMLInputElement>('input[type=checkbox]')];
    boxes[2]!.click();
    boxes[0]!.click();
    boxes[2]!.click();
    expect(controller.snapshot().prompt!.selected).toEqual(['lint']);
    const area = root.querySelector('textarea')!;
    area.value = ' bench ';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    button(root, 'Submit answer')!.click();
    await controller.host.idle();
    expect(client.answers[1]).toMatchObject({ item_id: 'q2', answers: ['lint', 'bench'] });
  });

  it('a pending item the transcript does not hold asks for the latest messages', () => {
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', pending_interaction: { kind: 'approval', interaction_id: 'i9' } }];
    const { root, latest } = mountCard(client, [item('message', {}, 'completed', 'm1')]);
    expect(root.querySelector('section')).toBeNull();
    button(root, 'Load latest messages to respond')!.click();
    expect(latest).toHaveBeenCalledOnce();
  });
});

describe('stopping a turn', () => {
  it('sends turn.cancel for the active turn, keeps stopping until the turn ends, retries with the same id', async () => {
    vi.useFakeTimers();
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', active_turn_id: 't1' }];
    const stop = new StopController({ module, client, scope: 'c1' });
    expect(stop.state('s1')).toMatchObject({ can_stop: true, stopping: false });
    stop.stop('s1');
    stop.stop('s1');
    await vi.advanceTimersByTimeAsync(0);
    expect(client.cancels).toHaveLength(1);
    expect(client.cancels[0]).toMatchObject({ sessionId: 's1', turnId: 't1' });
    expect(stop.state('s1')).toMatchObject({ stopping: true, can_stop: false });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(stop.state('s1')).toMatchObject({ stopping: false, can_retry: true });
    stop.retry('s1');
    await vi.advanceTimersByTimeAsync(0);
    expect(client.cancels[1]!.commandId).toBe(client.cancels[0]!.commandId);
    client.summariesChanged([{ session_id: 's1' }]);
    expect(stop.state('s1')).toMatchObject({ stopping: false, can_stop: false, can_retry: false });
    stop.dispose();
  });
});

describe('read receipts', () => {
  function reads(session: Record<string, unknown> = {}) {
    const client = new FakeClient();
    client.sessions = [{ session_id: 's1', latest_attention_seq: 5, last_read_seq: 2, ...session }];
    const controller = new ReadReceiptController({ module, client, scope: 'c1' });
    const copy: ConversationSnapshot = { header: header(), items: [] };
    controller.conversation(copy);
    const key = controller.key(copy.header);
    return { client, controller, key };
  }

  it('marks 200 ms after the end is seen and repeats at 2, 4, 8, 16 and 30 s with one command id', async () => {
    vi.useFakeTimers();
    const { client, controller, key } = reads();
    controller.viewport(key, true, true);
    await vi.advanceTimersByTimeAsync(199);
    expect(client.reads).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(client.reads).toEqual([{ session_id: 's1', seq: 5, command_id: 'libclient.read:s1:5' }]);
    const times: number[] = [];
    for (const pause of [2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = client.reads.length;
      await vi.advanceTimersByTimeAsync(pause + 199);
      expect(client.reads).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(client.reads).toHaveLength(before + 1);
      times.push(pause);
    }
    expect(new Set(client.reads.map((r) => r.command_id))).toEqual(new Set(['libclient.read:s1:5']));
    // The summary confirms: nothing more goes out.
    client.summariesChanged([{ session_id: 's1', latest_attention_seq: 5, last_read_seq: 5 }]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(client.reads).toHaveLength(7);
    controller.dispose();
  });

  it('scrolling away within the dwell sends nothing; a trashed session is never marked', async () => {
    vi.useFakeTimers();
    const { client, controller, key } = reads();
    controller.viewport(key, true, true);
    await vi.advanceTimersByTimeAsync(150);
    controller.viewport(key, true, false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(client.reads).toHaveLength(0);
    controller.dispose();

    const trashed = reads({ trashed_at: 100 });
    trashed.controller.viewport(trashed.key, true, true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(trashed.client.reads).toHaveLength(0);
    trashed.controller.dispose();

  });
});

describe('saved item details', () => {
  function mountPanel(client: FakeClient) {
    const [snapshot, setSnapshot] = createSignal<DetailSnapshot>();
    const controller = new DetailController({ module, client, scope: 'c1', onSnapshot: (next) => setSnapshot(next) });
    controller.select('s1');
    const root = document.createElement('div');
    document.body.append(root);
    const stop = render(
      () => (
        <DetailPanel
          snapshot={snapshot() ?? controller.snapshot()}
          readable={(text) => text}
          onNext={(revision) => controller.dispatch({ type: 'next', revision })}
          onFirst={(revision) => controller.dispatch({ type: 'first', revision })}
          onRetry={(revision) => controller.dispatch({ type: 'retry', revision })}
        />
      ),
      root,
    );
    dispose = () => {
      stop();
      controller.dispose();
    };
    return { controller, root };
  }

  const chunk = (offset: number, text: string, next?: number) =>
    JSON.stringify({ session_id: 's1', item_id: 'i1', snapshot_seq: 5, offset, text, next_offset: next });

  it('pages through "Next part" and back with "First part"', async () => {
    const client = new FakeClient();
    const pieces: Record<number, string> = { 0: chunk(0, 'part one ', 9), 9: chunk(9, 'part two') };
    client.query = async (payload) => pieces[payload.offset as number]!;
    const { controller, root } = mountPanel(client);
    controller.open(item('command', {}, 'completed'));
    expect(root.textContent).toContain('Loading full output…');
    await controller.host.idle();
    expect(client.queries[0]).toEqual({ method: 'session.history.detail', session_id: 's1', item_id: 'i1', snapshot_seq: 5, offset: 0 });
    expect(root.querySelector('pre')!.textContent).toBe('part one ');
    expect(button(root, 'First part')).toBeUndefined();
    button(root, 'Next part')!.click();
    await controller.host.idle();
    expect(root.querySelector('pre')!.textContent).toBe('part two');
    expect(button(root, 'Next part')).toBeUndefined();
    button(root, 'First part')!.click();
    await controller.host.idle();
    expect(root.querySelector('pre')!.textContent).toBe('part one ');
  });

  it('a piece whose next_offset does not follow its text shows the read sentence and "Try again"', async () => {
    const client = new FakeClient();
    let bad = true;
    client.query = async () => (bad ? chunk(0, '123456789', 10) : chunk(0, '123456789', 9));
    const { controller, root } = mountPanel(client);
    controller.open(item('command', {}, 'completed'));
    await controller.host.idle();
    expect(root.querySelector('[role=alert]')!.textContent).toBe('Couldn’t read this saved content. Try again.');
    expect(root.querySelector('pre')).toBeNull();
    bad = false;
    button(root, 'Try again')!.click();
    await controller.host.idle();
    expect(root.querySelector('[role=alert]')).toBeNull();
    expect(root.querySelector('pre')!.textContent).toBe('123456789');
    await flush();
  });
});
