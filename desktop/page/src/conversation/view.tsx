// One session's transcript: rows far from the viewport are not drawn, the viewport follows the
// newest output until the reader scrolls away, replies are Markdown. Every text that comes from
// the agent is set as text, apart from the Markdown blocks, whose renderer escapes it.
import {
  batch,
  createComputed,
  createEffect,
  createMemo,
  createSignal,
  For,
  Match,
  onCleanup,
  onMount,
  Show,
  Switch,
  type Accessor,
  type JSX,
  type Setter,
} from 'solid-js';
import { ActivityDot } from '../components/ActivityDot';
import { copyText } from '../components/copyText';
import { icon } from '../components/icons';
import type {
  ActivityContent,
  ActivityEntry,
  ActivityFunctions,
  ActivityRow,
  ConversationItem,
  ConversationSnapshot,
  ConversationUsage,
  UsageCounts,
} from '../wasm/conversation';
import { ScrollFollower } from './follower';
import { previewGrowth } from './host';
import { COPY_FAILED, COPY_RESET_MS, MarkdownBlock, type OpenUrl } from './MarkdownBlock';
import { OpenedRows } from './opened';
import { ReadVisibilityTracker, type ReadReceipts } from './reads';
import { groupRows, ROW_GROUP_CLASS, RowMountRegistry } from './rows';
import './conversation.css';

export const DISCONNECTED_NOTICE = 'Connection interrupted. Your loaded messages are still here.';
export const PREVIEW_INTERRUPTED = 'Live output was interrupted. The saved response will appear when available.';
export const DETAIL_UNAVAILABLE = 'Full output isn\u2019t available on this connection.';

export interface ConversationActions {
  retry(): void;
  older(): void;
  latest(): void;
  viewport(atLatest: boolean): void;
}

export interface ConversationViewProps {
  state: ConversationSnapshot;
  controller: ConversationActions;
  functions: ActivityFunctions;
  openUrl: OpenUrl;
  title: string;
  readOnly?: boolean;
  // The read receipts, told whether the newest part is in view.
  reads?: ReadReceipts;
  // The saved-content panel of an expanded item whose full output the agent keeps.
  savedDetail?: (item: ConversationItem) => JSX.Element;
  // Drawn at the foot of each shown item (the attachments it carries).
  itemFooter?: (item: ConversationItem) => JSX.Element;
}

type Json = Record<string, unknown>;

function parseObject(text: string): Json {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Json) : {};
  } catch {
    return {};
  }
}

// The item's record: its provider item (with the outer detail flag) when it has one.
export function recordOf(content: string): Json {
  const outer = parseObject(content);
  const provider = outer.providerItem;
  if (typeof provider === 'object' && provider !== null && !Array.isArray(provider)) {
    const record: Json = { ...(provider as Json) };
    if ('historyDetailAvailable' in outer) record.historyDetailAvailable = outer.historyDetailAvailable;
    return record;
  }
  return outer;
}

export function flattened(value: unknown): string {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(flattened).filter((t) => t !== '').join('\n\n');
  if (typeof value === 'object' && value !== null) {
    const object = value as Json;
    for (const key of ['text', 'output_text', 'content']) if (key in object) return flattened(object[key]);
  }
  return '';
}

function firstPresent(record: Json, keys: string[]): string {
  for (const key of keys) if (key in record && record[key] !== undefined && record[key] !== null) return flattened(record[key]);
  return '';
}

export function replyText(item: ConversationItem, record: Json): string {
  if (item.live_preview) return item.live_preview;
  return firstPresent(record, ['text', 'content', 'summary', 'output']);
}

export function promptText(item: ConversationItem, record: Json): string {
  if (item.kind === 'turn') return flattened(record.prompt);
  if (record.role === 'user') return firstPresent(record, ['text', 'content']);
  return '';
}

const ACTIVITY_KINDS = new Set(['command', 'tool', 'file_change', 'reasoning']);
const NO_CONTENT: ActivityContent = { label: '', detail_available: false };

// The part of a live preview that decides a label: its first line that is not blank, and no
// more than the label keeps of it.
export function previewHead(preview: string): string {
  const start = preview.search(/\S/);
  if (start < 0) return preview.slice(0, 1);
  const lineStart = preview.lastIndexOf('\n', start) + 1;
  const end = preview.indexOf('\n', start);
  return preview.slice(lineStart, Math.min(end < 0 ? preview.length : end, lineStart + 8192));
}

