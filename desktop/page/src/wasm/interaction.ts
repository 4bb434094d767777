// The page-side wrappers of the module's session workflows around a running turn: the pending
// approval or question card, stopping a turn, saved item details and read receipts.
import { type ClientModule, WasmObject, WasmWorkflow } from './client';

export type ResponseResult = 'accepted' | 'rejected' | 'uncertain';

// --- Approvals and questions -------------------------------------------------------------------

export interface InteractionKey {
  scope: string;
  session_id: string;
  item_id: string;
  content_revision: string;
}

export interface InteractionSource {
  scope: string;
  session_id?: string;
  connected: boolean;
  writable: boolean;
  fresh: boolean;
  loaded: boolean;
  sessions: Array<{ session_id: string; pending_item_id?: string }>;
  items: Array<{ item_id: string; kind: string; status: string; title?: string; content: string }>;
}

export interface InteractionAction {
  id: string;
  label: string;
  scope_description?: string;
}

export interface InteractionPrompt {
  key: InteractionKey;
  kind: 'approval' | 'question';
  title: string;
  details?: string;
  actions: InteractionAction[];
  options: string[];
  multiple: boolean;
  allow_custom: boolean;
  selected: string[];
  custom?: string;
  can_edit: boolean;
  can_submit: boolean;
  submitting: boolean;
  can_retry: boolean;
  message?: string;
}

export interface InteractionSnapshot {
  revision: number;
  prompt?: InteractionPrompt;
  needs_latest: boolean;
}

export interface InteractionRequest {
  token: number;
  scope: string;
  session_id: string;
  item_id: string;
  kind: 'approval' | 'question';
  command_id: string;
  action_id?: string;
  answers?: string[];
}

export class InteractionWorkflow extends WasmWorkflow<InteractionSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'InteractionWorkflow');
  }
}

// --- Stopping a turn ---------------------------------------------------------------------------

export interface StopSource {
  scope: string;
  connected: boolean;
  writable: boolean;
  fresh: boolean;
  sessions: Array<{ session_id: string; active_turn_id?: string }>;
}

export interface StopRequest {
  token: number;
  scope: string;
  session_id: string;
  turn_id: string;
  command_id: string;
}

export interface StopState {
  session_id: string;
  active_turn_id?: string;
  can_stop: boolean;
  stopping: boolean;
  can_retry: boolean;
  message?: string;
}

export interface StopSnapshot {
  revision: number;
  sessions: StopState[];
}

export class StopWorkflow extends WasmWorkflow<StopSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'StopWorkflow');
  }
}

// --- Saved item details ------------------------------------------------------------------------

export interface DetailContext {
  scope: string;
  session_id: string;
  connected: boolean;
  supported: boolean;
}

export interface DetailKey {
  scope: string;
  session_id: string;
  item_id: string;
  snapshot_seq: number;
}

export interface DetailRequest {
  key: DetailKey;
  token: number;
  offset: number;
}

export interface DetailSnapshot {
  revision: number;
  key?: DetailKey;
  text?: string;
  offset: number;
  loading: boolean;
  error?: string;
  can_open: boolean;
  can_next: boolean;
  can_first: boolean;
  can_retry: boolean;
}

export class DetailWorkflow extends WasmWorkflow<DetailSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'DetailWorkflow');
  }
}

// --- Read receipts -----------------------------------------------------------------------------

export interface ReadReceiptKey {
  scope: string;
  session_id: string;
  generation: number;
  revision: number;
}

export interface ReadReceiptRequest {
  key: ReadReceiptKey;
  token: number;
  seq: number;
  command_id: string;
}

// The workflow has no snapshot: its transitions carry effects only.
export class ReadReceiptWorkflow extends WasmObject {
  constructor(module: ClientModule) {
    super(module, 'ReadReceiptWorkflow');
  }

  dispatch(event: { type: string; [k: string]: unknown }): {
    revision: number;
    effects: Array<{ type: string; [k: string]: unknown }>;
  } {
    const transition = this.call<{ effects: Array<{ type: string; [k: string]: unknown }> }>('dispatch', event);
    return { revision: 0, effects: transition.effects };
  }

  is_effect_current(effect: { type: string }): boolean {
    return this.call('is_effect_current', effect);
  }
}
