// The transcript view over the real module's row functions, fed snapshots as the workflow hands
// them on: what a person opened stays open while they look at the same session.
import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ConversationView } from '../../src/conversation/view';
import { ClientModule } from '../../src/wasm/client';
import {
  ActivityFunctions,
  type ConversationHeader,
  type ConversationItem,
  type ConversationSnapshot,
} from '../../src/wasm/conversation';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  dispose = undefined;
  document.body.replaceChildren();
  vi.unstubAllGlobals();
});

function header(sessionId: string | undefined, revision: number): ConversationHeader {
  return {
    revision,
    generation: 1,
    ...(sessionId === undefined ? {} : { session_id: sessionId }),
    source_revision: revision,
    read_through_seq: 0,
    connected: true,
    read_only: false,
    loaded: sessionId !== undefined,
    loading: false,
    has_more: false,
    has_newer: false,
    following_latest: true,
    can_load_older: false,
    can_retry: false,
  };
}

function item(sessionId: string, id: string, kind: string, status: string, body: object): ConversationItem {
  return {
    session_id: sessionId,
    item_id: id,
    first_seq: 1,
    last_seq: 1,
    kind,
    status,
    content: JSON.stringify({ providerItem: { id, kind, status, ...body } }),
    preview_incomplete: false,
  };
}

// A turn that ran a command and asked a question: the command in a work group, the question a
// row of its own.
function turn(sessionId: string, status: string): ConversationItem[] {
  return [
    item(sessionId, 'turn-1', 'turn', status, { prompt: 'Check the build' }),
    item(sessionId, 'cmd-1', 'command', status, { command: 'make check', output: 'all good' }),
    item(sessionId, 'question-1', 'question', 'completed', { body: { answers: ['Green'] } }),
  ];
}

function snapshot(sessionId: string | undefined, revision: number, items: ConversationItem[]): ConversationSnapshot {
  return { header: header(sessionId, revision), items };
}

// Without layout no row would be found near the viewport: here every row is, as soon as it is
// watched.
class EverythingNear {
  constructor(private readonly report: (records: Array<Partial<IntersectionObserverEntry>>) => void) {}
  observe(target: Element): void {
    queueMicrotask(() => this.report([{ target, isIntersecting: true }]));
  }
  unobserve(): void {}
  disconnect(): void {}
}

// Settles the view: the row registry mounts rows through a chain of microtasks after they
// register, all run before the next task.
function settled(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}

function details(selector: string): HTMLDetailsElement | null {
  return document.querySelector<HTMLDetailsElement>(selector);
}

const GROUP = '.qz-conversation__group';
const COMMAND = 'article[data-item-id="cmd-1"] > details.qz-conversation__activity';
const QUESTION = 'article[data-item-id="question-1"] > details.qz-conversation__activity';

function opened(): Record<string, boolean | undefined> {
  return {
    group: details(GROUP)?.open,
    command: details(COMMAND)?.open,
    question: details(QUESTION)?.open,
  };
}

describe('Opened rows', () => {
  it('stay open through the turn ending and the transcript reloading, and close for another session', async () => {
    vi.stubGlobal('IntersectionObserver', EverythingNear);
    const functions = new ActivityFunctions(module);
    const [state, setState] = createSignal(snapshot('s1', 1, turn('s1', 'running')), { equals: false });
    const host = document.createElement('div');
    document.body.append(host);
    dispose = render(
      () => (
        <ConversationView
          state={state()}
          controller={{ retry() {}, older() {}, latest() {}, viewport() {} }}
          functions={functions}
          openUrl={async () => {}}
          title="Conversation"
        />
      ),
      host,
    );
    await settled();

    // The person opens the work group, the command in it and the question.
    details(GROUP)!.querySelector('summary')!.click();
    await settled();
    details(COMMAND)!.querySelector('summary')!.click();
    details(QUESTION)!.querySelector('summary')!.click();
    await settled();
    expect(opened()).toEqual({ group: true, command: true, question: true });

    // The turn ends: a new header, the items completed.
    setState(snapshot('s1', 2, turn('s1', 'completed')));
    await settled();
    expect(opened()).toEqual({ group: true, command: true, question: true });

    // The transcript is loaded again: first a window holding only the question, then no session
    // at all for a moment, then the same session in full. Every row is made anew.
    setState(snapshot('s1', 3, turn('s1', 'completed').slice(2)));
    await settled();
    setState(snapshot(undefined, 4, []));
    await settled();
    setState(snapshot('s1', 5, turn('s1', 'completed')));
    await settled();
    expect(opened()).toEqual({ group: true, command: true, question: true });

    // Another session, even one whose items go by the same ids, opens with nothing open.
    setState(snapshot('s2', 6, turn('s2', 'completed')));
    await settled();
    expect(opened()).toEqual({ group: false, command: undefined, question: false });
  });
});
