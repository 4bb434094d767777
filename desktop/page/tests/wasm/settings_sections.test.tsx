import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSignal } from 'solid-js';
import { createSettingsOverlay, type SettingsOverlay } from '../../src/settings/overlay';
import { THEME_KEY, themeStorage } from '../../src/settings/theme';
import { ThemeModel } from '../../src/settings/theme_model';
import { ClientModule } from '../../src/wasm/client';
import { render } from 'solid-js/web';
import { AgentRejectedError } from '../../src/agent/errors';
import { SignInController, type AuthenticationSnapshot } from '../../src/settings/sign_in';
import { ProviderSignInPanel } from '../../src/settings/sign_in_panel';
import { UpdateController, UpdatesPage, type UpdateSnapshot } from '../../src/settings/updates';
import { CodingAgentsPage, ProviderController, windowSuffix, type ProviderSnapshot } from '../../src/settings/providers';
import { FeedbackController, type FeedbackContext, type FeedbackSnapshot } from '../../src/settings/feedback';
import { startFeedbackService } from '../../../../tests/fakes/fake-feedback-service/service.mjs';
import { loadClientModule } from './client_module';

let module: ClientModule;
beforeAll(async () => {
  module = await loadClientModule();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('ThemeModel through the module', () => {
  beforeEach(() => localStorage.clear());

  it('stores the choice, refuses a failed save and reads the earlier stored form', () => {
    const model = new ThemeModel(module, themeStorage, true);
    expect(model.snapshot().active.colors.background).toBe('#282C34');
    const chosen = model.apply({ type: 'select', id: 'warm-neutral' });
    expect(chosen.active.info.id).toBe('warm-neutral');
    expect(JSON.parse(localStorage.getItem(THEME_KEY)!)).toEqual({
      custom: [],
      preferences: { theme: 'warm-neutral' },
      version: 2,
    });
    model.free();

    const failing = new ThemeModel(module, { load: () => undefined, save: () => { throw new Error('quota'); } }, false);
    const refused = failing.apply({ type: 'select', id: 'one-dark' });
    expect(refused.error).toBe('Could not save your appearance. Try again.');
    expect(refused.active.info.id).toBe('github-light');
    failing.free();

    const legacy = new ThemeModel(
      module,
      { load: () => JSON.stringify({ preferences: { mode: 'system', light: 'warm-neutral', dark: 'one-dark' } }), save: () => true },
      false,
    );
    expect(legacy.snapshot().preferences.theme).toBeUndefined();
    legacy.free();

    const throwing = new ThemeModel(module, { load: () => { throw new Error('denied'); }, save: () => true }, false);
    expect(throwing.snapshot().error).toBe(
      'Could not load your appearance. Restart Orbivel or reset appearance to try again.',
    );
    throwing.free();
  });
});

describe('The Appearance section', () => {
  let overlay: SettingsOverlay | undefined;
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = '';
  });
  afterEach(() => overlay?.dispose());

  async function open() {
    const content = document.createElement('div');
    document.body.append(content);
    overlay = createSettingsOverlay(content, {
      load: () => Promise.resolve(module),
      createTheme: (m, storage, dark) => new ThemeModel(m, storage, dark),
    });
    await settle();
    const settings = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Settings')!;
    settings.click();
  }

  it('lists light themes before dark ones and applies a choice', async () => {
    await open();
    const cards = [...document.querySelectorAll('.qz-theme-grid .qz-theme-caption')].map((c) => c.firstChild?.textContent);
    expect(cards).toEqual(['GitHub Light', 'Catppuccin Latte', 'Warm Neutral', 'One Dark', 'Catppuccin Mocha']);
    const system = document.querySelector<HTMLInputElement>('input[value="system"]')!;
    expect(system.checked).toBe(true);
    const dark = document.querySelector<HTMLInputElement>('input[value="one-dark"]')!;
    dark.click();
    expect(document.documentElement.style.getPropertyValue('--qz-background')).toBe('#282C34');
    expect(document.documentElement.style.getPropertyValue('--qz-on-accent')).toBe('#1C2530');
    expect(document.documentElement.style.colorScheme).toBe('dark');
    expect(JSON.parse(localStorage.getItem(THEME_KEY)!).preferences.theme).toBe('one-dark');
  });

  it('offers Restore default themes over corrupt storage, and a choice from another page arrives', async () => {
    localStorage.setItem(THEME_KEY, '{corrupt');
    await open();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      'Could not read saved themes. Reset appearance to restore the built-in themes.',
    );
    const warm = document.querySelector<HTMLInputElement>('input[value="warm-neutral"]')!;
    warm.click();
    // Refused: the radio buttons go back to the model's choice.
    expect(warm.checked).toBe(false);
    expect(document.querySelector<HTMLInputElement>('input[value="system"]')!.checked).toBe(true);
    const restore = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Restore default themes')!;
    restore.click();
    expect(document.querySelector('[role="alert"]')).toBeNull();
    expect(JSON.parse(localStorage.getItem(THEME_KEY)!)).toEqual({ custom: [], preferences: {}, version: 2 });

    localStorage.setItem(THEME_KEY, JSON.stringify({ version: 2, preferences: { theme: 'catppuccin-mocha' }, custom: [] }));
    window.dispatchEvent(new StorageEvent('storage', { key: THEME_KEY }));
    await settle();
    expect(document.documentElement.style.getPropertyValue('--qz-background')).toBe('#1E1E2E');
    expect(document.querySelector<HTMLInputElement>('input[value="catppuccin-mocha"]')!.checked).toBe(true);
  });
});

