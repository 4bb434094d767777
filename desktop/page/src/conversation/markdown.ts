// Replies and prompts as Markdown: raw HTML off (markup shows as text), bare links recognised,
// single line breaks kept. Code blocks and images are written by our own rules, which escape
// every text they write and never put a fence's info string into the markup; only http(s)
// addresses become links, and the page opens them through the shell, never by navigating.
import MarkdownIt from 'markdown-it';

const LIVE_LINK = /^https?:\/\//i;

export function isLiveLink(href: string | null | undefined): href is string {
  return typeof href === 'string' && LIVE_LINK.test(href.trim());
}

function createRenderer(): MarkdownIt {
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
  // A link to anything but http(s) is not a link: its source shows as text.
  md.validateLink = (url) => isLiveLink(url);
  const escape = md.utils.escapeHtml;
  const codeBlock = (content: string): string =>
    '<div class="qz-code-block">' +
    '<button type="button" data-copy-code="" aria-label="Copy code" aria-live="polite">Copy</button>' +
    `<pre><code>${escape(content)}</code></pre></div>`;
  md.renderer.rules.fence = (tokens, index) => codeBlock(tokens[index]!.content);
  md.renderer.rules.code_block = (tokens, index) => codeBlock(tokens[index]!.content);
  // Bullets are drawn by the stylesheet without list markers; the role keeps the list a list
  // for assistive technology in every engine.
  md.renderer.rules.bullet_list_open = (tokens, index, options, _env, self) => {
    tokens[index]!.attrSet('role', 'list');
    return self.renderToken(tokens, index, options);
  };
  // No line breaks between tags: each would be one more text node to parse, build, keep and
  // walk, and a long reply has tens of thousands of them. Inside a block they collapse away.
  const renderToken = md.renderer.renderToken.bind(md.renderer);
  md.renderer.renderToken = (tokens, index, options) => {
    const html = renderToken(tokens, index, options);
    const from = html.startsWith('\n') ? 1 : 0;
    return html.endsWith('\n') ? html.slice(from, -1) : from > 0 ? html.slice(from) : html;
  };
  md.renderer.rules.softbreak = () => '<br>';
  md.renderer.rules.hardbreak = () => '<br>';
  md.renderer.rules.image = (tokens, index) => {
    const token = tokens[index]!;
    const alt = token.children ? md.renderer.renderInlineAsText(token.children, md.options, {}) : token.content;
    return escape(alt.trim() === '' ? 'Image' : alt);
  };
  return md;
}

let renderer: MarkdownIt | undefined;

export function renderMarkdown(text: string): string {
  renderer ??= createRenderer();
  return renderer.render(text);
}

// The markup of whole texts drawn before, newest last: a row that comes back into view, or is
// drawn again for the same text, does not parse its Markdown again. Bounded by the characters of
// source and markup it holds; live and long texts are drawn in pieces and not kept here.
export const DRAWN_LIMIT = 4 * 1024 * 1024;
const drawnMarkup = new Map<string, string>();
let drawnSize = 0;

export function drawnMarkdown(text: string): string {
  const kept = drawnMarkup.get(text);
  if (kept !== undefined) {
    drawnMarkup.delete(text);
    drawnMarkup.set(text, kept);
    return kept;
  }
  const html = renderMarkdown(text);
  if (text.length > PIECE_THRESHOLD) return html;
  drawnMarkup.set(text, html);
  drawnSize += text.length + html.length;
  for (const [oldest, markup] of drawnMarkup) {
    if (drawnSize <= DRAWN_LIMIT) break;
    drawnMarkup.delete(oldest);
    drawnSize -= oldest.length + markup.length;
  }
  return html;
}

// Long or live text is drawn in pieces: everything before the start of the last top-level block
// is settled and drawn once; only that last block, the tail, is drawn again as it grows (and an
// open code fence at the tail only gets its new text appended).
export const PIECE_THRESHOLD = 8 * 1024;
// A growing text goes into pieces from this length on.
const LIVE_PIECES = 1024;
// Settled text joins the newest piece until the piece holds this much source.
const PIECE_STEP = 8 * 1024;

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;

