// The library sidebar, folder browser and session trash over the real client module, with an
// agent client stand-in whose folder listings read a real temporary tree.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { render } from 'solid-js/web';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentQueryError } from '../../src/agent/errors';
import { LibraryScreens } from '../../src/library/workbench';
import { INCOMPLETE_PATCH, mergePatch } from '../../src/library/host';
import { ClientModule } from '../../src/wasm/client';
import { LibraryModel } from '../../src/wasm/library';
import { loadClientModule } from './client_module';

let module: ClientModule;
let tree: string;
beforeAll(async () => {
  module = await loadClientModule();
  tree = mkdtempSync(join(tmpdir(), 'orbivel-library-'));
  for (const path of ['alpha/inner', 'beta', 'gamma']) mkdirSync(join(tree, path), { recursive: true });
});
afterAll(() => rmSync(tree, { recursive: true, force: true }));

type Listener = (event: { type: string; [k: string]: unknown }) => void;

// The agent client as the library uses it: workspaces, summaries, folder listings of the real
// file system, and the commands it was asked to send.
class FakeClient {
  state = 'connected';
  caps = ['session.shared_access.v1', 'session.trash.v1', 'workspace.visibility.v1'];
  workspaces: Array<Record<string, unknown>> = [
    { workspace_id: 'w1', name: 'Orbivel', path: '/src/orbivel' },
    { workspace_id: 'w2', name: 'Garden', path: '/src/garden' },
  ];
  sessions: Array<Record<string, unknown>> = [];
  catalogReads = 0;
  commands: Array<{ method: string; payload: Record<string, unknown>; command_id?: string }> = [];
  // Summaries follow the commands unless the test drops them.
  dropSummaries = false;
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
  emit(event: { type: string; [k: string]: unknown }) {
    for (const listener of [...this.listeners]) listener(event);
  }
  async listWorkspaces() {
    this.catalogReads += 1;
    return this.workspaces.map((w) => ({ ...w }));
  }
  async listDirectory(request: Record<string, unknown>) {
    const path = resolve(typeof request.path === 'string' ? request.path : tree);
    // As the agent answers a path with nothing there.
    if (!existsSync(path)) throw new AgentQueryError('filesystem.not_found', 'filesystem.not_found: No such file or directory');
    const entries = readdirSync(path)
      .filter((name) => statSync(join(path, name)).isDirectory())
      .sort()
      .map((name) => ({ name, path: join(path, name), kind: 'directory' }));
    return { path, parent_path: dirname(path), entries };
  }
  async openWorkspace(path: string) {
    this.commands.push({ method: 'workspace.open', payload: { path } });
    const workspace = { workspace_id: `w-${this.workspaces.length + 1}`, name: path.split('/').pop(), path };
    this.workspaces.push(workspace);
    this.emit({ type: 'agent_notification', kind: 'workspaces.changed' });
    return workspace;
  }
  async setWorkspaceHidden(workspaceId: string, hidden: boolean) {
    this.commands.push({ method: 'workspace.visibility', payload: { workspace_id: workspaceId, hidden } });
  }
  async sessionActionWithIdentity(request: Record<string, unknown>) {
    this.commands.push({
      method: `session.${request.action as string}`,
      payload: request,
      command_id: request.command_id as string,
    });
    if (this.dropSummaries) return;
    const session = this.sessions.find((s) => s.session_id === request.session_id);
    if (request.action === 'rename' && session) session.title = request.title;
    if (request.action === 'trash' && session) {
      session.trashed_at = 1;
      session.status = 'idle';
      delete session.active_turn_id;
    }
    if (request.action === 'restore' && session) session.trashed_at = null;
    if (request.action === 'delete') this.sessions = this.sessions.filter((s) => s !== session);
    queueMicrotask(() => this.emit({ type: 'summary_changed' }));
  }
}

function summary(id: string, workspace: string, title: string, at: number, extra: Record<string, unknown> = {}) {
  return { session_id: id, workspace_id: workspace, title, status: 'idle', last_activity_at: at, ...extra };
}

