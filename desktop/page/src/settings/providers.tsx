// The Coding agents section: the ProviderWorkflow's effects over the agent's catalog query and
// identified commands, the rows with their actions, the removal confirmation and the limits panel.
import { createEffect, createSignal, For, onCleanup, Show, untrack, type JSX } from 'solid-js';
import { AgentRejectedError } from '../agent/errors';
import { providerIcon } from '../components/providerIcons';
import { type ClientModule, WasmWorkflow } from '../wasm/client';
import { WorkflowHost } from '../workflow/host';
import type { Effect, EffectRunner, WorkflowEvent } from '../workflow/runner';

export interface ProviderKey {
  scope: string;
  id: string;
  revision: string;
}

export interface ProviderRow {
  key: ProviderKey;
  name: string;
  description: string;
  installed_version?: string;
  status: string;
  message?: string;
  progress?: number;
  expanded: boolean;
  can_authenticate: boolean;
  authentication_available: boolean;
  credential_change_allowed: boolean;
  authentication_label?: string;
  actions: Array<{ id: string; label: string; enabled: boolean; destructive: boolean }>;
}

export interface ProviderSnapshot {
  revision: number;
  scope: string;
  loading: boolean;
  cached: boolean;
  message?: string;
  error?: string;
  can_retry: boolean;
  can_refresh: boolean;
  refreshing: boolean;
  ready_count: number;
  minimum_agent_version?: string;
  rows: ProviderRow[];
  confirmation?: { key: ProviderKey; title: string; message: string; can_confirm: boolean };
  pending?: { request: { token: number }; message: string; busy: boolean; can_dismiss: boolean };
}

export interface ProviderSource {
  scope: string;
  connected: boolean;
  supported: boolean;
  writable: boolean;
  visible: boolean;
  foreground: boolean;
}

// The agent as the section needs it: the catalog query (the reply's JSON text) and the identified
// provider commands (AgentRejectedError when the agent refused).
export interface ProviderPorts {
  query(method: string, payload: unknown, signal: AbortSignal): Promise<string>;
  manage(request: { action: string; id: string; command_id: string }, signal: AbortSignal): Promise<void>;
  providerFactsChanged(): void;
}

class ProviderWorkflow extends WasmWorkflow<ProviderSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'ProviderWorkflow');
  }
}

export class ProviderController {
  private readonly host: WorkflowHost<ProviderSnapshot>;

  constructor(
    module: ClientModule,
    private readonly ports: ProviderPorts,
    onChange: (snapshot: ProviderSnapshot) => void,
  ) {
    const task =
      (body: (effect: Effect, signal: AbortSignal) => Promise<WorkflowEvent | undefined>) =>
      (effect: Effect, runner: EffectRunner, key: string) =>
        runner.runTask(key, async (signal, emit) => {
          const event = await body(effect, signal);
          if (event) emit(event);
        });
    this.host = new WorkflowHost<ProviderSnapshot>({
      instance: new ProviderWorkflow(module),
      prefix: 'provider:',
      onChange,
      timerEvent: (effect) => ({ type: 'timer', token: effect.token, kind: effect.kind }),
      handlers: {
        read: task(async (effect, signal) => {
          const event: WorkflowEvent = { type: 'catalog', token: effect.token };
          try {
            event.json = await this.ports.query('adapter.catalog', {}, signal);
          } catch {
            // Without a reply the workflow keeps the last catalog.
          }
          return event;
        }),
        catalog_changed: task(async () => {
          this.ports.providerFactsChanged();
          return undefined;
        }),
        execute: task(async (effect, signal) => {
          const request = effect.request as { action: string; id: string; command_id: string };
          let result = 'uncertain';
          try {
            await this.ports.manage(request, signal);
            result = 'accepted';
          } catch (error) {
            result = error instanceof AgentRejectedError ? 'rejected' : 'uncertain';
          }
          return { type: 'reply', request: effect.request, result };
        }),
      },
    });
  }

  source(source: ProviderSource): void {
    this.host.dispatch({ type: 'source', source });
  }

