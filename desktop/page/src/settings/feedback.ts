// The Report an issue form's controller: it runs the FeedbackWorkflow's effects, keeps the chosen
// files' bytes in memory until they are sent or discarded, and sends the one POST itself.
import { type ClientModule, WasmWorkflow } from '../wasm/client';
import { WorkflowHost } from '../workflow/host';
import type { Effect, EffectRunner, WorkflowEvent } from '../workflow/runner';

export const APP_VERSION = '0.4.10';
const MAX_CONVERSATION_BYTES = 10_485_760;
const REPLY_LIMIT = 1_024;
const PREVIEW_BYTES = 16_384;

export interface FeedbackFile {
  id: string;
  name: string;
  mime: string;
  bytes: number;
}

export interface FeedbackSnapshot {
  revision: number;
  open: boolean;
  kind: 'bug_report' | 'feature_request';
  summary: string;
  description: string;
  email: string;
  include_diagnostics: boolean;
  include_conversation: boolean;
  diagnostics?: string;
  conversation?: FeedbackFile;
  files: FeedbackFile[];
  collecting: boolean;
  picking: boolean;
  sending: boolean;
  locked: boolean;
  can_send: boolean;
  can_close: boolean;
  can_attach: boolean;
  email_error?: string;
  error?: string;
  receipt?: string;
  send_label: string;
  max_file_bytes: number;
  max_total_bytes: number;
  max_files: number;
}

// What the overlay knows about the page when the form collects its diagnostics.
export interface FeedbackContext {
  screen?: string;
  connection_state?: string;
  agent?: { version?: string; provider?: string; model?: string; adapter_version?: string; runtime_version?: string };
  errors?: string[];
  conversation?: string;
}

export class FeedbackWorkflow extends WasmWorkflow<FeedbackSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'FeedbackWorkflow');
  }
}

// A file's name as sent: the last path segment without control characters, at most 255 UTF-16
// code units.
export function feedbackFileName(path: string): string {
  const segment = path.split(/[/\\]/).pop() ?? '';
  let name = '';
  for (let i = 0; i < segment.length; i++) {
    const unit = segment.charCodeAt(i);
    if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) continue;
    name += segment[i];
  }
  name = name.slice(0, 255);
  return name === '' ? 'attachment' : name;
}

async function readReply(response: Response): Promise<string> {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > REPLY_LIMIT) {
      await reader.cancel().catch(() => {});
      return '';
    }
    chunks.push(value);
  }
  const all = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.length;
  }
  return new TextDecoder().decode(all);
}

export interface FeedbackControllerOptions {
  module: ClientModule;
  // The service's address; without one the form says it is unavailable.
  endpoint?: string;
  context: () => FeedbackContext | undefined;
  chooseFiles: () => Promise<File[]>;
  onChange: (snapshot: FeedbackSnapshot) => void;
  fetch?: typeof fetch;
  platform?: string;
}

export class FeedbackController {
  private readonly host: WorkflowHost<FeedbackSnapshot>;
  private readonly stored = new Map<string, Uint8Array>();
  private readonly fetcher: typeof fetch;

  constructor(private readonly options: FeedbackControllerOptions) {
    this.fetcher = options.fetch ?? ((input, init) => fetch(input, init));
    const run =
      (body: (effect: Effect, signal: AbortSignal) => Promise<WorkflowEvent>) =>
      (effect: Effect, runner: EffectRunner, key: string) =>
        runner.runTask(key, async (signal, emit) => emit(await body(effect, signal)));
    this.host = new WorkflowHost<FeedbackSnapshot>({
      instance: new FeedbackWorkflow(options.module),
      prefix: 'feedback:',
      onChange: options.onChange,
      timerEvent: (effect) => ({ type: 'timer', token: effect.token, kind: effect.kind }),
      handlers: {
        collect: run(async (effect, signal) => this.collect(Number(effect.token), signal)),
        pick: run(async (effect, signal) => this.pick(effect, signal)),
        submit: run(async (effect, signal) => this.submit(effect, signal)),
        discard: (effect) => {
          for (const id of effect.ids as string[]) this.stored.delete(id);
        },
      },
      finalizer: () => this.stored.clear(),
    });
    this.dispatch({ type: 'open', configured: Boolean(options.endpoint) });
  }

