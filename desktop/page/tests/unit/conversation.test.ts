// Long live replies are drawn in settled pieces and a tail: the pieces never split a code fence,
// together they are the text, a text that does not go on from them starts over, and drawn part
// by part they show what the whole text renders to.
import { createComputed, createRoot } from 'solid-js';
import { describe, expect, it } from 'vitest';
import {
  blockStarts,
  continues,
  Drawing,
  extendInPlace,
  openFenceContent,
  piecesFor,
  renderMarkdown,
  settledEnd,
  STEP_LIMIT,
  stepEnd,
  type Pieces,
} from '../../src/conversation/markdown';
import { groupRows, ROWS_PER_GROUP } from '../../src/conversation/rows';
import { ItemCells } from '../../src/conversation/view';
import type { ConversationItem } from '../../src/wasm/conversation';

describe('Markdown pieces', () => {
  it('settle only at blank lines outside code fences', () => {
    const text = 'a\n\n```\nx\n\ny\n```\n\nb\n\nc';
    expect(settledEnd(text, 0, text.length)).toBe(text.indexOf('c'));
    expect(settledEnd(text, 0, text.indexOf('y'))).toBe(3);
  });

  it('start blocks only at an unindented line after a blank one, outside any fence', () => {
    const cases: Array<[string, string[]]> = [
      ['a\n\nb\n\n  c\n\n    d\n\ne', ['b', 'e']],
      // A fence of tildes holds backtick lines; a longer fence needs a closer as long.
      ['a\n\n~~~\n```\n\nx\n~~~\n\nb', ['~~~', 'b']],
      ['````\n```\n\nx\n````\n\nb', ['b']],
      // A backtick line with a backtick after the marker opens no fence.
      ['``` a`b\n\nc', ['c']],
      ['a\n\n', []],
    ];
    for (const [text, starting] of cases) {
      const starts = blockStarts(text, 0, text.length);
      expect(starts.map((at) => text.slice(at).split('\n')[0])).toEqual(starting);
    }
    expect(openFenceContent('```ts\nconst a = 1;\n``')).toBe('const a = 1;\n``');
    expect(openFenceContent('```ts\nconst a = 1;\n```')).toBeUndefined();
    expect(openFenceContent('```ts')).toBeUndefined();
  });

  it('drawn part by part show what the whole text renders to', () => {
    const blocks = [
      '## Step\n\n',
      'The parser reads the <b>header</b> first, see https://example.com/a.\nA second line.\n\n',
      '- one\n- two with `code`\n\n',
      '```ts\nconst value = read(frame);\n\nif (!value) return;\n```\n\n',
      '~~~\n```\nstill code\n~~~\n\n',
      '> quoted\n\n',
      '    indented code\n\n',
    ];
    let text = '';
    for (let n = 0; n < 400; n += 1) text += blocks[n % blocks.length]!.replace('Step', `Step ${n}`);
    text += '```\nan open fence at the end\nand more';
    const shown = (target: HTMLElement) =>
      [...target.querySelectorAll('.qz-conversation__markdown-piece, .qz-conversation__markdown-tail')]
        .map((element) => element.innerHTML)
        .join('');
    // As the block does: one step a frame, and a part that comes while some is left to draw
    // waits for the next step.
    const finish = (drawing: Drawing, done: boolean): number => {
      let steps = 0;
      for (; !done; steps += 1) done = drawing.resume();
      return steps;
    };
    // The largest parts come with a longer text: more than one part, each more than a step.
    const long = (text.slice(0, text.lastIndexOf('```\nan open')) + '\n\n').repeat(2) + text;
    const cases: Array<[string, number]> = [[text, 5], [text, 64], [text, 333], [text, 5000], [long, 3 * STEP_LIMIT + 7]];
    for (const [text, size] of cases) {
      const whole = document.createElement('div');
      whole.innerHTML = renderMarkdown(text);
      const target = document.createElement('div');
      const drawing = new Drawing(target);
      let drawn = '';
      let done = true;
      let late = 0;
      for (let at = 0; at < text.length; at += size) {
        const append = text.slice(at, at + size);
        done = drawing.draw(drawn + append, drawn === '' ? undefined : { base: drawn, append }, done);
        drawn += append;
        if (!done) done = drawing.resume();
        if (!done) late += 1;
      }
      finish(drawing, done);
      expect(late > 0).toBe(size > STEP_LIMIT);
      expect(shown(target)).toBe(whole.innerHTML);
      expect(target.querySelectorAll('.qz-conversation__markdown-piece').length).toBeGreaterThan(1);
      // Drawn anew from the whole text, the same, over as many steps as its length needs.
      const again = document.createElement('div');
      const anew = new Drawing(again);
      expect(finish(anew, anew.draw(text))).toBeGreaterThanOrEqual(Math.floor(text.length / STEP_LIMIT));
      expect(shown(again)).toBe(whole.innerHTML);
    }
  });

  it('grow a drawn tail in place only where the text grew inside what was drawn', () => {
    // Each text, then a longer one: whether the first's nodes are kept, and in every case the
    // markup the longer one renders to.
    const cases: Array<[string, string, boolean]> = [
      ['A line', 'A line that goes on', true],
      ['A line\nand a second', 'A line\nand a second\nand a third with `code`', true],
      ['- one\n- two', '- one\n- two\n- three', true],
      ['- one\n- tw', '- one\n- two', true],
      ['> quoted', '> quoted\n> more', true],
      ['A paragraph', 'A paragraph\n\nAnother one', true],
      // Read anew: the growth changes what was drawn.
      ['Some **bold', 'Some **bold** text', false],
      ['Some `code', 'Some `code` here', false],
      ['A heading', 'A heading\n===', false],
      ['- one', '- one\n\n- two', false],
      ['A link to https://example.com/a', 'A link to https://example.com/ab', false],
    ];
    // Streamed line by line, a reply's last paragraph keeps the nodes of its first line.
    const target = document.createElement('div');
    const drawing = new Drawing(target);
    let text = '';
    let first: Node | null | undefined;
    for (let n = 0; n < 40; n += 1) {
      const append = `Line ${n} of the paragraph with \`code\` and **bold** words.\n`;
      drawing.draw(text + append, text === '' ? undefined : { base: text, append });
      text += append;
      first ??= target.querySelector('.qz-conversation__markdown-tail p')?.firstChild;
    }
    expect(first).toBeTruthy();
    expect(target.querySelector('.qz-conversation__markdown-tail p')?.firstChild).toBe(first);
    for (const [before, after, kept] of cases) {
      const target = document.createElement('div');
      target.innerHTML = renderMarkdown(before);
      const first = target.firstChild?.firstChild;
      const grown = extendInPlace(target, renderMarkdown(before), renderMarkdown(after));
      if (!grown) target.innerHTML = renderMarkdown(after);
      const whole = document.createElement('div');
      whole.innerHTML = renderMarkdown(after);
      expect([before, target.innerHTML]).toEqual([before, whole.innerHTML]);
      expect([before, grown && target.firstChild?.firstChild === first]).toEqual([before, kept]);
    }
  });

  it('end a step after its last line break, else at the limit between characters', () => {
    const cases: Array<[string, number, number, number]> = [
      ['ab\ncd\nef', 0, 7, 6],
      ['ab\ncd\nef', 0, 20, 8],
      ['abcdef', 0, 4, 4],
      ['ab\ncdef', 3, 6, 6],
      ['a\ud83d\ude00b', 0, 2, 1],
    ];
    for (const [text, from, limit, end] of cases) expect(stepEnd(text, from, limit)).toBe(end);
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
      if (pieces && next.kept && pieces.settled.length > 0) {
        // Settled pieces stay; only the last may take more blocks.
        const kept = pieces.settled.length - 1;
        expect(next.pieces.settled.slice(0, kept)).toEqual(pieces.settled.slice(0, kept));
        expect(next.pieces.settled[kept]!.source.startsWith(pieces.settled[kept]!.source)).toBe(true);
      }
      pieces = next.pieces;
      expect(pieces.settled.map((p) => p.source).join('') + pieces.tail).toBe(text);
      for (const piece of pieces.settled) expect((piece.source.match(/```/g) ?? []).length % 2).toBe(0);
    }
    expect(pieces!.settled.length).toBeGreaterThan(2);
    const replaced = piecesFor('Another text entirely.\n\n' + text.slice(30), pieces);
    expect(replaced.kept).toBe(false);
    expect(continues(text + 'more', pieces!.settledSource)).toBe(true);
  });

  it('leaves no line breaks between tags, but keeps those of code', () => {
    const target = document.createElement('div');
    target.innerHTML = renderMarkdown('One line\nand the next.\n\n- a\n- b\n\n> quoted\n\n```\n\nfirst\n\n```\n\n1. one\n\n   two\n');
    const blank: Node[] = [];
    const walker = document.createTreeWalker(target, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent!.trim() === '' && !node.parentElement?.closest('pre')) blank.push(node);
    }
    expect(blank).toEqual([]);
    expect(target.querySelector('p')!.innerHTML).toBe('One line<br>and the next.');
    expect(target.querySelector('pre')!.textContent).toBe('\nfirst\n\n');
    expect(target.querySelectorAll('ul > li')).toHaveLength(2);
    expect(target.querySelectorAll('ol > li > p')).toHaveLength(2);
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

describe('Item cells', () => {
  const item = (id: string, preview?: string): ConversationItem => ({
    session_id: 's1',
    item_id: id,
    first_seq: 1,
    last_seq: 1,
    kind: 'message',
    status: 'running',
    content: '{}',
    live_preview: preview,
    preview_incomplete: false,
  });

  it('tell the readers of an item only when it changes, leaves or comes back', () => {
    createRoot((dispose) => {
      const cells = new ItemCells();
      const a = item('a');
      const b = item('b');
      cells.update([a, b]);
      const runs: Record<string, number> = { a: 0, b: 0, c: 0 };
      const seen: Record<string, ConversationItem | undefined> = {};
      for (const id of ['a', 'b', 'c']) {
        createComputed(() => {
          seen[id] = cells.get(id);
          runs[id]! += 1;
        });
      }
      // A streamed part: one item swapped, the others keep their objects.
      const grown = item('a', 'text');
      cells.update([grown, b]);
      expect(runs).toEqual({ a: 2, b: 1, c: 1 });
      expect(seen.a).toBe(grown);
      // One leaves as another arrives, and the one that left comes back.
      const c = item('c');
      cells.update([grown, c]);
      expect([seen.a, seen.b, seen.c]).toEqual([grown, undefined, c]);
      cells.update([grown, b, c]);
      expect(seen.b).toBe(b);
      expect(runs).toEqual({ a: 2, b: 3, c: 2 });
      dispose();
    });
  });
});

describe('Row groups', () => {
  const keys = (from: number, to: number): string[] => Array.from({ length: to - from }, (_, n) => `r${from + n}`);

  it('keep their rows as rows arrive at either end, and fill up at the end only', () => {
    const placed = new Map<string, number>();
    let made = 0;
    const fresh = (): number => (made += 1);
    const sizes = (list: string[]): Array<[number, number]> =>
      groupRows(list, placed, fresh).map((group) => [group.id, group.keys.length]);
    expect(sizes(keys(100, 170))).toEqual([
      [1, ROWS_PER_GROUP],
      [2, 20],
    ]);
    // Rows at the end fill the last group first.
    expect(sizes(keys(100, 200))).toEqual([
      [1, 50],
      [2, 50],
    ]);
    expect(sizes(keys(100, 201))).toEqual([
      [1, 50],
      [2, 50],
      [3, 1],
    ]);
    // Earlier rows go into groups of their own in front: no row moves to another group.
    expect(sizes(keys(40, 201))).toEqual([
      [4, 50],
      [5, 10],
      [1, 50],
      [2, 50],
      [3, 1],
    ]);
    const before = new Map(placed);
    // Rows that leave leave their group; a row between others joins the group before it.
    const list = keys(40, 201).filter((key) => key !== 'r100' && key !== 'r101');
    list.splice(list.indexOf('r150'), 0, 'new');
    expect(sizes(list)).toEqual([
      [4, 50],
      [5, 10],
      [1, 49],
      [2, 50],
      [3, 1],
    ]);
    for (const [key, id] of placed) if (before.has(key)) expect([key, id]).toEqual([key, before.get(key)]);
    expect(placed.get('new')).toBe(1);
    // A new session has no row of the old one: every group is new.
    expect(sizes(['x', 'y'])).toEqual([[6, 2]]);
  });
});
