// Small pieces shared by the connection dialogs: the setup error line and the six-digit
// comparison code.
import { Show, type JSX } from 'solid-js';

// A six-digit code as two groups of three ("123 456"); any other text as it is.
export function groupCode(code: string): string {
  return /^[0-9]{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function SetupError(props: { message: string; retry?: () => void; disabled?: boolean }): JSX.Element {
  return (
    <p class="qz-setup-error" role="alert">
      <span>{props.message}</span>
      <Show when={props.retry}>
        {(retry) => (
          <button type="button" disabled={props.disabled} onClick={() => retry()()}>
            Refresh
          </button>
        )}
      </Show>
    </p>
  );
}

export function ComparisonCode(props: { code: string; label?: string }): JSX.Element {
  return (
    <div class="qz-comparison-code" aria-label={props.label}>
      {groupCode(props.code)}
    </div>
  );
}
