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
}

// Extends `previous` for `text` when `text` continues its settled source; else starts over. Only
// a newly settled piece, if any, is rendered here; the caller renders the tail.
export function piecesFor(
  text: string,
  previous: Pieces | undefined,
): { pieces: Pieces; added: number; kept: boolean } {
  const kept = previous !== undefined && continues(text, previous.settledSource);
  let settled = kept ? previous.settled : [];
  let settledSource = kept ? previous.settledSource : '';
  const before = settled.length;
  // Settled in pieces of a few kilobytes, so that only the pieces on screen need layout.
  let settledLength = settledSource.length;
  const added: Array<{ source: string; html: string }> = [];
  while (text.length - settledLength > PIECE_STEP * 2) {
    let end = settledEnd(text, settledLength, Math.min(text.length - PIECE_STEP, settledLength + PIECE_STEP * 2));
    if (end <= settledLength) end = settledEnd(text, settledLength, text.length - PIECE_STEP);
    if (end <= settledLength) break;
    const source = text.slice(settledLength, end);
    added.push({ source, html: renderMarkdown(source) });
    settledLength = end;
  }
  if (added.length > 0) {
    settled = [...settled, ...added];
    settledSource = text.slice(0, settledLength);
  }
  return {
    pieces: { settled, settledSource, tail: text.slice(settledSource.length) },
    added: settled.length - before,
    kept,
  };
}