describe('FeedbackController against the feedback service stand-in', () => {
  let service: Awaited<ReturnType<typeof startFeedbackService>>;
  beforeEach(async () => {
    service = await startFeedbackService();
  });
  afterEach(() => service.close());

  const context = (): FeedbackContext => ({
    screen: 'conversation',
    connection_state: 'ready',
    agent: { version: '1.0.0', provider: 'codex' },
    errors: [
      'mail ana@example.com failed',
      'GET https://internal.example/x?t=1 refused',
      'header Bearer abc123 rejected',
      'grant qzg1.c2VjcmV0.more leaked',
    ],
    conversation: 'user: hello',
  });

  async function form(onChange = (_s: FeedbackSnapshot) => {}) {
    const controller = new FeedbackController({
      module,
      endpoint: service.url,
      context,
      chooseFiles: async () => [new File(['two bytes'], 'C:\\tmp\\notes\u0007.txt', { type: 'text/plain' })],
      onChange,
      platform: 'Linux x86_64',
    });
    await controller.idle();
    controller.dispatch({ type: 'edit', field: 'summary', value: 'Crash on open' });
    controller.dispatch({ type: 'edit', field: 'description', value: 'It broke.' });
    controller.dispatch({ type: 'consent', field: 'conversation', enabled: true });
    controller.dispatch({ type: 'attach', revision: controller.snapshot().revision });
    await controller.idle();
    return controller;
  }
  const send = async (controller: FeedbackController) => {
    controller.dispatch({ type: 'send', revision: controller.snapshot().revision, submission_id: crypto.randomUUID() });
    await controller.idle();
  };

  it('sends one report in member order with redacted diagnostics and its files', async () => {
    const controller = await form();
    expect(controller.snapshot().files.map((f) => f.name)).toEqual(['notes.txt']);
    await send(controller);
    expect(controller.snapshot().receipt).toBe('report-1');
    const request = service.requests[0]!;
    expect(request.path).toBe('/feedback/v1/feedback');
    expect(request.headers.cookie).toBeUndefined();
    expect(request.headers.referer).toBeUndefined();
    const report = request.parts.find((p) => p.name === 'report')!.content.toString();
    expect(Object.keys(JSON.parse(report))).toEqual(['description', 'diagnostics', 'kind', 'submission_id', 'summary']);
    const errors = JSON.parse(report).diagnostics.errors;
    expect(errors).toEqual([
      'mail [redacted] failed',
      'GET [redacted] refused',
      'header [redacted] rejected',
      'grant [redacted] leaked',
    ]);
    expect(JSON.parse(report).diagnostics.client).toEqual({
      platform: 'desktop',
      app_version: '0.4.10',
      os: 'Linux x86_64',
      screen: 'conversation',
      connection_state: 'ready',
    });
    const files = request.parts.filter((p) => p.name === 'attachments');
    expect(files.map((f) => [f.filename, f.content.toString()])).toEqual([
      ['notes.txt', 'two bytes'],
      ['conversation.txt', 'user: hello'],
    ]);
    controller.dispose();
  });

  it('counts a redirect as unconfirmed, retries with the same report, and stops at 409', async () => {
    service.replies.push({ status: 307, location: `${service.url}/elsewhere` }, { status: 409, body: '{}' });
    const controller = await form();
    await send(controller);
    expect(controller.snapshot().error).toBe(
      'Your report wasn’t confirmed. Check your connection and retry the same report.',
    );
    expect(controller.snapshot().send_label).toBe('Retry report');
    await send(controller);
    expect(service.requests.map((r) => r.path)).toEqual(['/feedback/v1/feedback', '/feedback/v1/feedback']);
    const reports = service.requests.map((r) => r.parts.find((p) => p.name === 'report')!.content.toString());
    expect(reports[1]).toBe(reports[0]);
    expect(controller.snapshot().error).toBe(
      'This report conflicts with a previous submission. Close this form to start a new report.',
    );
    expect(controller.snapshot().can_send).toBe(false);
    controller.dispose();
  });
});

