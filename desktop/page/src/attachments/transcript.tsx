// The attachments of a shown conversation: a chip per file under the transcript item that
// carries it, and the reader a chip opens. One host per workbench, following its client.
import { createSignal, For, Show, type JSX } from 'solid-js';
import { presentAttachment, type ShellBridge } from '../shell/bridge';
import type { ClientModule } from '../wasm/client';
import type { AttachmentRecord, AttachmentSnapshot } from '../wasm/attachments';
import { AttachmentReader } from './AttachmentReader';
import { sizeInKb } from './inspect';
import { AttachmentHost, type ReaderClient } from './reader';
import './attachments.css';

export type TranscriptClient = ReaderClient & {
  onConnectionState?(callback: (state: string) => void): () => void;
};

export interface TranscriptAttachmentsOptions {
  module: ClientModule;
  scope: string;
  client: TranscriptClient | undefined;
  // Reports every later client; answers the unsubscribe.
  subscribeClient(callback: (client: unknown) => void): () => void;
  shell: Pick<ShellBridge, 'invoke' | 'invokeRaw'>;
}

export interface TranscriptAttachments {
  // The session whose transcript is shown (read-only views download nothing).
  select(sessionId: string, readOnly: boolean): void;
  // The chips of one transcript item (its content text), for the view's item hook.
  Chips(props: { content: string }): JSX.Element;
  // The reader while an attachment is open.
  Reader(): JSX.Element;
  dispose(): void;
}

export function AttachmentChip(props: { file: AttachmentRecord; disabled: boolean; onOpen: () => void }): JSX.Element {
  return (
    <button
      type="button"
      class="qz-attachment-chip"
      aria-label={`Open ${props.file.name}`}
      disabled={props.disabled}
      onClick={() => props.onOpen()}
    >
      <span class="qz-attachment-chip__name">{props.file.name}</span>
      <span class="qz-attachment-chip__size">{` · ${sizeInKb(props.file.size_bytes)}`}</span>
    </button>
  );
}

export function createTranscriptAttachments(options: TranscriptAttachmentsOptions): TranscriptAttachments {
  const [snapshot, setSnapshot] = createSignal<AttachmentSnapshot>(undefined as never, { equals: false });
  let sessionId = '';
  let client = options.client;
  // The host hears of a new client and of every change of the current one's connection.
  const subscribe = (callback: () => void) => {
    let stopState = client?.onConnectionState?.(() => callback()) ?? (() => {});
    const stopClient = options.subscribeClient((next) => {
      if (next === client) return;
      stopState();
      client = next as TranscriptClient | undefined;
      stopState = client?.onConnectionState?.(() => callback()) ?? (() => {});
      callback();
    });
    return () => {
      stopState();
      stopClient();
    };
  };
  const host = new AttachmentHost({
    module: options.module,
    scope: options.scope,
    client: () => client,
    subscribe,
    onChange: (next) => setSnapshot(next),
    shell: {
      present: (bytes, presentation) => presentAttachment(options.shell as ShellBridge, bytes, presentation),
      cancel: (id) => options.shell.invoke('desktop_cancel_attachment_presentation', { id }),
    },
  });
  setSnapshot(host.snapshot());
  const current = () => snapshot() ?? host.snapshot();

  return {
    select(id, readOnly) {
      sessionId = id;
      host.select(id, readOnly);
    },
    Chips(props) {
      const files = () => {
        try {
          return host.files(JSON.parse(props.content));
        } catch {
          return [];
        }
      };
      return (
        <Show when={files().length > 0}>
          <div class="qz-attachment-chips" aria-label="Attachments">
            <For each={files()}>
              {(file) => (
                <AttachmentChip file={file} disabled={!current().can_select} onOpen={() => host.open(file, sessionId)} />
              )}
            </For>
          </div>
        </Show>
      );
    },
    Reader() {
      return (
        <Show when={current().key}>
          {(key) => (
            <AttachmentReader
              snapshot={current()}
              resource={host.resource(current().ready_token)}
              onOpen={() => host.dispatch({ type: 'open', revision: current().revision })}
              onSave={() => host.dispatch({ type: 'save', revision: current().revision })}
              onRetry={() => host.dispatch({ type: 'retry', revision: current().revision })}
              onClose={() => host.dispatch({ type: 'dismiss', key: key() })}
            />
          )}
        </Show>
      );
    },
    dispose() {
      host.dispose();
    },
  };
}