// activity_content with a live preview that can be megabytes long: the module sees only the
// preview's head, and the output, which is the preview itself whenever it is not blank, is
// taken from the item.
function contentOf(functions: ActivityFunctions, item: ConversationItem): ActivityContent {
  const preview = item.live_preview;
  if (preview === undefined || preview.length <= 8192) {
    return functions.activityContent(item.kind, item.content, item.title, preview);
  }
  const content = functions.activityContent(item.kind, item.content, item.title, previewHead(preview));
  return content.output !== undefined ? { ...content, output: preview } : content;
}
const STATES = new Set(['running', 'completed', 'failed', 'error', 'pending', 'waiting', 'cancelled']);

// Only known states reach the stylesheet; anything else draws as a plain dot.
function dotState(status: string): string {
  if (status === 'pending' || status === 'awaiting_input') return 'waiting';
  return STATES.has(status) ? status : 'unknown';
}

function Chevron(): JSX.Element {
  const svg = icon('chevron-right');
  return (
    <span class="qz-activity-chevron" aria-hidden="true">
      {svg}
    </span>
  );
}

function ReplyCopyButton(props: { text: string }): JSX.Element {
  const [label, setLabel] = createSignal('Copy');
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));
  const copy = async (): Promise<void> => {
    try {
      await copyText(props.text);
      setLabel('Copied');
    } catch {
      setLabel(COPY_FAILED);
    }
    clearTimeout(timer);
    timer = setTimeout(() => setLabel('Copy'), COPY_RESET_MS);
  };
  return (
    <button
      type="button"
      class="qz-conversation__copy"
      aria-label="Copy reply as Markdown"
      aria-live="polite"
      onClick={() => void copy()}
    >
      {label()}
    </button>
  );
}

interface ViewContext {
  functions: ActivityFunctions;
  // Items recorded as running whose turn has ended since: nothing streams into them any more.
  stranded: () => ReadonlySet<string>;
  openUrl: OpenUrl;
  opened: OpenedRows;
  savedDetail?: (item: ConversationItem) => JSX.Element;
  itemFooter?: (item: ConversationItem) => JSX.Element;
}

