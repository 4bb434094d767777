// The composer controller over the real client module, with an agent client stand-in: a draft
// becomes a session and sends its first message under the id fixed in advance, a draft that
// cannot be saved sends nothing, an unconfirmed send survives a reload and its retry repeats the
// id, and a discovery still running is retried until the composer gives up.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ComposerController, type ComposerClient } from '../../src/composer/controller';
import { AgentRejectedError } from '../../src/agent/errors';
import { ClientModule } from '../../src/wasm/client';
import { creationAcknowledgement, type ComposerSnapshot } from '../../src/wasm/composer';
import type { ConversationItem, ConversationSnapshot } from '../../src/wasm/conversation';
import { CONVERSATION_TEXT_LIMIT, reportConversation } from '../../src/workbench/Workbench';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

type Listener = (event: { type: string; [k: string]: unknown }) => void;

const MODEL = { id: 'm1', displayName: 'Model one', supportedReasoningOptions: [], supportsReasoningDefault: true, isDefault: true };

class FakeClient {
  sessions: Array<Record<string, unknown>> = [];
  created: Array<{ sessionId: string; commandId: string }> = [];
  turns: Array<Record<string, unknown>> = [];
  discoveries: Array<{ refresh: boolean }> = [];
  discovery: 'available' | 'pending' = 'available';
  turnOutcome: () => Promise<string> = () => Promise.resolve('');
  private readonly listeners = new Set<Listener>();

  get supportsSharedSessionAccess() {
    return true;
  }
  get supportsPermissionPolicies() {
    return false;
  }
  get supportsAttachments() {
    return false;
  }
  connectionStatus() {
    return 'connected' as const;
  }
  onConnectionState() {
    return () => {};
  }
  onEvent(callback: Listener) {
    this.listeners.add(callback);
    return () => this.listeners.delete(callback);
  }
  emit(event: { type: string; [k: string]: unknown }) {
    for (const listener of [...this.listeners]) listener(event);
  }
  summaries() {
    return this.sessions as never;
  }
  hasCapability() {
    return false;
  }
  async queryPayload(): Promise<never> {
    throw new Error('not used');
  }
  async listAdapters() {
    return [{ harness: 'fake', display_name: 'Fake agent' }];
  }
  async listAdapterModels(id: string, workspaceId: string, options: { refresh?: boolean } = {}) {
    this.discoveries.push({ refresh: options.refresh === true });
    return {
      schemaVersion: 2,
      id,
      workspaceId,
      revision: 1,
      modelDiscovery: this.discovery,
      refreshing: false,
      permissionModes: [],
      defaultModelId: 'm1',
      models: this.discovery === 'pending' ? [] : [MODEL],
    };
  }
  async listModels() {
    return { models: [MODEL], currentModelId: 'm1', currentReasoningOptionId: undefined };
  }
  async getHarnessInfo() {
    return {};
  }
  async getPermissionPolicy(): Promise<never> {
    throw new Error('not used');
  }
  async setPermissionMode() {}
  async sendTurn(turn: Record<string, unknown>) {
    this.turns.push(turn);
    return this.turnOutcome();
  }
  async createSessionWithIdentity(request: { sessionId: string; workspaceId: string; harness: string }, commandId: string) {
    this.created.push({ sessionId: request.sessionId, commandId });
    this.sessions.push({ session_id: request.sessionId, workspace_id: request.workspaceId, harness: request.harness, title: 'New session', status: 'idle' });
    this.emit({ type: 'summary_changed' });
  }
}

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

function open(client: FakeClient, storage: MemoryStorage, created: string[] = []) {
  let latest: ComposerSnapshot | undefined;
  const controller = new ComposerController({
    module,
    client: client as unknown as ComposerClient,
    scope: 'local',
    storage,
    onChange: (snapshot) => {
      latest = snapshot;
    },
    subscribeClient: () => () => {},
    onSessionCreated: (id) => created.push(id),
  });
  return { controller, state: () => latest ?? controller.snapshot() };
}

async function until(condition: () => boolean, what: string) {
  const deadline = Date.now() + 10_000;
  while (!condition() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
  if (!condition()) throw new Error(`timed out waiting for ${what}`);
}

const controllers: ComposerController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.dispose();
  vi.useRealTimers();
});