describe('SignInController and its panel', () => {
  const secretRecord = (label: string) =>
    JSON.stringify({
      schemaVersion: 1,
      supported: true,
      methods: [{ id: 'key', label: 'API key', scheme: 'api_key' }],
      status: { state: 'signed_out', ready: false },
      busy: false,
      flow: {
        flowId: 'f1',
        revision: 1,
        progress: 'waiting',
        status: { state: 'signed_out', ready: false },
        expiresAtMs: Date.now() + 600_000,
        interactionId: 'i1',
        interaction: label === 'device'
          ? { kind: 'device_code', url: 'https://sign-in.example/device', code: 'WXYZ-0001' }
          : { kind: 'secret_input', label },
      },
    });
  const source = {
    scope: 'local',
    provider_id: 'codex',
    connected: true,
    supported: true,
    available: true,
    can_change: true,
    visible: true,
    foreground: true,
  };

  function setup(recordText: string) {
    const queries: Array<{ method: string; payload: unknown }> = [];
    const opened: string[] = [];
    let latest: AuthenticationSnapshot | undefined;
    const controller = new SignInController(
      module,
      {
        query: async (method, payload) => {
          queries.push({ method, payload: JSON.parse(JSON.stringify(payload)) });
          return method === 'adapter.auth.get' ? recordText : '{}';
        },
        openUrl: async (url) => {
          opened.push(url);
        },
      },
      (s) => (latest = s),
    );
    return { controller, queries, opened, latest: () => latest ?? controller.snapshot() };
  }

  it('refuses a 4,097-byte secret and sends a valid one exactly once', async () => {
    const { controller, queries, latest } = setup(secretRecord('API key'));
    controller.source(source);
    await controller.idle();
    expect(latest().input?.kind).toBe('secret');
    controller.submit(latest().key, 'k'.repeat(4_097));
    await controller.idle();
    expect(latest().error).toBe('Enter a valid response without line breaks, then try again.');
    controller.submit(latest().key, 'line\nbreak');
    await controller.idle();
    controller.submit(latest().key, 'sk-valid-secret');
    await controller.idle();
    const responds = queries.filter((q) => q.method === 'adapter.auth.respond');
    expect(responds).toEqual([
      {
        method: 'adapter.auth.respond',
        payload: { id: 'codex', flowId: 'f1', interactionId: 'i1', response: { kind: 'secret', value: 'sk-valid-secret' } },
      },
    ]);
    // The reply was no record: the status is re-read and the response is never resent.
    expect(latest().message).toBe('Your response was submitted. Check sign-in status or cancel to start again.');
    controller.act(latest().key, 'retry');
    await controller.idle();
    expect(queries.filter((q) => q.method === 'adapter.auth.respond')).toHaveLength(1);
    controller.dispose();
  });

  it('shows a device code and opens the sign-in page through the shell, never as a link', async () => {
    const { controller, opened, latest } = setup(secretRecord('device'));
    controller.source(source);
    await controller.idle();
    const host = document.createElement('div');
    document.body.append(host);
    const dispose = render(
      () => <ProviderSignInPanel name="Codex" snapshot={latest()} controller={controller} />,
      host,
    );
    expect(host.textContent).toContain('Enter this code: WXYZ-0001');
    expect(host.querySelector('a')).toBeNull();
    expect(host.innerHTML).not.toContain('sign-in.example');
    [...host.querySelectorAll('button')].find((b) => b.textContent === 'Open sign-in page')!.click();
    await controller.idle();
    expect(opened).toEqual(['https://sign-in.example/device']);
    dispose();
    controller.dispose();
  });

  it('says the agent refused a sign-in action, not that the result is uncertain', async () => {
    const signedOut = JSON.stringify({
      schemaVersion: 1,
      supported: true,
      methods: [{ id: 'key', label: 'API key', scheme: 'api_key' }],
      status: { state: 'signed_out', ready: false },
      busy: false,
    });
    const sent: string[] = [];
    let latest: AuthenticationSnapshot | undefined;
    const controller = new SignInController(
      module,
      {
        // As the client's query port answers a refused query. The status read that follows
        // stays unanswered: its record would clear the sentence.
        query: async (method) => {
          sent.push(method);
          if (method === 'adapter.auth.start') throw new AgentRejectedError('The Agent rejected the query.');
          return sent.length === 1 ? signedOut : new Promise<string>(() => {});
        },
        openUrl: async () => {},
      },
      (s) => (latest = s),
    );
    controller.source(source);
    await controller.idle();
    controller.act(latest!.key, 'start', 'key');
    await vi.waitFor(() => expect(sent).toEqual(['adapter.auth.get', 'adapter.auth.start', 'adapter.auth.get']));
    expect(latest!.error).toBe('The coding agent could not accept this action. Check its status before trying again.');
    controller.dispose();
  });

  it('drops a status read answered after the client was replaced', async () => {
    let client = { name: 'first' };
    let answer: ((text: string) => void) | undefined;
    let reads = 0;
    let latest: AuthenticationSnapshot | undefined;
    const controller = new SignInController(
      module,
      {
        query: () => {
          reads += 1;
          if (reads === 1) return Promise.resolve(secretRecord('API key'));
          return new Promise<string>((resolve) => (answer = resolve));
        },
        openUrl: async () => {},
        client: () => client,
      },
      (s) => (latest = s),
    );
    controller.source(source);
    await controller.idle();
    expect(latest!.input?.label).toBe('API key');
    controller.act(latest!.key, 'retry');
    await vi.waitFor(() => expect(answer).toBeDefined());
    client = { name: 'second' };
    // The old client's answer says signed in; it must not show as this client's status.
    answer!(JSON.stringify({ ...JSON.parse(secretRecord('API key')), flow: undefined, status: { state: 'signed_in', ready: true } }));
    await controller.idle();
    expect(latest!.status).not.toBe('Signed in');
    expect(latest!.cached).toBe(true);
    expect(latest!.error).toBe('Can’t check coding-agent sign-in. Check your connection and retry.');
    controller.dispose();
  });

  it('keeps a half-typed secret when a new snapshot of the same request arrives', async () => {
    const { controller, latest } = setup(secretRecord('API key'));
    controller.source(source);
    await controller.idle();
    const [snapshot, setSnapshot] = createSignal(latest());
    const host = document.createElement('div');
    document.body.append(host);
    const dispose = render(
      () => <ProviderSignInPanel name="Codex" snapshot={snapshot()} controller={controller} />,
      host,
    );
    const field = host.querySelector('input[type=password]') as HTMLInputElement;
    field.value = 'sk-half-typed';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    // Every snapshot is a new object: a status re-read while the person types brings one.
    setSnapshot(JSON.parse(JSON.stringify(latest())) as AuthenticationSnapshot);
    expect(host.querySelector('input[type=password]')).toBe(field);
    expect(field.value).toBe('sk-half-typed');
    const submit = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Submit secret')!;
    expect(submit.disabled).toBe(false);
    dispose();
    host.remove();
    controller.dispose();
  });
});