let root: HTMLElement;
let dispose: () => void;
let client: FakeClient;

function mount() {
  root = document.createElement('div');
  document.body.append(root);
  dispose = render(
    () => (
      <LibraryScreens
        module={module}
        profileId="local"
        name="This computer"
        client={client}
        subscribeClient={() => () => {}}
        back={() => {}}
      />
    ),
    root,
  );
}

const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const texts = (selector: string) => all(selector).map((e) => e.textContent?.trim());
const button = (label: string) => {
  const found = all('button').find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label);
  if (!found) throw new Error(`no button "${label}" in ${document.body.innerHTML.slice(0, 2000)}`);
  return found as HTMLButtonElement;
};
function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

beforeEach(() => {
  client = new FakeClient();
  client.sessions = [
    summary('s1', 'w1', 'Release PLAN', 30),
    summary('s2', 'w1', 'Fix the tests', 20, { status: 'running', active_turn_id: 't1' }),
    summary('s3', 'w2', 'Planting notes', 10, { latest_attention_seq: 4, last_read_seq: 2 }),
    summary('s4', 'w2', 'Compost', 5),
  ];
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  dispose?.();
  root?.remove();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('the library sidebar', () => {
  it('shows the groups, searches case-insensitively and does not poll while hidden', async () => {
    mount();
    await vi.waitFor(() => expect(texts('.qz-library__workspace > button:first-child')).toEqual(['Orbivel', 'Garden']));
    expect(texts('.qz-library__session > span')).toEqual(['Release PLAN', 'Fix the tests', 'Planting notes', 'Compost']);
    expect(all('.qz-library__session-indicator').map((e) => e.dataset.status)).toEqual(['Responding', 'Unread']);

    type(document.querySelector<HTMLInputElement>('input[type=search]')!, '  plan ');
    expect(texts('.qz-library__session > span')).toEqual(['Release PLAN', 'Planting notes']);
    type(document.querySelector<HTMLInputElement>('input[type=search]')!, 'GARDEN');
    expect(texts('.qz-library__session > span')).toEqual(['Planting notes', 'Compost']);
    type(document.querySelector<HTMLInputElement>('input[type=search]')!, 'nothing at all');
    expect(document.body.textContent).toContain('No matching sessions');

    // Visible: the catalog is read again every 30 s. Hidden: never.
    const reads = client.catalogReads;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(client.catalogReads).toBe(reads + 1);
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(client.catalogReads).toBe(reads + 1);
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(() => expect(client.catalogReads).toBe(reads + 2));
  });

  it('browses a real folder tree and opens a folder as a workspace', async () => {
    mount();
    await vi.waitFor(() => expect(texts('.qz-library__workspace > button:first-child')).toHaveLength(2));
    button('Open workspace').click();
    await vi.waitFor(() => expect(texts('.qz-library__folders button')).toEqual(['alpha', 'beta', 'gamma']));
    const path = document.querySelector<HTMLInputElement>('.qz-library__open input')!;
    expect(path.value).toBe(tree);
    button('alpha').click();
    await vi.waitFor(() => expect(texts('.qz-library__folders button')).toEqual(['inner']));

    // A folder that is not there says so, and the listing shown before goes.
    type(path, join(tree, 'missing'));
    button('Browse').click();
    await vi.waitFor(() =>
      expect(texts('.qz-library__open .qz-library__error')).toEqual(['This folder doesn’t exist. Check the path and try again.']),
    );
    expect(texts('.qz-library__folders button')).toEqual([]);

    type(path, '   ');
    expect(button('Open folder').disabled).toBe(true);
    type(path, join(tree, 'beta'));
    button('Open folder').click();
    await vi.waitFor(() => expect(document.querySelector('.qz-library__open')).toBeNull());
    expect(client.commands).toEqual([{ method: 'workspace.open', payload: { path: join(tree, 'beta') } }]);
    expect(texts('.qz-library__workspace > button:first-child')).toEqual(['Orbivel', 'Garden', 'beta']);
    expect(document.querySelector('.qz-library__context')?.textContent).toBe('beta');
  });

  it('renames within limits, confirms stopping a running session and empties the trash', async () => {
    mount();
    await vi.waitFor(() => expect(all('.qz-library__session-more')).toHaveLength(4));
    button('Session actions for Release PLAN').click();
    button('Rename').click();
    const name = document.querySelector<HTMLInputElement>('dialog input[type=text]')!;
    type(name, 'x'.repeat(121));
    expect(document.getElementById('qz-session-rename-error')!.textContent).toBe(
      'Enter a name with 1–120 characters and no control characters.',
    );
    expect(button('Save').disabled).toBe(true);
    type(name, 'Release plan, final');
    button('Save').click();
    await vi.waitFor(() => expect(texts('.qz-library__session > span')[0]).toBe('Release plan, final'));

    button('Session actions for Fix the tests').click();
    button('Move to trash').click();
    expect(document.body.textContent).toContain('Its running response will be stopped.');
    button('Stop and move to trash').click();
    await vi.waitFor(() => expect(texts('.qz-library__session > span')).not.toContain('Fix the tests'));
    expect(client.commands.at(-1)!.payload).toMatchObject({ action: 'trash', session_id: 's2', stop_if_running: true });

    button('Session actions for Compost').click();
    button('Move to trash').click(); // idle: at once, no question
    await vi.waitFor(() => expect(client.commands.at(-1)!.payload).toMatchObject({ session_id: 's4', stop_if_running: false }));
    client.sessions[2]!.trashed_at = 2;
    client.emit({ type: 'summary_changed' });

    button('Session trash').click();
    await vi.waitFor(() => expect(all('.qz-session-trash-row')).toHaveLength(3));
    button('Empty trash').click();
    expect(document.querySelector('.qz-trash-confirmation')!.textContent).toContain(
      'Permanently delete 3 conversations and their attachments? This cannot be undone.',
    );
    document.querySelector<HTMLButtonElement>('.qz-trash-confirmation .qz-session-danger')!.click();
    await vi.waitFor(() => expect(document.body.textContent).toContain('Trash is empty.'));
    expect(client.commands.filter((c) => c.method === 'session.delete')).toHaveLength(3);
  });

  it('turns a change whose summary never comes into a notice, and retries with the same id', async () => {
    client.dropSummaries = true;
    mount();
    await vi.waitFor(() => expect(all('.qz-library__session-more')).toHaveLength(4));
    button('Session actions for Compost').click();
    button('Move to trash').click();
    await vi.waitFor(() => expect(client.commands).toHaveLength(1));
    expect(document.body.textContent).toContain('Waiting for the session change…');
    await vi.advanceTimersByTimeAsync(29_000);
    expect(document.body.textContent).not.toContain('Change accepted');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(document.body.textContent).toContain(
      'Change accepted, but the session update hasn’t arrived. Check the connection.',
    );
    button('Retry same action').click();
    await vi.waitFor(() => expect(client.commands).toHaveLength(2));
    expect(client.commands[1]!.command_id).toBe(client.commands[0]!.command_id);
  });
});

describe('the page copy of the navigation state', () => {
  it('refuses a patch whose order names a row it never received', () => {
    const header = new LibraryModel(module).snapshot();
    const base = mergePatch(undefined, {
      header,
      reset: true,
      workspaces: [],
      removed_workspaces: [],
      workspace_order: [],
    });
    expect(() =>
      mergePatch(base, { header, reset: false, workspaces: [], removed_workspaces: [], workspace_order: ['w9'] }),
    ).toThrow(INCOMPLETE_PATCH);
  });

  it('the standalone model refuses a malformed source by its type', () => {
    const model = new LibraryModel(module);
    expect(() => model.update({} as never)).toThrow(/LibrarySource/);
    expect(model.begin('refresh', '')).toBeUndefined();
    model.free();
  });
});
