import { render } from 'solid-js/web';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionState } from '../../src/agent/client';
import type { AccountComputer, SavedComputer } from '../../src/connection/connector';
import { AccessController, DEVICES_FAILED, STATUS_FAILED } from '../../src/connections/access';
import { ConnectionsPage, type PageConnector } from '../../src/connections/page';
import { AccessWorkflow, type AccessSnapshot } from '../../src/wasm/access';
import { ClientModule } from '../../src/wasm/client';
import { ConnectionsModel, ConnectionsWorkflow, type ConnectionsSnapshot } from '../../src/wasm/connections';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

const HOSTILE = '<img src=x onerror=alert(1)>';

// The computer connector as the page sees it: listings answered at once from its fields,
// connections settled by the test.
class FakeConnector implements PageConnector {
  saved: SavedComputer[] = [
    { id: 's1', name: 'Office', address: '10.0.0.2:8443' },
    { id: 's2', name: 'Laptop', address: '10.0.0.3:8443' },
  ];
  account: Array<AccountComputer & Record<string, unknown>> = [
    { computer_id: 'c1', name: 'office-account-name', profile_id: 's1', online: true },
    { computer_id: 'c2', name: HOSTILE, online: false },
    { computer_id: 'c3', name: 'Build box', profile_id: 's3', online: false },
  ];
  pending: string[] = [];
  listings = 0;
  connects: Array<{ attempt: unknown; target: string; resolve: () => void; reject: (e: Error) => void }> = [];
  disconnects: unknown[] = [];
  titles: Array<[string | null | undefined, string | null | undefined]> = [];
  state: ConnectionState = 'disconnected';
  private readonly transport = new Set<(attempt: unknown, state: ConnectionState) => void>();
  private readonly clients = new Set<(client: unknown) => void>();
  private readonly savedSubscribers = new Set<(computers: SavedComputer[]) => void>();
  private readonly accountSubscribers = new Set<(result: unknown) => void>();

  listSaved() {
    this.listings += 1;
    for (const callback of this.savedSubscribers) callback(this.saved);
    return Promise.resolve(this.saved.map((c) => ({ ...c })));
  }
  listAccount() {
    for (const callback of this.accountSubscribers) callback({ computers: this.account, pending: this.pending });
    return Promise.resolve(this.account.map((c) => ({ ...c })));
  }
  subscribeSaved(callback: (computers: SavedComputer[]) => void) {
    this.savedSubscribers.add(callback);
    return () => this.savedSubscribers.delete(callback);
  }
  subscribeAccount(callback: (result: unknown) => void) {
    this.accountSubscribers.add(callback);
    return () => this.accountSubscribers.delete(callback);
  }
  connect(attempt: unknown, target: string) {
    return new Promise<void>((resolve, reject) => this.connects.push({ attempt, target, resolve, reject }));
  }
  disconnect(attempt?: unknown) {
    this.disconnects.push(attempt);
  }
  transportState() {
    return this.state;
  }
  subscribeTransport(callback: (attempt: unknown, state: ConnectionState) => void) {
    this.transport.add(callback);
    return () => this.transport.delete(callback);
  }
  subscribeClient(callback: (client: unknown) => void) {
    this.clients.add(callback);
    return () => this.clients.delete(callback);
  }
  sessionClient() {
    return undefined;
  }
  setWindowComputer(computerId?: string | null, name?: string | null) {
    this.titles.push([computerId, name]);
    return Promise.resolve();
  }
  report(state: ConnectionState) {
    const last = this.connects.at(-1)!;
    for (const callback of [...this.transport]) callback(last.attempt, state);
  }
}

// Microtasks only: the tests' timers are fake.
async function settle() {
  for (let n = 0; n < 20; n += 1) await Promise.resolve();
}

let hidden = false;
function setHidden(value: boolean) {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
}

// The shell's access commands: each answered by the test's table, or failing.
type Answers = Record<string, (args: Record<string, unknown> | undefined) => unknown>;

