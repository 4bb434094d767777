// Runs the attachment reader's effects: the download through the agent client, the kept bytes and
// their object URL, and the hand-over to the shell to open or save a copy.
import { randomUuid } from '../agent/ids';
import { presentationName } from '../shell/bridge';
import type { ClientModule } from '../wasm/client';
import {
  AttachmentWorkflow,
  type AttachmentRecord,
  type AttachmentRequest,
  type AttachmentSnapshot,
} from '../wasm/attachments';
import { WorkflowHost, task } from '../workflow/host';
import type { Effect, WorkflowEvent } from '../workflow/runner';

export const TEXT_PREVIEW_BYTES = 32_768;
// Only these types keep their own type in a Blob; anything else is plain bytes, so a URL of it
// can never be rendered as a page of this origin.
const PREVIEW_IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);

export function blobTypeFor(mime: string): string {
  return PREVIEW_IMAGE_TYPES.has(mime) ? mime : 'application/octet-stream';
}

export interface ReaderClient {
  connectionStatus(): string;
  readonly supportsAttachments: boolean;
  readAttachmentWithProgress(
    sessionId: string,
    attachmentId: string,
    signal?: AbortSignal,
    onProgress?: (loaded: number, total: number) => void,
  ): Promise<{ bytes: Uint8Array }>;
}

export interface PresentationShell {
  present(bytes: Uint8Array, presentation: { id: string; action: 'open' | 'save'; name: string }): Promise<boolean>;
  cancel(id: string): Promise<unknown>;
}

export interface AttachmentResource {
  bytes: Uint8Array;
  url: string;
  text?: string;
}

export interface AttachmentHostDeps {
  module: ClientModule;
  scope: string;
  client(): ReaderClient | undefined;
  shell: PresentationShell;
  onChange?: (snapshot: AttachmentSnapshot) => void;
  // Calls back on a client change or a change of its connection state; answers the unsubscribe.
  subscribe?: (callback: () => void) => () => void;
}

export class AttachmentHost {
  private readonly workflow: AttachmentWorkflow;
  private readonly host: WorkflowHost<AttachmentSnapshot>;
  private readonly resources = new Map<number, AttachmentResource>();
  private readonly unsubscribe: () => void;
  private context = { session_id: '', readOnly: true };

  constructor(private readonly deps: AttachmentHostDeps) {
    this.workflow = new AttachmentWorkflow(deps.module);
    this.host = new WorkflowHost<AttachmentSnapshot>({
      instance: this.workflow,
      prefix: 'attachment:',
      onChange: deps.onChange,
      timerEvent: (effect) => ({ type: 'deadline', request: effect.request }),
      finalizer: () => {
        for (const token of [...this.resources.keys()]) this.drop(token);
      },
      handlers: {
        load: task(
          async (effect, signal) => {
            const request = effect.request as unknown as AttachmentRequest;
            const client = deps.client();
            if (!client || signal.aborted || request.key.scope !== deps.scope || client.connectionStatus() !== 'connected') {
              throw new Error('Attachment unavailable');
            }
            const { bytes } = await client.readAttachmentWithProgress(
              request.key.session_id,
              request.key.file.id,
              signal,
              (loaded) => {
                if (!signal.aborted) this.host.dispatch({ type: 'progress', request, loaded });
              },
            );
            if (deps.client() !== client) throw new Error('Attachment transport changed');
            this.keep(request.token, bytes, request.key.file.mime_type);
            return { type: 'loaded', request, size_bytes: bytes.length };
          },
          (effect) => {
            const request = effect.request as unknown as AttachmentRequest;
            this.drop(request.token);
            return { type: 'failure', request, kind: 'network' };
          },
        ),
        present: (effect: Effect, runner, key) => {
          const request = effect.request as unknown as AttachmentRequest;
          const artifact = (effect as unknown as { artifact_token: number }).artifact_token;
          runner.runTask(key, async (signal, emit) => {
            let event: WorkflowEvent;
            const id = randomUuid();
            const onAbort = () => void deps.shell.cancel(id).catch(() => {});
            try {
              const resource = this.resources.get(artifact);
              if (!resource) throw new Error('Attachment unavailable');
              signal.addEventListener('abort', onAbort, { once: true });
              const completed = await deps.shell.present(resource.bytes, {
                id,
                action: request.action as 'open' | 'save',
                name: presentationName(request.key.file.name),
              });
              event = { type: 'presented', request, completed: completed === true };
            } catch {
              event = { type: 'failure', request, kind: request.action === 'open' ? 'viewer' : 'storage' };
            } finally {
              signal.removeEventListener('abort', onAbort);
            }
            emit(event);
          });
        },
        forget: (effect) => {
          this.drop((effect as unknown as { token: number }).token);
        },
      },
    });
    this.unsubscribe =
      deps.subscribe?.(() => {
        this.host.dispatch({ type: 'reset_transport' });
        this.sendContext();
      }) ?? (() => {});
  }

  snapshot(): AttachmentSnapshot {
    return this.host.snapshot();
  }

  dispatch(event: WorkflowEvent) {
    return this.host.dispatch(event);
  }

  // The session whose transcript is shown; read-only views download nothing.
  select(sessionId: string, readOnly: boolean): void {
    this.context = { session_id: sessionId, readOnly };
    this.sendContext();
  }

  files(item: unknown): AttachmentRecord[] {
    return this.workflow.files(item);
  }

  resource(token: number | null | undefined): AttachmentResource | undefined {
    return token === null || token === undefined ? undefined : this.resources.get(token);
  }

  open(file: AttachmentRecord, sessionId: string): void {
    this.host.dispatch({ type: 'select', key: { scope: this.deps.scope, session_id: sessionId, file } });
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  dispose(): void {
    this.unsubscribe();
    this.host.close();
  }

  private sendContext(): void {
    const client = this.deps.client();
    this.host.dispatch({
      type: 'context',
      context: {
        scope: this.deps.scope,
        session_id: this.context.session_id,
        connected: client?.connectionStatus() === 'connected' && !this.context.readOnly,
        supported: client?.supportsAttachments === true,
      },
    });
  }

  private keep(token: number, bytes: Uint8Array, mime: string): void {
    this.drop(token);
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: blobTypeFor(mime) }));
    const resource: AttachmentResource = { bytes, url };
    if (mime === 'text/plain') {
      resource.text = new TextDecoder('utf-8').decode(bytes.subarray(0, TEXT_PREVIEW_BYTES));
    }
    this.resources.set(token, resource);
  }

  private drop(token: number): void {
    const resource = this.resources.get(token);
    if (!resource) return;
    URL.revokeObjectURL(resource.url);
    this.resources.delete(token);
  }
}
