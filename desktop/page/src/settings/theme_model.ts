// The page-side wrapper of the module's ThemeModel. The model does no I/O: it is built from the
// stored text, and an accepted change comes back as the text to store; the wrapper stores it and
// tells the model whether that worked before answering the snapshot.
import { type ClientModule, WasmObject } from '../wasm/client';
import type { ThemeSnapshot, ThemeStorage } from './theme';

export interface ThemeInfo {
  id: string;
  name: string;
  kind: 'light' | 'dark';
  custom: boolean;
}

export interface ResolvedTheme {
  info: ThemeInfo;
  colors: Record<string, string>;
  fallback_tokens: string[];
  warnings: string[];
}

export interface FullThemeSnapshot extends ThemeSnapshot {
  preferences: { theme?: string };
  themes: ThemeInfo[];
  active: ResolvedTheme;
  previews: ResolvedTheme[];
  error?: string;
}

export type ThemeAction =
  | { type: 'select'; id?: string }
  | { type: 'import'; json: string }
  | { type: 'remove'; id: string }
  | { type: 'reset' };

export class ThemeModel extends WasmObject {
  constructor(
    module: ClientModule,
    private readonly storage: ThemeStorage,
    systemDark: boolean,
    mode: 'light' | 'dark' | 'system' = 'system',
  ) {
    let stored: string | undefined;
    let loadFailed = false;
    try {
      stored = storage.load();
    } catch {
      loadFailed = true;
    }
    super(module, 'ThemeModel', { stored: stored ?? null, load_failed: loadFailed, system_dark: systemDark, mode });
  }

  snapshot(): FullThemeSnapshot {
    return this.call('snapshot');
  }

  apply(action: ThemeAction): FullThemeSnapshot {
    const result = this.call<{ snapshot?: FullThemeSnapshot; save?: string }>('apply', action);
    if (result.save === undefined) return result.snapshot!;
    let ok = false;
    try {
      ok = this.storage.save(result.save);
    } catch {
      ok = false;
    }
    return this.call('saved', { ok });
  }

  system_changed(dark: boolean): FullThemeSnapshot {
    return this.call('system_changed', { dark });
  }
}
