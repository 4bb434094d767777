// The Updates section and its controller: the UpdateWorkflow's effects run as the shell's update
// commands; the page shows the snapshot.
import { createEffect, Show, type JSX } from 'solid-js';
import type { ShellBridge } from '../shell/bridge';
import { type ClientModule, WasmWorkflow } from '../wasm/client';
import { WorkflowHost } from '../workflow/host';
import { withClock, type Effect, type EffectRunner, type WorkflowEvent } from '../workflow/runner';
import { APP_VERSION } from './feedback';

export interface UpdateRelease {
  version: string;
  notes: string;
  filename: string;
  installable: boolean;
  prepared: boolean;
}

export interface UpdateSnapshot {
  revision: number;
  current_version: string;
  release?: UpdateRelease;
  phase: string;
  message: string;
  error?: string;
  downloaded_bytes: number;
  total_bytes?: number;
  percent?: number;
  can_check: boolean;
  can_download: boolean;
  can_install: boolean;
  confirmation: boolean;
  show_notice: boolean;
}

class UpdateWorkflow extends WasmWorkflow<UpdateSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'UpdateWorkflow');
  }
}

type Shell = Pick<ShellBridge, 'invoke' | 'channel'>;

export class UpdateController {
  private readonly host: WorkflowHost<UpdateSnapshot>;
  private readonly onVisibility = () => this.dispatch({ type: 'view', foreground: !document.hidden });

  constructor(
    module: ClientModule,
    private readonly shell: Shell,
    onChange: (snapshot: UpdateSnapshot) => void,
    private readonly now: () => number = Date.now,
  ) {
    const instance = new UpdateWorkflow(module);
    this.host = new WorkflowHost<UpdateSnapshot>({
      instance,
      workflow: withClock(instance, now),
      prefix: 'updates:',
      onChange,
      timerEvent: (effect) => ({ type: 'timer', token: effect.token, kind: effect.kind }),
      handlers: {
        execute: (effect: Effect, runner: EffectRunner, key: string) =>
          runner.runTask(key, async (signal, emit) => emit(await this.execute(effect, signal, emit))),
      },
    });
    document.addEventListener('visibilitychange', this.onVisibility);
    this.dispatch({ type: 'start', current_version: APP_VERSION, foreground: !document.hidden });
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch({ ...event, now_ms: this.now() });
  }

