// One reply or prompt as Markdown. While the user selects text inside it the block keeps what it
// drew (and says so with data-conversation-render-stale), so a selection survives streaming. A
// long text is drawn over several frames, and is stale in the same way until it is all drawn.
// Links never navigate the page: a click or middle click hands an http(s) address to the shell.
import { createEffect, createSignal, onCleanup, Show, type JSX } from 'solid-js';
import { copyText } from '../components/copyText';
import { Drawing, isLiveLink, type Growth } from './markdown';

export const LINK_FAILED = 'Can\u2019t open this link in your browser. ';
export const COPY_FAILED = 'Copy failed \u2014 try again';
export const COPY_RESET_MS = 1800;

export type OpenUrl = (url: string) => Promise<unknown>;

// The blocks that carry data-conversation-render-stale now. Asking the document for the attribute
// would walk every element of every drawn reply, each time the read receipts measure.
const staleBlocks = new Set<Element>();

export function holdsStaleBlock(root: Node): boolean {
  for (const block of staleBlocks) if (root.contains(block)) return true;
  return false;
}

function markStale(block: Element, stale: boolean): void {
  if (stale) {
    block.setAttribute('data-conversation-render-stale', 'true');
    staleBlocks.add(block);
  } else {
    block.removeAttribute('data-conversation-render-stale');
    staleBlocks.delete(block);
  }
}

export function selectionTouches(element: Element): boolean {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return false;
  for (let n = 0; n < selection.rangeCount; n += 1) {
    if (selection.getRangeAt(n).intersectsNode(element)) return true;
  }
  return false;
}

export function MarkdownBlock(props: {
  text: string;
  openUrl: OpenUrl;
  class?: string;
  // How `text` grew from the text before, when it only grew (a live preview).
  growth?: Growth;
}): JSX.Element {
  let block!: HTMLDivElement;
  let drawing: Drawing | undefined;
  let rendered: string | undefined;
  // Whether all of `rendered` is drawn, and the frame that draws more of it.
  let whole = true;
  let more: number | undefined;
  let selected = false;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const [failedUrl, setFailedUrl] = createSignal<string | undefined>();

  const draw = (text: string, growth?: Growth): void => {
    drawing ??= new Drawing(block);
    if (text !== rendered) {
      // A growth is only good against the text drawn just before. While some is left to draw,
      // the frame that draws more takes the new text too: one step a frame.
      whole = drawing.draw(text, growth && growth.base === rendered ? growth : undefined, more === undefined);
      rendered = text;
    } else if (!whole) {
      whole = drawing.resume();
    }
    markStale(block, !whole);
    if (!whole) {
      more ??= requestAnimationFrame(() => {
        more = undefined;
        if (!selected && rendered !== undefined) draw(rendered);
      });
    }
  };

  createEffect(() => {
    const text = props.text;
    if (selected) {
      if (text !== rendered) markStale(block, true);
      return;
    }
    draw(text, props.growth);
  });

  const onSelection = (): void => {
    const now = selectionTouches(block);
    if (now === selected) return;
    selected = now;
    if (!selected) draw(props.text);
  };
  document.addEventListener('selectionchange', onSelection);

  const open = async (url: string): Promise<void> => {
    try {
      await props.openUrl(url);
      setFailedUrl(undefined);
    } catch {
      setFailedUrl(url);
    }
  };

  const copyCode = async (button: HTMLButtonElement): Promise<void> => {
    const pre = button.closest('.qz-code-block')?.querySelector('pre');
    try {
      await copyText(pre?.textContent ?? '');
      button.textContent = 'Copied';
    } catch {
      button.textContent = COPY_FAILED;
    }
    const timer = setTimeout(() => {
      timers.delete(timer);
      button.textContent = 'Copy';
    }, COPY_RESET_MS);
    timers.add(timer);
  };

  const onClick = (event: MouseEvent): void => {
    const target = event.target instanceof Element ? event.target : null;
    const button = target?.closest('button[data-copy-code]');
    if (button instanceof HTMLButtonElement && block.contains(button)) {
      event.preventDefault();
      void copyCode(button);
      return;
    }
    const link = target?.closest('a');
    if (!link || !block.contains(link)) return;
    event.preventDefault();
    if (event.type === 'auxclick' && event.button !== 1) return;
    const href = link.getAttribute('href');
    if (isLiveLink(href)) void open(href);
  };

  onCleanup(() => {
    staleBlocks.delete(block);
    if (more !== undefined) cancelAnimationFrame(more);
    document.removeEventListener('selectionchange', onSelection);
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  });

  return (
    <>
      <div
        ref={block}
        class={`qz-conversation__markdown${props.class ? ` ${props.class}` : ''}`}
        onClick={onClick}
        on:auxclick={onClick}
        on:dragstart={(event: DragEvent) => {
          if (event.target instanceof Element && event.target.closest('a')) event.preventDefault();
        }}
      />
      <Show when={failedUrl()}>
        <div class="qz-conversation__note" role="alert">
          {LINK_FAILED}
          <button type="button" onClick={() => void open(failedUrl()!)}>
            Try again
          </button>
        </div>
      </Show>
    </>
  );
}