// Whether `line` closes a fence opened by `marker`.
function closesFence(line: string, marker: string): boolean {
  const match = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return match !== null && match[1]![0] === marker[0] && match[1]!.length >= marker.length;
}

// The starts of top-level blocks in text[from, limit): a line beginning with a character other
// than a blank, right after a blank line, outside any code fence. `from` is itself such a start
// (or 0). Splitting there renders each side as it renders within the whole, apart from a loose
// list or quote shown as two.
export function blockStarts(text: string, from: number, limit: number): number[] {
  const starts: number[] = [];
  let fence: string | undefined;
  let blank = false;
  let at = from;
  while (at < limit) {
    const next = text.indexOf('\n', at);
    const lineEnd = next < 0 || next >= limit ? limit : next;
    const line = text.slice(at, lineEnd);
    if (fence !== undefined) {
      if (next >= 0 && next < limit && closesFence(line, fence)) fence = undefined;
      blank = false;
    } else {
      const first = line.charCodeAt(0);
      if (blank && at > from && line.length > 0 && first !== 0x20 && first !== 0x09) starts.push(at);
      const opened = FENCE_OPEN.exec(line);
      if (opened && !(opened[1]![0] === '`' && line.slice(opened[0].length).includes('`'))) {
        fence = opened[1]!;
        blank = false;
      } else {
        blank = line.trim() === '';
      }
    }
    if (next < 0 || next >= limit) break;
    at = next + 1;
  }
  return starts;
}

// The start of the last top-level block in text[from, limit), or `from` when there is none.
export function settledEnd(text: string, from: number, limit: number): number {
  const starts = blockStarts(text, from, limit);
  return starts.length > 0 ? starts[starts.length - 1]! : from;
}

// Whether `text` goes on from `settled`. A live preview only grows, and comparing megabytes every
// frame would cost what the pieces save: the two ends of the settled text are compared.
const EDGE = 256;
export function continues(text: string, settled: string): boolean {
  if (text.length < settled.length) return false;
  if (settled.length <= EDGE * 2) return text.startsWith(settled);
  return (
    text.startsWith(settled.slice(0, EDGE)) &&
    text.slice(settled.length - EDGE, settled.length) === settled.slice(settled.length - EDGE)
  );
}

export interface Piece {
  source: string;
  html: string;
}

export interface Pieces {
  // The settled source, in pieces, with their markup; the last piece takes more settled text
  // until it holds PIECE_STEP of source.
  settled: Piece[];
  settledSource: string;
  tail: string;
  // The whole text these pieces were made for.
  text: string;
}

// What a step added to the settled pieces: markup appended to the last piece there was, and
// whole new pieces after it.
export interface Added {
  extended: string;
  pieces: Piece[];
}

// How a live preview grew since the text drawn last: that text and what was added to it.
export interface Growth {
  base: string;
  append: string;
}

const NOTHING_ADDED: Added = { extended: '', pieces: [] };

// Settles the blocks of `rest` but its last onto `settled`: the last piece takes them while it is
// small, new pieces the rest. Answers the pieces, what was added and the length settled.
function settle(rest: string, settled: Piece[]): { settled: Piece[]; added: Added; length: number } {
  const starts = blockStarts(rest, 0, rest.length);
  if (starts.length === 0) return { settled, added: NOTHING_ADDED, length: 0 };
  const list = settled.slice();
  const last = list[list.length - 1];
  // The piece being filled, and whether it is the last one drawn before.
  let extending = last !== undefined && last.source.length < PIECE_STEP;
  let current: Piece | undefined = extending ? list.pop() : undefined;
  let extended = '';
  const fresh: Piece[] = [];
  let at = 0;
  let index = 0;
  while (index < starts.length) {
    // Whole blocks up to the piece's size, each run rendered on its own.
    const room = PIECE_STEP - (current?.source.length ?? 0);
    while (index < starts.length - 1 && starts[index]! - at < room) index += 1;
    const end = starts[index]!;
    index += 1;
    const source = rest.slice(at, end);
    const html = renderMarkdown(source);
    at = end;
    if (extending) extended += html;
    current = { source: (current?.source ?? '') + source, html: (current?.html ?? '') + html };
    if (current.source.length >= PIECE_STEP) {
      (extending ? list : fresh).push(current);
      current = undefined;
      extending = false;
    }
  }
  if (current) (extending ? list : fresh).push(current);
  return { settled: [...list, ...fresh], added: { extended, pieces: fresh }, length: at };
}

