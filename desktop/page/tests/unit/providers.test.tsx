import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'solid-js/web';
import { providerIcon } from '../../src/components/providerIcons';
import { AccountLimitsPanel } from '../../src/settings/providers';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('coding-agent marks', () => {
  it('draws a mark for each known agent and the sparkles icon for any other id', () => {
    const drawn = (id: string) => providerIcon(id).getAttribute('class');
    expect(drawn('codex')).toContain('qz-provider-mark--codex');
    expect(drawn('claude-code')).toContain('qz-provider-mark--claude-code');
    expect(drawn('claude')).toContain('qz-provider-mark--claude');
    expect(drawn('cursor')).toContain('qz-provider-mark--cursor');
    for (const other of ['opencode', 'my-agent', '']) expect(drawn(other)).toContain('qz-icon--sparkles');
    // Each is drawn, not an empty box.
    expect(providerIcon('codex').childElementCount).toBeGreaterThan(0);
  });
});

describe('the limits link of an agent whose provider shows them', () => {
  async function mount(id: string, openUrl?: (url: string) => Promise<void>) {
    const host = document.createElement('div');
    document.body.append(host);
    render(() => <AccountLimitsPanel id={id} openUrl={openUrl} load={async () => ({ supported: true, windows: [] })} />, host);
    return host;
  }

  it.each([
    ['cursor', 'See your usage and limits in the Cursor dashboard.'],
    ['opencode', 'Check limits in your configured model provider’s dashboard.'],
  ])('%s: opens its page through the shell without navigating', async (id, text) => {
    const opened: string[] = [];
    const host = await mount(id, async (url) => {
      opened.push(url);
    });
    const link = host.querySelector('a')!;
    expect(link.textContent).toBe(text);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect(opened).toEqual([link.getAttribute('href')]);
    expect(opened[0]).toMatch(/^https:\/\//);
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it('says so when the browser cannot be opened, and clears it once it opens', async () => {
    let fail = true;
    const host = await mount('cursor', () => (fail ? Promise.reject(new Error('refused')) : Promise.resolve()));
    host.querySelector('a')!.click();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.querySelector('[role="alert"]')?.textContent).toBe('Could not open the browser.');
    fail = false;
    host.querySelector('a')!.click();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it('shows no link for an agent whose limits the adapter reports', async () => {
    const host = await mount('codex', async () => {});
    expect(host.querySelector('a')).toBeNull();
    expect(host.querySelector('h5')?.textContent).toBe('Account limits');
  });
});
