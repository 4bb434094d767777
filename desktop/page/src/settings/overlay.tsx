// The settings overlay: the rail at the frame body's left edge, and the sections over the
// application content. It learns the account, the active computer and its client from the rest
// of the page through its hooks.
import { createSignal, For, Match, Show, Switch, type JSX } from 'solid-js';
import { render } from 'solid-js/web';
import { icon, type IconName } from '../components/icons';
import type { ClientModule } from '../wasm/client';
import type { AccountRecord } from '../welcome/gate';
import { AccountSection } from './account';
import { AppearancePage } from './appearance';
import type { FeedbackContext } from './feedback';
import { ReportIssuePage } from './feedback_page';
import { UpdatesPage, type UpdateController, type UpdateSnapshot } from './updates';
import { AccountLimitsPanel, CodingAgentsPage, ProviderController, type ProviderSnapshot } from './providers';
import { ProviderSignInSection } from './sign_in_panel';
import { shell } from '../shell';
import './settings.css';
import './sections.css';
import { applyTheme, THEME_KEY, themeStorage, type ThemeModelLike, type ThemeSnapshot, type ThemeStorage } from './theme';
import type { FullThemeSnapshot } from './theme_model';

export type SettingsSection = 'account' | 'appearance' | 'updates' | 'agents' | 'feedback';

export interface ConnectionsSnapshotLike {
  active_profile_id?: string;
  computers?: Array<{ profile_id?: string; name: string }>;
}

export interface AgentClientLike {
  notifyProviderFacts?(): void;
  // The desktop client's parts the Coding agents section uses.
  connectionStatus?(): string;
  onConnectionState?(callback: (state: string) => void): () => void;
  hasCapability?(name: string): boolean;
  readonly supportsSharedSessionAccess?: boolean;
  queryWithSignal?(method: string, payload: unknown, signal?: AbortSignal): Promise<string>;
  manageProviderWithIdentity?(
    request: { action: string; id: string; command_id: string },
    signal?: AbortSignal,
  ): Promise<void>;
}

export interface SettingsHooks {
  accountChanged(record: AccountRecord): void;
  connectionChanged(snapshot: ConnectionsSnapshotLike): void;
  clientChanged(client: AgentClientLike | undefined, scope: string): void;
  feedbackContextChanged(gather: (() => unknown) | undefined): void;
  openCodingAgents(): void;
}

export interface SettingsOverlay extends SettingsHooks {
  // The Report an issue section locks the overlay while it submits.
  setBusy(busy: boolean): void;
  dispose(): void;
}

export interface SettingsOptions {
  load: () => Promise<ClientModule>;
  // The theme model over the loaded module; without one the overlay stays unthemed.
  createTheme?: (module: ClientModule, storage: ThemeStorage, systemDark: boolean) => ThemeModelLike;
  // The feedback service's address (a build setting); without one the report form says so.
  feedbackEndpoint?: string;
  // The desktop's self-update over the loaded module; without one the Updates entry stays off.
  createUpdates?: (module: ClientModule, onChange: (snapshot: UpdateSnapshot) => void) => UpdateController;
}

function Icon(props: { name: IconName }): JSX.Element {
  return <span class="qz-icon" aria-hidden="true">{icon(props.name)}</span>;
}

const DEVICE_SECTIONS: Array<[SettingsSection, string, IconName]> = [
  ['account', 'Account', 'shield'],
  ['appearance', 'Appearance', 'menu'],
  ['updates', 'Updates', 'upload'],
];

