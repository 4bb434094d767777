// The reader of one transcript attachment: download progress, the preview (an image or the start
// of a text) and the hand-over to another app or a saved copy. The object URL is only ever an
// image source, never a link.
import { Show, createSignal, type JSX } from 'solid-js';
import { ModalDialog } from '../components/ModalDialog';
import type { AttachmentSnapshot } from '../wasm/attachments';
import { sizeInKb } from './inspect';
import { TEXT_PREVIEW_BYTES, type AttachmentResource } from './reader';

export interface AttachmentReaderProps {
  snapshot: AttachmentSnapshot;
  resource: AttachmentResource | undefined;
  onOpen: () => void;
  onSave: () => void;
  onRetry: () => void;
  onClose: () => void;
}

export function AttachmentReader(props: AttachmentReaderProps): JSX.Element {
  const [broken, setBroken] = createSignal(false);
  const file = () => props.snapshot.key?.file;
  const ready = () => props.snapshot.ready_token !== null && props.resource !== undefined;
  return (
    <ModalDialog title="Attachment" onClose={() => props.onClose()}>
      <div class="qz-attachment-reader" aria-busy={props.snapshot.busy ? 'true' : 'false'}>
        <p class="qz-attachment-reader__name">{file()?.name ?? ''}</p>
        <p class="qz-attachment-reader__meta">
          {`${file()?.mime_type ?? ''} · ${sizeInKb(file()?.size_bytes ?? 0)}`}
        </p>
        <Show when={props.snapshot.loading}>
          <p>{`Downloading… ${props.snapshot.progress}%`}</p>
          <progress aria-label="Download progress" max="100" value={props.snapshot.progress} />
        </Show>
        <Show when={props.snapshot.error}>
          <p role="alert">{props.snapshot.error}</p>
        </Show>
        <Show when={props.snapshot.status}>
          <p role="status">{props.snapshot.status}</p>
        </Show>
        <Show when={ready()}>
          <Show when={props.snapshot.preview_kind === 'image'}>
            <Show
              when={!broken()}
              fallback={<p>Preview unavailable. Open this file in another app or save a copy.</p>}
            >
              <img class="qz-attachment-reader__image" alt={file()?.name ?? ''} src={props.resource!.url} onError={() => setBroken(true)} />
            </Show>
          </Show>
          <Show when={props.snapshot.preview_kind === 'text'}>
            <Show when={(props.resource!.text ?? '') !== ''} fallback={<p>This file is empty.</p>}>
              <pre class="qz-attachment-reader__text" tabIndex={0} aria-label="File preview">
                {props.resource!.text}
              </pre>
            </Show>
            <Show when={props.resource!.bytes.length > TEXT_PREVIEW_BYTES}>
              <p>Showing the first 32 KB. Save a copy to read the whole file.</p>
            </Show>
          </Show>
          <Show when={props.snapshot.preview_kind === 'none'}>
            <p>Preview unavailable for this file type. Open it in another app or save a copy.</p>
          </Show>
        </Show>
        <div class="qz-attachment-reader__actions">
          <Show when={props.snapshot.can_retry}>
            <button type="button" onClick={() => props.onRetry()}>
              Try again
            </button>
          </Show>
          <button type="button" disabled={!props.snapshot.can_open} onClick={() => props.onOpen()}>
            Open file
          </button>
          <button type="button" disabled={!props.snapshot.can_save} onClick={() => props.onSave()}>
            Save a copy
          </button>
          <button type="button" onClick={() => props.onClose()}>
            {props.snapshot.loading ? 'Cancel' : 'Close'}
          </button>
        </div>
      </div>
    </ModalDialog>
  );
}
