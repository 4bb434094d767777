// The Appearance section: "Follow system" and one card per theme, light themes first.
import { For, Show, type JSX } from 'solid-js';
import './appearance.css';
import type { FullThemeSnapshot, ResolvedTheme, ThemeAction } from './theme_model';

export interface AppearanceProps {
  snapshot: FullThemeSnapshot | undefined;
  apply(action: ThemeAction): FullThemeSnapshot | undefined;
}

function previewStyle(theme: ResolvedTheme): JSX.CSSProperties {
  const c = theme.colors;
  return {
    '--preview-bg': c.background,
    '--preview-rail': c.surface_variant,
    '--preview-accent': c.accent,
    '--preview-text': c.text,
    '--preview-border': c.border,
    '--preview-surface': c.surface,
  };
}

function Bars(props: { count: number }): JSX.Element {
  return <For each={Array.from({ length: props.count })}>{() => <span />}</For>;
}

export function AppearancePage(props: AppearanceProps): JSX.Element {
  let fieldset: HTMLFieldSetElement | undefined;
  // Cards are keyed by id, so a new snapshot updates them in place and focus stays put.
  const previews = () => props.snapshot?.previews ?? [];
  const ordered = () => [
    ...previews().filter((p) => p.info.kind === 'light').map((p) => p.info.id),
    ...previews().filter((p) => p.info.kind === 'dark').map((p) => p.info.id),
  ];
  const chosen = () => props.snapshot?.preferences?.theme;
  // A refused choice puts the radio buttons back to the model's.
  const choose = (id: string | undefined) => {
    const next = props.apply(id === undefined ? { type: 'select' } : { type: 'select', id });
    if (next?.error && fieldset) {
      const wanted = next.preferences?.theme ?? 'system';
      for (const input of fieldset.querySelectorAll<HTMLInputElement>('input[type="radio"]')) {
        input.checked = input.value === wanted;
      }
    }
  };
  return (
    <>
      <h1 id="settings-heading">Appearance</h1>
      <Show when={props.snapshot} fallback={<p>Loading themes…</p>}>
        <p>Choose how Orbivel looks on this device.</p>
        <Show when={props.snapshot?.error}>
          <p role="alert" class="qz-settings-error">{props.snapshot?.error}</p>
          <button type="button" class="qz-settings-link" onClick={() => props.apply({ type: 'reset' })}>
            Restore default themes
          </button>
        </Show>
        <fieldset class="qz-theme-choices" ref={fieldset}>
          <legend>Theme</legend>
          <label class="qz-theme-card qz-theme-system">
            <input
              type="radio"
              name="qz-theme"
              value="system"
              checked={chosen() === undefined}
              onChange={() => choose(undefined)}
            />
            <span class="qz-theme-system-icon" aria-hidden="true" />
            <span class="qz-theme-system-text">
              <b>Follow system</b>
              <small>Matches your device’s appearance.</small>
            </span>
            <span class="qz-theme-check" aria-hidden="true" />
          </label>
          <div class="qz-theme-grid">
            <For each={ordered()}>
              {(id) => {
                const theme = () => previews().find((p) => p.info.id === id)!;
                return (
                  <label class="qz-theme-card" style={previewStyle(theme())}>
                    <input
                      type="radio"
                      name="qz-theme"
                      value={id}
                      checked={chosen() === id}
                      onChange={() => choose(id)}
                    />
                    <span class="qz-theme-preview" aria-hidden="true">
                      <span class="qz-theme-mini-sidebar">
                        <Bars count={4} />
                      </span>
                      <span class="qz-theme-mini-chat">
                        <span />
                        <Bars count={2} />
                        <span class="qz-theme-mini-composer">
                          <span />
                          <span />
                        </span>
                      </span>
                    </span>
                    <span class="qz-theme-caption">
                      {theme().info.name}
                      <small>{theme().info.kind === 'dark' ? 'Dark' : 'Light'}</small>
                      <span class="qz-theme-check" aria-hidden="true" />
                    </span>
                  </label>
                );
              }}
            </For>
          </div>
        </fieldset>
      </Show>
    </>
  );
}
