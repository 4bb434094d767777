// The message box docked under a conversation or a new-session draft: the text, the draft's
// coding agent and workspace, the model, permission and thinking choices, the send (or stop)
// button and the status line, all drawn from the composer snapshot.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from 'solid-js';
import { ActivityDot } from '../components/ActivityDot';
import { icon, type IconName } from '../components/icons';
import type { UploadSnapshot } from '../wasm/attachments';
import type { ComposerSnapshot } from '../wasm/composer';
import type { ComposerController } from './controller';
import { DropTarget, type DropShell } from './dropTarget';
import { ComposerFiles } from './files';
import './composer.css';

export interface ComposerStop {
  active_turn_id?: string;
  stopping: boolean;
  can_stop: boolean;
  can_retry: boolean;
  message?: string;
}

export interface ComposerViewProps {
  state: ComposerSnapshot;
  uploads?: UploadSnapshot;
  controller: ComposerController;
  // The shell's drops and clipboard; without it files come from the picker and the page alone.
  dropShell?: DropShell;
  stop?: ComposerStop;
  workspaces?: Array<{ id: string; name: string }>;
  onStop?: () => void;
  onRetryStop?: () => void;
  onCodingAgents?: () => void;
}

function Icon(props: { name: IconName; class?: string }): JSX.Element {
  return (
    <span class={props.class ?? 'qz-composer__icon'} aria-hidden="true">
      {icon(props.name)}
    </span>
  );
}

// What the permission choice reads.
export function permissionLabel(state: ComposerSnapshot): string {
  const policy = state.policy;
  const mode = policy?.mode ?? '';
  const choice = policy?.choices.find((c) => c.id === mode);
  if (choice) return choice.label;
  if (mode === 'ask') return 'Ask first';
  if (state.source.is_draft) return 'Session permissions';
  if (policy && !policy.supported) return 'Agent-managed permissions';
  if (mode) return mode;
  if (state.permissions_loading) return 'Loading permissions…';
  return 'Permissions unavailable';
}