// An update controller over a shell stand-in whose catalog offers 0.5.0 and whose clock the test moves.
function updateSetup(windows: number, listen?: (snapshot: UpdateSnapshot) => void, prepared = true) {
  let clock = 1_700_000_000_000;
  const calls: Array<{ command: string; args: unknown }> = [];
  const shellStandIn = {
    channel: <T,>(onmessage?: (m: T) => void) => ({ id: 1, close: () => {}, onmessage, toJSON: () => 1 }),
    invoke: async (command: string, args?: unknown) => {
      calls.push({ command, args });
      if (command === 'desktop_check_for_updates') {
        return { version: '0.5.0', notes: 'Faster', filename: 'orbivel-0.5.0.tar.gz', installable: true, prepared };
      }
      if (command === 'desktop_update_readiness') return { windows, agent_state: 'idle' };
      return null;
    },
  } as unknown as ConstructorParameters<typeof UpdateController>[1];
  let latest: UpdateSnapshot | undefined;
  const controller = new UpdateController(
    module,
    shellStandIn,
    (s) => {
      latest = s;
      listen?.(s);
    },
    () => clock,
  );
  return {
    controller,
    calls,
    latest: () => latest ?? controller.snapshot(),
    advance: (ms: number) => (clock += ms),
  };
}

