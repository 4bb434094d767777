// Tells the read receipts whether the newest part of the transcript is really in front of the
// reader: the viewport wholly on screen, scrolled to its end, the page visible and focused, no
// modal dialog, and every row from the first visible one to the newest drawn and current.
import type { ConversationHeader } from '../wasm/conversation';
import { firstVisibleIndex } from './follower';
import { ROW_GROUP_CLASS, transcriptRows } from './rows';
import { holdsStaleBlock } from './MarkdownBlock';

export interface ReadReceipts<K = unknown> {
  key(header: ConversationHeader): K;
  viewport(key: K, visible: boolean, atBottom: boolean): void;
}

export class ReadVisibilityTracker<K = unknown> {
  private key: K | undefined;
  private newest: string | undefined;
  private fullyVisible = false;
  private frame: number | undefined;
  private readonly stops: Array<() => void> = [];
  // Looking for a modal dialog walks the whole document, which holds the transcript: it is
  // looked for when focus moves (opening a modal dialog moves it inside) or a dialog closes.
  private modalOpen = document.querySelector('dialog[open]:modal') !== null;

  constructor(
    private readonly reads: ReadReceipts<K>,
    private readonly viewport: HTMLElement,
    private readonly thread: HTMLElement,
    private readonly readOnly: () => boolean,
  ) {
    const changed = (): void => {
      this.hide();
      this.schedule();
    };
    if (typeof MutationObserver === 'function') {
      const mutations = new MutationObserver(changed);
      mutations.observe(viewport, {
        subtree: true,
        attributes: true,
        attributeFilter: ['data-conversation-mounted', 'data-conversation-render-stale'],
      });
      this.stops.push(() => mutations.disconnect());
    }
    if (typeof ResizeObserver === 'function') {
      const sizes = new ResizeObserver(() => this.schedule());
      sizes.observe(viewport);
      sizes.observe(thread);
      this.stops.push(() => sizes.disconnect());
    }
    if (typeof IntersectionObserver === 'function') {
      const seen = new IntersectionObserver(
        (records) => {
          this.fullyVisible = records.some((r) => r.isIntersecting && r.intersectionRatio >= 1);
          this.schedule();
        },
        { threshold: [0, 1] },
      );
      seen.observe(viewport);
      this.stops.push(() => seen.disconnect());
    }
    const listen = (node: EventTarget, type: string, handler: () => void, capture = false): void => {
      node.addEventListener(type, handler, { capture, passive: true });
      this.stops.push(() => node.removeEventListener(type, handler, { capture }));
    };
    listen(viewport, 'scroll', () => this.schedule());
    const pageChanged = (): void => {
      this.modalOpen = document.querySelector('dialog[open]:modal') !== null;
      if (!this.pageAttentive()) this.hide();
      else this.schedule();
    };
    listen(document, 'visibilitychange', pageChanged);
    listen(document, 'focusin', pageChanged);
    listen(document, 'close', pageChanged, true);
    listen(window, 'focus', pageChanged);
    listen(window, 'blur', pageChanged);
  }

  // Every new conversation state: its key and newest item id.
  update(header: ConversationHeader, newest: string | undefined): void {
    this.key = this.reads.key(header);
    this.newest = newest;
    this.hide();
    this.schedule();
  }

  dispose(): void {
    for (const stop of this.stops) stop();
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.hide();
  }

  private hide(): void {
    if (this.key !== undefined) this.reads.viewport(this.key, false, false);
  }

  private pageAttentive(): boolean {
    return document.visibilityState === 'visible' && document.hasFocus() && !this.modalOpen;
  }

  private schedule(): void {
    if (this.frame !== undefined) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = undefined;
      this.measure();
    });
  }

  private measure(): void {
    if (this.key === undefined) return;
    // A page the reader is not attending to reports nothing in view, as when it stopped being
    // attended to: a measure queued before a dialog opened must not undo that.
    if (!this.pageAttentive()) {
      this.hide();
      return;
    }
    const { viewport } = this;
    const atBottom = viewport.scrollHeight - viewport.scrollTop <= viewport.clientHeight + 1;
    const visible =
      this.fullyVisible &&
      atBottom &&
      viewport.getClientRects().length > 0 &&
      viewport.closest('[inert]') === null &&
      this.rowsCurrent();
    const readOnly = this.readOnly();
    this.reads.viewport(this.key, visible && !readOnly, atBottom && !readOnly);
  }

  private rowsCurrent(): boolean {
    if (this.newest === undefined) return false;
    // The thread's last row, which is the last child of its last row group.
    let last = this.thread.lastElementChild as HTMLElement | null;
    if (last?.classList.contains(ROW_GROUP_CLASS)) last = last.lastElementChild as HTMLElement | null;
    if (!last) return false;
    if (last.dataset.conversationItem !== this.newest || last.dataset.conversationMounted !== 'true') return false;
    if (holdsStaleBlock(this.viewport)) return false;
    const rows = transcriptRows(this.thread);
    // Only the rows from the first visible one on are read, not the 1,200 above them.
    const first = firstVisibleIndex(rows, this.viewport.getBoundingClientRect().top);
    if (first >= rows.length) return false;
    for (let n = first; n < rows.length; n += 1) {
      if (rows[n]!.getAttribute('data-conversation-mounted') !== 'true') return false;
    }
    return true;
  }
}