function TranscriptItemView(props: { item: ConversationItem; context: ViewContext }): JSX.Element {
  // Snapshots swap only the items that changed: the rest keep their object and draw nothing anew.
  const item = createMemo(() => props.item);
  // A streamed part changes the item but not its recorded content: what is read from that
  // content is worked out again only when the content changes.
  const contentText = createMemo(() => item().content);
  const record = createMemo(() => recordOf(contentText()));
  const reply = createMemo(() => replyText(item(), record()));
  const prompt = createMemo(() => promptText(item(), record()));
  // Only the four activity kinds show it; a message streaming megabytes never pays for it.
  const content = createMemo(() =>
    ACTIVITY_KINDS.has(item().kind) ? contentOf(props.context.functions, item()) : NO_CONTENT,
  );
  const notice = createMemo(() =>
    props.context.functions.terminalNotice(item().kind, item().status, JSON.stringify(record())),
  );
  const hidden = createMemo(() => {
    const current = item();
    if (current.kind === 'notice' && notice()) return true;
    if (
      current.kind === 'reasoning' &&
      current.status === 'completed' &&
      reply() === '' &&
      !current.preview_incomplete &&
      record().historyDetailAvailable !== true
    ) {
      return true;
    }
    return current.kind === 'turn' && prompt() === '' && reply() === '';
  });
  const label = (): string => {
    const current = item();
    if (ACTIVITY_KINDS.has(current.kind)) return content().label;
    return current.title || flattened(record().title) || current.kind.replaceAll('_', ' ');
  };
  const open = (): boolean => props.context.opened.items.ids().has(item().item_id);
  // The card's shape changes rarely; its texts change with every streamed part.
  const shape = createMemo(() => {
    if (prompt() !== '') return 'prompt';
    const kind = item().kind;
    return kind !== 'message' && kind !== 'turn' ? 'activity' : 'reply';
  });
  const activityBody = (): string => reply() || firstPresent(record(), ['description', 'prompt', 'result']);
  const running = (): boolean => item().status === 'running' && !props.context.stranded().has(item().item_id);
  // A reply cut for the transcript (or kept only in history) is read whole from the saved detail.
  const readMore = (): boolean =>
    (item().kind === 'message' || item().kind === 'turn') && record().historyDetailAvailable === true;

  return (
    <>
      <Show when={!hidden()}>
        <article
          class="qz-conversation__item"
          classList={{ 'qz-conversation__item--user': shape() === 'prompt' }}
          data-item-id={item().item_id}
        >
          <Switch>
            <Match when={shape() === 'prompt'}>
              <div class="qz-conversation__prompt">
                <MarkdownBlock text={prompt()} openUrl={props.context.openUrl} />
              </div>
            </Match>
            <Match when={shape() === 'activity'}>
              <details
                class="qz-conversation__activity"
                open={open()}
                onToggle={(event) => {
                  if (event.target !== event.currentTarget) return;
                  props.context.opened.items.set(item().item_id, (event.currentTarget as HTMLDetailsElement).open);
                }}
              >
                <summary>
                  <Chevron />
                  <strong>{label()}</strong>
                  <span class="qz-conversation__activity-status">
                    <ActivityDot state={dotState(item().status)} />
                    {item().status.replaceAll('_', ' ')}
                  </span>
                </summary>
                <Show when={open()}>
                  <Show
                    when={ACTIVITY_KINDS.has(item().kind)}
                    fallback={<MarkdownBlock text={activityBody()} openUrl={props.context.openUrl} />}
                  >
                    <Show when={content().command}>
                      <pre class="qz-conversation__command">
                        <code>{content().command}</code>
                      </pre>
                    </Show>
                    <Show when={content().output}>
                      <pre class="qz-conversation__output">
                        <code>{content().output}</code>
                      </pre>
                    </Show>
                  </Show>
                  <Show when={!content().detail_available}>
                    <details class="qz-conversation__raw">
                      <summary>Recorded data</summary>
                      <pre>{item().content}</pre>
                    </details>
                  </Show>
                  <Show when={content().detail_available}>
                    <Show
                      when={props.context.savedDetail}
                      fallback={<p class="qz-conversation__note">{DETAIL_UNAVAILABLE}</p>}
                    >
                      {(panel) => panel()(item())}
                    </Show>
                  </Show>
                </Show>
              </details>
            </Match>
            <Match when={shape() === 'reply'}>
              <header class="qz-conversation__agent">
                <Show when={running()}>
                  <ActivityDot state="running" />
                </Show>
                <strong>Assistant</strong>
                <Show when={running()}>
                  <span role="status">Responding…</span>
                </Show>
              </header>
              <MarkdownBlock
                text={reply()}
                openUrl={props.context.openUrl}
                growth={item().live_preview ? previewGrowth.get(item()) : undefined}
              />
              <Show when={item().kind === 'message' && reply() !== ''}>
                <ReplyCopyButton text={reply()} />
              </Show>
              <Show when={item().preview_incomplete}>
                <p class="qz-conversation__note">{PREVIEW_INTERRUPTED}</p>
              </Show>
            </Match>
          </Switch>
          {props.context.itemFooter?.(item())}
          <Show when={readMore()}>
            <details
              class="qz-conversation__more"
              open={open()}
              onToggle={(event) => {
                if (event.target !== event.currentTarget) return;
                props.context.opened.items.set(item().item_id, (event.currentTarget as HTMLDetailsElement).open);
              }}
            >
              <summary>Read more</summary>
              <Show when={open()}>
                <Show
                  when={props.context.savedDetail}
                  fallback={<p class="qz-conversation__note">{DETAIL_UNAVAILABLE}</p>}
                >
                  {(panel) => panel()(item())}
                </Show>
              </Show>
            </details>
          </Show>
        </article>
      </Show>
      <Show when={notice()}>
        {(shown) => (
          <div class="qz-conversation__turn-notice" role={shown().failed ? 'alert' : 'status'}>
            <strong>{shown().title}</strong>
            <p>{shown().detail}</p>
          </div>
        )}
      </Show>
    </>
  );
}

// The items of a snapshot by id, one signal each: a snapshot sets only the items whose object
// changed, so a streamed part reaches the one row that shows it and no other.
export class ItemCells {
  private readonly cells = new Map<string, ItemCell>();
  private items: readonly ConversationItem[] = [];

  get(id: string): ConversationItem | undefined {
    return this.cell(id).read();
  }

  update(items: readonly ConversationItem[]): void {
    const previous = this.items;
    if (items === previous) return;
    this.items = items;
    batch(() => {
      let sameIds = items.length === previous.length;
      for (let n = 0; n < items.length; n += 1) {
        const item = items[n]!;
        if (sameIds && previous[n]!.item_id !== item.item_id) sameIds = false;
        this.cell(item.item_id).set(item);
      }
      if (sameIds) return;
      const present = new Set(items.map((item) => item.item_id));
      for (const [id, cell] of this.cells) {
        if (present.has(id)) continue;
        this.cells.delete(id);
        cell.set(undefined);
      }
    });
  }