describe('UpdateController over the shell update commands', () => {
  const setup = updateSetup;

  it('refuses to install with two windows open', async () => {
    const { controller, calls, latest } = setup(2);
    await controller.idle();
    expect(latest().phase).toBe('ready');
    controller.dispatch({ type: 'install', revision: latest().revision });
    await controller.idle();
    expect(latest().error).toBe('Close the other Orbivel windows before installing this update.');
    expect(latest().confirmation).toBe(false);
    expect(calls.map((c) => c.command)).not.toContain('desktop_install_update');
    controller.dispose();
  });

  it('never installs after a late confirmation, and installs after a timely one', async () => {
    const { controller, calls, latest, advance } = setup(1);
    await controller.idle();
    controller.dispatch({ type: 'install', revision: latest().revision });
    await controller.idle();
    expect(latest().confirmation).toBe(true);
    advance(31_000);
    controller.dispatch({ type: 'confirm', revision: latest().revision });
    await controller.idle();
    expect(latest().error).toBe('Restart confirmation expired. Check readiness again.');
    expect(calls.map((c) => c.command)).not.toContain('desktop_install_update');

    controller.dispatch({ type: 'install', revision: latest().revision });
    await controller.idle();
    advance(2_000);
    controller.dispatch({ type: 'confirm', revision: latest().revision });
    await controller.idle();
    expect(calls.filter((c) => c.command === 'desktop_install_update')).toEqual([
      { command: 'desktop_install_update', args: { version: '0.5.0' } },
    ]);
    controller.dispose();
  });

  it('renders the release and the restart dialog', async () => {
    const [shown, setShown] = createSignal<UpdateSnapshot>();
    const { controller, calls } = setup(1, (s) => setShown(s));
    await controller.idle();
    const host = document.createElement('div');
    document.body.append(host);
    const dispose = render(() => <UpdatesPage snapshot={shown()} controller={controller} />, host);
    expect(host.querySelector('.qz-updates-heading')?.textContent).toBe('Orbivel 0.5.0Ready to install');
    expect(host.textContent).toContain('Orbivel 0.4.10');
    const button = (label: string) => [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!;
    const dialog = host.querySelector('dialog')!;

    button('Restart to update').click();
    await controller.idle();
    expect(dialog.open).toBe(true);
    expect(dialog.querySelector('h2')?.textContent).toBe('Restart Orbivel to update?');
    expect(dialog.querySelector('p')?.textContent).toBe(
      'Orbivel will close and restart to install this update. Saved conversations and drafts are kept.',
    );
    expect(document.activeElement).toBe(button('Not now'));
    // Escape counts as "Not now": the dialog closes and nothing installs.
    dialog.dispatchEvent(new Event('cancel', { cancelable: true }));
    await controller.idle();
    expect(dialog.open).toBe(false);
    expect(shown()?.phase).toBe('ready');

    button('Restart to update').click();
    await controller.idle();
    expect(dialog.open).toBe(true);
    button('Not now').click();
    await controller.idle();
    expect(dialog.open).toBe(false);
    expect(calls.map((c) => c.command)).not.toContain('desktop_install_update');

    button('Restart to update').click();
    await controller.idle();
    button('Restart and install').click();
    await controller.idle();
    expect(calls.filter((c) => c.command === 'desktop_install_update')).toEqual([
      { command: 'desktop_install_update', args: { version: '0.5.0' } },
    ]);
    dispose();
    controller.dispose();
  });
});

describe('The update notice in the settings overlay', () => {
  it('shows the rail dot, the navigation tag and the notice until Later', async () => {
    document.body.innerHTML = '';
    const content = document.createElement('div');
    document.body.append(content);
    let updates: UpdateController | undefined;
    const overlay = createSettingsOverlay(content, {
      load: () => Promise.resolve(module),
      createTheme: (m, storage, dark) => new ThemeModel(m, storage, dark),
      createUpdates: (_m, onChange) => (updates = updateSetup(1, onChange, false).controller),
    });
    await settle();
    await updates!.idle();
    const rail = document.querySelector<HTMLButtonElement>('.qz-settings-rail__settings')!;
    expect(rail.getAttribute('aria-label')).toBe('Settings, update available');
    expect(rail.querySelector('.qz-update-dot')).not.toBeNull();

    rail.click();
    const notice = () => document.querySelector('aside.qz-update-notice');
    const nav = (label: string) =>
      [...document.querySelectorAll<HTMLButtonElement>('.qz-settings-nav button')].find((b) =>
        b.textContent?.startsWith(label),
      )!;
    const button = (label: string) =>
      [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
    expect(notice()?.getAttribute('aria-label')).toBe('Orbivel update available');
    expect(notice()?.querySelector('p')?.textContent).toBe('Orbivel 0.5.0 is available.');
    expect(nav('Updates').querySelector('.qz-settings-nav__tag')?.textContent).toBe('Available');
    // Neither the Updates page nor an issue report carries the notice.
    nav('Report an issue').click();
    expect(notice()).toBeNull();
    nav('Account').click();
    expect(notice()).not.toBeNull();
    button('View update').click();
    expect(nav('Updates').getAttribute('aria-current')).toBe('page');
    expect(notice()).toBeNull();

    nav('Appearance').click();
    button('Later').click();
    await updates!.idle();
    expect(notice()).toBeNull();
    expect(rail.getAttribute('aria-label')).toBe('Settings');
    expect(rail.querySelector('.qz-update-dot')).toBeNull();
    // The release is still there to install: the tag stays.
    expect(nav('Updates').querySelector('.qz-settings-nav__tag')?.textContent).toBe('Available');
    overlay.dispose();
  });
});

describe('ProviderController and the Coding agents page', () => {
  afterEach(() => vi.useRealTimers());

  const entry = (over: Record<string, unknown> = {}) => ({
    id: 'codex',
    display_name: 'Codex',
    description: 'OpenAI Codex',
    version: '1.2.0',
    available: true,
    ready: false,
    sessions: { loaded: 0, active: 0 },
    ...over,
  });
  const catalog = (entries: unknown[]) =>
    JSON.stringify({ agent_support: { status: 'supported' }, entries, refresh: { refreshing: false } });

  it('installs, polls every second until the catalog shows the request, and asks before removing', async () => {
    vi.useFakeTimers();
    let current = catalog([entry()]);
    const reads: number[] = [];
    const commands: Array<{ method: string; payload: unknown; id: string }> = [];
    let latest: ProviderSnapshot | undefined;
    const controller = new ProviderController(
      module,
      {
        query: async () => {
          reads.push(Date.now());
          return current;
        },
        // The desktop client turns a request into its agent command the same way.
        manage: async (request) => {
          const refresh = request.action === 'refresh';
          commands.push({
            method: refresh ? 'adapter.catalog.refresh' : `adapter.${request.action}`,
            payload: refresh ? {} : { id: request.id },
            id: request.command_id,
          });
        },
        providerFactsChanged: () => {},
      },
      (s) => (latest = s),
    );
    controller.source({ scope: 'local', connected: true, supported: true, writable: true, visible: true, foreground: true });
    await vi.advanceTimersByTimeAsync(0);
    const host = document.createElement('div');
    document.body.append(host);
    const [snap, setSnap] = createSignal(latest);
    const dispose = render(() => <CodingAgentsPage snapshot={snap()} controller={controller} computerName="This computer" />, host);
    const click = (label: string) => {
      [...host.querySelectorAll('button')].find((b) => b.textContent === label)!.click();
    };
    click('Install');
    await vi.advanceTimersByTimeAsync(0);
    expect(commands).toHaveLength(1);
    expect(commands[0]!.method).toBe('adapter.install');
    expect(commands[0]!.payload).toEqual({ id: 'codex' });
    const requestId = commands[0]!.id;
    current = catalog([entry({ operation: { request_id: requestId, phase: 'installing' } })]);
    const before = reads.length;
    await vi.advanceTimersByTimeAsync(3_000);
    setSnap(latest);
    expect(reads.length - before).toBeGreaterThanOrEqual(3);
    expect(host.querySelector('.qz-provider-pending')?.textContent).toContain('Checking the Agent’s result…');
    current = catalog([entry({ installed_version: '1.2.0', ready: true, operation: { request_id: requestId, phase: 'installed' } })]);
    await vi.advanceTimersByTimeAsync(1_000);
    setSnap(latest);
    expect(latest!.pending).toBeUndefined();
    expect(host.querySelector('.qz-provider-status')?.textContent).toBe('Ready');
    // Remove asks first.
    host.querySelector<HTMLButtonElement>('.qz-provider-disclosure')!.click();
    setSnap(latest);
    click('Remove');
    setSnap(latest);
    expect(latest!.confirmation?.title).toBe('Remove Codex?');
    expect(commands).toHaveLength(1);
    dispose();
    controller.dispose();
  });

  it('labels limit windows by days, hours or minutes', () => {
    expect([1440, 120, 90, undefined].map((m) => windowSuffix(m))).toEqual([' · 1d', ' · 2h', ' · 90m', '']);
  });
});
