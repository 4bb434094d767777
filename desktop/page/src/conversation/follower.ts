// Keeps the transcript's viewport where the reader wants it: at the end while the workflow
// follows the newest output, otherwise with the row under the reader's eyes held in place while
// rows above it grow, shrink or arrive. The reader's own scrolling tells the workflow whether to
// follow (within 48 pixels of the end) or not.
import type { ConversationHeader } from '../wasm/conversation';
import { ROW_GROUP_CLASS, transcriptRows } from './rows';

export const FOLLOW_SLACK_PX = 48;
export const INPUT_PAUSE_MS = 250;
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

export interface FollowerTarget {
  viewport: HTMLElement;
  thread: HTMLElement;
  viewportChanged(atLatest: boolean): void;
}

// The index of the first row whose bottom edge is below the viewport's top edge (rows are in
// order), or the number of rows when there is none.
export function firstVisibleIndex(rows: ArrayLike<Element>, top: number): number {
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (rows[middle]!.getBoundingClientRect().bottom > top) high = middle;
    else low = middle + 1;
  }
  return low;
}

export function firstVisibleRow(rows: ArrayLike<Element>, top: number): Element | undefined {
  const index = firstVisibleIndex(rows, top);
  return index < rows.length ? rows[index] : undefined;
}

export class ScrollFollower {
  private header: ConversationHeader | undefined;
  private anchor: { row: Element; offset: number } | undefined;
  private inputPeriod = false;
  private unscrolledInput = false;
  private pause: ReturnType<typeof setTimeout> | undefined;
  private own = false;
  private ownFrame: number | undefined;
  private layoutFrame: number | undefined;
  private layoutQueued = false;
  private disposed = false;
  private readonly sizes: ResizeObserver | undefined;
  private readonly stops: Array<() => void> = [];
  // The thread's rows, read again only after rows come or go: every scroll event takes the
  // anchor from them, and the transcript holds 1,200.
  private rows: Element[] | undefined;
  private readonly children: MutationObserver | undefined;

  constructor(private readonly target: FollowerTarget) {
    const { viewport } = target;
    const input = (): void => this.input();
    const listen = (node: EventTarget, type: string, handler: (event: Event) => void): void => {
      node.addEventListener(type, handler, { passive: true });
      this.stops.push(() => node.removeEventListener(type, handler));
    };
    listen(viewport, 'wheel', input);
    listen(viewport, 'touchmove', input);
    listen(viewport, 'pointerdown', (event) => {
      if (event.target === viewport) input();
    });
    listen(viewport, 'keydown', (event) => {
      if (event.target === viewport && SCROLL_KEYS.has((event as KeyboardEvent).key)) input();
    });
    listen(viewport, 'scroll', () => this.scrolled());
    listen(document, 'selectionchange', () => this.selectionChanged());
    if (typeof MutationObserver === 'function') {
      // Rows come and go in the thread's row groups, and groups in the thread: the thread and
      // each group are watched for their children alone, never the replies inside the rows.
      const children = new MutationObserver((records) => this.childrenChanged(records));
      children.observe(target.thread, { childList: true });
      for (const child of target.thread.children) {
        if (child.classList.contains(ROW_GROUP_CLASS)) children.observe(child, { childList: true });
      }
      this.children = children;
      this.stops.push(() => children.disconnect());
    }
    if (typeof ResizeObserver === 'function') {
      this.sizes = new ResizeObserver(() => this.scheduleLayout());
      this.sizes.observe(viewport);
      this.sizes.observe(target.thread);
    }
  }

  update(header: ConversationHeader): void {
    const previous = this.header;
    if (!previous || previous.generation !== header.generation || (header.following_latest && !previous.following_latest)) {
      this.anchor = undefined;
      this.endInput();
    }
    this.header = header;
    this.layoutSoon();
  }

  dispose(): void {
    this.disposed = true;
    for (const stop of this.stops) stop();
    this.sizes?.disconnect();
    if (this.pause !== undefined) clearTimeout(this.pause);
    if (this.layoutFrame !== undefined) cancelAnimationFrame(this.layoutFrame);
    if (this.ownFrame !== undefined) cancelAnimationFrame(this.ownFrame);
  }

  scheduleLayout(): void {
    if (this.layoutFrame !== undefined) return;
    this.layoutFrame = requestAnimationFrame(() => {
      this.layoutFrame = undefined;
      this.layout();
    });
  }

