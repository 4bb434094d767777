import { describe, expect, it, vi } from 'vitest';
import { PageState } from '../../src/app/page';
import { ShellBridge, type Transport } from '../../src/shell/bridge';

const transport: Transport = { invoke: async () => null, invokeRaw: async () => null };

describe('page state', () => {
  it('on an account change bumps the generation, disconnects everything, then reloads', async () => {
    const bridge = new ShellBridge(transport);
    const order: string[] = [];
    const state = new PageState(() => bridge, () => order.push(`reload at ${state.accountGeneration}`));
    const first = vi.fn(() => order.push('first'));
    const stopSecond = state.addDisconnect(() => order.push('second'));
    state.addDisconnect(first);
    state.addDisconnect(() => {
      throw new Error('already closed');
    });
    stopSecond();
    const subscribed = state.ensureAccountSubscription();
    expect(state.ensureAccountSubscription()).toBe(subscribed);
    await subscribed;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.receive([{ event: 'desktop-account-changed' }]);
    errors.mockRestore();
    expect(order).toEqual(['first', 'reload at 1']);
  });

  it('forgets a failed subscription so the next account command tries again', async () => {
    const bridge = new ShellBridge(transport);
    const listen = vi
      .spyOn(bridge, 'listen')
      .mockRejectedValueOnce('No events here.')
      .mockResolvedValueOnce(() => {});
    const state = new PageState(() => bridge, () => {});
    await expect(state.ensureAccountSubscription()).rejects.toBe('No events here.');
    await expect(state.ensureAccountSubscription()).resolves.toBeTypeOf('function');
    expect(listen).toHaveBeenCalledTimes(2);
  });
});
