// The theme's colours on the document root, and the storage the theme model keeps its choice in.
export const THEME_KEY = 'orbivel.appearance.v1';

export interface ThemeSnapshot {
  active: { info: { kind: 'light' | 'dark' }; colors: Record<string, string> };
}

export interface ThemeStorage {
  load(): string | undefined;
  save(text: string): boolean;
}

export interface ThemeModelLike {
  snapshot(): ThemeSnapshot;
  system_changed(dark: boolean): ThemeSnapshot;
  // The Appearance section's choices; a model without it shows the themes read-only.
  apply?(action: { type: string; id?: string }): ThemeSnapshot;
  free(): void;
}

export const themeStorage: ThemeStorage = {
  load: () => localStorage.getItem(THEME_KEY) ?? undefined,
  save: (text) => {
    localStorage.setItem(THEME_KEY, text);
    return true;
  },
};

export function applyTheme(snapshot: ThemeSnapshot, root: HTMLElement = document.documentElement): void {
  for (const [token, colour] of Object.entries(snapshot.active.colors)) {
    root.style.setProperty(`--qz-${token.replaceAll('_', '-')}`, colour);
  }
  root.style.colorScheme = snapshot.active.info.kind;
}
