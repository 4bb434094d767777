// Which transcript rows are drawn: those within 800 pixels of the viewport, and any row that
// holds the keyboard focus or part of the selection. Rows that are not drawn keep the height
// they last had (140 pixels before any measurement).
export const NEAR_MARGIN = '800px 0px';
export const UNMEASURED_HEIGHT = 140;
// Only the rows near the drawn ones are watched, this many on either side: the observer's work
// each frame grows with the rows it watches, and a transcript holds 1,200. A scroll that
// passes them all leaves no row near, and the rows at the viewport are then found by position.
export const WATCHED_BEYOND = 16;

// Rows are laid out in groups of about this many, each group a block of its own: a row that is
// drawn, put away or measured then has the browser lay out its group and the few groups, not
// all 1,200 rows, and a scroll walks the groups before the rows in them.
export const ROWS_PER_GROUP = 50;
export const ROW_GROUP_CLASS = 'qz-conversation__rows';

export interface RowGroup {
  id: number;
  keys: string[];
}

// The rows' keys, in order, in groups that keep their members: a row stays in the group it was
// first placed in while that group's rows stay together, so its component is kept. New rows
// join the group before them while it has room (rows added at the end), else start a group
// (earlier rows arriving at the start). `placed` maps each key to its group and is updated.
export function groupRows(keys: readonly string[], placed: Map<string, number>, fresh: () => number): RowGroup[] {
  const groups: RowGroup[] = [];
  const started = new Set<number>();
  const next = new Map<string, number>();
  let current: RowGroup | undefined;
  for (const key of keys) {
    const before = placed.get(key);
    if (before !== undefined && current?.id === before) {
      current.keys.push(key);
    } else if (before !== undefined && !started.has(before)) {
      current = { id: before, keys: [key] };
      started.add(before);
      groups.push(current);
    } else if (current && current.keys.length < ROWS_PER_GROUP) {
      current.keys.push(key);
    } else {
      current = { id: fresh(), keys: [key] };
      started.add(current.id);
      groups.push(current);
    }
    next.set(key, current.id);
  }
  placed.clear();
  for (const [key, id] of next) placed.set(key, id);
  return groups;
}

// The thread's rows in order: its children that carry an item id, and those of its row groups.
// A selector query would walk every element of every drawn reply, and a long reply holds
// hundreds of thousands.
export function transcriptRows(thread: Element): Element[] {
  const rows: Element[] = [];
  for (const child of thread.children) {
    if (child.hasAttribute('data-conversation-item')) rows.push(child);
    else if (child.classList.contains(ROW_GROUP_CLASS)) {
      for (const row of child.children) if (row.hasAttribute('data-conversation-item')) rows.push(row);
    }
  }
  return rows;
}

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
  // Its place among the rows in document order, and whether the observer watches it.
  index: number;
  watched: boolean;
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
  // The rows in document order, made again after rows come or go.
  private order: Entry[] = [];
  private orderStale = true;
  private rewatchQueued = false;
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
    const entry: Entry = { row, near: false, mounted: false, height: UNMEASURED_HEIGHT, index: -1, watched: false };
    this.entries.set(row.element, entry);
    this.orderStale = true;
    row.setHeight(entry.height);
    row.setMounted(false);
    if (this.intersections) this.queueRewatch();
    else this.start();
    return () => {
      this.entries.delete(row.element);
      this.orderStale = true;
      if (entry.watched) this.intersections?.unobserve(row.element);
      this.sizes?.unobserve(row.element);
      if (this.intersections) this.queueRewatch();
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
      // Where the viewport is is not known yet: every row is watched until the first answer.
      this.rewatch();
    });
  }

  private queueRewatch(): void {
    if (this.rewatchQueued) return;
    this.rewatchQueued = true;
    queueMicrotask(() => {
      this.rewatchQueued = false;
      if (!this.disposed) this.rewatch();
    });
  }

  private ordered(): Entry[] {
    if (!this.orderStale) return this.order;
    const list: Entry[] = [];
    for (const entry of this.entries.values()) entry.index = -1;
    let parent = this.entries.keys().next().value?.parentElement;
    if (parent?.classList.contains(ROW_GROUP_CLASS) && parent.parentElement) parent = parent.parentElement;
    if (parent) {
      for (const row of transcriptRows(parent)) {
        const entry = this.entries.get(row);
        if (entry) list.push(entry);
      }
    }
    if (list.length !== this.entries.size) {
      // A row outside the common thread: kept at the end, in the order it came.
      const placed = new Set(list);
      for (const entry of this.entries.values()) if (!placed.has(entry)) list.push(entry);
    }
    list.forEach((entry, index) => (entry.index = index));
    this.order = list;
    this.orderStale = false;
    return list;
  }

  // The index of the first row that reaches the viewport, found by position; undefined when the
  // viewport is not laid out.
  private located(): number | undefined {
    const order = this.ordered();
    if (order.length === 0) return undefined;
    const root = this.root();
    if (root && root.getClientRects().length === 0) return undefined;
    const top = root ? root.getBoundingClientRect().top : 0;
    let low = 0;
    let high = order.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (order[middle]!.row.element.getBoundingClientRect().bottom < top) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // Watches the rows within WATCHED_BEYOND of the near ones (or of `around` when none is near).
  // With no row near and no place known, every row is watched if none is watched yet (new
  // rows), and otherwise the watched ones stay: they answer when the viewport shows again.
  private rewatch(around?: number): void {
    const observer = this.intersections;
    if (!observer) return;
    const order = this.ordered();
    let low = -1;
    let high = -1;
    for (const entry of order) {
      if (!entry.near) continue;
      if (low < 0) low = entry.index;
      high = entry.index;
    }
    if (low < 0 && around !== undefined) low = high = around;
    if (low < 0) {
      if (order.some((entry) => entry.watched)) return;
      low = 0;
      high = order.length - 1;
    }
    const from = low - WATCHED_BEYOND;
    const to = high + WATCHED_BEYOND;
    for (const entry of order) {
      const wanted = entry.index >= from && entry.index <= to;
      if (wanted === entry.watched) continue;
      entry.watched = wanted;
      if (wanted) observer.observe(entry.row.element);
      else observer.unobserve(entry.row.element);
    }
  }

  private intersected(records: IntersectionObserverEntry[]): void {
    // A row can come and go within one batch: its last record counts.
    const touched = new Set<Entry>();
    let anyNear = false;
    for (const record of records) {
      const entry = this.entries.get(record.target);
      if (!entry) continue;
      entry.near = record.isIntersecting;
      touched.add(entry);
    }
    for (const entry of this.entries.values()) {
      if (!entry.near) continue;
      anyNear = true;
      break;
    }
    // Found before any row changes, while the layout the observer used is still current.
    const around = anyNear ? undefined : this.located();
    const leaving: Entry[] = [];
    let held: Held | undefined;
    for (const entry of touched) {
      if (!entry.near && entry.mounted && !holds(entry.row.element, (held ??= heldNow()))) leaving.push(entry);
    }
    this.unmount(leaving);
    for (const entry of touched) if (entry.near) this.mount(entry);
    this.rewatch(around);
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
