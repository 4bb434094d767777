// Long live replies are drawn in settled pieces and a tail: the pieces never split a code fence,
// together they are the text, and a text that does not go on from them starts over.
import { describe, expect, it } from 'vitest';
import { continues, piecesFor, renderMarkdown, settledEnd, type Pieces } from '../../src/conversation/markdown';

describe('Markdown pieces', () => {
  it('settle only at blank lines outside code fences', () => {
    const text = 'a\n\n```\nx\n\ny\n```\n\nb\n\nc';
    expect(settledEnd(text, 0, text.length)).toBe(text.indexOf('c'));
    expect(settledEnd(text, 0, text.indexOf('y'))).toBe(3);
  });

  it('grow with the text and start over when it changes', () => {
    const block = 'Some words of a paragraph that goes on.\n```\ncode\n\nstill code\n```\n\n';
    let text = '';
    let pieces: Pieces | undefined;
    let grown: Pieces | undefined;
    for (let n = 0; n < 400; n += 1) {
      const base = text;
      text += block;
      // Told how the text grew, the pieces come out the same without reading the text before.
      grown = piecesFor(text, grown, { base, append: block }).pieces;
      const next = piecesFor(text, pieces);
      expect(grown.settledSource + grown.tail).toBe(text);
      if (pieces && next.kept) expect(next.pieces.settled.slice(0, pieces.settled.length)).toEqual(pieces.settled);
      pieces = next.pieces;
      expect(pieces.settled.map((p) => p.source).join('') + pieces.tail).toBe(text);
      for (const piece of pieces.settled) expect((piece.source.match(/```/g) ?? []).length % 2).toBe(0);
    }
    expect(pieces!.settled.length).toBeGreaterThan(2);
    const replaced = piecesFor('Another text entirely.\n\n' + text.slice(30), pieces);
    expect(replaced.kept).toBe(false);
    expect(continues(text + 'more', pieces!.settledSource)).toBe(true);
  });

  it('writes code and images as escaped text and keeps only http(s) links', () => {
    const html = renderMarkdown('```"><b>\n<i>x</i>\n```\n\n![<b>alt</b>](https://e.com/a.png) [j](javascript:x) <https://e.com>');
    expect(html).not.toContain('<b>');
    expect(html).not.toContain('<i>');
    expect(html).not.toContain('javascript:x"');
    expect(html).toContain('&lt;b&gt;alt&lt;/b&gt;');
    expect(html).toContain('<a href="https://e.com">');
    expect(html).toContain('data-copy-code');
  });
});