  snapshot(): UpdateSnapshot {
    return this.host.snapshot();
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  dispose(): void {
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.host.close();
  }

  private async execute(
    effect: Effect,
    signal: AbortSignal,
    emit: (event: WorkflowEvent) => void,
  ): Promise<WorkflowEvent> {
    const request = effect.request as unknown as { token: number; action: string; release?: UpdateRelease };
    const token = request.token;
    const release = request.release;
    const unavailable = (): never => {
      throw new Error('Update operation unavailable');
    };
    switch (request.action) {
      case 'check':
        try {
          const found = await this.shell.invoke<UpdateRelease | null>('desktop_check_for_updates');
          if (signal.aborted) unavailable();
          return { type: 'checked', token, success: true, ...(found ? { release: found } : {}), now_ms: this.now() };
        } catch {
          return { type: 'checked', token, success: false, now_ms: this.now() };
        }
      case 'readiness':
        try {
          const readiness = await this.shell.invoke('desktop_update_readiness');
          return { type: 'readiness', token, readiness, now_ms: this.now() };
        } catch {
          return { type: 'readiness', token, readiness: { windows: 0, agent_state: 'unknown' }, now_ms: this.now() };
        }
      case 'download': {
        const channel = this.shell.channel<{ downloaded: number; total?: number }>((message) =>
          emit({ type: 'progress', token, downloaded_bytes: message.downloaded, total_bytes: message.total }),
        );
        try {
          if (!release) unavailable();
          await this.shell.invoke('desktop_prepare_update', { version: release!.version, filename: release!.filename, progress: channel });
          return { type: 'downloaded', token, success: !signal.aborted };
        } catch {
          return { type: 'downloaded', token, success: false };
        } finally {
          channel.close();
        }
      }
      case 'manual':
        try {
          if (!release) unavailable();
          await this.shell.invoke('desktop_download_update', { version: release!.version, filename: release!.filename });
          return { type: 'downloaded', token, success: !signal.aborted };
        } catch {
          return { type: 'downloaded', token, success: false };
        }
      case 'install':
        try {
          if (!release) unavailable();
          await this.shell.invoke('desktop_install_update', { version: release!.version });
          return { type: 'installed', token, success: true };
        } catch {
          return { type: 'installed', token, success: false };
        }
      default:
        throw new Error('Unsupported update operation');
    }
  }
}

export function UpdatesPage(props: { snapshot: UpdateSnapshot | undefined; controller: UpdateController | undefined }): JSX.Element {
  let dialog: HTMLDialogElement | undefined;
  let notNow: HTMLButtonElement | undefined;
  const s = () => props.snapshot;
  const send = (type: string) => props.controller?.dispatch({ type, revision: s()?.revision });
  createEffect(() => {
    if (!dialog) return;
    if (s()?.confirmation && !dialog.open) {
      dialog.showModal?.();
      notNow?.focus();
    } else if (!s()?.confirmation && dialog.open) {
      dialog.close();
    }
  });
  const mib = () => ((s()?.downloaded_bytes ?? 0) / 1_048_576).toFixed(1);
  return (
    <section class="qz-updates" aria-labelledby="settings-heading">
      <h1 id="settings-heading">Updates</h1>
      <p>Keep Orbivel up to date on this computer.</p>
      <Show when={s()} fallback={<p>Loading updates…</p>}>
        <div class="qz-updates-current">
          <h3>Installed version</h3>
          <p>Orbivel {s()!.current_version}</p>
          <button type="button" disabled={!s()!.can_check} onClick={() => send('check')}>
            Check for updates
          </button>
        </div>
        <p role="status" aria-live="polite">
          {s()!.message}
        </p>
        <Show when={s()!.release}>
          {(release) => (
            <div class="qz-updates-release">
              <div class="qz-updates-heading">
                <h3>Orbivel {release().version}</h3>
                <span>{release().prepared ? 'Ready to install' : 'Update available'}</span>
              </div>
              <Show when={release().notes}>
                <h4>What’s new</h4>
                <p class="qz-updates-notes">{release().notes}</p>
              </Show>
              <Show when={s()!.phase === 'downloading' || s()!.downloaded_bytes > 0}>
                <Show when={s()!.percent !== undefined} fallback={<progress aria-label="Update download" max={100} />}>
                  <progress aria-label="Update download" max={100} value={s()!.percent} />
                </Show>
                <p class="qz-updates-progress">
                  {s()!.percent !== undefined ? `${s()!.percent}% downloaded` : `${mib()} MiB downloaded`}
                </p>
              </Show>
              <p class="qz-updates-help">
                {release().installable
                  ? 'Downloading keeps your coding sessions running. Restart when you’re ready to install.'
                  : 'This installation uses a manual installer. Download it and close Orbivel when you’re ready to install.'}
              </p>
              <div class="qz-updates-actions">
                <Show
                  when={release().prepared}
                  fallback={
                    <button type="button" class="qz-update-primary" disabled={!s()!.can_download} onClick={() => send('download')}>
                      {release().installable ? 'Download update' : 'Download installer'}
                    </button>
                  }
                >
                  <button type="button" class="qz-update-primary" disabled={!s()!.can_install} onClick={() => send('install')}>
                    Restart to update
                  </button>
                </Show>
              </div>
            </div>
          )}
        </Show>
        <Show when={s()!.error}>
          <p role="alert" class="qz-updates-error">
            {s()!.error}
          </p>
        </Show>
      </Show>
      <dialog
        ref={dialog}
        aria-labelledby="qz-updates-confirm"
        onCancel={(event) => {
          event.preventDefault();
          props.controller?.dispatch({ type: 'cancel_confirmation' });
        }}
      >
        <h2 id="qz-updates-confirm">Restart Orbivel to update?</h2>
        <p>{s()?.message}</p>
        <div class="qz-updates-actions">
          <button type="button" ref={notNow} onClick={() => props.controller?.dispatch({ type: 'cancel_confirmation' })}>
            Not now
          </button>
          <button type="button" class="qz-update-primary" onClick={() => send('confirm')}>
            Restart and install
          </button>
        </div>
      </dialog>
    </section>
  );
}