  // A cell asked for before its item arrives holds nothing until it does.
  private cell(id: string): ItemCell {
    let cell = this.cells.get(id);
    if (!cell) {
      cell = new ItemCell();
      this.cells.set(id, cell);
    }
    return cell;
  }
}

class ItemCell {
  private item: ConversationItem | undefined;
  readonly read: Accessor<ConversationItem | undefined>;
  private readonly write: Setter<ConversationItem | undefined>;

  constructor() {
    [this.read, this.write] = createSignal<ConversationItem | undefined>(undefined);
  }

  set(item: ConversationItem | undefined): void {
    if (item === this.item) return;
    this.item = item;
    this.write(() => item);
  }
}

function WorkGroup(props: { row: ActivityRow; items: ItemCells; context: ViewContext }): JSX.Element {
  const expanded = (): boolean => props.context.opened.groups.ids().has(props.row.id);
  const preview = createMemo(() => {
    const id = props.row.preview_item_id;
    const item = id ? props.items.get(id) : undefined;
    return item ? contentOf(props.context.functions, item).label : undefined;
  });
  return (
    <details
      class="qz-conversation__group"
      open={expanded()}
      onToggle={(event) => {
        if (event.target !== event.currentTarget) return;
        const open = (event.currentTarget as HTMLDetailsElement).open;
        props.context.opened.groups.set(props.row.id, open);
        if (!open) for (const id of props.row.item_ids) props.context.opened.items.set(id, false);
      }}
    >
      <summary>
        <ActivityDot state={dotState(props.row.status)} />
        <strong>{props.row.label}</strong>
        <Show when={props.row.status !== 'completed'}>
          <span class="qz-conversation__group-status">{props.row.status}</span>
        </Show>
        <Chevron />
        <Show when={!expanded() && preview()}>
          <span class="qz-conversation__group-preview">{preview()}</span>
        </Show>
      </summary>
      <Show when={expanded()}>
        <For each={props.row.item_ids}>
          {(id) => (
            <Show when={props.items.get(id)}>
              {(item) => <TranscriptItemView item={item()} context={props.context} />}
            </Show>
          )}
        </For>
      </Show>
    </details>
  );
}

function TranscriptRow(props: {
  row: ActivityRow;
  items: ItemCells;
  registry: RowMountRegistry;
  context: ViewContext;
}): JSX.Element {
  let element!: HTMLDivElement;
  const [mounted, setMounted] = createSignal(false);
  const [height, setHeight] = createSignal(0);
  onMount(() => {
    const unregister = props.registry.register({ element, setMounted, setHeight });
    onCleanup(unregister);
  });
  const lastItem = (): string => props.row.item_ids[props.row.item_ids.length - 1] ?? props.row.id;
  return (
    <div
      ref={element}
      class="qz-conversation__row"
      data-conversation-item={lastItem()}
      data-conversation-mounted={mounted() ? 'true' : 'false'}
      style={mounted() ? undefined : { height: `${height()}px` }}
    >
      <Show when={mounted()}>
        <Show
          when={props.row.kind === 'work'}
          fallback={
            <Show when={props.items.get(props.row.item_ids[0] ?? '')}>
              {(item) => <TranscriptItemView item={item()} context={props.context} />}
            </Show>
          }
        >
          <WorkGroup row={props.row} items={props.items} context={props.context} />
        </Show>
      </Show>
    </div>
  );
}

function formatCount(value: number): string {
  return value.toLocaleString();
}

function CountList(props: { title: string; counts: UsageCounts | undefined }): JSX.Element {
  const rows = (): Array<[string, number]> => {
    const c = props.counts;
    if (!c) return [];
    const all: Array<[string, number | undefined]> = [
      ['Input', c.input],
      ['Output', c.output],
      ['Cached input', c.cached_input],
      ['Cache creation', c.cache_creation],
      ['Reasoning output', c.reasoning],
      ['Total', c.total],
    ];
    return all.filter((entry): entry is [string, number] => entry[1] !== undefined);
  };
  return (
    <Show when={rows().length > 0}>
      <h4>{props.title}</h4>
      <dl>
        <For each={rows()}>
          {([name, value]) => (
            <>
              <dt>{name}</dt>
              <dd>{formatCount(value)}</dd>
            </>
          )}
        </For>
      </dl>
    </Show>
  );
}

