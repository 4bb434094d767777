// The page-side wrappers of the module's UploadWorkflow (a draft's or session's file list and its
// uploads) and AttachmentWorkflow (the transcript's attachment reader).
import { type ClientModule, WasmWorkflow } from './client';

export interface UploadFile {
  id: string;
  name: string;
  mime: string;
  bytes: number;
  sha256: string;
  width: number;
  height: number;
}

export type UploadPhase = 'queued' | 'inspect' | 'begin' | 'put' | 'wait' | 'local' | 'ready' | 'failed';

export interface UploadRow {
  file: UploadFile;
  remote_id: string | null;
  reference: string | null;
  phase: UploadPhase;
  progress: number;
  error: string | null;
  can_retry: boolean;
  can_remove: boolean;
}

export interface ComposerFile {
  id: string;
  name: string;
  mime: string;
  bytes: number;
  ready: boolean;
  reference: string | null;
}

export interface UploadSnapshot {
  copy_token: number | null;
  revision: number;
  key: string | null;
  rows: UploadRow[];
  files: ComposerFile[];
  error: string | null;
  storage_failed: boolean;
  corrupt: boolean;
  saving: boolean;
  busy: boolean;
  can_add: boolean;
  all_ready: boolean;
}

export interface UploadSource {
  key: string;
  session_id: string;
  is_draft: boolean;
  connected: boolean;
  can_edit: boolean;
  supported: boolean;
  mime_types: string[];
  max_files: number;
  max_file_bytes: number;
  max_total_bytes: number;
  // The capabilities' maxImagePixels; 0 when they name none.
  max_pixels: number;
}

export interface UploadRequest {
  token: number;
  stage: 'inspect' | 'begin' | 'put';
  key: string;
  session_id: string;
  file: UploadFile;
  remote_id: string | null;
}

export class UploadWorkflow extends WasmWorkflow<UploadSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'UploadWorkflow', {});
  }

  storage_ready(key: string): boolean {
    return this.call('storage_ready', key);
  }
}

export interface AttachmentRecord {
  id: string;
  name: string;
  mime_type: string;
  size_bytes: number;
  width?: number;
  height?: number;
}

export interface AttachmentKey {
  scope: string;
  session_id: string;
  file: AttachmentRecord;
}

export interface AttachmentRequest {
  key: AttachmentKey;
  token: number;
  action: 'load' | 'open' | 'save';
}

export interface AttachmentSnapshot {
  revision: number;
  key: AttachmentKey | null;
  ready_token: number | null;
  preview_kind: 'none' | 'text' | 'image';
  loading: boolean;
  busy: boolean;
  progress: number;
  error: string | null;
  status: string | null;
  can_select: boolean;
  can_retry: boolean;
  can_open: boolean;
  can_save: boolean;
}

export class AttachmentWorkflow extends WasmWorkflow<AttachmentSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'AttachmentWorkflow', {});
  }

  // The attachments of a transcript item (its own or its provider item's).
  files(item: unknown): AttachmentRecord[] {
    return this.call<{ files: AttachmentRecord[] }>('files', item).files;
  }
}
