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
    `<pre><code>${escape(content)}</code></pre></div>\n`;
  md.renderer.rules.fence = (tokens, index) => codeBlock(tokens[index]!.content);
  md.renderer.rules.code_block = (tokens, index) => codeBlock(tokens[index]!.content);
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

// Long live text is drawn in pieces: everything up to a blank line outside a code fence is
// settled and drawn once; only the part after the last such line is drawn again as it grows.
export const PIECE_THRESHOLD = 8 * 1024;
const PIECE_STEP = 4 * 1024;

// The end of the last blank line before `limit` that no open fence contains, or 0.
export function settledEnd(text: string, from: number, limit: number): number {
  let fenced = false;
  let end = from;
  let at = from;
  while (at < limit) {
    const next = text.indexOf('\n', at);
    const lineEnd = next < 0 || next >= limit ? limit : next;
    const line = text.slice(at, lineEnd);
    if (/^ {0,3}(```|~~~)/.test(line)) fenced = !fenced;
    else if (!fenced && line.trim() === '' && next >= 0 && next < limit) end = next + 1;
    if (next < 0 || next >= limit) break;
    at = next + 1;
  }
  return end;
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

export interface Pieces {
  // The settled source, in pieces, with their markup.
  settled: Array<{ source: string; html: string }>;
  settledSource: string;
  tail: string;
  // The whole text these pieces were made for.
  text: string;
}

// How a live preview grew since the text drawn last: that text and what was added to it.
export interface Growth {
  base: string;
  append: string;
}

// Cuts settled pieces off the front of `rest`, a few kilobytes each, so that only the pieces on
// screen need layout; answers them and the length they cover.
function settle(rest: string): { added: Array<{ source: string; html: string }>; length: number } {
  const added: Array<{ source: string; html: string }> = [];
  let at = 0;
  while (rest.length - at > PIECE_STEP * 2) {
    let end = settledEnd(rest, at, Math.min(rest.length - PIECE_STEP, at + PIECE_STEP * 2));
    if (end <= at) end = settledEnd(rest, at, rest.length - PIECE_STEP);
    if (end <= at) break;
    const source = rest.slice(at, end);
    added.push({ source, html: renderMarkdown(source) });
    at = end;
  }
  return { added, length: at };
}

// Extends `previous` for `text` when `text` continues its settled source; else starts over. Only
// newly settled pieces are rendered here; the caller renders the tail. With `growth` naming the
// text drawn before, only the old tail and the added text are read: the megabytes before them
// are never copied or compared.
export function piecesFor(
  text: string,
  previous: Pieces | undefined,
  growth?: Growth,
): { pieces: Pieces; added: number; kept: boolean } {
  if (previous && growth && growth.base === previous.text) {
    const rest = previous.tail + growth.append;
    const { added, length } = settle(rest);
    if (added.length === 0) {
      return { pieces: { ...previous, tail: rest, text }, added: 0, kept: true };
    }
    return {
      pieces: {
        settled: [...previous.settled, ...added],
        settledSource: previous.settledSource + rest.slice(0, length),
        tail: rest.slice(length),
        text,
      },
      added: added.length,
      kept: true,
    };
  }
  const kept = previous !== undefined && continues(text, previous.settledSource);
  const settled = kept ? previous.settled : [];
  const settledSource = kept ? previous.settledSource : '';
  const { added, length } = settle(text.slice(settledSource.length));
  const covered = settledSource.length + length;
  return {
    pieces: {
      settled: added.length > 0 ? [...settled, ...added] : settled,
      settledSource: added.length > 0 ? text.slice(0, covered) : settledSource,
      tail: text.slice(covered),
      text,
    },
    added: added.length,
    kept,
  };
}

// Draws `text` into `target`, in pieces once it is long: settled pieces are appended once, the
// tail is drawn again.
export class Drawing {
  private pieces: Pieces | undefined;
  private readonly tail: HTMLDivElement;
  // Settled pieces go into groups of GROUP_SIZE, so that layout walks a few groups, not
  // thousands of pieces, and whole groups off screen are skipped.
  private group: HTMLDivElement | undefined;

  constructor(private readonly target: HTMLElement) {
    this.tail = document.createElement('div');
    this.tail.className = 'qz-conversation__markdown-tail';
  }

  draw(text: string, growth?: Growth): void {
    if (text.length <= PIECE_THRESHOLD) {
      this.pieces = undefined;
      this.group = undefined;
      this.tail.innerHTML = renderMarkdown(text);
      if (this.target.firstChild !== this.tail || this.target.childNodes.length !== 1) {
        this.target.replaceChildren(this.tail);
      }
      return;
    }
    const { pieces, added, kept } = piecesFor(text, this.pieces, growth);
    if (!kept || this.target.lastChild !== this.tail) {
      this.group = undefined;
      this.target.replaceChildren(this.tail);
      this.append(pieces.settled);
    } else {
      this.append(pieces.settled.slice(pieces.settled.length - added));
    }
    this.pieces = pieces;
    this.tail.innerHTML = renderMarkdown(pieces.tail);
  }

  private append(list: Array<{ html: string }>): void {
    for (const piece of list) {
      if (!this.group || this.group.childElementCount >= GROUP_SIZE) {
        this.group = document.createElement('div');
        this.group.className = 'qz-conversation__markdown-group';
        this.target.insertBefore(this.group, this.tail);
      }
      const element = document.createElement('div');
      element.className = 'qz-conversation__markdown-piece';
      element.innerHTML = piece.html;
      this.group.append(element);
    }
  }
}

const GROUP_SIZE = 32;
