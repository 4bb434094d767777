// The saved-content panel of an expanded transcript item: one piece of its full recorded output
// at a time, with "First part", "Next part" and "Try again".
import { createEffect, on, Show, type JSX } from 'solid-js';
import type { DetailSnapshot } from '../wasm/interaction';
import './interaction.css';

export interface DetailPanelProps {
  snapshot: DetailSnapshot;
  // The readable form of a piece (activity_detail), when it has one.
  readable: (text: string) => string | undefined;
  onNext: (revision: number) => void;
  onFirst: (revision: number) => void;
  onRetry: (revision: number) => void;
}

export function DetailPanel(props: DetailPanelProps): JSX.Element {
  let block: HTMLPreElement | undefined;
  const readable = (): string | undefined => {
    const text = props.snapshot.text;
    return text === undefined ? undefined : props.readable(text);
  };
  const raw = (): boolean => {
    const text = props.snapshot.text;
    return text !== undefined && (readable() === undefined || /^\s*[[{]/.test(text));
  };
  createEffect(
    on(
      () => props.snapshot.offset,
      () => {
        if (block) block.scrollTop = 0;
      },
      { defer: true },
    ),
  );
  return (
    <section
      class="qz-saved-content qz-setup-actions"
      aria-label="Full recorded output"
      aria-busy={props.snapshot.loading ? 'true' : 'false'}
    >
      <Show when={props.snapshot.loading}>
        <p role="status">Loading full output…</p>
      </Show>
      <Show when={props.snapshot.error}>
        <p role="alert">{props.snapshot.error}</p>
      </Show>
      <Show when={readable() !== undefined}>
        <Show when={readable() !== ''} fallback={<p>No output.</p>}>
          <pre class="qz-saved-content__text" tabindex="0" ref={block}>
            {readable()}
          </pre>
        </Show>
      </Show>
      <Show when={raw()}>
        <details class="qz-saved-content__raw">
          <summary>Recorded data</summary>
          <pre>{props.snapshot.text}</pre>
        </details>
      </Show>
      <div class="qz-saved-content__buttons">
        <Show when={props.snapshot.can_first}>
          <button type="button" onClick={() => props.onFirst(props.snapshot.revision)}>
            First part
          </button>
        </Show>
        <Show when={props.snapshot.can_retry}>
          <button type="button" onClick={() => props.onRetry(props.snapshot.revision)}>
            Try again
          </button>
        </Show>
        <Show when={props.snapshot.can_next}>
          <button type="button" onClick={() => props.onNext(props.snapshot.revision)}>
            Next part
          </button>
        </Show>
      </div>
    </section>
  );
}
