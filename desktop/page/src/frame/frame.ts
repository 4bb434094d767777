// The page's own window frame: brand, the workbench's slot, the window buttons, an error slot
// and the body everything else lives in. Its look follows the shell's latest answer about the
// window, never the page's guess.
import type { ShellBridge } from '../shell/bridge';
import { BRAND_MARK } from './brand';

export const WINDOW_ACTION_FAILED = 'Could not complete the window action. Please try again.';

interface WindowState {
  platform: string;
  maximized: boolean;
  fullscreen: boolean;
  focused: boolean;
}

export interface WindowFrame {
  frame: HTMLDivElement;
  body: HTMLDivElement;
  workbench: HTMLDivElement;
  refresh(): Promise<void>;
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className: string,
  attributes: Record<string, string> = {},
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

function windowButton(action: string, label: string, tooltip: string, glyph: string) {
  const button = element('button', 'desktop-window__button', {
    type: 'button',
    'data-action': action,
    'aria-label': label,
    title: tooltip,
  });
  button.append(element('span', glyph, { 'aria-hidden': 'true' }));
  return button;
}

export function buildWindowFrame(app: HTMLElement, bridge: ShellBridge): WindowFrame {
  const platform = navigator.platform.includes('Mac') ? 'macos' : 'desktop';
  const frame = element('div', 'desktop-window', { 'data-platform': platform });
  const titlebar = element('header', 'desktop-window__titlebar');
  const brand = element('span', 'desktop-window__brand', { 'aria-label': 'Orbivel' });
  const mark = element('img', '', { src: BRAND_MARK, alt: '' });
  mark.removeAttribute('class');
  brand.append(mark);
  const workbench = element('div', 'desktop-window__workbench');
  const controls = element('div', 'desktop-window__controls', { 'aria-label': 'Window controls' });
  const minimize = windowButton('minimize', 'Minimize window', 'Minimize', 'desktop-window__minimize');
  const maximize = windowButton('maximize', 'Maximize window', 'Maximize', 'desktop-window__maximize');
  const close = windowButton('close', 'Close window', 'Close', 'desktop-window__close');
  controls.append(minimize, maximize, close);
  titlebar.append(brand, workbench, controls);
  const error = element('div', 'desktop-window__error', { role: 'alert' });
  error.hidden = true;
  const body = element('div', 'desktop-window__body');
  frame.append(titlebar, error, body);
  app.replaceChildren(frame);

  const showError = () => {
    error.textContent = WINDOW_ACTION_FAILED;
    error.hidden = false;
  };

  let refreshes = 0;
  const refresh = async () => {
    const mine = ++refreshes;
    let state: WindowState;
    try {
      state = await bridge.invoke<WindowState>('desktop_window_state');
    } catch {
      if (mine === refreshes) showError();
      return;
    }
    // Only the newest request's answer is applied.
    if (mine !== refreshes) return;
    frame.dataset.platform = String(state.platform);
    frame.dataset.fullscreen = String(Boolean(state.fullscreen));
    frame.dataset.focused = String(Boolean(state.focused));
    const maximized = Boolean(state.maximized);
    maximize.setAttribute('aria-label', maximized ? 'Restore window' : 'Maximize window');
    maximize.title = maximized ? 'Restore' : 'Maximize';
    maximize.classList.toggle('is-maximized', maximized);
  };

  const perform = async (operation: () => Promise<unknown>) => {
    error.hidden = true;
    try {
      await operation();
    } catch {
      showError();
      return;
    }
    await refresh();
  };

  titlebar.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest('button')) return;
    event.preventDefault();
    void perform(event.detail === 2 ? bridge.window.toggleMaximize : bridge.window.startDragging);
  });
  minimize.addEventListener('click', () => void perform(bridge.window.minimize));
  maximize.addEventListener('click', () => void perform(bridge.window.toggleMaximize));
  close.addEventListener('click', () => void perform(bridge.window.close));

  const notified = () => void refresh();
  bridge.window.onResized(notified).catch(showError);
  bridge.window.onFocusChanged(notified).catch(showError);
  void refresh();

  return { frame, body, workbench, refresh };
}