function UsagePanel(props: { usage: ConversationUsage }): JSX.Element {
  const percent = (): string | undefined => {
    const { context_used: used, context_size: size } = props.usage;
    return used !== undefined && size !== undefined ? `${Math.round((100 * used) / size)}% context` : undefined;
  };
  const cost = (): string | undefined => {
    const { cost: amount, currency } = props.usage;
    if (amount === undefined) return undefined;
    return currency ? `${amount.toLocaleString(undefined, { maximumSignificantDigits: 6 })} ${currency}` : amount.toLocaleString();
  };
  return (
    <details class="qz-usage">
      <summary>
        Usage
        <Show when={percent()}>{(text) => <span> {text()}</span>}</Show>
      </summary>
      <div class="qz-usage__details">
        <Show when={props.usage.context_used !== undefined || props.usage.context_size !== undefined}>
          <h4>Context</h4>
          <dl>
            <Show when={props.usage.context_used !== undefined}>
              <dt>Tokens used</dt>
              <dd>{formatCount(props.usage.context_used!)}</dd>
            </Show>
            <Show when={props.usage.context_size !== undefined}>
              <dt>Window size</dt>
              <dd>{formatCount(props.usage.context_size!)}</dd>
            </Show>
          </dl>
        </Show>
        <CountList title="Last model request" counts={props.usage.last_request} />
        <CountList title="Latest turn with usage" counts={props.usage.turn} />
        <CountList title="Session total" counts={props.usage.session_total} />
        <Show when={cost()}>{(text) => <p>Reported cost {text()}</p>}</Show>
      </div>
    </details>
  );
}

// A derived value whose readers hear of it only when it changes. A memo over the snapshot marks
// all its readers, and theirs, on every snapshot; a signal set here is written only on a change,
// so a streamed part does not walk the 1,200 rows that hang on the row list.
function changesOnly<T>(compute: () => T): Accessor<T> {
  const [value, setValue] = createSignal<T>(undefined as T);
  createComputed(() => {
    const next = compute();
    setValue(() => next);
  });
  return value;
}

const ENDED_TURN = new Set(['completed', 'failed', 'cancelled']);

// The items still recorded as running although the turn they belong to (the latest turn item at
// or before them) has ended: an agent that stopped mid-reply leaves its message running for good.
function strandedItems(entries: readonly ActivityEntry[]): Set<string> {
  const stranded = new Set<string>();
  let turnEnded = false;
  for (const entry of entries) {
    if (entry.kind === 'turn') turnEnded = ENDED_TURN.has(entry.status);
    else if (turnEnded && entry.status === 'running') stranded.add(entry.id);
  }
  return stranded;
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}

// Whether the items have the ids, kinds and statuses the rows were made from.
function sameEntries(items: readonly ConversationItem[], entries: ActivityEntry[]): boolean {
  if (items.length !== entries.length) return false;
  for (let n = 0; n < items.length; n += 1) {
    const x = items[n]!;
    const y = entries[n]!;
    if (x.item_id !== y.id || x.kind !== y.kind || x.status !== y.status) return false;
  }
  return true;
}

