// Which transcript rows are drawn: those within 800 pixels of the viewport, and any row that
// holds the keyboard focus or part of the selection. Rows that are not drawn keep the height
// they last had (140 pixels before any measurement).
export const NEAR_MARGIN = '800px 0px';
export const UNMEASURED_HEIGHT = 140;

export interface MountedRow {
  element: HTMLElement;
  setMounted(mounted: boolean): void;
  setHeight(height: number): void;
}

interface Entry {
  row: MountedRow;
  near: boolean;
  mounted: boolean;
  height: number;
}

// What holds the keyboard focus and the selection, read once for a batch of rows: reading the
// selection brings layout up to date, and rows are put away between the reads.
interface Held {
  active: Element | undefined;
  ranges: Range[];
}

function heldNow(): Held {
  const active = document.activeElement;
  const ranges: Range[] = [];
  const selection = document.getSelection();
  if (selection && !selection.isCollapsed) {
    for (let n = 0; n < selection.rangeCount; n += 1) ranges.push(selection.getRangeAt(n));
  }
  return { active: active && active !== document.body ? active : undefined, ranges };
}

function holds(element: HTMLElement, held: Held): boolean {
  if (held.active && element.contains(held.active)) return true;
  return held.ranges.some((range) => range.intersectsNode(element));
}

export class RowMountRegistry {
  private readonly entries = new Map<Element, Entry>();
  private intersections: IntersectionObserver | undefined;
  private sizes: ResizeObserver | undefined;
  private starting = false;
  private disposed = false;
  private readonly onSelection = (): void => this.recheck();
  private readonly onFocusOut = (): void => queueMicrotask(() => this.recheck());

  constructor(private readonly root: () => HTMLElement | undefined) {
    document.addEventListener('selectionchange', this.onSelection);
    document.addEventListener('focusout', this.onFocusOut);
  }

  get mountedCount(): number {
    let count = 0;
    for (const entry of this.entries.values()) if (entry.mounted) count += 1;
    return count;
  }

  register(row: MountedRow): () => void {
    const entry: Entry = { row, near: false, mounted: false, height: UNMEASURED_HEIGHT };
    this.entries.set(row.element, entry);
    row.setHeight(entry.height);
    row.setMounted(false);
    if (this.intersections) this.intersections.observe(row.element);
    else this.start();
    return () => {
      this.entries.delete(row.element);
      this.intersections?.unobserve(row.element);
      this.sizes?.unobserve(row.element);
    };
  }

  dispose(): void {
    this.disposed = true;
    this.intersections?.disconnect();
    this.sizes?.disconnect();
    this.entries.clear();
    document.removeEventListener('selectionchange', this.onSelection);
    document.removeEventListener('focusout', this.onFocusOut);
  }

  private start(): void {
    if (this.starting) return;
    this.starting = true;
    queueMicrotask(() => {
      if (this.disposed) return;
      if (typeof IntersectionObserver !== 'function') {
        // Without observers (tests without layout) every row is drawn.
        for (const entry of this.entries.values()) this.mount(entry);
        return;
      }
      this.intersections = new IntersectionObserver((records) => this.intersected(records), {
        root: this.root() ?? null,
        rootMargin: NEAR_MARGIN,
      });
      this.sizes = new ResizeObserver((records) => this.resized(records));
      for (const element of this.entries.keys()) this.intersections.observe(element);
    });
  }

  private intersected(records: IntersectionObserverEntry[]): void {
    // A row can come and go within one batch: its last record counts.
    const touched = new Set<Entry>();
    for (const record of records) {
      const entry = this.entries.get(record.target);
      if (!entry) continue;
      entry.near = record.isIntersecting;
      touched.add(entry);
    }
    const leaving: Entry[] = [];
    let held: Held | undefined;
    for (const entry of touched) {
      if (!entry.near && entry.mounted && !holds(entry.row.element, (held ??= heldNow()))) leaving.push(entry);
    }
    this.unmount(leaving);
    for (const entry of touched) if (entry.near) this.mount(entry);
  }

  private resized(records: ResizeObserverEntry[]): void {
    for (const record of records) {
      const entry = this.entries.get(record.target);
      if (!entry || !entry.mounted) continue;
      const box = record.borderBoxSize?.[0]?.blockSize;
      const height = box ?? record.contentRect.height;
      if (height > 0) entry.height = height;
    }
  }

  private mount(entry: Entry): void {
    if (entry.mounted) return;
    entry.mounted = true;
    entry.row.setMounted(true);
    this.sizes?.observe(entry.row.element);
  }

  // Every height is read before any row is put away: one layout for the batch, not one a row.
  private unmount(list: Entry[]): void {
    for (const entry of list) {
      const element = entry.row.element;
      if (element.getClientRects().length > 0) {
        const height = element.getBoundingClientRect().height;
        if (height > 0) entry.height = height;
      }
    }
    for (const entry of list) {
      this.sizes?.unobserve(entry.row.element);
      entry.mounted = false;
      entry.row.setHeight(entry.height);
      entry.row.setMounted(false);
    }
  }

  private recheck(): void {
    const held = heldNow();
    const leaving: Entry[] = [];
    for (const entry of this.entries.values()) {
      if (entry.mounted && !entry.near && !holds(entry.row.element, held)) leaving.push(entry);
    }
    this.unmount(leaving);
  }
}
