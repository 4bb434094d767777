// Which settled pieces of a long reply are laid out. A reply of megabytes is thousands of pieces,
// and laying out every new one would spend each frame's budget on text nobody can see: only the
// pieces near the viewport are shown. The others keep their text in the document but draw none
// of it (their children are not displayed, so neither styled nor laid out), at the height they
// had when last laid out, or, for a piece never laid out, a height estimated from its length and
// the pieces measured so far. An observer shows the pieces that come near and hides those that
// go away; a piece that holds part of the selection stays shown, so that a copy takes its text.
export const PIECE_MARGIN = '400px 0px';
// Only the pieces near the shown ones are watched, this many on either side; a jump past them
// all finds the pieces at the viewport by position.
const WATCHED_BEYOND = 24;
// Pixels of height per character of source, before any piece is measured.
const FIRST_RATIO = 1.2;

interface Piece {
  element: HTMLElement;
  length: number;
  index: number;
  shown: boolean;
  near: boolean;
  watched: boolean;
}

function hide(piece: Piece, height: number): void {
  piece.shown = false;
  piece.element.style.height = `${Math.max(1, Math.round(height))}px`;
  piece.element.setAttribute('data-conversation-piece-hidden', '');
}

function show(piece: Piece): void {
  piece.shown = true;
  piece.element.removeAttribute('data-conversation-piece-hidden');
  piece.element.style.removeProperty('height');
}

export class PieceVisibility {
  private pieces: Piece[] = [];
  private readonly byElement = new Map<Element, Piece>();
  private observer: IntersectionObserver | undefined;
  private measuredHeight = 0;
  private measuredLength = 0;
  private rewatchQueued = false;
  private readonly onSelection = (): void => this.showSelected();

  // `scroller`: the element the transcript scrolls in; without one every piece is shown.
  constructor(private readonly scroller: () => Element | null) {
    document.addEventListener('selectionchange', this.onSelection);
  }

  // A piece appended after the others; `shown` lays it out at once (the newest text), else it
  // waits, at its estimated height, for the observer to find it near.
  add(element: HTMLElement, length: number, shown: boolean): void {
    const piece: Piece = { element, length, index: this.pieces.length, shown: true, near: false, watched: false };
    this.pieces.push(piece);
    this.byElement.set(element, piece);
    if (!this.start()) return;
    if (!shown) hide(piece, this.estimate(length));
    this.queueRewatch();
  }

  // Every piece went away with the text drawn before.
  clear(): void {
    this.observer?.disconnect();
    this.observer = undefined;
    this.pieces = [];
    this.byElement.clear();
  }

  dispose(): void {
    this.clear();
    document.removeEventListener('selectionchange', this.onSelection);
  }

  private start(): boolean {
    if (this.observer) return true;
    const root = this.scroller();
    if (!root || typeof IntersectionObserver !== 'function') return false;
    this.observer = new IntersectionObserver((records) => this.intersected(records), {
      root,
      rootMargin: PIECE_MARGIN,
    });
    return true;
  }

  private estimate(length: number): number {
    const ratio = this.measuredLength > 0 ? this.measuredHeight / this.measuredLength : FIRST_RATIO;
    return length * ratio;
  }

  private measured(piece: Piece, height: number): void {
    this.measuredHeight += height;
    this.measuredLength += piece.length;
  }

  private queueRewatch(): void {
    if (this.rewatchQueued) return;
    this.rewatchQueued = true;
    queueMicrotask(() => {
      this.rewatchQueued = false;
      this.rewatch();
    });
  }

  // The index of the first piece whose bottom is below the viewport's top, by position.
  private located(): number | undefined {
    const root = this.scroller();
    if (!root || this.pieces.length === 0 || root.getClientRects().length === 0) return undefined;
    const top = root.getBoundingClientRect().top;
    let low = 0;
    let high = this.pieces.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.pieces[middle]!.element.getBoundingClientRect().bottom < top) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // Watches the pieces within WATCHED_BEYOND of the near ones, of `around`, or, with neither,
  // of the newest shown ones.
  private rewatch(around?: number): void {
    const observer = this.observer;
    if (!observer) return;
    let low = -1;
    let high = -1;
    const span = (wanted: (piece: Piece) => boolean): void => {
      for (const piece of this.pieces) {
        if (!wanted(piece)) continue;
        if (low < 0) low = piece.index;
        high = piece.index;
      }
    };
    span((piece) => piece.near);
    if (low < 0 && around !== undefined) low = high = around;
    if (low < 0) span((piece) => piece.shown);
    if (low < 0) low = high = this.pieces.length - 1;
    const from = low - WATCHED_BEYOND;
    const to = high + WATCHED_BEYOND;
    for (const piece of this.pieces) {
      const wanted = piece.index >= from && piece.index <= to;
      if (wanted === piece.watched) continue;
      piece.watched = wanted;
      if (wanted) observer.observe(piece.element);
      else observer.unobserve(piece.element);
    }
  }

  private anyNear(): boolean {
    return this.pieces.some((piece) => piece.near);
  }

  private intersected(records: IntersectionObserverEntry[]): void {
    const root = this.scroller();
    if (!root) return;
    const touched: Piece[] = [];
    for (const record of records) {
      const piece = this.byElement.get(record.target);
      if (!piece) continue;
      piece.near = record.isIntersecting;
      touched.push(piece);
    }
    // Everything is read before anything changes: the layout the observer used is current.
    const around = this.anyNear() ? undefined : this.located();
    const top = root.getBoundingClientRect().top;
    const ranges = selectedRanges();
    const leaving: Array<[Piece, number]> = [];
    const coming: Array<[Piece, number]> = [];
    for (const piece of touched) {
      if (piece.near === piece.shown) continue;
      const box = piece.element.getBoundingClientRect();
      if (!piece.near) {
        if (!ranges.some((range) => range.intersectsNode(piece.element))) leaving.push([piece, box.height]);
      } else if (box.bottom <= top) {
        coming.push([piece, box.height]);
      } else {
        show(piece);
      }
    }
    for (const [piece, height] of leaving) {
      this.measured(piece, height);
      hide(piece, height);
    }
    if (coming.length > 0) {
      // Shown above the viewport: what was an estimate takes its real height, and the text
      // under the reader's eyes stays where it was.
      for (const [piece] of coming) show(piece);
      let moved = 0;
      for (const [piece, before] of coming) {
        const height = piece.element.getBoundingClientRect().height;
        this.measured(piece, height);
        moved += height - before;
      }
      if (moved !== 0) root.scrollTop += moved;
    }
    this.rewatch(around);
  }

  // A piece the selection reaches is shown; one it left goes back unless it is near.
  private showSelected(): void {
    const ranges = selectedRanges();
    const held = (piece: Piece): boolean => ranges.some((range) => range.intersectsNode(piece.element));
    const leaving: Array<[Piece, number]> = [];
    for (const piece of this.pieces) {
      if (!piece.shown) {
        if (ranges.length > 0 && held(piece)) show(piece);
      } else if (!piece.near && !held(piece)) {
        leaving.push([piece, 0]);
      }
    }
    for (const entry of leaving) entry[1] = entry[0].element.getBoundingClientRect().height;
    for (const [piece, height] of leaving) hide(piece, height);
  }
}

function selectedRanges(): Range[] {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed) return [];
  const ranges: Range[] = [];
  for (let n = 0; n < selection.rangeCount; n += 1) ranges.push(selection.getRangeAt(n));
  return ranges;
}