export function ConversationView(props: ConversationViewProps): JSX.Element {
  let viewport!: HTMLDivElement;
  let thread!: HTMLDivElement;
  const registry = new RowMountRegistry(() => viewport);
  const opened = new OpenedRows();
  const [stranded, setStranded] = createSignal<ReadonlySet<string>>(new Set(), { equals: sameSet });
  let previousRows: ActivityRow[] = [];
  let previousEntries: ActivityEntry[] = [];
  let rowsSession: string | undefined;

  const header = () => props.state.header;
  const items = new ItemCells();
  createComputed(() => items.update(props.state.items));
  // Every snapshot has a new header; what hangs on the session alone waits for a new session.
  const session = changesOnly(() => header().session_id);
  const rows = changesOnly(() => {
    const current = session();
    if (current !== rowsSession) {
      rowsSession = current;
      previousRows = [];
      previousEntries = [];
      opened.follow(current);
    }
    // Rows depend only on ids, kinds and statuses: a streamed part changes none of them, and
    // handing 1,200 entries to the module on every part costs more than the frame has.
    const list = props.state.items;
    if (sameEntries(list, previousEntries)) return previousRows;
    previousEntries = list.map((item) => ({ id: item.item_id, kind: item.kind, status: item.status }));
    setStranded(strandedItems(previousEntries));
    previousRows = props.functions.activityRows(previousEntries, previousRows);
    return previousRows;
  });
  const rowKey = (row: ActivityRow): string => JSON.stringify([session() ?? '', row.id]);
  const rowKeys = createMemo(() => rows().map(rowKey));
  const rowByKey = createMemo(() => {
    const map = new Map<string, ActivityRow>();
    for (const row of rows()) map.set(rowKey(row), row);
    return map;
  });
  // The rows in groups that keep their members while rows come and go.
  const placed = new Map<string, number>();
  let groupsMade = 0;
  const groups = createMemo(() => groupRows(rowKeys(), placed, () => (groupsMade += 1)));
  const groupIds = createMemo(() => groups().map((group) => group.id));
  const groupKeys = createMemo(() => {
    const map = new Map<number, string[]>();
    for (const group of groups()) map.set(group.id, group.keys);
    return map;
  });
  const usageItem = createMemo(() => {
    const list = props.state.items;
    for (let n = list.length - 1; n >= 0; n -= 1) if (list[n]!.kind === 'usage') return list[n];
    return undefined;
  });
  const usage = createMemo(() => {
    const item = usageItem();
    return item ? props.functions.conversationUsage(item.content) : undefined;
  });

  const context: ViewContext = {
    functions: props.functions,
    openUrl: props.openUrl,
    savedDetail: props.savedDetail,
    itemFooter: props.itemFooter,
    stranded,
    opened,
  };

  // The newest item id: the last item of the last row.
  const newest = (): string | undefined => rows().at(-1)?.item_ids.at(-1);
  let follower: ScrollFollower | undefined;
  let tracker: ReadVisibilityTracker | undefined;
  onMount(() => {
    follower = new ScrollFollower({
      viewport,
      thread,
      viewportChanged: (atLatest) => props.controller.viewport(atLatest),
    });
    follower.update(header());
    if (props.reads) {
      tracker = new ReadVisibilityTracker(props.reads, viewport, thread, () => props.readOnly === true);
      tracker.update(header(), newest());
    }
  });
  createEffect(() => {
    const current = header();
    follower?.update(current);
    tracker?.update(current, newest());
  });
  onCleanup(() => {
    follower?.dispose();
    tracker?.dispose();
    registry.dispose();
  });

  return (
    <section class="qz-conversation" aria-label={props.title}>
      <Show when={!header().connected}>
        <p class="qz-conversation__notice" role="status">
          {DISCONNECTED_NOTICE}
        </p>
      </Show>
      <Show when={header().error}>
        <div class="qz-conversation__notice" role="alert">
          <span>{header().error}</span>
          <Show when={header().can_retry}>
            <button type="button" onClick={() => props.controller.retry()}>
              Retry loading messages
            </button>
          </Show>
        </div>
      </Show>
      <div class="qz-conversation__viewport" ref={viewport} tabindex="0" aria-label="Conversation transcript">
        <div class="qz-conversation__thread" ref={thread}>
          <Show when={header().has_more}>
            <button
              type="button"
              class="qz-conversation__earlier"
              disabled={!header().can_load_older}
              onClick={() => props.controller.older()}
            >
              {header().loading ? 'Loading earlier messages…' : 'Load earlier messages'}
            </button>
          </Show>
          <Show when={rows().length === 0}>
            <p class="qz-conversation__empty" role="status">
              {header().loading
                ? 'Loading conversation…'
                : header().loaded
                  ? 'No messages yet.'
                  : 'Connect to load this conversation.'}
            </p>
          </Show>
          <For each={groupIds()}>
            {(id) => (
              <div class={ROW_GROUP_CLASS}>
                <For each={groupKeys().get(id) ?? []}>
                  {(key) => (
                    <Show when={rowByKey().get(key)}>
                      {(row) => <TranscriptRow row={row()} items={items} registry={registry} context={context} />}
                    </Show>
                  )}
                </For>
              </div>
            )}
          </For>
        </div>
      </div>
      <Show when={usage()}>{(shown) => <UsagePanel usage={shown()} />}</Show>
      <Show when={!header().following_latest || header().has_newer}>
        <button
          type="button"
          class="qz-conversation__latest"
          disabled={header().loading || !header().connected}
          onClick={() => props.controller.latest()}
        >
          Jump to latest
        </button>
      </Show>
    </section>
  );
}
