import { createSignal, Show } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ActivityDot } from '../../src/components/ActivityDot';
import { copyText } from '../../src/components/copyText';
import { ModalDialog } from '../../src/components/ModalDialog';

const microtask = () => Promise.resolve();

function opener(): HTMLButtonElement {
  const button = document.createElement('button');
  button.textContent = 'Open';
  document.body.append(button);
  button.focus();
  return button;
}

describe('ModalDialog', () => {
  let dispose = () => {};
  afterEach(() => {
    dispose();
    document.body.replaceChildren();
  });

  function mount(onClose: () => void) {
    const [shown, setShown] = createSignal(true);
    const host = document.createElement('div');
    document.body.append(host);
    dispose = render(
      () => (
        <Show when={shown()}>
          <ModalDialog title="Add computer" onClose={onClose}>
            <p>Body</p>
          </ModalDialog>
        </Show>
      ),
      host,
    );
    return { setShown, dialog: () => host.querySelector('dialog') };
  }

  it('shows modally, asks the owner to close and gives focus back to its opener', async () => {
    const button = opener();
    const onClose = vi.fn();
    const { setShown, dialog } = mount(onClose);
    const element = dialog()!;
    expect(element.className).toBe('qz-connection-dialog');
    expect(element.getAttribute('aria-label')).toBe('Add computer');
    expect(element.querySelector('header h2')!.textContent).toBe('Add computer');
    await microtask();
    expect(element.open).toBe(true);

    // Escape (the browser's cancel request) and the close button only ask the owner.
    const cancel = new Event('cancel', { cancelable: true });
    element.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    const close = element.querySelector('.qz-setup-close') as HTMLButtonElement;
    expect(close.getAttribute('aria-label')).toBe('Close');
    close.click();
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(dialog()).not.toBeNull();

    close.focus();
    expect(document.activeElement).toBe(close);
    setShown(false);
    expect(dialog()).toBeNull();
    expect(element.open).toBe(false);
    expect(document.activeElement).toBe(button);
  });

  it('is never shown when its owner removes it before the next microtask, and still gives focus back', async () => {
    const button = opener();
    const { setShown, dialog } = mount(() => {});
    const element = dialog()!;
    const showModal = vi.spyOn(element, 'showModal');
    setShown(false);
    await microtask();
    expect(showModal).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(button);
  });

  it('leaves focus alone when its opener is gone', async () => {
    const button = opener();
    const { setShown } = mount(() => {});
    await microtask();
    button.remove();
    const other = document.createElement('input');
    document.body.append(other);
    other.focus();
    setShown(false);
    expect(document.activeElement).toBe(other);
  });
});

describe('copyText', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    document.body.replaceChildren();
  });

  it('uses the clipboard interface when it works', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const execCommand = vi.fn(() => true);
    document.execCommand = execCommand;
    await copyText('hello');
    expect(writeText).toHaveBeenCalledWith('hello');
    expect(execCommand).not.toHaveBeenCalled();
  });

  it('falls back to the copy command and keeps focus and selection as they were', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: async () => Promise.reject(new Error('denied')) } });
    const paragraph = document.createElement('p');
    paragraph.textContent = 'the user’s selection';
    const input = document.createElement('input');
    document.body.append(paragraph, input);
    input.focus();
    const selection = document.getSelection()!;
    const range = document.createRange();
    range.setStart(paragraph.firstChild!, 4);
    range.setEnd(paragraph.firstChild!, 8);
    selection.removeAllRanges();
    selection.addRange(range);

    let copied = '';
    document.execCommand = vi.fn(() => {
      const area = document.activeElement as HTMLTextAreaElement;
      copied = area.value;
      expect(area.style.position).toBe('fixed');
      return true;
    });
    await copyText('invitation');
    expect(copied).toBe('invitation');
    expect(document.querySelector('textarea')).toBeNull();
    expect(document.activeElement).toBe(input);
    expect(selection.rangeCount).toBe(1);
    expect(selection.toString()).toBe('user');
  });

  it('fails with "Clipboard unavailable" when both ways fail', async () => {
    vi.stubGlobal('navigator', {});
    document.execCommand = vi.fn(() => false);
    await expect(copyText('x')).rejects.toThrow('Clipboard unavailable');
    expect(document.querySelector('textarea')).toBeNull();
  });
});

describe('ActivityDot', () => {
  it('carries its state for the stylesheet and hides from assistive technology', () => {
    const host = document.createElement('div');
    const [state, setState] = createSignal('running');
    const dispose = render(() => <ActivityDot state={state()} />, host);
    const dot = host.querySelector('i')!;
    expect(dot.className).toBe('qz-activity-dot');
    expect(dot.getAttribute('aria-hidden')).toBe('true');
    expect(dot.dataset.state).toBe('running');
    setState('failed');
    expect(dot.dataset.state).toBe('failed');
    dispose();
  });
});
