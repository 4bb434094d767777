// Runs the upload workflow's effects: the stored file list, the private copies, the announce and
// content requests through the agent client, and the timers. The composer owns one host and feeds
// it the facts of the draft or session it shows; files are added through attachFiles.
import { randomUuid } from '../agent/ids';
import type { ClientModule } from '../wasm/client';
import {
  UploadWorkflow,
  type UploadRequest,
  type UploadSnapshot,
  type UploadSource,
} from '../wasm/attachments';
import { WorkflowHost, WriteQueue, task } from '../workflow/host';
import type { Effect, WorkflowEvent } from '../workflow/runner';
import { inspectFile } from './inspect';
import { PrivateFileStore } from './store';

export const STEP_FAILED = { inspect: 'file', begin: 'network', put: 'network' } as const;

export interface UploadClient {
  beginAttachmentUpload(
    sessionId: string,
    file: { name: string; mimeType: string; sizeBytes: number; sha256: string },
    options: { idempotencyKey: string; signal?: AbortSignal },
  ): Promise<{ attachmentId: string }>;
  writeAttachmentContent(
    sessionId: string,
    attachmentId: string,
    bytes: Uint8Array,
    options?: { signal?: AbortSignal },
  ): Promise<unknown>;
  removeAttachment(sessionId: string, attachmentId: string): Promise<void>;
}

export interface UploadHostDeps {
  module: ClientModule;
  // The workbench's computer scope: private copies are kept under "<scope>:<file id>".
  scope: string;
  // The client of the moment, and the key the composer shows.
  client(): UploadClient | undefined;
  composerKey(): string | undefined;
  store?: PrivateFileStore;
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  // Hears the content request's progress (the desktop client passes the shell's, by signal).
  watchProgress?: (signal: AbortSignal, onProgress: (loaded: number) => void) => () => void;
  onChange?: (snapshot: UploadSnapshot) => void;
}

export function filesStorageKey(key: string): string {
  return `orbivel-composer:${key}:files`;
}

export class UploadHost {
  private readonly workflow: UploadWorkflow;
  private readonly host: WorkflowHost<UploadSnapshot>;
  private readonly writes = new WriteQueue();
  private readonly store: PrivateFileStore;
  private readonly storage: Pick<Storage, 'getItem' | 'setItem'>;
  private readonly listeners = new Set<() => void>();
  private unsaved = 0;

  constructor(private readonly deps: UploadHostDeps) {
    this.workflow = new UploadWorkflow(deps.module);
    this.store = deps.store ?? new PrivateFileStore();
    this.storage = deps.storage ?? localStorage;
    const failed = (effect: Effect): WorkflowEvent => {
      const request = effect.request as unknown as UploadRequest;
      return { type: 'failure', request, kind: STEP_FAILED[request.stage] };
    };
    this.host = new WorkflowHost<UploadSnapshot>({
      instance: this.workflow,
      prefix: 'upload:',
      timerEvent: (effect) => ({ type: 'deadline', request: effect.request }),
      onChange: (snapshot) => {
        deps.onChange?.(snapshot);
        for (const listener of [...this.listeners]) listener();
      },
      handlers: {
        save: (effect) => {
          const { key, token, document } = effect as unknown as { key: string; token: number; document: string };
          this.unsaved += 1;
          void this.writes.enqueue(async () => {
            let ok = true;
            try {
              this.storage.setItem(filesStorageKey(key), document);
            } catch {
              ok = false;
            }
            this.unsaved -= 1;
            this.host.dispatch({ type: 'saved', key, token, ok });
          });
        },
        inspect: task(async (effect) => {
          const request = effect.request as unknown as UploadRequest;
          const file = await this.inspectCopy(request);
          return { type: 'inspected', request, file };
        }, failed),
        begin: task(async (effect, signal) => {
          const request = effect.request as unknown as UploadRequest;
          const client = this.clientFor(request);
          const { file } = request;
          const begun = await client.beginAttachmentUpload(
            request.session_id,
            { name: file.name, mimeType: file.mime, sizeBytes: file.bytes, sha256: file.sha256 },
            { idempotencyKey: file.id, signal },
          );
          return { type: 'begun', request, remote_id: begun.attachmentId };
        }, failed),
        put: task(async (effect, signal) => {
          const request = effect.request as unknown as UploadRequest;
          const { blob, file } = await this.readCopy(request);
          if (file.sha256 !== request.file.sha256 || file.bytes !== request.file.bytes) {
            throw new Error('Private copy changed');
          }
          const bytes = new Uint8Array(await blob.arrayBuffer());
          if (signal.aborted) throw new Error('Upload cancelled');
          const client = this.clientFor(request);
          const unwatch = deps.watchProgress?.(signal, (loaded) => {
            if (!signal.aborted) this.host.dispatch({ type: 'progress', request, loaded });
          });
          try {
            const reply = await client.writeAttachmentContent(request.session_id, request.remote_id ?? '', bytes, {
              signal,
            });
            return { type: 'uploaded', request, reference: JSON.stringify(reply) };
          } finally {
            unwatch?.();
          }
        }, failed),
        forget: (effect, runner) => {
          const { id, key, session_id, remote_id } = effect as unknown as {
            id: string;
            key: string;
            session_id: string;
            remote_id: string | null;
          };
          runner.runTask(`upload:forget:${id}`, async () => {
            await this.store.remove(PrivateFileStore.key(deps.scope, id)).catch(() => {});
            const client = deps.client();
            if (remote_id && client && key === deps.composerKey()) {
              await client.removeAttachment(session_id, remote_id).catch(() => {});
            }
          });
        },
      },
    });
  }

