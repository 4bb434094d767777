import { describe, expect, it } from 'vitest';
import { DROP_FAILED, DropTarget, PASTE_FAILED, type DropShell } from '../../src/composer/dropTarget';
import type { DragDrop } from '../../src/shell/bridge';

function setup(answers: Record<string, () => unknown>, inside = (x: number, y: number) => x < 100 && y < 100) {
  const calls: Array<{ command: string; args?: Record<string, unknown> }> = [];
  let drop: ((payload: DragDrop) => void) | undefined;
  let stopped = 0;
  let installed: (() => void) | undefined;
  const shell: DropShell = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return answers[command]!() as never;
    },
    scaleFactor: async () => 2,
    onDragDrop: (handler) =>
      new Promise((resolve) => {
        drop = handler;
        installed = () => resolve(() => void (stopped += 1));
      }),
  };
  const attached: File[][] = [];
  const errors: Array<string | undefined> = [];
  let holds = true;
  const target = new DropTarget({
    shell,
    capture: () => () => holds,
    attach: (files) => void attached.push(files),
    target: inside,
    error: (sentence) => errors.push(sentence),
  });
  return {
    target,
    calls,
    attached,
    errors,
    install: () => installed!(),
    drop: (payload: DragDrop) => drop!(payload),
    stopped: () => stopped,
    release: () => (holds = false),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const png = { name: 'a.png', mimeType: 'image/png', bytes: [137, 80] };

describe('DropTarget', () => {
  it('reads a drop onto the form at the window scale, and ignores one elsewhere or after the selection changed', async () => {
    const t = setup({ desktop_read_dropped_files: () => [png] });
    t.install();
    t.drop({ paths: ['/x/a.png'], position: { x: 300, y: 20 } });
    await settle();
    expect(t.calls).toEqual([]);
    t.drop({ paths: ['/x/a.png'], position: { x: 150, y: 20 } });
    await settle();
    expect(t.calls).toEqual([{ command: 'desktop_read_dropped_files', args: { paths: ['/x/a.png'] } }]);
    expect(t.attached[0]!.map((f) => [f.name, f.type, f.size])).toEqual([['a.png', 'image/png', 2]]);
    expect(t.errors).toEqual([undefined]);
    t.release();
    t.drop({ paths: ['/x/b.png'], position: { x: 10, y: 10 } });
    await settle();
    expect(t.calls).toHaveLength(1);
  });

  it('says so when the dropped files cannot be read', async () => {
    const t = setup({
      desktop_read_dropped_files: () => {
        throw 'Select files rather than folders.';
      },
    });
    t.install();
    t.drop({ paths: ['/x'], position: { x: 1, y: 1 } });
    await settle();
    expect(t.attached).toEqual([]);
    expect(t.errors).toEqual([DROP_FAILED]);
  });

  it('pastes a clipboard image as clipboard.png and reports a clipboard that cannot be read', async () => {
    let answer: () => unknown = () => ({ files: [], image: [137, 80, 78], text: null });
    const t = setup({ desktop_read_clipboard: () => answer() });
    await t.target.paste();
    expect(t.attached[0]!.map((f) => [f.name, f.type, f.size])).toEqual([['clipboard.png', 'image/png', 3]]);
    answer = () => ({ files: [], image: null, text: 'words' });
    await t.target.paste();
    expect(t.attached).toHaveLength(1);
    answer = () => {
      throw 'The clipboard is busy.';
    };
    await t.target.paste();
    expect(t.errors).toEqual([undefined, PASTE_FAILED]);
  });

  it('stops listening when closed, also while its listener was being installed', async () => {
    const t = setup({});
    t.target.close();
    t.install();
    await settle();
    expect(t.stopped()).toBe(1);
  });
});
