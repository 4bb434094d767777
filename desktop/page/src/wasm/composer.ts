// The page-side wrappers of the module's ComposerWorkflow and ModelCatalogWorkflow, and of the
// rule that reads an acknowledgement of "session.create".
import { type ClientModule, WasmWorkflow } from './client';

export interface ComposerChoice {
  id: string;
  label: string;
}

export interface ComposerModel {
  id: string;
  label: string;
  thinking: ComposerChoice[];
  default_thinking?: string;
  supports_default: boolean;
  is_default: boolean;
}

export interface ComposerFile {
  id: string;
  name: string;
  mime: string;
  bytes: number;
  ready: boolean;
  reference?: Record<string, unknown>;
}

export interface ComposerSource {
  key: string;
  session_id: string;
  harness: string;
  workspace_id: string;
  harnesses: ComposerChoice[];
  connected: boolean;
  writable: boolean;
  working: boolean;
  preparing: boolean;
  is_draft: boolean;
  models_loaded: boolean;
  models_loading: boolean;
  models_failed: boolean;
  models: ComposerModel[];
  default_model?: string;
  default_thinking?: string;
  files: ComposerFile[];
  attachments_supported: boolean;
  image_only: boolean;
  mime_types: string[];
  max_files: number;
  max_file_bytes: number;
  max_total_bytes: number;
}

export interface ComposerSessionRef {
  session_id: string;
  workspace_id: string;
  harness: string;
}

export interface ComposerCreate {
  key: string;
  session_key: string;
  session: ComposerSessionRef;
  command_id: string;
}

export interface ComposerSend {
  key: string;
  session_id: string;
  command_id: string;
  payload: string;
}

export interface ComposerPolicy {
  supported: boolean;
  mode: string;
  revision: number;
  choices: ComposerChoice[];
}

export interface ComposerAuthentication {
  supported: boolean;
  ready: boolean;
  state: string;
}

export interface ComposerSnapshot {
  creation: { request: ComposerCreate; busy: boolean; can_retry: boolean } | null;
  revision: number;
  source: Partial<ComposerSource>;
  text: string;
  text_revision: number;
  editor_revision: number;
  model_id?: string;
  thinking_id?: string;
  model_label: string;
  thinking: ComposerChoice[];
  supports_default_thinking: boolean;
  can_send: boolean;
  can_retry: boolean;
  can_edit_options: boolean;
  can_edit_files: boolean;
  sending: boolean;
  uncertain: boolean;
  policy: ComposerPolicy | null;
  authentication: ComposerAuthentication | null;
  authentication_loading: boolean;
  authentication_failed: boolean;
  can_open_authentication: boolean;
  can_refresh_authentication: boolean;
  permissions_loading: boolean;
  permissions_failed: boolean;
  permission_pending: boolean;
  permissions_uncertain: boolean;
  selection_unavailable: boolean;
  harness_unavailable: boolean;
  message?: string;
  storage_failed: boolean;
  last_result?: string;
}

export type SendResult = 'accepted' | 'rejected' | 'uncertain';

export type ComposerEvent =
  | { type: 'source'; source: ComposerSource; document: string | null }
  | { type: 'sessions'; sessions: ComposerSessionRef[] }
  | { type: 'edit'; text: string }
  | { type: 'model' | 'thinking'; id: string | null }
  | { type: 'send'; command_id: string }
  | { type: 'create'; session_id: string; session_key: string; command_id: string; send_id: string }
  | { type: 'saved'; key: string; token: number; success: boolean }
  | { type: 'reply'; key: string; command_id: string; result: SendResult }
  | { type: 'deadline' | 'creation_deadline'; key: string; command_id: string }
  | { type: 'permission'; mode: string }
  | { type: 'harness'; id: string }
  | { type: 'authentication_loaded'; key: string; token: number; authentication: ComposerAuthentication | null }
  | { type: 'permissions_loaded'; key: string; token: number; policy: ComposerPolicy | null }
  | { type: 'permission_finished'; token: number; success: boolean }
  | { type: 'creation_reply'; request: ComposerCreate; result: SendResult }
  | { type: 'creation_activated'; request: ComposerCreate; source: ComposerSource }
  | { type: 'creation_activation_failed'; request: ComposerCreate }
  | { type: 'creation_prepared'; key: string; command_id: string; success: boolean }
  | {
      type:
        | 'retry'
        | 'retry_creation'
        | 'retry_storage'
        | 'refresh_authentication'
        | 'refresh_permissions'
        | 'close';
    };

export class ComposerWorkflow extends WasmWorkflow<ComposerSnapshot, ComposerEvent> {
  constructor(module: ClientModule) {
    super(module, 'ComposerWorkflow');
  }
}

export function creationAcknowledgement(module: ClientModule, status: number, message?: string): SendResult {
  const arg: { status: number; message?: string } = { status };
  if (message !== undefined) arg.message = message;
  return module.callFunction('creation_acknowledgement', arg) as SendResult;
}

export interface ModelCatalogSource {
  key: string;
  scope: string;
  session_id: string;
  harness: string;
  workspace_id: string;
  is_draft: boolean;
  connected: boolean;
  active: boolean;
}

export interface ModelCatalogSnapshot {
  revision: number;
  source: Partial<ModelCatalogSource>;
  loaded: boolean;
  loading: boolean;
  error?: string;
  models: ComposerModel[];
  harnesses: ComposerChoice[];
  default_model?: string;
  default_thinking?: string;
  attachments?: string;
}

export type ModelCatalogEvent =
  | { type: 'source'; source: ModelCatalogSource }
  | { type: 'loaded'; token: number; json?: string }
  | { type: 'timer'; token: number; kind: 'retry' | 'deadline' | 'budget' }
  | { type: 'refresh' | 'notify' | 'reset_transport' | 'close' };

export class ModelCatalogWorkflow extends WasmWorkflow<ModelCatalogSnapshot, ModelCatalogEvent> {
  constructor(module: ClientModule) {
    super(module, 'ModelCatalogWorkflow');
  }
}
