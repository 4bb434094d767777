// The page-side wrapper of the module's ConversationWorkflow and of the five functions that turn
// its transcript into rows, labels, details, usage and notices. Absent values are absent members.
import { type ClientModule, WasmWorkflow } from './client';

export interface ConversationItem {
  session_id: string;
  item_id: string;
  first_seq: number;
  last_seq: number;
  kind: string;
  status: string;
  title?: string;
  content: string;
  live_preview?: string;
  preview_incomplete: boolean;
}

export interface ConversationHeader {
  revision: number;
  generation: number;
  session_id?: string;
  source_revision: number;
  read_through_seq: number;
  connected: boolean;
  read_only: boolean;
  loaded: boolean;
  loading: boolean;
  has_more: boolean;
  has_newer: boolean;
  following_latest: boolean;
  can_load_older: boolean;
  can_retry: boolean;
  error?: string;
}

export interface ConversationSnapshot {
  header: ConversationHeader;
  items: ConversationItem[];
}

export interface ConversationPatch {
  header: ConversationHeader;
  reset: boolean;
  items: ConversationItem[];
  removed_item_ids: string[];
  order?: string[];
}

export type ConversationRequestKind = 'focus' | 'older' | 'latest';

export interface ConversationRequest {
  token: number;
  generation: number;
  kind: ConversationRequestKind;
  session_id: string;
}

export type ConversationEvent =
  | { type: 'context'; context: { session_id?: string; connected: boolean; read_only: boolean } }
  | { type: 'reset_transport' }
  | { type: 'window'; generation: number; json: string }
  | { type: 'bounds'; generation: number; session_id: string; ids: string[]; has_more: boolean; has_newer: boolean }
  | { type: 'durable'; generation: number; session_id: string; seq: number; kind: string; payload: string }
  | { type: 'stream'; generation: number; session_id: string; stream_id: string; seq: number; payload: string }
  | { type: 'older' }
  | { type: 'latest' }
  | { type: 'retry' }
  | { type: 'viewport'; at_latest: boolean }
  | { type: 'failure'; generation: number; session_id: string }
  | { type: 'request_failed'; token: number }
  | { type: 'timer_fired'; token: number }
  | { type: 'close' };

export type ConversationEffect =
  | { type: 'request'; request: ConversationRequest }
  | { type: 'cancel_request'; token: number }
  | { type: 'schedule'; token: number; delay_ms: number }
  | { type: 'cancel_timer'; token: number }
  | { type: 'release'; session_id: string };

export interface ConversationTransition {
  revision: number;
  generation: number;
  accepted: boolean;
  effects: ConversationEffect[];
}

export class ConversationWorkflow extends WasmWorkflow<ConversationSnapshot, ConversationEvent> {
  constructor(module: ClientModule, counters?: { revision?: number; generation?: number; request?: number }) {
    super(module, 'ConversationWorkflow', counters);
  }

  override dispatch(event: ConversationEvent): ConversationTransition {
    return this.call('dispatch', event);
  }

  patch_since(revision?: number): ConversationPatch | undefined {
    const patch = this.call<ConversationPatch | null>('patch_since', revision ?? null);
    return patch ?? undefined;
  }

  header(): ConversationHeader {
    return this.call('header');
  }
}

export interface ActivityEntry {
  id: string;
  kind: string;
  status: string;
}

export interface ActivityRow {
  id: string;
  kind: 'work' | 'item';
  item_ids: string[];
  status: string;
  label: string;
  failed: boolean;
  preview_item_id?: string;
}

export interface ActivityContent {
  label: string;
  command?: string;
  output?: string;
  detail_available: boolean;
}

export interface UsageCounts {
  input?: number;
  output?: number;
  cached_input?: number;
  cache_creation?: number;
  reasoning?: number;
  total?: number;
}

export interface ConversationUsage {
  context_used?: number;
  context_size?: number;
  last_request?: UsageCounts;
  turn?: UsageCounts;
  session_total?: UsageCounts;
  cost?: number;
  currency?: string;
}

export interface TerminalNotice {
  title: string;
  detail: string;
  failed: boolean;
}

// The five pure functions over one loaded module.
export class ActivityFunctions {
  constructor(private readonly module: ClientModule) {}

  activityRows(entries: ActivityEntry[], previous: ActivityRow[] = []): ActivityRow[] {
    return (this.module.callFunction('activity_rows', { entries, previous }) as { rows: ActivityRow[] }).rows;
  }

  activityContent(kind: string, content: string, title?: string, livePreview?: string): ActivityContent {
    const arg: Record<string, string> = { kind, content };
    if (title !== undefined) arg.title = title;
    if (livePreview !== undefined) arg.live_preview = livePreview;
    return this.module.callFunction('activity_content', arg) as ActivityContent;
  }

  activityDetail(text: string): string | undefined {
    return (this.module.callFunction('activity_detail', text) as string | null) ?? undefined;
  }

  conversationUsage(content: string): ConversationUsage | undefined {
    return (this.module.callFunction('conversation_usage', content) as ConversationUsage | null) ?? undefined;
  }

  terminalNotice(kind: string, status: string, item: string): TerminalNotice | undefined {
    return (this.module.callFunction('terminal_notice', { kind, status, item }) as { notice?: TerminalNotice })
      .notice;
  }
}
