import { afterEach, describe, expect, it, vi } from 'vitest';
import { createSettingsOverlay, type SettingsOverlay } from '../../src/settings/overlay';
import { THEME_KEY, type ThemeModelLike, type ThemeSnapshot } from '../../src/settings/theme';
import type { ClientModule } from '../../src/wasm/client';

const settle = () => new Promise((r) => setTimeout(r, 0));

function snapshot(kind: 'light' | 'dark', background: string): ThemeSnapshot {
  return { active: { info: { kind }, colors: { background, text_secondary: '#777777' } } };
}

// A stand-in for the theme model: it reads its choice from the storage it is given.
function fakeTheme(storage: { load(): string | undefined }): ThemeModelLike {
  const read = () => (storage.load() === 'dark' ? snapshot('dark', '#101010') : snapshot('light', '#fafafa'));
  return { snapshot: read, system_changed: read, free: vi.fn() };
}

let overlay: SettingsOverlay | undefined;
afterEach(() => {
  overlay?.dispose();
  overlay = undefined;
  document.body.innerHTML = '';
  localStorage.clear();
});

function setup(load: () => Promise<ClientModule> = async () => ({}) as ClientModule) {
  const body = document.createElement('div');
  const content = document.createElement('div');
  content.className = 'qz-application-content';
  body.append(content);
  document.body.append(body);
  overlay = createSettingsOverlay(content, { load, createTheme: (_m, storage) => fakeTheme(storage) });
  const q = <T extends Element = HTMLButtonElement>(selector: string) => body.querySelector<T>(selector);
  const button = (label: string) =>
    [...body.querySelectorAll<HTMLButtonElement>('button')].find(
      (b) => b.textContent === label || b.getAttribute('aria-label') === label,
    )!;
  return { body, content, q, button, overlay };
}

const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));

describe('settings overlay', () => {
  it('opens with focus on its close button, hides the content, and gives focus back on close', async () => {
    const { content, q, button } = setup();
    const settings = button('Settings');
    settings.click();
    expect(settings.getAttribute('aria-pressed')).toBe('true');
    expect(content.hidden && content.inert).toBe(true);
    await settle();
    expect(document.activeElement).toBe(q('.qz-settings-close'));
    expect(q('[aria-current="page"]')?.textContent).toBe('Appearance');
    button('Close Settings').click();
    await settle();
    expect(q('.qz-settings')).toBeNull();
    expect(content.hidden || content.inert).toBe(false);
    expect(document.activeElement).toBe(settings);
  });

  it('leaves Escape to a dialog inside it first, and closes on the next', async () => {
    const { q, button, body } = setup();
    button('Settings').click();
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    body.querySelector('.qz-settings-content-wrap')!.append(dialog);
    escape();
    expect(q('.qz-settings')).not.toBeNull();
    dialog.remove();
    escape();
    expect(q('.qz-settings')).toBeNull();
  });

  it('locks navigation and closing while busy', async () => {
    const { q, button, overlay } = setup();
    await settle();
    button('Settings').click();
    overlay.setBusy(true);
    for (const label of ['Account', 'Appearance', 'Updates', 'Coding agents', 'Report an issue', 'Close Settings']) {
      expect(button(label).disabled, label).toBe(true);
    }
    escape();
    button('Connections').click();
    expect(q('.qz-settings')).not.toBeNull();
    overlay.setBusy(false);
    escape();
    expect(q('.qz-settings')).toBeNull();
  });

  it('shows the account it is told about, and the way back to sign in without one', async () => {
    const { q, button, overlay } = setup();
    button('Settings').click();
    button('Account').click();
    expect(q('#settings-heading')?.textContent).toBe('Account');
    expect(q('.qz-settings-content-wrap p')?.textContent).toBe('Sign in to Orbivel to connect your computers.');
    button('Back to sign in').click();
    expect(q('.qz-settings')).toBeNull();

    const signOut = vi.fn();
    overlay.accountChanged({ email: 'a@example.com', signingOut: false, signOut });
    button('Settings').click();
    button('Sign out').click();
    expect(signOut).toHaveBeenCalledTimes(1);
    overlay.accountChanged({ email: 'a@example.com', signingOut: true, signOut });
    expect(button('Signing out…').disabled).toBe(true);
    overlay.accountChanged({ email: 'a@example.com', signingOut: false, error: 'Could not sign out. Please try again.', signOut });
    expect(q('[role="alert"]')?.textContent).toBe('Could not sign out. Please try again.');
  });

  it('names the active computer and opens on Coding agents when asked', () => {
    const { q, overlay } = setup();
    overlay.connectionChanged({ active_profile_id: 'p2', computers: [{ profile_id: 'p1', name: 'One' }, { profile_id: 'p2', name: 'Two' }] });
    overlay.openCodingAgents();
    expect(q('.qz-settings-scope')?.textContent).toBe('Two');
    expect(q('[aria-current="page"]')?.textContent).toBe('Coding agents');
  });

  it('applies the theme and follows a choice saved by another page', async () => {
    setup();
    await settle();
    const root = document.documentElement;
    expect(root.style.getPropertyValue('--qz-background')).toBe('#fafafa');
    expect(root.style.getPropertyValue('--qz-text-secondary')).toBe('#777777');
    expect(root.style.colorScheme).toBe('light');
    localStorage.setItem(THEME_KEY, 'dark');
    window.dispatchEvent(new StorageEvent('storage', { key: THEME_KEY }));
    expect(root.style.getPropertyValue('--qz-background')).toBe('#101010');
    expect(root.style.colorScheme).toBe('dark');
  });

  it('still opens without the client module, with Report an issue disabled and themes loading', async () => {
    const { q, button } = setup(() => Promise.reject(new Error('404')));
    await settle();
    button('Settings').click();
    expect(q('.qz-settings-content-wrap')?.textContent).toContain('Loading themes…');
    expect(button('Report an issue').disabled).toBe(true);
  });
});