describe('composer', () => {
  it('turns a draft into a session and sends its first message under the send id', async () => {
    const client = new FakeClient();
    const storage = new MemoryStorage();
    const created: string[] = [];
    const { controller, state } = open(client, storage, created);
    controllers.push(controller);
    controller.openDraft('w1');
    await until(() => (state().source.harnesses ?? []).length === 1, 'the coding agents');
    expect(state().message).toBe('Choose a coding agent before sending.');
    controller.harness('fake');
    await until(() => state().source.models_loaded === true, 'the models');
    controller.edit('build it');
    await until(() => state().can_send, `can_send (${state().message})`);
    const draftKey = JSON.stringify(['local', 'draft:w1']);
    expect(storage.getItem(`orbivel-composer:${draftKey}`)).toContain('build it');
    controller.send();
    await until(() => client.turns.length === 1, 'the first message');
    const [creation] = client.created;
    expect(creation!.sessionId).toMatch(/^s-[0-9a-f-]{36}$/);
    const turn = client.turns[0]!;
    expect(turn.sessionId).toBe(creation!.sessionId);
    expect(turn.text).toBe('build it');
    expect(turn.commandId).toMatch(/^[0-9a-f-]{36}$/);
    expect(turn.commandId).not.toBe(creation!.commandId);
    // The send id was stored with the creation before anything was asked.
    await until(() => storage.getItem(`orbivel-composer:${draftKey}`) === null, 'the draft to go');
    expect(created).toEqual([creation!.sessionId]);
    await until(() => state().text === '', 'the text to clear');
    expect(state().source.session_id).toBe(creation!.sessionId);
  });

  it('sends nothing while the draft cannot be saved', async () => {
    const client = new FakeClient();
    client.sessions.push({ session_id: 's-1', workspace_id: 'w1', harness: 'fake', title: 'T', status: 'idle' });
    const storage = new MemoryStorage();
    const { controller, state } = open(client, storage);
    controllers.push(controller);
    controller.select('s-1');
    controller.edit('hello');
    await until(() => state().can_send, `can_send (${state().message})`);
    storage.failWrites = true;
    controller.send();
    await until(() => state().storage_failed, 'the save failure');
    await controller.idle();
    expect(state().message).toBe('Can’t save your draft on this device. Try saving again.');
    expect(client.turns).toEqual([]);
  });

  it('keeps an unconfirmed send across a reload and retries the same id', async () => {
    const client = new FakeClient();
    client.sessions.push({ session_id: 's-1', workspace_id: 'w1', harness: 'fake', title: 'T', status: 'idle' });
    client.turnOutcome = () => Promise.reject(new Error('Timed out waiting for the agent to accept the prompt'));
    const storage = new MemoryStorage();
    const first = open(client, storage);
    first.controller.select('s-1');
    first.controller.edit('hello');
    await until(() => first.state().can_send, 'can_send');
    first.controller.send();
    await until(() => first.state().uncertain, 'the unconfirmed send');
    first.controller.dispose();

    client.turnOutcome = () => Promise.resolve('');
    const second = open(client, storage);
    controllers.push(second.controller);
    second.controller.select('s-1');
    await until(() => second.state().can_retry, `can_retry (${second.state().message})`);
    expect(second.state().message).toBe('Send unconfirmed. Retry checks the original message; your newer draft is kept.');
    second.controller.retry();
    await until(() => client.turns.length === 2, 'the retry');
    expect(client.turns[1]!.commandId).toBe(client.turns[0]!.commandId);
    await until(() => !second.state().uncertain, 'the confirmation');
  });

  it('treats a refused message as refused', async () => {
    const client = new FakeClient();
    client.sessions.push({ session_id: 's-1', workspace_id: 'w1', harness: 'fake', title: 'T', status: 'idle' });
    client.turnOutcome = () => Promise.reject(new AgentRejectedError('The Agent rejected the command.'));
    const { controller, state } = open(client, new MemoryStorage());
    controllers.push(controller);
    controller.select('s-1');
    controller.edit('hello');
    await until(() => state().can_send, 'can_send');
    controller.send();
    await until(() => state().last_result === 'rejected', 'the refusal');
    expect(state().text).toBe('hello');
  });

  it('retries a running discovery, then asks for a refresh that rediscovers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const client = new FakeClient();
    client.discovery = 'pending';
    const { controller, state } = open(client, new MemoryStorage());
    controllers.push(controller);
    controller.openDraft('w1');
    await vi.advanceTimersByTimeAsync(0);
    controller.harness('fake');
    for (const delay of [500, 1000, 2000, 3000, 4000]) {
      await vi.advanceTimersByTimeAsync(0);
      await vi.advanceTimersByTimeAsync(delay);
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(client.discoveries.length).toBe(6);
    expect(controller.catalogSnapshot().error).toBe('Models are still loading. Try refreshing models.');
    expect(state().message).toBe('Can’t load models. Try refreshing models.');
    client.discovery = 'available';
    controller.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.discoveries.at(-1)).toEqual({ refresh: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(state().source.models_loaded).toBe(true);
  });

  it('reads acknowledgements of session.create', () => {
    expect(creationAcknowledgement(module, 0)).toBe('uncertain');
    expect(creationAcknowledgement(module, 2)).toBe('accepted');
    expect(creationAcknowledgement(module, 4, 'no')).toBe('rejected');
    expect(creationAcknowledgement(module, 6, 'adapter authentication required')).toBe('rejected');
    expect(creationAcknowledgement(module, 6, 'busy')).toBe('uncertain');
  });
});

describe('issue-report context', () => {
  const item = (kind: string, content: string): ConversationItem => ({
    session_id: 's',
    item_id: `${kind}-${content.length}`,
    first_seq: 1,
    last_seq: 1,
    kind,
    status: 'completed',
    content,
    preview_incomplete: false,
  });
  const transcript = (items: ConversationItem[]) => ({ header: {}, items }) as unknown as ConversationSnapshot;

  it('writes turns and messages in order and leaves out the rest', () => {
    expect(reportConversation(transcript([item('turn', 'ask'), item('tool', 'ls'), item('message', 'é')]))).toBe(
      'turn completed\nask\n\nmessage completed\né\n\n',
    );
  });

  it('gives an empty conversation, not a cut one, past the limit', () => {
    const head = 'message completed\n'.length + 2;
    const fits = item('message', 'x'.repeat(CONVERSATION_TEXT_LIMIT - head));
    expect(reportConversation(transcript([fits])).length).toBe(CONVERSATION_TEXT_LIMIT);
    expect(reportConversation(transcript([fits, item('turn', '')]))).toBe('');
  });
});