  // States are handed on in an animation frame. Waiting for the next one to follow a state would
  // let the frame paint the transcript as it grew, and the next paint it again scrolled: once
  // every other change of the state is in the document, the viewport is put in place before this
  // frame is drawn.
  private layoutSoon(): void {
    if (this.layoutQueued) return;
    this.layoutQueued = true;
    queueMicrotask(() => {
      this.layoutQueued = false;
      if (this.disposed) return;
      if (this.layoutFrame !== undefined) cancelAnimationFrame(this.layoutFrame);
      this.layoutFrame = undefined;
      this.layout();
    });
  }

  private layout(): void {
    const { viewport } = this.target;
    const header = this.header;
    if (!viewport.isConnected || viewport.getClientRects().length === 0 || !header) return;
    if (this.unscrolledInput || (this.inputPeriod && header.following_latest)) return;
    const before = viewport.scrollTop;
    if (header.loaded && header.following_latest && !header.has_newer) {
      viewport.scrollTop = viewport.scrollHeight;
      this.capture();
    } else if (this.anchor && this.anchor.row.isConnected) {
      const top = viewport.getBoundingClientRect().top;
      viewport.scrollTop += this.anchor.row.getBoundingClientRect().top - top - this.anchor.offset;
      // The row put back stays the anchor: taking the first visible row again would hand the
      // anchor to a row that just arrived above it, whose first measurement would move the
      // reader's row.
    } else {
      this.capture();
    }
    if (viewport.scrollTop !== before) this.markOwn();
  }

  private capture(): void {
    if (!this.header || this.header.following_latest) {
      this.anchor = undefined;
      return;
    }
    const { viewport, thread } = this.target;
    const top = viewport.getBoundingClientRect().top;
    const row = firstVisibleRow(this.threadRows(thread), top);
    this.anchor = row ? { row, offset: row.getBoundingClientRect().top - top } : undefined;
  }

  private threadRows(thread: Element): Element[] {
    // Changes not yet handed to the observer's callback count too.
    if (!this.children) this.rows = undefined;
    else this.childrenChanged(this.children.takeRecords());
    this.rows ??= transcriptRows(thread);
    return this.rows;
  }

  private childrenChanged(records: MutationRecord[]): void {
    if (records.length === 0) return;
    this.rows = undefined;
    for (const record of records) {
      if (record.target !== this.target.thread) continue;
      for (const node of record.addedNodes) {
        if (node instanceof Element && node.classList.contains(ROW_GROUP_CLASS)) {
          this.children?.observe(node, { childList: true });
        }
      }
    }
  }

  private markOwn(): void {
    this.own = true;
    if (this.ownFrame !== undefined) cancelAnimationFrame(this.ownFrame);
    this.ownFrame = requestAnimationFrame(() => {
      this.ownFrame = undefined;
      this.own = false;
    });
  }

  private input(): void {
    this.inputPeriod = true;
    this.unscrolledInput = true;
    this.restartPause();
  }

  private restartPause(): void {
    if (this.pause !== undefined) clearTimeout(this.pause);
    this.pause = setTimeout(() => {
      this.pause = undefined;
      this.inputPeriod = false;
      this.unscrolledInput = false;
      this.scheduleLayout();
    }, INPUT_PAUSE_MS);
  }

  private endInput(): void {
    this.inputPeriod = false;
    this.unscrolledInput = false;
    if (this.pause !== undefined) clearTimeout(this.pause);
    this.pause = undefined;
  }

  private scrolled(): void {
    if (!this.inputPeriod || this.own) return;
    this.restartPause();
    this.unscrolledInput = false;
    const { viewport } = this.target;
    const atLatest = viewport.scrollHeight - viewport.scrollTop - viewport.clientHeight <= FOLLOW_SLACK_PX;
    this.target.viewportChanged(atLatest);
    // The workflow's answer arrives with the next state; until then the anchor is taken as if
    // following had stopped.
    const header = this.header;
    if (header && header.following_latest !== atLatest) this.header = { ...header, following_latest: atLatest };
    this.capture();
  }

  private selectionChanged(): void {
    const selection = document.getSelection();
    if (!selection || selection.isCollapsed || selection.rangeCount === 0) return;
    if (!selection.getRangeAt(0).intersectsNode(this.target.viewport)) return;
    this.input();
    this.target.viewportChanged(false);
    if (this.header?.following_latest) this.header = { ...this.header, following_latest: false };
    this.capture();
  }
}
