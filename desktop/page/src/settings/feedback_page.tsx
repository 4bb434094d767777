// The Report an issue section: the form over the FeedbackController's snapshot.
import { createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import type { ClientModule } from '../wasm/client';
import { FeedbackController, type FeedbackContext, type FeedbackSnapshot } from './feedback';

export interface ReportIssueProps {
  module: ClientModule;
  endpoint?: string;
  context: () => FeedbackContext | undefined;
  onBusy: (busy: boolean) => void;
  onClose: () => void;
}

export function ReportIssuePage(props: ReportIssueProps): JSX.Element {
  let input: HTMLInputElement | undefined;
  let pending: ((files: File[]) => void) | undefined;
  const [snapshot, setSnapshot] = createSignal<FeedbackSnapshot>();
  const update = (next: FeedbackSnapshot) => {
    setSnapshot(next);
    props.onBusy(!next.can_close);
  };
  const controller = new FeedbackController({
    module: props.module,
    endpoint: props.endpoint,
    context: props.context,
    onChange: update,
    chooseFiles: () =>
      new Promise<File[]>((resolve) => {
        pending = resolve;
        if (!input) return resolve([]);
        input.value = '';
        input.click();
      }),
  });
  update(controller.snapshot());
  onCleanup(() => {
    pending?.([]);
    controller.dispose();
    props.onBusy(false);
  });

  const s = () => snapshot()!;
  // Every edit shows the model's value again, so a refused one is undone at once.
  const edit = (field: string, target: HTMLInputElement | HTMLTextAreaElement) => {
    controller.dispatch({ type: 'edit', field, value: target.value });
    const shown = s()[field as 'summary' | 'description' | 'email'];
    if (target.value !== shown) target.value = shown;
  };
  const bug = () => s().kind === 'bug_report';

  return (
    <section class="qz-feedback" aria-labelledby="settings-heading">
      <h1 id="settings-heading">{s().receipt ? 'Feedback sent' : 'Report an issue'}</h1>
      <Show
        when={!s().receipt}
        fallback={
          <>
            <p>Thank you for helping improve Orbivel.</p>
            <p>Report ID: {s().receipt}</p>
            <button type="button" onClick={() => props.onClose()}>
              Done
            </button>
          </>
        }
      >
        <p>Share a bug or suggestion. A computer connection isn’t required.</p>
        <fieldset>
          <legend>Report type</legend>
          <label class="qz-feedback-choice">
            <input
              type="radio"
              name="qz-feedback-kind"
              checked={bug()}
              disabled={s().locked}
              onChange={() => controller.dispatch({ type: 'edit', field: 'kind', value: 'bug_report' })}
            />
            Bug report
          </label>
          <label class="qz-feedback-choice">
            <input
              type="radio"
              name="qz-feedback-kind"
              checked={!bug()}
              disabled={s().locked}
              onChange={() => controller.dispatch({ type: 'edit', field: 'kind', value: 'feature_request' })}
            />
            Feature request
          </label>
        </fieldset>
        <label>
          Short summary
          <input type="text" value={s().summary} onInput={(e) => edit('summary', e.currentTarget)} />
        </label>
        <span>{[...s().summary].length}/120</span>
        <label>
          {bug() ? 'What happened?' : 'What would you like?'}
          <textarea rows={6} value={s().description} onInput={(e) => edit('description', e.currentTarget)} />
        </label>
        <label>
          Email for follow-up (optional)
          <input
            type="email"
            inputMode="email"
            autocomplete="email"
            value={s().email}
            aria-invalid={s().email_error ? 'true' : undefined}
            aria-describedby={s().email_error ? 'qz-feedback-email-error' : undefined}
            onInput={(e) => edit('email', e.currentTarget)}
          />
        </label>
        <Show when={s().email_error}>
          <small id="qz-feedback-email-error" class="qz-feedback-error">
            {s().email_error}
          </small>
        </Show>
        <Show when={bug()}>
          <label class="qz-feedback-choice">
            <input
              type="checkbox"
              checked={s().include_diagnostics}
              onChange={(e) => controller.dispatch({ type: 'consent', field: 'diagnostics', enabled: e.currentTarget.checked })}
            />
            Include diagnostics
          </label>
          <Show
            when={!s().collecting}
            fallback={<p>Collecting diagnostics…</p>}
          >
            <Show
              when={s().diagnostics}
              fallback={<p>Diagnostics are unavailable. You can still send this report.</p>}
            >
              <details>
                <summary>Review diagnostics</summary>
                <pre>{s().diagnostics}</pre>
              </details>
            </Show>
          </Show>
        </Show>
        <Show when={s().conversation}>
          <label class="qz-feedback-choice">
            <input
              type="checkbox"
              checked={s().include_conversation}
              onChange={(e) => controller.dispatch({ type: 'consent', field: 'conversation', enabled: e.currentTarget.checked })}
            />
            Include loaded conversation ({s().conversation!.bytes} bytes)
          </label>
          <Show when={s().include_conversation}>
            <details>
              <summary>Review conversation (first 16 KiB)</summary>
              <pre>{controller.preview(s().conversation!.id)}</pre>
            </details>
          </Show>
        </Show>
        <h2>Attachments</h2>
        <p>Up to 5 files, 10 MiB each, 25 MiB total. Conversation history counts as a file.</p>
        <For each={s().files}>
          {(file) => (
            <div class="qz-feedback-file">
              <span>{file.name}</span>
              <button
                type="button"
                aria-label={`Remove ${file.name}`}
                disabled={s().locked}
                onClick={() => controller.dispatch({ type: 'remove', revision: s().revision, id: file.id })}
              >
                Remove
              </button>
            </div>
          )}
        </For>
        <input
          ref={input}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const files = [...(e.currentTarget.files ?? [])];
            pending?.(files);
            pending = undefined;
          }}
          onCancel={() => {
            pending?.([]);
            pending = undefined;
          }}
        />
        <button
          type="button"
          disabled={!s().can_attach}
          onClick={() => controller.dispatch({ type: 'attach', revision: s().revision })}
        >
          {s().picking ? 'Reading files…' : 'Attach files'}
        </button>
        <p class="qz-feedback-privacy">
          Review files and conversation history for private information. Automatic diagnostics are redacted;
          attachments are sent as selected.
        </p>
        <Show when={s().locked}>
          <p>Retry sends this exact report. Close the form to start a different report.</p>
        </Show>
        <Show when={s().error}>
          <p role="alert" class="qz-feedback-error">
            {s().error}
          </p>
        </Show>
        <div class="qz-feedback-actions">
          <button type="button" disabled={!s().can_close} onClick={() => props.onClose()}>
            Cancel
          </button>
          <button
            type="button"
            disabled={!s().can_send}
            onClick={() => controller.dispatch({ type: 'send', revision: s().revision, submission_id: crypto.randomUUID() })}
          >
            {s().send_label}
          </button>
        </div>
      </Show>
    </section>
  );
}