// Extends `previous` for `text` when `text` continues its settled source; else starts over. Only
// newly settled text is rendered here; the caller renders the tail. With `growth` naming the
// text drawn before, only the old tail and the added text are read: the megabytes before them
// are never copied or compared.
export function piecesFor(
  text: string,
  previous: Pieces | undefined,
  growth?: Growth,
): { pieces: Pieces; added: Added; kept: boolean } {
  if (previous && growth && growth.base === previous.text) {
    const rest = previous.tail + growth.append;
    const { settled, added, length } = settle(rest, previous.settled);
    if (length === 0) return { pieces: { ...previous, tail: rest, text }, added, kept: true };
    return {
      pieces: {
        settled,
        settledSource: previous.settledSource + rest.slice(0, length),
        tail: rest.slice(length),
        text,
      },
      added,
      kept: true,
    };
  }
  const kept = previous !== undefined && continues(text, previous.settledSource);
  const base = kept ? previous : undefined;
  const { settled, added, length } = settle(text.slice(base?.settledSource.length ?? 0), base?.settled ?? []);
  const covered = (base?.settledSource.length ?? 0) + length;
  return {
    pieces: {
      settled,
      settledSource: length > 0 ? text.slice(0, covered) : (base?.settledSource ?? ''),
      tail: text.slice(covered),
      text,
    },
    added,
    kept,
  };
}

