// The composer's attachments: one chip per file with its status, and the list's alert with the
// ways out of a failed save or an unreadable list.
import { For, Show, type JSX } from 'solid-js';
import type { UploadRow, UploadSnapshot } from '../wasm/attachments';
import type { ComposerController } from './controller';

// What a chip says after the file's name.
export function fileStatus(row: UploadRow): string {
  if (row.error) return row.error;
  switch (row.phase) {
    case 'ready':
      return 'Ready';
    case 'local':
      return 'Ready to send';
    case 'wait':
      return 'Waiting for connection…';
    case 'failed':
      return 'Upload interrupted';
    default:
      return `Uploading ${row.progress}%`;
  }
}

export function ComposerFiles(props: { uploads: UploadSnapshot; controller: ComposerController }): JSX.Element {
  return (
    <>
      <Show when={props.uploads.rows.length > 0}>
        <ul class="qz-composer__files" aria-label="Attachments">
          <For each={props.uploads.rows}>
            {(row) => (
              <li class="qz-composer__file" data-phase={row.phase}>
                <span class="qz-composer__file-name">{row.file.name}</span>
                <span class="qz-composer__file-status">{` · ${fileStatus(row)}`}</span>
                <Show when={row.can_retry}>
                  <button type="button" aria-label={`Retry ${row.file.name}`} onClick={() => props.controller.retryFile(row.file.id)}>
                    Retry
                  </button>
                </Show>
                <button
                  type="button"
                  aria-label={`Remove ${row.file.name}`}
                  disabled={!row.can_remove}
                  onClick={() => props.controller.removeFile(row.file.id)}
                >
                  ×
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={props.uploads.copy_token !== null}>
        <p class="qz-composer__adding">Adding attachment…</p>
      </Show>
      <Show when={props.uploads.error}>
        <p class="qz-composer__files-alert" role="alert">
          {props.uploads.error}
          <Show when={props.uploads.storage_failed}>
            <button type="button" onClick={() => props.controller.retryFileStorage()}>
              Try saving again
            </button>
          </Show>
          <Show when={props.uploads.corrupt}>
            <button type="button" onClick={() => props.controller.clearUnreadableFiles()}>
              Clear attachment list
            </button>
          </Show>
        </p>
      </Show>
    </>
  );
}