export function createSettingsOverlay(content: HTMLElement, options: SettingsOptions): SettingsOverlay {
  const body = content.parentElement ?? document.body;
  const workbench = document.querySelector<HTMLElement>('.desktop-window__workbench');
  const root = document.createElement('div');
  root.className = 'qz-settings-root';
  body.append(root);

  const [open, setOpenSignal] = createSignal(false);
  const [section, setSection] = createSignal<SettingsSection>('appearance');
  const [busy, setBusy] = createSignal(false);
  const [account, setAccount] = createSignal<AccountRecord>({ signingOut: false, signOut: () => {} });
  const [connections, setConnections] = createSignal<ConnectionsSnapshotLike>({});
  const [theme, setTheme] = createSignal<ThemeSnapshot>();
  let client: AgentClientLike | undefined;
  let model: ThemeModelLike | undefined;
  let disposed = false;
  let closeButton: HTMLButtonElement | undefined;
  let settingsButton: HTMLButtonElement | undefined;

  const computerName = () => {
    const snapshot = connections();
    const active = snapshot.computers?.find(
      (c) => snapshot.active_profile_id !== undefined && c.profile_id === snapshot.active_profile_id,
    );
    return active?.name;
  };

  const setOpen = (wanted: boolean) => {
    if (busy()) return;
    if (!wanted && open()) client?.notifyProviderFacts?.();
    setOpenSignal(wanted);
    content.hidden = wanted;
    content.inert = wanted;
    if (workbench) workbench.inert = wanted;
    queueMicrotask(() => (wanted ? closeButton : settingsButton)?.focus());
    providerSource();
  };

  const show = (next: ThemeSnapshot) => {
    applyTheme(next);
    setTheme(next);
  };
  const dark = window.matchMedia?.('(prefers-color-scheme: dark)');
  let module: ClientModule | undefined;
  const [loadedModule, setLoadedModule] = createSignal<ClientModule>();
  let gatherFeedback: (() => unknown) | undefined;
  const [updates, setUpdates] = createSignal<UpdateSnapshot>();
  let updater: UpdateController | undefined;
  const [providers, setProviders] = createSignal<ProviderSnapshot>();
  let providerController: ProviderController | undefined;
  let providerScope = '';
  let dropConnectionListener: (() => void) | undefined;
  const providerSource = () => {
    if (!providerController) return;
    providerController.source({
      scope: providerScope,
      connected: client?.connectionStatus?.() === 'connected',
      supported: client?.hasCapability?.('adapter.catalog.v1') ?? false,
      writable: client?.supportsSharedSessionAccess ?? false,
      visible: open() && section() === 'agents',
      foreground: !document.hidden,
    });
  };
  const unavailable = () => Promise.reject(new Error('Provider transport unavailable'));
  const createModel = () => {
    if (!module || !options.createTheme) return;
    model?.free();
    model = undefined;
    try {
      model = options.createTheme(module, themeStorage, dark?.matches ?? false);
      show(model.snapshot());
    } catch (error) {
      console.warn('The theme could not be read', error);
    }
  };
  options.load().then(
    (loaded) => {
      if (disposed) return;
      module = loaded;
      setLoadedModule(() => loaded);
      createModel();
      try {
        updater = options.createUpdates?.(loaded, setUpdates);
        if (updater) setUpdates(updater.snapshot());
      } catch (error) {
        console.warn('The update workflow could not start', error);
      }
      try {
        providerController = new ProviderController(
          loaded,
          {
            query: (method, payload, signal) => client?.queryWithSignal?.(method, payload, signal) ?? unavailable(),
            manage: (request, signal) => client?.manageProviderWithIdentity?.(request, signal) ?? unavailable(),
            providerFactsChanged: () => client?.notifyProviderFacts?.(),
          },
          setProviders,
        );
        setProviders(providerController.snapshot());
        providerSource();
      } catch (error) {
        console.warn('The coding agents workflow could not start', error);
      }
    },
    // The welcome gate says the page cannot start; the overlay just stays unthemed.
    () => {},
  );

  const onScheme = (event: MediaQueryListEvent) => {
    if (model) show(model.system_changed(event.matches));
  };
  const onStorage = (event: StorageEvent) => {
    if (event.key === THEME_KEY || event.key === null) createModel();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || !open() || event.defaultPrevented) return;
    if (root.querySelector('dialog[open], [role="dialog"]')) return;
    event.preventDefault();
    setOpen(false);
  };
  dark?.addEventListener?.('change', onScheme);
  window.addEventListener('storage', onStorage);
  document.addEventListener('keydown', onKey);
  const onVisibility = () => providerSource();
  document.addEventListener('visibilitychange', onVisibility);

  const noticeDue = () => updates()?.show_notice === true;
  // The Updates entry says whether a release waits, and whether it is already downloaded.
  const updateTag = () => {
    const release = updates()?.release;
    if (!release) return undefined;
    return release.prepared ? 'Ready' : 'Available';
  };

  const navButton = (
    id: SettingsSection,
    label: string,
    name: IconName,
    disabled: () => boolean,
    tag?: () => string | undefined,
  ) => (
    <button
      type="button"
      class="qz-settings-nav__item"
      aria-current={section() === id ? 'page' : undefined}
      disabled={disabled()}
      onClick={() => {
        setSection(id);
        providerSource();
      }}
    >
      <Icon name={name} />
      <span>{label}</span>
      <Show when={tag?.()}>{(text) => <span class="qz-settings-nav__tag">{text()}</span>}</Show>
    </button>
  );

  const dispose = render(
    () => (
      <>
        <nav class="qz-settings-rail" aria-label="Application">
          <button type="button" aria-label="Connections" title="Connections" onClick={() => setOpen(false)}>
            <Icon name="folder" />
          </button>
          <button
            type="button"
            ref={settingsButton}
            class="qz-settings-rail__settings"
            aria-label={noticeDue() ? 'Settings, update available' : 'Settings'}
            title="Settings"
            aria-pressed={open() ? 'true' : 'false'}
            onClick={() => setOpen(!open())}
          >
            <Icon name="menu" />
            <Show when={noticeDue()}>
              <span class="qz-update-dot" aria-hidden="true" />
            </Show>
          </button>
        </nav>
        <Show when={open()}>
          <div class="qz-settings">
            <nav class="qz-settings-nav" aria-label="Settings sections">
              <h2>Settings</h2>
              <p class="qz-settings-label">On this device</p>
              <For each={DEVICE_SECTIONS}>
                {([id, label, name]) =>
                  // Updates waits for the update host's first snapshot.
                  id === 'updates'
                    ? navButton(id, label, name, () => busy() || !updates(), updateTag)
                    : navButton(id, label, name, busy)
                }
              </For>
              <p class="qz-settings-label">Active computer</p>
              <p class="qz-settings-scope">{computerName() ?? 'No computer connected'}</p>
              {navButton('agents', 'Coding agents', 'sparkles', busy)}
              <p class="qz-settings-scope">Manage coding agents on the active computer.</p>
              <div class="qz-settings-support">
                {navButton('feedback', 'Report an issue', 'message-square-warning', () => busy() || !theme())}
              </div>
            </nav>
            <main class="qz-settings-content" aria-labelledby="settings-heading">
              <button
                type="button"
                ref={closeButton}
                class="qz-settings-close"
                aria-label="Close Settings"
                disabled={busy()}
                onClick={() => setOpen(false)}
              >
                <Icon name="x" />
              </button>
              <div class="qz-settings-content-wrap">
                <Show when={noticeDue() && section() !== 'updates' && section() !== 'feedback'}>
                  <aside class="qz-update-notice" aria-label="Orbivel update available">
                    <p>Orbivel {updates()?.release?.version} is available.</p>
                    <div class="qz-update-notice__actions">
                      <button
                        type="button"
                        class="qz-update-primary"
                        disabled={busy()}
                        onClick={() => {
                          setSection('updates');
                          providerSource();
                        }}
                      >
                        View update
                      </button>
                      <button
                        type="button"
                        onClick={() => updater?.dispatch({ type: 'dismiss', revision: updates()?.revision })}
                      >
                        Later
                      </button>
                    </div>
                  </aside>
                </Show>
                <Switch>
                  <Match when={section() === 'account'}>
                    <AccountSection record={account()} onBack={() => setOpen(false)} />
                  </Match>
                  <Match when={section() === 'appearance'}>
                    <AppearancePage
                      snapshot={theme() as FullThemeSnapshot | undefined}
                      apply={(action) => {
                        if (!model?.apply) return undefined;
                        const next = model.apply(action);
                        show(next);
                        return next as FullThemeSnapshot;
                      }}
                    />
                  </Match>
                  <Match when={section() === 'updates'}>
                    <UpdatesPage snapshot={updates()} controller={updater} />
                  </Match>
                  <Match when={section() === 'agents'}>
                    <CodingAgentsPage
                      snapshot={providers()}
                      controller={providerController}
                      computerName={computerName()}
                      signIn={(row) => (
                        <ProviderSignInSection
                          module={loadedModule()!}
                          name={row().name}
                          ports={{
                            query: (method, payload, signal) =>
                              client?.queryWithSignal?.(method, payload, signal) ?? unavailable(),
                            openUrl: async (url) => {
                              await shell().invoke('desktop_open_authentication_url', { url });
                            },
                            client: () => client,
                          }}
                          source={() => ({
                            scope: providerScope,
                            provider_id: row().key.id,
                            connected: client?.connectionStatus?.() === 'connected',
                            supported: client?.hasCapability?.('adapter.authentication.v1') ?? false,
                            available: row().authentication_available,
                            can_change: row().credential_change_allowed,
                            visible: row().expanded,
                            foreground: !document.hidden,
                          })}
                        />
                      )}
                      limits={(row) => (
                        <AccountLimitsPanel
                          id={row.key.id}
                          openUrl={async (url) => {
                            await shell().invoke('desktop_open_authentication_url', { url });
                          }}
                          load={
                            client?.queryWithSignal
                              ? async (signal) =>
                                  loadedModule()!.callFunction(
                                    'provider_limits',
                                    await client!.queryWithSignal!('adapter.limits', { id: row.key.id }, signal),
                                  ) as { supported: boolean; windows: [] }
                              : undefined
                          }
                        />
                      )}
                    />
                  </Match>
                  <Match when={section() === 'feedback' && loadedModule()}>
                    <ReportIssuePage
                      module={loadedModule()!}
                      endpoint={options.feedbackEndpoint}
                      context={() => gatherFeedback?.() as FeedbackContext | undefined}
                      onBusy={setBusy}
                      onClose={() => setSection('appearance')}
                    />
                  </Match>
                </Switch>
              </div>
            </main>
          </div>
        </Show>
      </>
    ),
    root,
  );

  return {
    accountChanged: (record) => setAccount(record),
    connectionChanged: (snapshot) => setConnections(snapshot),
    clientChanged: (next, scope) => {
      if (next !== client || scope !== providerScope) {
        dropConnectionListener?.();
        providerController?.resetTransport();
        dropConnectionListener = next?.onConnectionState?.(() => {
          providerController?.resetTransport();
          providerSource();
        });
      }
      client = next;
      providerScope = scope;
      providerSource();
    },
    feedbackContextChanged: (gather) => {
      gatherFeedback = gather;
    },
    openCodingAgents: () => {
      setSection('agents');
      setOpen(true);
    },
    setBusy,
    dispose: () => {
      disposed = true;
      dark?.removeEventListener?.('change', onScheme);
      window.removeEventListener('storage', onStorage);
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisibility);
      content.hidden = false;
      content.inert = false;
      if (workbench) workbench.inert = false;
      model?.free();
      updater?.dispose();
      dropConnectionListener?.();
      providerController?.dispose();
      dispose();
      root.remove();
    },
  };
}