// The content of a code fence that opens `tail` at its first column and is still open, or
// undefined. Rendered, such a tail is one code block of exactly this text.
export function openFenceContent(tail: string): string | undefined {
  const lineEnd = tail.indexOf('\n');
  if (lineEnd < 0) return undefined;
  const opened = /^(`{3,}|~{3,})/.exec(tail);
  if (!opened) return undefined;
  const marker = opened[1]!;
  if (marker[0] === '`' && tail.slice(marker.length, lineEnd).includes('`')) return undefined;
  const content = tail.slice(lineEnd + 1);
  for (const line of content.split('\n')) if (closesFence(line, marker)) return undefined;
  return content;
}

// At most this much new text is drawn in one step. A part of many kilobytes is drawn over the
// next frames instead of at once: its markup, style and layout all grow with it.
export const STEP_LIMIT = 8 * 1024;

// Where a step that may draw up to `limit` ends: after the last line break before it, so that
// no line and no character is cut, or at `limit` when the step holds no line break.
export function stepEnd(text: string, from: number, limit: number): number {
  if (limit >= text.length) return text.length;
  const lineEnd = text.lastIndexOf('\n', limit - 1);
  if (lineEnd >= from) return lineEnd + 1;
  const code = text.charCodeAt(limit - 1);
  return code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
}

// Draws `text` into `target`, in pieces once it is long or grows: settled pieces are appended
// once, the tail is drawn again, and an open code fence at the tail only takes its new text.
// A step draws at most STEP_LIMIT of new text; `resume` draws the next, until all is drawn.
export class Drawing {
  // Made for the text drawn so far, which is always the start of `goal`.
  private pieces: Pieces | undefined;
  // The whole text to be drawn. While it goes on from the text drawn, what it adds is kept as
  // the parts it came in: a text of megabytes is never searched or copied for a step.
  private goal = '';
  private fresh = true;
  private pending: string[] = [];
  private pendingLength = 0;
  private whole = true;
  private readonly tail: HTMLDivElement;
  // Settled pieces go into groups of GROUP_SIZE, so that layout walks a few groups, not
  // thousands of pieces, and whole groups off screen are skipped: the groups, not the pieces,
  // are what the browser checks for visibility each frame. Only a group two behind the newest
  // may be skipped: the browser first lays out a group that may be skipped as if it were, and
  // lays it out again once it finds it on screen, so the group being filled, and the one
  // before it that is still in view, are plain blocks.
  private group: HTMLDivElement | undefined;
  private previousGroup: HTMLDivElement | undefined;
  private last: HTMLDivElement | undefined;
  // The open fence drawn at the tail: its code element and the content it holds.
  private fence: { code: Element; content: string } | undefined;
  // The markup the tail holds, while it holds exactly that (an open fence's appends do not say).
  private tailMarkup: string | undefined;

  constructor(private readonly target: HTMLElement) {
    this.tail = document.createElement('div');
    this.tail.className = 'qz-conversation__markdown-tail';
  }

  // Answers whether all of `text` is drawn; if not, `resume` draws more of it. With `now` false
  // a long text is only taken as the goal, for `resume` to draw.
  draw(text: string, growth?: Growth, now = true): boolean {
    const inPieces =
      text.length > PIECE_THRESHOLD || (growth !== undefined && (this.pieces !== undefined || text.length > LIVE_PIECES));
    // A growth of the text asked for before goes on from what is drawn, which starts that text.
    const grown = !this.fresh && this.pieces !== undefined && growth !== undefined && growth.base === this.goal;
    this.goal = text;
    if (!inPieces) {
      this.pieces = undefined;
      this.group = undefined;
      this.previousGroup = undefined;
      this.last = undefined;
      this.fresh = true;
      this.pending = [];
      this.pendingLength = 0;
      this.whole = true;
      this.drawTail(text, growth === undefined);
      if (this.target.firstChild !== this.tail || this.target.childNodes.length !== 1) {
        this.target.replaceChildren(this.tail);
      }
      return true;
    }
    if (grown) {
      if (growth.append !== '') this.pending.push(growth.append);
      this.pendingLength += growth.append.length;
    } else {
      this.fresh = true;
    }
    this.whole = false;
    return now ? this.step() : false;
  }

  // Draws the next step of the text asked for last; answers whether all of it is drawn.
  resume(): boolean {
    return this.whole || this.step();
  }

  private step(): boolean {
    const goal = this.goal;
    let text: string;
    let growth: Growth | undefined;
    if (this.fresh || !this.pieces) {
      // Started over, or a text that does not go on from the one drawn: from the goal itself.
      const settled = this.pieces?.settledSource;
      const kept = settled !== undefined && continues(goal, settled) ? settled.length : 0;
      const end = stepEnd(goal, kept, kept + STEP_LIMIT);
      text = end === goal.length ? goal : goal.slice(0, end);
      this.pending = end === goal.length ? [] : [goal.slice(end)];
      this.pendingLength = goal.length - end;
      this.fresh = false;
    } else {
      const base = this.pieces.text;
      let append = '';
      while (this.pending.length > 0 && append.length < STEP_LIMIT) {
        const part = this.pending[0]!;
        const room = STEP_LIMIT - append.length;
        if (part.length <= room) {
          append += part;
          this.pending.shift();
          continue;
        }
        const cut = stepEnd(part, 0, room);
        if (cut > 0) {
          append += part.slice(0, cut);
          this.pending[0] = part.slice(cut);
        }
        break;
      }
      this.pendingLength -= append.length;
      text = this.pendingLength === 0 ? goal : base + append;
      growth = { base, append };
    }
    const { pieces, added, kept } = piecesFor(text, this.pieces, growth);
    if (!kept || this.target.lastChild !== this.tail || !this.pieces) {
      this.group = undefined;
      this.previousGroup = undefined;
      this.last = undefined;
      this.target.replaceChildren(this.tail);
      this.append(pieces.settled);
    } else {
      if (added.extended !== '' && this.last) this.last.insertAdjacentHTML('beforeend', added.extended);
      this.append(added.pieces);
    }
    this.pieces = pieces;
    this.drawTail(pieces.tail);
    this.whole = this.pendingLength === 0;
    return this.whole;
  }

  // `whole`: the tail is the whole text and does not grow, so its markup is worth keeping.
  private drawTail(tail: string, whole = false): void {
    const content = openFenceContent(tail);
    const fence = this.fence;
    if (content !== undefined && fence && fence.code.isConnected && content.startsWith(fence.content)) {
      if (content.length > fence.content.length) fence.code.append(content.slice(fence.content.length));
      fence.content = content;
      this.tailMarkup = undefined;
      return;
    }
    const markup = whole ? drawnMarkdown(tail) : renderMarkdown(tail);
    if (this.tailMarkup === undefined || !extendInPlace(this.tail, this.tailMarkup, markup)) {
      this.tail.innerHTML = markup;
    }
    this.tailMarkup = markup;
    const code = content !== undefined ? this.tail.querySelector('.qz-code-block code') : null;
    this.fence = code && content !== undefined ? { code, content } : undefined;
  }

  private append(list: Piece[]): void {
    for (const piece of list) {
      if (!this.group || this.group.childElementCount >= GROUP_SIZE) {
        this.previousGroup?.classList.add(SETTLED_GROUP_CLASS);
        this.previousGroup = this.group;
        this.group = document.createElement('div');
        this.group.className = 'qz-conversation__markdown-group';
        this.target.insertBefore(this.group, this.tail);
      }
      const element = document.createElement('div');
      element.className = 'qz-conversation__markdown-piece';
      element.innerHTML = piece.html;
      this.group.append(element);
      this.last = element;
    }
  }
}

// Elements that hold nothing and have no closing tag, among those the renderer writes.
const VOID_ELEMENTS = new Set(['br', 'hr', 'img', 'input', 'wbr']);
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)[^>]*>/g;
const TRAILING_CLOSERS = /(?:<\/[a-zA-Z][a-zA-Z0-9]*>)*$/;

// Whether `markup` closes every element it opens and none it did not.
function balanced(markup: string): boolean {
  const open: string[] = [];
  for (const [, closing, name] of markup.matchAll(TAG)) {
    const tag = name!.toLowerCase();
    if (closing) {
      if (open.pop() !== tag) return false;
    } else if (!VOID_ELEMENTS.has(tag)) {
      open.push(tag);
    }
  }
  return open.length === 0;
}

// Puts `after` into `target`, which holds `before`, by adding to its last open elements when
// `after` is `before` with more inside them: a growing paragraph or list then keeps the nodes
// drawn for it, and only what was added is parsed, styled and laid out again. Answers false,
// changing nothing, when `after` is not such a growth (the renderer read the text anew, as when
// a closing `**` turns text into bold).
export function extendInPlace(target: Element, before: string, after: string): boolean {
  if (after.length <= before.length) return false;
  const closers = [...TRAILING_CLOSERS.exec(before)![0].matchAll(TAG)];
  // From the innermost open element out: a new list item goes into the list, not the last item.
  for (let depth = closers.length; depth >= 0; depth -= 1) {
    const closing = closers.slice(closers.length - depth).map((match) => match[2]!.toLowerCase());
    const suffix = closers
      .slice(closers.length - depth)
      .map((match) => match[0])
      .join('');
    const prefixEnd = before.length - suffix.length;
    if (!after.startsWith(before.slice(0, prefixEnd)) || !after.endsWith(suffix)) continue;
    const added = after.slice(prefixEnd, after.length - suffix.length);
    if (added === '' || !balanced(added)) continue;
    // The element the added markup goes into: the last element child, `depth` times down,
    // each the one its closing tag names.
    let into: Element = target;
    let found = true;
    for (let n = closing.length - 1; n >= 0; n -= 1) {
      const last = into.lastChild;
      if (!(last instanceof Element) || last.localName !== closing[n]) {
        found = false;
        break;
      }
      into = last;
    }
    if (!found) continue;
    into.insertAdjacentHTML('beforeend', added);
    return true;
  }
  return false;
}

const GROUP_SIZE = 8;
const SETTLED_GROUP_CLASS = 'qz-conversation__markdown-group--settled';
