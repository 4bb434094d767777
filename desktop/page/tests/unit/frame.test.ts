import { beforeEach, describe, expect, it } from 'vitest';
import { buildWindowFrame, WINDOW_ACTION_FAILED } from '../../src/frame/frame';
import { ShellBridge, type Transport } from '../../src/shell/bridge';

interface Pending {
  command: string;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// A shell whose every answer the test gives by hand.
function manualShell() {
  const pending: Pending[] = [];
  const transport: Transport = {
    invoke: (command) => new Promise((resolve, reject) => pending.push({ command, resolve, reject })),
    invokeRaw: () => Promise.reject('unused'),
  };
  const take = (command: string) => {
    const index = pending.findIndex((p) => p.command === command);
    if (index < 0) throw new Error(`no pending ${command}; have ${pending.map((p) => p.command).join(', ')}`);
    return pending.splice(index, 1)[0]!;
  };
  return { bridge: new ShellBridge(transport), pending, take };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const state = (maximized: boolean, focused = true) => ({ platform: 'linux', maximized, fullscreen: false, focused });

function press(target: Element, detail: number, button = 0): MouseEvent {
  const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button, detail });
  target.dispatchEvent(event);
  return event;
}

describe('window frame', () => {
  let app: HTMLElement;
  beforeEach(() => {
    document.body.replaceChildren();
    app = document.createElement('div');
    app.id = 'app';
    app.textContent = 'placeholder';
    document.body.append(app);
  });

  it('builds the frame in place of the app’s content and mirrors the shell’s answer', async () => {
    const shell = manualShell();
    const { body } = buildWindowFrame(app, shell.bridge);
    expect(app.children).toHaveLength(1);
    const frame = app.querySelector('.desktop-window') as HTMLElement;
    expect([...frame.children].map((c) => c.className)).toEqual([
      'desktop-window__titlebar',
      'desktop-window__error',
      'desktop-window__body',
    ]);
    expect(body.className).toBe('desktop-window__body');
    const buttons = [...app.querySelectorAll('.desktop-window__controls button')];
    expect(buttons.map((b) => [b.getAttribute('data-action'), b.getAttribute('aria-label'), b.getAttribute('title')])).toEqual([
      ['minimize', 'Minimize window', 'Minimize'],
      ['maximize', 'Maximize window', 'Maximize'],
      ['close', 'Close window', 'Close'],
    ]);
    shell.take('desktop_window_state').resolve(state(true, false));
    await flush();
    expect(frame.dataset).toMatchObject({ platform: 'linux', fullscreen: 'false', focused: 'false' });
    expect(buttons[1]!.getAttribute('aria-label')).toBe('Restore window');
    expect(buttons[1]!.getAttribute('title')).toBe('Restore');
    expect(buttons[1]!.classList.contains('is-maximized')).toBe(true);
  });

  it('drags on a press, toggles maximize on a double click and leaves buttons alone', async () => {
    const shell = manualShell();
    buildWindowFrame(app, shell.bridge);
    shell.take('desktop_window_state').resolve(state(false));
    await flush();
    const titlebar = app.querySelector('.desktop-window__titlebar')!;

    expect(press(titlebar, 1).defaultPrevented).toBe(true);
    shell.take('plugin:window|start_dragging').resolve(null);
    expect(press(titlebar, 2).defaultPrevented).toBe(true);
    shell.take('plugin:window|toggle_maximize').resolve(null);
    await flush();
    expect(shell.pending.map((p) => p.command)).toEqual(['desktop_window_state', 'desktop_window_state']);
    shell.pending.splice(0).forEach((p) => p.resolve(state(true)));

    // A press on a button of the bar, or with another mouse button, neither drags nor maximizes.
    const slotButton = document.createElement('button');
    app.querySelector('.desktop-window__workbench')!.append(slotButton);
    expect(press(slotButton, 1).defaultPrevented).toBe(false);
    expect(press(app.querySelector('[data-action="minimize"]')!, 2).defaultPrevented).toBe(false);
    expect(press(titlebar, 1, 2).defaultPrevented).toBe(false);
    await flush();
    expect(shell.pending).toEqual([]);
  });

  it('applies only the newest state answer, whichever arrives last', async () => {
    const shell = manualShell();
    const { refresh } = buildWindowFrame(app, shell.bridge);
    void refresh();
    const [older, newer] = [shell.take('desktop_window_state'), shell.take('desktop_window_state')];
    const maximize = app.querySelector('[data-action="maximize"]')!;
    newer.resolve(state(true));
    await flush();
    older.resolve(state(false));
    await flush();
    expect(maximize.getAttribute('aria-label')).toBe('Restore window');
  });

  it('shows its sentence when an action fails and hides it before the next one', async () => {
    const shell = manualShell();
    buildWindowFrame(app, shell.bridge);
    shell.take('desktop_window_state').resolve(state(false));
    const error = app.querySelector('.desktop-window__error') as HTMLElement;
    expect(error.hidden).toBe(true);
    (app.querySelector('[data-action="close"]') as HTMLButtonElement).click();
    shell.take('plugin:window|close').reject('Window is gone');
    await flush();
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe(WINDOW_ACTION_FAILED);
    expect(error.getAttribute('role')).toBe('alert');
    (app.querySelector('[data-action="minimize"]') as HTMLButtonElement).click();
    expect(error.hidden).toBe(true);
    shell.take('plugin:window|minimize').resolve(null);
    await flush();
    shell.take('desktop_window_state').resolve(state(false));
    await flush();
    expect(error.hidden).toBe(true);
  });

  it('refreshes on the shell’s resize and focus notifications', async () => {
    const shell = manualShell();
    buildWindowFrame(app, shell.bridge);
    shell.take('desktop_window_state').resolve(state(false, true));
    await flush();
    shell.bridge.receive([{ event: 'desktop-window-focus-changed', payload: { focused: false } }]);
    shell.take('desktop_window_state').resolve(state(false, false));
    await flush();
    expect((app.querySelector('.desktop-window') as HTMLElement).dataset.focused).toBe('false');
    shell.bridge.receive([{ event: 'desktop-window-resized' }]);
    expect(shell.pending.map((p) => p.command)).toEqual(['desktop_window_state']);
  });
});