  resetTransport(): void {
    this.host.dispatch({ type: 'reset_transport' });
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  snapshot(): ProviderSnapshot {
    return this.host.snapshot();
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  dispose(): void {
    this.host.close();
  }
}

// " · 1d", " · 2h", " · 90m", or nothing without minutes.
export function windowSuffix(minutes?: number): string {
  if (!minutes) return '';
  if (minutes % 1_440 === 0) return ` · ${minutes / 1_440}d`;
  if (minutes % 60 === 0) return ` · ${minutes / 60}h`;
  return ` · ${minutes}m`;
}

export interface LimitWindow {
  group: string;
  window_minutes?: number;
  used_percent?: number;
  resets_at?: number;
  checked_at?: number;
  status?: string;
}

const LIMIT_IDS = new Set(['codex', 'claude-code', 'antigravity']);

// Agents whose limits only their provider shows: a link to that page instead of figures.
const LIMIT_LINKS: Record<string, { url: string; text: string }> = {
  cursor: { url: 'https://cursor.com/dashboard?tab=usage', text: 'See your usage and limits in the Cursor dashboard.' },
  opencode: {
    url: 'https://opencode.ai/docs/providers/',
    text: 'Check limits in your configured model provider\u2019s dashboard.',
  },
};

// The link of an agent whose limits only its provider's page shows; the shell opens it in the
// browser, the page never navigates.
function LimitsLink(props: { link: { url: string; text: string }; openUrl?: (url: string) => Promise<void> }): JSX.Element {
  const [failed, setFailed] = createSignal(false);
  return (
    <section class="qz-provider-limits" aria-label="Account limits">
      <p>
        <a
          class="qz-settings-link"
          href={props.link.url}
          onClick={(event) => {
            event.preventDefault();
            setFailed(false);
            const open = props.openUrl ?? (() => Promise.reject(new Error('no shell')));
            open(props.link.url).then(
              () => setFailed(false),
              () => setFailed(true),
            );
          }}
        >
          {props.link.text}
        </a>
      </p>
      <Show when={failed()}>
        <p role="alert" class="qz-provider-error">
          Could not open the browser.
        </p>
      </Show>
    </section>
  );
}

export function AccountLimitsPanel(props: {
  id: string;
  load?: (signal: AbortSignal) => Promise<{ supported: boolean; windows: LimitWindow[] }>;
  now?: () => number;
  openUrl?: (url: string) => Promise<void>;
}): JSX.Element {
  const link = LIMIT_LINKS[props.id];
  if (link) return <LimitsLink link={link} openUrl={props.openUrl} />;
  const [state, setState] = createSignal<
    { kind: 'checking' } | { kind: 'failed' } | { kind: 'done'; supported: boolean; windows: LimitWindow[] }
  >({ kind: 'checking' });
  const [refresh, setRefresh] = createSignal(0);
  createEffect(() => {
    refresh();
    const load = props.load;
    if (!load || !LIMIT_IDS.has(props.id)) return;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 15_000);
    setState({ kind: 'checking' });
    load(controller.signal).then(
      (limits) => !controller.signal.aborted && setState({ kind: 'done', ...limits }),
      () => setState({ kind: 'failed' }),
    );
    onCleanup(() => {
      clearTimeout(timer);
      controller.abort();
    });
  });
  const now = () => (props.now ?? Date.now)() / 1_000;
  const time = (seconds: number) =>
    new Date(seconds * 1_000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return (
    <Show when={LIMIT_IDS.has(props.id)}>
      <section class="qz-provider-limits" aria-labelledby={`qz-limits-${props.id}`}>
        <h5 id={`qz-limits-${props.id}`}>Account limits</h5>
        {(() => {
          const s = state();
          if (s.kind === 'checking') return <p>Checking limits…</p>;
          if (s.kind === 'failed') return <p>Account limits are unavailable. Check your sign-in and adapter version.</p>;
          if (!s.supported) {
            return (
              <p>
                {props.id === 'antigravity'
                  ? 'Update the Agent and Antigravity adapter to check account limits.'
                  : 'This adapter version does not report account limits.'}
              </p>
            );
          }
          if (s.windows.length === 0) {
            return (
              <p>
                {props.id === 'claude-code'
                  ? 'Limits appear after Claude Code reports them during a session.'
                  : 'The adapter returned no account limits.'}
              </p>
            );
          }
          const checked = Math.max(0, ...s.windows.map((w) => w.checked_at ?? 0));
          return (
            <>
              <ul>
                <For each={s.windows}>
                  {(w) => (
                    <li>
                      <span>
                        {w.group}
                        {windowSuffix(w.window_minutes)}
                      </span>
                      <Show when={w.used_percent !== undefined}>
                        <span>{`${w.used_percent!.toLocaleString(undefined, { maximumFractionDigits: 1 })}% used`}</span>
                        <meter min={0} max={100} value={w.used_percent} aria-label={`${w.group}${windowSuffix(w.window_minutes)} usage`} />
                      </Show>
                      <Show when={w.status}>
                        <span>{w.status === 'rejected' ? 'Limit reached' : 'Approaching limit'}</span>
                      </Show>
                      <Show when={w.resets_at}>
                        <span>
                          {w.resets_at! > now() ? `Resets ${time(w.resets_at!)}` : `Scheduled reset ${time(w.resets_at!)}`}
                        </span>
                      </Show>
                    </li>
                  )}
                </For>
              </ul>
              <Show when={checked > 0}>
                <p>{`${props.id === 'claude-code' ? 'Last reported' : 'Last checked'} ${time(checked)}`}</p>
              </Show>
            </>
          );
        })()}
        <Show when={props.load}>
          <button type="button" disabled={state().kind === 'checking'} onClick={() => setRefresh(refresh() + 1)}>
            Refresh limits
          </button>
        </Show>
      </section>
    </Show>
  );
}

export function CodingAgentsPage(props: {
  snapshot: ProviderSnapshot | undefined;
  controller: ProviderController | undefined;
  computerName?: string;
  // The sign-in panel of an expanded row; it reads the row as it changes.
  signIn?: (row: () => ProviderRow) => JSX.Element;
  limits?: (row: ProviderRow) => JSX.Element;
}): JSX.Element {
  let dialog: HTMLDialogElement | undefined;
  const s = () => props.snapshot;
  const send = (event: WorkflowEvent) => props.controller?.dispatch(event);
  createEffect(() => {
    if (!dialog) return;
    if (s()?.confirmation && !dialog.open) dialog.showModal?.();
    if (!s()?.confirmation && dialog.open) dialog.close();
  });
  return (
    <section class="qz-providers" aria-labelledby="settings-heading">
      <h1 id="settings-heading">Choose your coding agents</h1>
      <p>Install an adapter for each coding agent you want to use. You can add or manage them anytime.</p>
      <p class="qz-provider-computer">
        <Show when={props.computerName} fallback="No computer connected">
          Computer · <b>{props.computerName}</b>
        </Show>
      </p>
      <Show when={s()?.message}>
        <p role="status">{s()?.message}</p>
      </Show>
      <Show when={s()?.cached}>
        <p>Saved information</p>
      </Show>
      <Show when={s()?.error}>
        <p role="alert" class="qz-provider-error">
          {s()?.error}
        </p>
        <Show when={s()?.can_retry}>
          <button type="button" onClick={() => send({ type: 'retry' })}>
            Retry
          </button>
        </Show>
      </Show>
      <Show when={!s() || s()!.loading}>
        <p>Loading coding agents…</p>
      </Show>
      <Show when={s()?.pending}>
        {(pending) => (
          <div class="qz-provider-pending" role="status">
            <span>{pending().message}</span>
            <Show when={pending().can_dismiss}>
              <button type="button" onClick={() => send({ type: 'dismiss_pending', token: pending().request.token })}>
                Dismiss
              </button>
            </Show>
          </div>
        )}
      </Show>
      <div class="qz-provider-heading">
        <h2>Available coding agents</h2>
        <Show when={s()?.can_refresh || s()?.refreshing}>
          <button type="button" disabled={!s()?.can_refresh} onClick={() => send({ type: 'refresh', command_id: crypto.randomUUID() })}>
            {s()?.refreshing ? 'Refreshing…' : 'Refresh catalog'}
          </button>
        </Show>
      </div>
      <Show when={s() && !s()!.loading && !s()!.error && s()!.rows.length === 0}>
        <p>No coding agents are available on this computer.</p>
      </Show>
      <div class="qz-provider-list">
        <For each={(s()?.rows ?? []).map((r) => r.key.id)}>
          {(id) => {
            // Keyed by id: a new snapshot updates the article in place, so an open sign-in panel
            // and the focus stay.
            const row = () => s()!.rows.find((r) => r.key.id === id)!;
            const actions = () => (
              <For each={row().actions}>
                {(action) => (
                  <button
                    type="button"
                    class={action.destructive ? 'qz-provider-danger' : undefined}
                    disabled={!action.enabled}
                    onClick={() => send({ type: 'choose', key: row().key, action: action.id, command_id: crypto.randomUUID() })}
                  >
                    {action.label}
                  </button>
                )}
              </For>
            );
            return (
              <article>
                <div class="qz-provider-row">
                  <span class="qz-provider-icon" aria-hidden="true" data-provider={row().key.id}>
                    {providerIcon(row().key.id)}
                  </span>
                  <div class="qz-provider-info">
                    <h4>{row().name}</h4>
                    <p>{row().description}</p>
                    <span class="qz-provider-status">{row().status}</span>
                  </div>
                  <Show when={row().installed_version !== undefined} fallback={actions()}>
                    <Show when={row().authentication_label}>
                      <button
                        type="button"
                        disabled={!row().can_authenticate}
                        onClick={() => !row().expanded && send({ type: 'toggle', key: row().key })}
                      >
                        {row().authentication_label}
                      </button>
                    </Show>
                    <button
                      type="button"
                      class="qz-provider-disclosure"
                      aria-expanded={row().expanded ? 'true' : 'false'}
                      aria-label={`${row().expanded ? 'Hide' : 'Show'} ${row().name} installation details`}
                      onClick={() => send({ type: 'toggle', key: row().key })}
                    />
                  </Show>
                </div>
                <Show when={row().status === 'Installing…'}>
                  <Show
                    when={row().progress !== undefined}
                    fallback={<progress max={100} aria-label={`${row().name} installation progress`} />}
                  >
                    <progress max={100} value={row().progress} aria-label={`${row().name} installation progress`} />
                  </Show>
                </Show>
                <Show when={row().expanded}>
                  <div class="qz-provider-detail">
                    <p>Installed version {row().installed_version}</p>
                    <Show when={row().message}>
                      <p>{row().message}</p>
                    </Show>
                    <div class="qz-provider-actions">{actions()}</div>
                    {props.signIn?.(row)}
                    {/* A new installed version fetches the limits again; other row changes keep the panel. */}
                    <Show when={row().installed_version} keyed>
                      {(_version) => untrack(() => props.limits?.(row()))}
                    </Show>
                  </div>
                </Show>
              </article>
            );
          }}
        </For>
      </div>
      <Show when={(s()?.rows.length ?? 0) > 0}>
        <p class="qz-provider-ready">{s()!.ready_count} ready to use</p>
      </Show>
      <dialog
        ref={dialog}
        aria-labelledby="qz-provider-confirm"
        onCancel={(event) => {
          event.preventDefault();
          send({ type: 'dismiss_confirmation' });
        }}
      >
        <h2 id="qz-provider-confirm">{s()?.confirmation?.title}</h2>
        <p>{s()?.confirmation?.message}</p>
        <div class="qz-provider-actions">
          <button type="button" onClick={() => send({ type: 'dismiss_confirmation' })}>
            Cancel
          </button>
          <button
            type="button"
            class="qz-provider-danger"
            disabled={!s()?.confirmation?.can_confirm}
            onClick={() => {
              const confirmation = s()?.confirmation;
              if (confirmation) send({ type: 'confirm', key: confirmation.key, command_id: crypto.randomUUID() });
            }}
          >
            Remove
          </button>
        </div>
      </dialog>
    </section>
  );
}