async function mount(answers: Answers = {}, prepare: (connector: FakeConnector) => void = () => {}) {
  const connector = new FakeConnector();
  prepare(connector);
  const invoked: Array<[string, unknown]> = [];
  const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    invoked.push([command, args]);
    const answer = answers[command];
    if (!answer) throw new Error(`no ${command} here`);
    return answer(args) as T;
  };
  const snapshots: ConnectionsSnapshot[] = [];
  const clients: string[] = [];
  const signOut = vi.fn();
  const codingAgents = vi.fn();
  // The shell's events: `emit` reaches every handler that still listens.
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const listen = async (event: string, handler: (payload: unknown) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler);
    return () => void handlers.get(event)!.delete(handler);
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
  };
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(
    () => (
      <ConnectionsPage
        services={{ load: async () => module, createConnector: () => connector, invoke, listen }}
        signingOut={false}
        onSignOut={signOut}
        onCodingAgents={codingAgents}
        onSnapshot={(s) => snapshots.push(s)}
        onClient={(_client, profile) => clients.push(profile)}
      />
    ),
    root,
  );
  await settle();
  const row = (name: string) =>
    [...root.querySelectorAll<HTMLElement>('.qz-connections__row')].find(
      (r) => r.querySelector('strong')?.textContent === name,
    )!;
  const status = (name: string) => row(name).querySelector('.qz-connections__status')!.textContent;
  const button = (name: string) => row(name).querySelector<HTMLButtonElement>('.qz-connections__connect')!;
  const topButton = (text: RegExp) =>
    [...root.querySelectorAll<HTMLButtonElement>('.qz-connections__top-actions button')].find((b) =>
      text.test(b.textContent ?? ''),
    );
  return {
    connector, invoked, snapshots, clients, signOut, codingAgents, root, dispose, row, status, button, topButton,
    emit, listening: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

beforeEach(() => {
  hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('ConnectionsWorkflow through the module', () => {
  it('tells its listener about changed snapshots only, and survives a failing one', () => {
    const workflow = new ConnectionsWorkflow(module, true);
    const heard: number[] = [];
    workflow.subscribe((s) => heard.push(s.revision));
    workflow.dispatch({ type: 'set_visible', visible: true });
    workflow.dispatch({ type: 'timer_fired', kind: 'poll', token: 1 });
    workflow.dispatch({ type: 'refresh' });
    expect(heard).toEqual([1]);
    const failed = vi.spyOn(console, 'error').mockImplementation(() => {});
    workflow.subscribe(() => {
      throw new Error('listener broke');
    });
    expect(() => workflow.dispatch({ type: 'connect', profile_id: 'local' })).not.toThrow();
    expect(failed).toHaveBeenCalledWith('State listener failed', expect.any(Error));
    expect(() => workflow.dispatch({ type: 'connect' } as never)).toThrow('connect: profile_id must be a text');
    expect(workflow.is_discovery_current(2)).toBe(true);
    workflow.free();
  });
});

describe('ConnectionsModel through the module', () => {
  it('connects call by call and tells its listener', () => {
    const model = new ConnectionsModel(module, true);
    const heard: Array<string | undefined> = [];
    model.subscribe((s) => heard.push(s.active_profile_id ?? s.connecting_profile_id));
    expect(model.begin_connect('nowhere')).toBeUndefined();
    const attempt = model.begin_connect('local')!;
    expect(model.is_connect_pending(attempt)).toBe(true);
    model.finish_connect(attempt);
    model.transport_changed('local', false, true);
    expect(heard).toEqual(['local', 'local', undefined]);
    expect(model.snapshot().connection_error).toBe('Connection lost. Try connecting again.');
    model.free();
  });
});

describe('AccessController', () => {
  it('loads, revokes and lists again the devices of account and local computers', async () => {
    let account: (result: unknown) => void = () => {};
    const connector = {
      subscribeSaved: () => () => {},
      subscribeAccount: (callback: (result: unknown) => void) => {
        account = callback;
        return () => {};
      },
    };
    const calls: Array<[string, unknown]> = [];
    let failDevices = false;
    let failStatus = false;
    const answers: Record<string, (args?: Record<string, unknown>) => unknown> = {
      desktop_access_devices: () => {
        if (failDevices) throw new Error('offline');
        return { devices: [{ grant_id: 'g1', name: 'Phone', state: 'active' }] };
      },
      desktop_local_access_devices: () => ({ devices: [{ id: 'g2', name: 'Tablet', revoked: true }] }),
      desktop_access_revoke: () => null,
      desktop_access_status: () => {
        if (failStatus) throw new Error('offline');
        return { requestId: 'r1', computerId: 'c5', name: 'Far', code: '123456', state: 'pending',
                 profileId: null, grantId: 'g', registrationEpoch: 'e5', cancelRequested: false };
      },
    };
    const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      return answers[command]!(args) as T;
    };
    let snapshot: AccessSnapshot | undefined;
    const controller = new AccessController(new AccessWorkflow(module), connector, invoke, () => {}, (s) => (snapshot = s));
    account({
      computers: [
        { computer_id: 'c1', name: 'Office', registration_epoch: 'e1', state: 'active', account_access_version: 1, profile_id: 's1' },
        { computer_id: 'c0', name: 'Here', registration_epoch: 'e0', state: 'active', account_access_version: 1, profile_id: 'local' },
      ],
      pending: ['r1'],
    });
    await settle();
    expect(snapshot!.requests.map((r) => r.status)).toEqual(['Waiting for approval on the computer']);
    expect(controller.localComputerId()).toBe('c0');

    controller.perform({ type: 'devices', computer_id: 'c1' });
    await settle();
    expect(calls.at(-1)).toEqual(['desktop_access_devices', { computerId: 'c1', registrationEpoch: 'e1' }]);
    expect(snapshot!.devices!.devices).toEqual([{ id: 'g1', name: 'Phone', status: 'Active', can_revoke: true }]);
    controller.perform({ type: 'revoke_device', device_id: 'g1' });
    await settle();
    expect(calls.slice(-2)).toEqual([
      ['desktop_access_revoke', { computerId: 'c1', registrationEpoch: 'e1', grantId: 'g1' }],
      ['desktop_access_devices', { computerId: 'c1', registrationEpoch: 'e1' }],
    ]);
    expect(snapshot!.devices!.devices[0]!.status).toBe('Revocation pending · waiting for the computer');
    failDevices = true;
    controller.perform({ type: 'refresh_devices' });
    await settle();
    expect(snapshot!.devices!.error).toBe(DEVICES_FAILED);
    expect(snapshot!.devices!.devices).toHaveLength(1);

    controller.closeDevices();
    controller.perform({ type: 'devices', computer_id: 'c0' });
    await settle();
    expect(calls.at(-1)).toEqual(['desktop_local_access_devices', { computerId: 'c0', registrationEpoch: 'e0' }]);
    expect(snapshot!.devices!.devices).toEqual([{ id: 'g2', name: 'Tablet', status: 'Access revoked', can_revoke: false }]);

    // A status refresh that fails keeps the request it had, marked.
    failStatus = true;
    account({ computers: [], pending: ['r1'] });
    await settle();
    expect(snapshot!.requests.map((r) => r.error)).toEqual([STATUS_FAILED]);
    expect(snapshot!.devices).toBeUndefined();
    controller.dispose();
  });
});

describe('The Connections page', () => {
  it('shows every row with its status, and outside names only as text', async () => {
    const t = await mount();
    const names = [...t.root.querySelectorAll('.qz-connections__row strong')].map((n) => n.textContent);
    expect(names).toEqual(['This computer', 'Office', HOSTILE, 'Build box', 'Laptop']);
    expect(t.status('This computer')).toBe('Not connected');
    expect(t.status('Office')).toBe('Online');
    expect(t.status('Build box')).toBe('Offline');
    expect(t.status('Laptop')).toBe('Saved');
    expect(t.status(HOSTILE)).toBe('Access required');
    expect(t.button(HOSTILE).textContent).toBe('Request access');
    expect(t.button(HOSTILE).disabled).toBe(true);
    expect(document.querySelector('img')).toBeNull();
    expect(t.connector.titles[0]).toEqual([undefined, undefined]);
    expect(t.root.querySelector('.qz-connections__continue')!.hasAttribute('disabled')).toBe(true);
    t.dispose();
    expect(t.clients.at(-1)).toBe('');
  });

  it('connects one computer at a time and continues to it', async () => {
    const t = await mount();
    t.button('Office').click();
    await settle();
    expect(t.connector.connects.map((c) => [c.attempt, c.target])).toEqual([[1, 's1']]);
    expect(t.status('Office')).toBe('Connecting…');
    expect(t.button('Office').textContent).toBe('Cancel connection');
    expect(t.button('Office').disabled).toBe(false);
    expect(t.button('Laptop').disabled).toBe(true);
    expect(t.button('This computer').disabled).toBe(true);
    expect(t.connector.titles.at(-1)).toEqual(['s1', 'Office']);

    t.connector.state = 'connected';
    t.connector.connects[0]!.resolve();
    await settle();
    expect(t.status('Office')).toBe('Active');
    expect(t.row('Office').classList.contains('qz-connections__row--active')).toBe(true);
    expect(t.button('Laptop').disabled).toBe(false);
    expect(t.clients.at(-1)).toBe('s1');

    const page = t.root.querySelector<HTMLElement>('.qz-connections')!;
    const proceed = t.root.querySelector<HTMLButtonElement>('.qz-connections__continue')!;
    expect(proceed.disabled).toBe(false);
    proceed.click();
    expect(page.hidden).toBe(true);
    expect(page.hasAttribute('inert')).toBe(true);
    const workbench = t.root.querySelector('.qz-workbench')!;
    expect(workbench.querySelector('h1')!.textContent).toBe('Office');
    workbench.querySelector('button')!.click();
    expect(page.hidden).toBe(false);
    expect(page.hasAttribute('inert')).toBe(false);
    expect(t.status('Office')).toBe('Active');

    // The menu's Disconnect ends the connection.
    [...t.row('Office').querySelectorAll<HTMLButtonElement>('.qz-computer-menu button')]
      .find((b) => b.textContent === 'Disconnect')!
      .click();
    await settle();
    expect(t.connector.disconnects).toContain(1);
    expect(t.status('Office')).toBe('Online');
    t.dispose();
  });

  it('offers to switch back, keeps the offer after a failure, and reports a lost connection', async () => {
    const t = await mount();
    t.button('Office').click();
    await settle();
    t.connector.state = 'connected';
    t.connector.connects[0]!.resolve();
    await settle();
    t.button('Laptop').click();
    await settle();
    const switchTo = () => t.topButton(/^Switch to /);
    expect(switchTo()!.textContent).toBe('Switch to Office');
    expect(switchTo()!.disabled).toBe(true);
    t.connector.connects[1]!.reject(new Error('No route to the computer.'));
    await settle();
    expect(t.root.querySelector('.qz-connections__error')!.textContent).toBe('No route to the computer.');
    expect(switchTo()!.disabled).toBe(false);
    switchTo()!.click();
    await settle();
    expect(t.connector.connects.at(-1)!.target).toBe('s1');
    t.connector.connects.at(-1)!.resolve();
    await settle();
    expect(t.status('Office')).toBe('Active');

    t.connector.report('reconnecting');
    await settle();
    expect(t.status('Office')).toBe('Reconnecting…');
    t.connector.report('connected');
    await settle();
    expect(t.status('Office')).toBe('Active');
    t.connector.report('disconnected');
    await settle();
    expect(t.status('Office')).toBe('Online');
    expect(t.root.querySelector('.qz-connections__error')!.textContent).toBe(
      'Connection lost. Try connecting again.',
    );
    t.dispose();
  });

  it('shows this computer’s failed Agent over the workbench with its recovery commands', async () => {
    const t = await mount({
      desktop_agent_restart: () => ({ address: '127.0.0.1:9' }),
      desktop_agent_start: () => ({ address: '127.0.0.1:9' }),
    });
    expect(t.listening('desktop-agent-state')).toBe(1);
    const notice = () => t.root.querySelector<HTMLElement>('.qz-agent-status');
    const action = (label: string) =>
      [...notice()!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
    t.button('This computer').click();
    await settle();
    t.connector.state = 'connected';
    t.connector.connects[0]!.resolve();
    await settle();
    t.root.querySelector<HTMLButtonElement>('.qz-connections__continue')!.click();
    const status = (state: string, error: string | null, recoveryCommands: string[]) => ({
      state, owned: false, address: null, fingerprint: null, databasePath: null, error, recoveryCommands,
    });
    t.emit('desktop-agent-state', status('ready', null, ['restart', 'stop']));
    expect(notice()).toBeNull();

    const exited = 'The local Agent exited unexpectedly (signal: 9 (SIGKILL)).';
    t.emit('desktop-agent-state', status('failed', exited, ['retry', 'restart', 'providers']));
    expect(t.root.querySelector('.qz-workbench')).not.toBeNull();
    expect(notice()!.getAttribute('role')).toBe('alert');
    expect(notice()!.textContent).toContain('This computer’s Agent stopped working.');
    expect(notice()!.textContent).toContain(exited);
    expect([...notice()!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Retry', 'Restart', 'Coding agents']);

    action('Coding agents').click();
    expect(t.codingAgents).toHaveBeenCalledTimes(1);
    // This computer's connection is in use: it reconnects by itself once the Agent runs.
    action('Restart').click();
    await settle();
    expect(t.invoked.at(-1)).toEqual(['desktop_agent_restart', undefined]);
    expect(t.connector.connects.map((c) => c.target)).toEqual(['local']);
    t.emit('desktop-agent-state', status('ready', null, ['restart', 'stop']));
    expect(notice()).toBeNull();
    t.emit('desktop-agent-state', status('failed', 'The Agent did not become ready within 30 seconds', ['retry', 'providers']));
    action('Retry').click();
    await settle();
    expect(t.invoked.at(-1)).toEqual(['desktop_agent_start', undefined]);
    expect(t.connector.connects).toHaveLength(1);

    // Once the connection is lost, Start connects this computer anew; a failing command says so.
    t.connector.report('disconnected');
    await settle();
    t.emit('desktop-agent-state', status('stopped', null, ['start']));
    expect(notice()!.textContent).toContain('This computer’s Agent is stopped.');
    action('Start').click();
    await settle();
    expect(t.connector.connects.map((c) => c.target)).toEqual(['local', 'local']);
    t.emit('desktop-agent-state', status('failed', 'Boom', ['stop']));
    action('Stop').click();
    await settle();
    expect(t.invoked.at(-1)).toEqual(['desktop_agent_stop', undefined]);
    expect(notice()!.textContent).toContain('no desktop_agent_stop here');
    expect(notice()!.textContent).not.toContain('Boom');
    t.emit('desktop-agent-state', { nonsense: true });
    expect(notice()).toBeNull();

    t.dispose();
    expect(t.listening('desktop-agent-state')).toBe(0);
  });

  it('lists the computers every 5 s only while it is in the foreground', async () => {
    const t = await mount();
    expect(t.connector.listings).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.connector.listings).toBe(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.connector.listings).toBe(4);
    expect(t.topButton(/^Refresh/)!.textContent).toBe('Refresh');

    setHidden(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.connector.listings).toBe(4);

    // Back in the foreground: a listing at once, shown as a refresh.
    let answer: (list: SavedComputer[]) => void = () => {};
    t.connector.listSaved = () => {
      t.connector.listings += 1;
      return new Promise((resolve) => (answer = resolve));
    };
    setHidden(false);
    await settle();
    expect(t.connector.listings).toBe(5);
    expect(t.topButton(/^Refresh/)!.textContent).toBe('Refreshing…');
    expect(t.topButton(/^Refresh/)!.disabled).toBe(true);
    answer([]);
    await settle();
    expect(t.topButton(/^Refresh/)!.textContent).toBe('Refresh');

    t.dispose();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.connector.listings).toBe(5);
  });

  it('lists again as soon as this computer is linked', async () => {
    const t = await mount();
    expect(t.connector.listings).toBe(1);
    t.emit('desktop-computer-registration', { accountId: 'a', message: 'Boom', state: 'needs_attention' });
    await settle();
    expect(t.connector.listings).toBe(1);
    t.emit('desktop-computer-registration', { accountId: 'a', state: 'linked' });
    await settle();
    expect(t.connector.listings).toBe(2);
    t.dispose();
    expect(t.listening('desktop-computer-registration')).toBe(0);
  });

  it('lists nothing while the workbench covers it, and lists at once on the way back', async () => {
    const t = await mount();
    t.button('Office').click();
    await settle();
    t.connector.state = 'connected';
    t.connector.connects[0]!.resolve();
    await settle();
    const listed = t.connector.listings;
    t.root.querySelector<HTMLButtonElement>('.qz-connections__continue')!.click();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.connector.listings).toBe(listed);

    t.root.querySelector('.qz-workbench')!.querySelector('button')!.click();
    await settle();
    expect(t.connector.listings).toBe(listed + 1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.connector.listings).toBe(listed + 2);
    t.dispose();
  });

  it('asks for access to an account computer that allows it, then views the request', async () => {
    const record = {
      requestId: 'r1',
      computerId: 'c4',
      name: 'Studio',
      code: '123456',
      state: 'pending',
      profileId: null,
      grantId: 'g1',
      registrationEpoch: 'e4',
      cancelRequested: false,
    };
    let connector: FakeConnector | undefined;
    // The shell saves the request; the account listing names it as pending from then on.
    const t = await mount(
      {
        desktop_access_saved_requests: () => [],
        desktop_local_access_context: () => null,
        desktop_access_request: () => {
          connector!.pending = ['r1'];
          return record;
        },
        desktop_access_status: () => record,
      },
      (c) => {
        connector = c;
        c.account.push({
          computer_id: 'c4',
          name: 'Studio',
          online: true,
          state: 'active',
          account_access_version: 1,
          registration_epoch: 'e4',
        });
      },
    );
    expect(t.button(HOSTILE).disabled).toBe(true);
    expect(t.button('Studio').textContent).toBe('Request access');
    expect(t.button('Studio').disabled).toBe(false);
    const listings = t.connector.listings;
    t.button('Studio').click();
    await settle();
    expect(t.invoked.filter(([c]) => c === 'desktop_access_request')).toEqual([
      ['desktop_access_request', { computerId: 'c4' }],
    ]);
    expect(t.button('Studio').textContent).toBe('View request');
    expect(t.button('Studio').disabled).toBe(false);
    // A completed request has the computers listed again.
    expect(t.connector.listings).toBe(listings + 1);
    // The button opened the computer's requests, with the code as two groups.
    const dialog = t.root.querySelector('dialog[aria-label="Access requests"]')!;
    expect(dialog.querySelector('.qz-setup-card h3')!.textContent).toBe('Studio');
    expect(dialog.querySelector('.qz-comparison-code')!.textContent).toBe('123 456');
    t.dispose();
  });

  it('offers this computer’s devices once its own account record is read, with no account listing', async () => {
    let agentRuns = false;
    const t = await mount({
      desktop_access_saved_requests: () => [],
      desktop_local_access_context: () => {
        if (!agentRuns) throw new Error('Start this computer’s Agent to manage its access.');
        return {
        computer_id: 'c0',
        name: 'My computer',
        profile_id: 'local',
        registration_epoch: 'e0',
        state: 'active',
        account_access_version: 1,
        };
      },
      desktop_local_access_devices: () => ({ devices: [{ grant_id: 'g1', name: 'Test phone', revoked: false }] }),
    });
    await settle();
    const menu = () => [...t.row('This computer').querySelectorAll('.qz-computer-menu__items button')].map((b) => b.textContent);
    expect(menu()).not.toContain('Manage devices');
    // The agent starts (a pairing invitation starts it); the next refresh reads the record.
    agentRuns = true;
    t.topButton(/^Refresh/)!.click();
    await settle();
    await settle();
    expect(menu()).toContain('Manage devices');
    t.dispose();
  });

  // The account lists this computer before it is marked as this one; its own record, read apart
  // from the listing, comes back after the listing is shown and changes nothing else on the page.
  it('offers this computer’s devices when its own record comes back after the listing', async () => {
    let answer: (record: unknown) => void = () => {};
    const t = await mount(
      {
        desktop_access_saved_requests: () => [],
        desktop_local_access_context: () => new Promise((resolve) => (answer = resolve)),
      },
      (connector) => {
        connector.account = [{ computer_id: 'c0', name: 'My computer', online: true }];
      },
    );
    await settle();
    const menu = () => [...t.row('This computer').querySelectorAll('.qz-computer-menu__items button')].map((b) => b.textContent);
    expect(menu()).not.toContain('Manage devices');
    answer({ computer_id: 'c0', name: 'My computer', profile_id: 'local', registration_epoch: 'e0', state: 'active' });
    await settle();
    expect(menu()).toContain('Manage devices');
    t.dispose();
  });

  it('opens one dialog at a time: add computer, incoming requests and pairing of this computer', async () => {
    const incoming = [{ request_id: 'q1', device_name: HOSTILE, confirmation_code: '246810', binding_digest: 'f'.repeat(64) }];
    let ownerFails = false;
    const t = await mount({
      desktop_access_saved_requests: () => [],
      desktop_local_access_context: () => null,
      desktop_access_owner_requests: () => {
        if (ownerFails) throw new Error('agent down');
        return { requests: incoming };
      },
      desktop_computers_save: () => ({ id: 's9' }),
    });
    const dialog = () => t.root.querySelector<HTMLDialogElement>('dialog');
    const local = t.row('This computer');
    const review = [...local.querySelectorAll('button')].find((b) => b.textContent === 'Review requests · 1')!;
    review.focus();
    review.click();
    await settle();
    expect(dialog()!.getAttribute('aria-label')).toBe('Connection requests');
    expect(dialog()!.querySelector('.qz-setup-card h3')!.textContent).toBe(HOSTILE);
    expect(dialog()!.querySelector('img')).toBeNull();
    expect(dialog()!.querySelector('.qz-comparison-code')!.textContent).toBe('246 810');
    // Escape closes it and gives the focus back.
    dialog()!.dispatchEvent(new Event('cancel', { cancelable: true }));
    await settle();
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(review);

    ownerFails = true;
    [...local.querySelectorAll<HTMLButtonElement>('.qz-computer-menu button')].find((b) => b.textContent === 'Incoming requests')!.click();
    await settle();
    expect(dialog()!.querySelector('.qz-setup-error span')!.textContent).toBe(
      'Can’t check incoming requests. Start this computer’s Agent and refresh.',
    );
    expect(dialog()!.querySelector<HTMLButtonElement>('.qz-setup-card .primary')!.disabled).toBe(true);
    dialog()!.querySelector<HTMLButtonElement>('.qz-setup-close')!.click();
    await settle();

    [...local.querySelectorAll<HTMLButtonElement>('.qz-computer-menu button')].find((b) => b.textContent === 'Connect a device')!.click();
    await settle();
    expect(dialog()!.getAttribute('aria-label')).toBe('Connect a device');
    expect(dialog()!.querySelector('.qz-setup-error')!.textContent).toBe(
      'Can’t create an invitation. Check the local Agent and network, then try again.',
    );
    dialog()!.querySelector<HTMLButtonElement>('.qz-setup-close')!.click();
    await settle();

    const add = [...t.root.querySelectorAll<HTMLButtonElement>('.qz-connections__heading button')][0]!;
    expect(add.title).toBe('Add computer');
    add.click();
    await settle();
    const form = dialog()!.querySelector('form')!;
    for (const [name, value] of [['name', 'Studio'], ['address', '192.0.2.1:7443'], ['token', 'qzg2.x'], ['fingerprint', 'ab']]) {
      form.querySelector<HTMLInputElement>(`input[name="${name}"]`)!.value = value!;
    }
    const listings = t.connector.listings;
    form.dispatchEvent(new Event('submit', { cancelable: true, bubbles: true }));
    await settle();
    expect(t.invoked.filter(([c]) => c === 'desktop_computers_save')).toHaveLength(1);
    expect(dialog()).toBeNull();
    expect(t.connector.listings).toBe(listings + 1);
    t.dispose();
  });

  it('keeps the old account rows when only the saved list comes back in time', async () => {
    const t = await mount();
    t.connector.listAccount = () => new Promise(() => {});
    t.topButton(/^Refresh/)!.click();
    await settle();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.root.querySelector('.qz-connections__warning')!.textContent).toBe(
      'Account computers could not be loaded. Saved connections are still available.Retry',
    );
    expect(t.status('Build box')).toBe('Offline');
    t.dispose();
  });
});