  snapshot(): UploadSnapshot {
    return this.host.snapshot();
  }

  dispatch(event: WorkflowEvent) {
    return this.host.dispatch(event);
  }

  // The composer's facts; the stored list is read when the key is new to the workflow.
  setSource(source: UploadSource): void {
    let document: string | null;
    try {
      document = this.storage.getItem(filesStorageKey(source.key));
    } catch {
      document = 'unreadable';
    }
    this.host.dispatch({ type: 'source', source, document });
  }

  storageReady(key: string): boolean {
    return this.workflow.storage_ready(key);
  }

  async flushWrites(key?: string): Promise<void> {
    await this.writes.flush();
    if (key !== undefined && !this.workflow.storage_ready(key)) {
      throw new Error('Attachment storage unavailable');
    }
  }

  // Settles once no save and no step task is left, including those they started.
  async idle(): Promise<void> {
    for (;;) {
      await this.writes.flush();
      await this.host.idle();
      if (this.unsaved === 0) return;
    }
  }

  // Copies the files one at a time into private storage and hands them to the workflow; stops as
  // soon as `unchanged` turns false (the selection changed) or files cannot be added.
  async attachFiles(files: Iterable<File>, unchanged: () => boolean = () => true): Promise<void> {
    for (const file of files) {
      const key = this.snapshot().key;
      if (!unchanged() || key === null || !this.snapshot().can_add) return;
      this.host.dispatch({ type: 'begin_selection', key });
      const token = this.snapshot().copy_token;
      if (token === null) return;
      const id = randomUuid();
      const storeKey = PrivateFileStore.key(this.deps.scope, id);
      let stored = false;
      try {
        const inspected = await inspectFile(id, file.name, file.type || 'application/octet-stream', file);
        await this.store.put(storeKey, file);
        stored = true;
        if (!unchanged()) {
          await this.store.remove(storeKey).catch(() => {});
          this.host.dispatch({ type: 'copied', key, token, file: null });
          return;
        }
        this.host.dispatch({ type: 'copied', key, token, file: inspected });
        await this.writes.flush();
      } catch {
        if (stored) await this.store.remove(storeKey).catch(() => {});
        this.host.dispatch({ type: 'copied', key, token, file: null });
      }
    }
  }

  // Uploads a draft's files once it has become a session; settles when the list of `key` is
  // quiet: resolved when every file is ready.
  prepare(key: string, signal?: AbortSignal): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const done = (error?: Error) => {
        this.listeners.delete(check);
        signal?.removeEventListener('abort', onAbort);
        if (error) reject(error);
        else resolve();
      };
      const onAbort = () => done(new Error('Attachment preparation cancelled'));
      const check = () => {
        const snapshot = this.snapshot();
        if (snapshot.key !== key) return done(new Error('Attachment preparation cancelled'));
        if (snapshot.busy || snapshot.saving) return;
        if (snapshot.all_ready) done();
        else done(new Error('Attachments need attention'));
      };
      if (signal?.aborted) return onAbort();
      signal?.addEventListener('abort', onAbort, { once: true });
      this.listeners.add(check);
      this.host.dispatch({ type: 'prepare', key });
      check();
    });
  }

  close(): void {
    this.host.close();
    this.listeners.clear();
  }

  private clientFor(request: UploadRequest): UploadClient {
    const client = this.deps.client();
    if (!client || request.key !== this.deps.composerKey()) throw new Error('Transport changed');
    return client;
  }

  private async readCopy(request: UploadRequest) {
    const blob = await this.store.get(PrivateFileStore.key(this.deps.scope, request.file.id));
    if (!blob) throw new Error('Private file unavailable');
    const file = await inspectFile(request.file.id, request.file.name, request.file.mime, blob);
    return { blob, file };
  }

  private async inspectCopy(request: UploadRequest) {
    return (await this.readCopy(request)).file;
  }
}