export function ComposerView(props: ComposerViewProps): JSX.Element {
  const state = () => props.state;
  const activeTurn = () => !!props.stop?.active_turn_id;
  const draft = () => state().source.is_draft === true;
  let area: HTMLTextAreaElement | undefined;
  let form: HTMLFormElement | undefined;
  let picker: HTMLInputElement | undefined;
  const [inputError, setInputError] = createSignal<string>();
  let dropTarget: DropTarget | undefined;
  onMount(() => {
    if (!props.dropShell) return;
    dropTarget = new DropTarget({
      shell: props.dropShell,
      capture: () => props.controller.captureInput(),
      attach: (files) => props.controller.attachFiles(files),
      target: (x, y) => {
        const hit = Number.isFinite(x) && Number.isFinite(y) ? document.elementFromPoint(x, y) : null;
        return !!hit && !!form?.contains(hit) && !hit.closest('[inert]');
      },
      error: setInputError,
    });
  });
  onCleanup(() => dropTarget?.close());
  const uploads = () => props.uploads;
  const canAttach = () => !!uploads()?.can_add && state().can_edit_files;
  const attachFrom = (files: FileList | null | undefined) => {
    if (files && files.length > 0) void props.controller.attachFiles(Array.from(files));
  };
  const onPaste = (event: ClipboardEvent) => {
    const data = event.clipboardData;
    if (data && data.files.length > 0) {
      event.preventDefault();
      attachFrom(data.files);
      return;
    }
    if (!data || !data.types.includes('text/plain')) {
      event.preventDefault();
      void dropTarget?.paste();
    }
  };

  const grow = () => {
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(200, Math.max(86, area.scrollHeight))}px`;
  };

  // A text replaced by the workflow (another draft, a sent message) resets the editor.
  createEffect(
    on(
      () => [state().source.key, state().editor_revision] as const,
      () => {
        if (!area) return;
        const focused = document.activeElement === area;
        area.value = state().text;
        grow();
        if (focused && (document.activeElement === document.body || document.activeElement === area)) area.focus();
      },
    ),
  );

  const submit = () => {
    if (activeTurn()) return;
    if (state().uncertain) props.controller.retry();
    else props.controller.send();
  };

  const onKey = (event: KeyboardEvent) => {
    if (event.isComposing || event.keyCode === 229) return;
    const mod = (event.ctrlKey || event.metaKey) && !event.altKey;
    const key = event.key.toLowerCase();
    if (mod && key === 'z') {
      event.preventDefault();
      document.execCommand(event.shiftKey ? 'redo' : 'undo');
      return;
    }
    if (mod && key === 'y' && !event.shiftKey) {
      event.preventDefault();
      document.execCommand('redo');
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      if (!activeTurn() && (state().can_send || state().can_retry || state().creation?.can_retry)) submit();
    }
  };

  const status = () =>
    props.stop?.message ??
    state().message ??
    (state().source.working ? 'Your next message stays a draft.' : 'Enter to send · Shift+Enter for a new line');

  const sendLabel = () => {
    if (activeTurn()) {
      if (props.stop?.stopping) return 'Stopping response';
      return props.stop?.can_retry ? 'Retry stopping response' : 'Stop response';
    }
    if (state().creation) return 'Retry session creation';
    return state().uncertain ? 'Retry original message' : 'Send message';
  };
  const sendTitle = () => {
    if (activeTurn()) {
      if (props.stop?.stopping) return 'Stopping…';
      return props.stop?.can_retry ? 'Retry stopping response' : 'Stop response';
    }
    if (state().sending) return 'Sending…';
    if (state().source.working) return 'Agent working';
    return state().uncertain ? 'Retry original message' : 'Send message';
  };
  const sendDisabled = () =>
    activeTurn()
      ? !(props.stop?.can_stop || props.stop?.can_retry)
      : !(state().can_send || state().can_retry || state().creation?.can_retry);
  const harnessValue = () => state().source.harness ?? '';
  const thinkingShown = () => state().thinking.length > 0 || state().supports_default_thinking;
  const thinkingLabel = () => {
    const id = state().thinking_id;
    const level = state().thinking.find((t) => t.id === id);
    if (level) return level.label || level.id;
    if (id) return id;
    return state().supports_default_thinking ? 'Model default' : 'Keep current';
  };

  return (
    <Show when={state().source.session_id}>
      <div class="qz-composer-dock">
        <form
          ref={form}
          class="qz-composer"
          aria-label="Message composer"
          onSubmit={(event) => {
            event.preventDefault();
            if (activeTurn()) return;
            submit();
          }}
        >
          <Show when={state().source.working}>
            <p class="qz-composer__activity">
              <ActivityDot state={state().source.connected ? 'running' : 'waiting'} />
              {props.stop?.stopping
                ? 'Stopping response…'
                : state().source.connected
                  ? 'Agent working…'
                  : 'Connection lost · session may still be running'}
            </p>
          </Show>
          <Show when={uploads()}>{(current) => <ComposerFiles uploads={current()} controller={props.controller} />}</Show>
          <Show when={draft()}>
            <div class="qz-composer__context">
              <label>
                <span class="qz-composer__label">Coding agent</span>
                <select
                  aria-label="Coding agent"
                  disabled={!state().can_edit_options}
                  value={state().harness_unavailable ? harnessValue() : harnessValue()}
                  onChange={(event) => props.controller.harness(event.currentTarget.value)}
                >
                  <option value="" disabled>
                    {(state().source.harnesses ?? []).length === 0 ? 'No coding agents available' : 'Choose coding agent'}
                  </option>
                  <Show when={state().harness_unavailable && harnessValue()}>
                    <option value={harnessValue()} disabled>
                      Coding agent unavailable
                    </option>
                  </Show>
                  <For each={state().source.harnesses ?? []}>
                    {(choice) => (
                      <option value={choice.id} selected={choice.id === harnessValue()}>
                        {choice.label}
                      </option>
                    )}
                  </For>
                </select>
              </label>
              <label>
                <span class="qz-composer__label">Workspace</span>
                <select
                  aria-label="Workspace"
                  disabled={!state().can_edit_options}
                  onChange={(event) => props.controller.workspace(event.currentTarget.value)}
                >
                  <option value="">Choose workspace</option>
                  <For each={props.workspaces ?? []}>
                    {(workspace) => (
                      <option value={workspace.id} selected={workspace.id === state().source.workspace_id}>
                        {workspace.name}
                      </option>
                    )}
                  </For>
                </select>
              </label>
            </div>
          </Show>
          <textarea
            ref={(element) => {
              area = element;
              queueMicrotask(() => {
                element.value = state().text;
                grow();
              });
            }}
            class="qz-composer__text"
            aria-label="Message"
            placeholder="Message…"
            onInput={(event) => {
              grow();
              props.controller.edit(event.currentTarget.value);
            }}
            onKeyDown={onKey}
            onDragOver={(event) => {
              if (state().source.attachments_supported) event.preventDefault();
            }}
            onDrop={(event) => {
              event.preventDefault();
              attachFrom(event.dataTransfer?.files);
            }}
            onPaste={onPaste}
          />
          <Show when={inputError()}>
            <p class="qz-composer__input-alert" role="alert">
              {inputError()}
            </p>
          </Show>
          <div class="qz-composer__toolbar">
            <input
              ref={picker}
              type="file"
              multiple
              hidden
              accept={(state().source.mime_types ?? []).join(',')}
              onChange={(event) => {
                const files = Array.from(event.currentTarget.files ?? []);
                event.currentTarget.value = '';
                area?.focus();
                if (files.length > 0) void props.controller.attachFiles(files);
              }}
            />
            <button
              type="button"
              class="qz-composer__attach"
              aria-label="Add attachments"
              title="Add attachments"
              disabled={!canAttach()}
              onClick={() => picker?.click()}
            >
              <Icon name="paperclip" />
              Attach
            </button>
            <span class="qz-composer__divider" aria-hidden="true" />
            <label class="qz-composer__choice qz-composer__model">
              <span class="qz-composer__choice-value">{state().model_label || 'Provider default'}</span>
              <Icon name="chevron-down" class="qz-composer__chevron" />
              <select
                aria-label="Model"
                disabled={!state().can_edit_options}
                onChange={(event) => props.controller.model(event.currentTarget.value || null)}
              >
                <option value="" selected={!state().model_id}>
                  Provider default
                </option>
                <Show when={state().selection_unavailable && state().model_id && !(state().source.models ?? []).some((m) => m.id === state().model_id)}>
                  <option value={state().model_id} selected>
                    {state().model_label}
                  </option>
                </Show>
                <For each={state().source.models ?? []}>
                  {(model) => (
                    <option value={model.id} selected={model.id === state().model_id}>
                      {model.label}
                    </option>
                  )}
                </For>
              </select>
            </label>
            <label class="qz-composer__choice qz-composer__permission">
              <Icon name="shield" />
              <span class="qz-composer__choice-value">{permissionLabel(state())}</span>
              <Icon name="chevron-down" class="qz-composer__chevron" />
              <select
                aria-label="Permissions"
                disabled={!state().can_edit_options || state().permissions_loading || !(state().policy?.choices.length)}
                onChange={(event) => {
                  props.controller.permission(event.currentTarget.value);
                  event.currentTarget.value = state().policy?.mode ?? '';
                }}
              >
                <Show when={!(state().policy?.choices ?? []).some((c) => c.id === (state().policy?.mode ?? ''))}>
                  <option value={state().policy?.mode ?? ''} selected>
                    {permissionLabel(state())}
                  </option>
                </Show>
                <For each={state().policy?.choices ?? []}>
                  {(choice) => (
                    <option value={choice.id} selected={choice.id === state().policy?.mode}>
                      {choice.label}
                    </option>
                  )}
                </For>
              </select>
            </label>
            <Show when={thinkingShown()}>
              <label class="qz-composer__choice qz-composer__thinking">
                <Icon name="brain" />
                <span class="qz-composer__choice-value">{thinkingLabel()}</span>
                <Icon name="chevron-down" class="qz-composer__chevron" />
                <select
                  aria-label="Thinking"
                  disabled={!state().can_edit_options}
                  onChange={(event) => props.controller.thinking(event.currentTarget.value || null)}
                >
                  <Show
                    when={state().supports_default_thinking}
                    fallback={
                      <option value="" disabled selected={!state().thinking_id}>
                        Keep current
                      </option>
                    }
                  >
                    <option value="" selected={!state().thinking_id}>
                      Model default
                    </option>
                  </Show>
                  <Show when={state().thinking_id && !state().thinking.some((t) => t.id === state().thinking_id)}>
                    <option value={state().thinking_id} selected>
                      {`${state().thinking_id} (unavailable)`}
                    </option>
                  </Show>
                  <For each={state().thinking}>
                    {(level) => (
                      <option value={level.id} selected={level.id === state().thinking_id}>
                        {level.label || level.id}
                      </option>
                    )}
                  </For>
                </select>
              </label>
            </Show>
            <Show
              when={activeTurn()}
              fallback={
                <button
                  type="submit"
                  class="qz-composer__send"
                  aria-label={sendLabel()}
                  title={sendTitle()}
                  disabled={sendDisabled()}
                >
                  {state().sending ? '…' : state().uncertain || state().creation ? '↻' : <Icon name="send" />}
                </button>
              }
            >
              <button
                type="button"
                class="qz-composer__send"
                aria-label={sendLabel()}
                title={sendTitle()}
                disabled={sendDisabled()}
                onClick={() => (props.stop?.can_retry ? props.onRetryStop?.() : props.onStop?.())}
              >
                <span class="qz-composer__stop-mark" aria-hidden="true" />
              </button>
            </Show>
          </div>
        </form>
        <div class="qz-composer__status" role="status">
          <span>{status()}</span>
          <Show when={state().can_open_authentication}>
            <button type="button" onClick={() => props.onCodingAgents?.()}>
              Coding-agent sign-in
            </button>
          </Show>
          <Show when={state().can_refresh_authentication && (state().can_open_authentication || state().authentication_failed)}>
            <button type="button" onClick={() => props.controller.refreshAuthentication()}>
              Check sign-in again
            </button>
          </Show>
          <Show when={state().storage_failed}>
            <button type="button" onClick={() => props.controller.retryStorage()}>
              Try saving again
            </button>
          </Show>
          <Show when={state().permissions_uncertain || state().permissions_failed}>
            <button
              type="button"
              disabled={state().permissions_loading || state().permission_pending}
              onClick={() => props.controller.refreshPermissions()}
            >
              Refresh permissions
            </button>
          </Show>
          <Show when={state().source.models_failed}>
            <button type="button" onClick={() => props.controller.refresh()}>
              Refresh models
            </button>
          </Show>
        </div>
      </div>
    </Show>
  );
}