  dispatch(event: WorkflowEvent): void {
    this.host.dispatch(event);
  }

  snapshot(): FeedbackSnapshot {
    return this.host.snapshot();
  }

  // The first 16 KiB of a stored file, as text.
  preview(id: string): string {
    const bytes = this.stored.get(id);
    return bytes ? new TextDecoder().decode(bytes.subarray(0, PREVIEW_BYTES)) : '';
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  dispose(): void {
    this.host.close();
    this.stored.clear();
  }

  private async collect(token: number, signal: AbortSignal): Promise<WorkflowEvent> {
    try {
      const context = this.options.context() ?? {};
      const diagnostics = JSON.stringify({
        client: {
          platform: 'desktop',
          app_version: APP_VERSION,
          os: this.options.platform ?? (typeof navigator === 'undefined' ? '' : navigator.platform),
          screen: context.screen ?? 'settings',
          connection_state: context.connection_state ?? 'disconnected',
        },
        agent: context.agent ?? {},
        errors: context.errors ?? [],
      });
      const event: WorkflowEvent = { type: 'collected', token, diagnostics };
      const text = context.conversation;
      if (text) {
        const bytes = new TextEncoder().encode(text);
        if (bytes.length <= MAX_CONVERSATION_BYTES && !signal.aborted) {
          const id = crypto.randomUUID();
          this.stored.set(id, bytes);
          event.conversation = { id, name: 'conversation.txt', mime: 'text/plain', bytes: bytes.length };
        }
      }
      return event;
    } catch {
      return { type: 'collected', token };
    }
  }

  private async pick(effect: Effect, signal: AbortSignal): Promise<WorkflowEvent> {
    const token = Number(effect.token);
    const taken: string[] = [];
    try {
      const chosen = await this.options.chooseFiles();
      let total = 0;
      if (chosen.length > Number(effect.max_files)) throw new Error('File selection unavailable');
      for (const file of chosen) {
        total += file.size;
        if (file.size > Number(effect.max_file_bytes) || total > Number(effect.max_total_bytes)) {
          throw new Error('File selection unavailable');
        }
      }
      const files: FeedbackFile[] = [];
      for (const file of chosen) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        if (signal.aborted) break;
        const id = crypto.randomUUID();
        this.stored.set(id, bytes);
        taken.push(id);
        files.push({ id, name: feedbackFileName(file.name), mime: file.type || 'application/octet-stream', bytes: bytes.length });
      }
      return { type: 'picked', token, files, failure: false };
    } catch {
      for (const id of taken) this.stored.delete(id);
      return { type: 'picked', token, files: [], failure: true };
    }
  }

  private async submit(effect: Effect, signal: AbortSignal): Promise<WorkflowEvent> {
    const request = effect.request as { token: number; report_json: string; files: FeedbackFile[] };
    const reply = (status: number, json = '') => ({ type: 'reply', token: request.token, status, json });
    try {
      const form = new FormData();
      form.append('report', request.report_json);
      for (const file of request.files) {
        const bytes = this.stored.get(file.id);
        if (!bytes || bytes.length !== file.bytes) throw new Error('File unavailable');
        form.append('attachments', new File([bytes as BlobPart], file.name, { type: file.mime }), file.name);
      }
      const response = await this.fetcher(`${this.options.endpoint}/feedback/v1/feedback`, {
        method: 'POST',
        body: form,
        credentials: 'omit',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        signal,
      });
      return reply(response.status, await readReply(response));
    } catch {
      return reply(0);
    }
  }
}
