import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { ClientError, ClientModule } from '../../src/wasm/client';
import {
  AccessExchange,
  type AccessExchangeEffect,
  type AccessExchangeRecord,
  type AccessExchangeReply,
} from '../../src/wasm/access_exchange';
import { loadClientModule } from './client_module';

// The binding fixture the native exchange and the agent's own digest are checked against.
const fixture = JSON.parse(
  readFileSync(join(__dirname, '../../../libclient/tests/access/binding_fixture.json'), 'utf8'),
) as { bindings: Record<string, string | number>; binding_digest: string; confirmation_code: string };

function record(): AccessExchangeRecord {
  const b = fixture.bindings as Record<string, string>;
  return {
    identity: {
      environment: b.environment!,
      account_id: b.account_id!,
      computer_id: b.computer_id!,
      fingerprint: b.fingerprint!,
    },
    body: {
      request_id: b.request_id!,
      registration_epoch: b.registration_epoch!,
      installation_id: b.installation_id!,
      grant_id: b.grant_id!,
      credential_hash: b.credential_hash!,
      device_name: b.device_name!,
      fingerprint: b.fingerprint!,
    },
    cancel_requested: false,
    has_response: false,
    missing: false,
  };
}

const reply = (state: string) => JSON.stringify({ ...fixture, state });

describe('AccessExchange through the module', () => {
  let module: ClientModule;
  beforeAll(async () => {
    module = await loadClientModule();
  });

  it('posts a first refresh, saves the verified reply and gives its code; a second run fails', async () => {
    const exchange = new AccessExchange(module, record(), 'refresh');
    const seen: AccessExchangeEffect[] = [];
    const result = await exchange.run(async (effect): Promise<AccessExchangeReply> => {
      seen.push(effect);
      if (effect.type === 'http') return { type: 'http_finished', status: 200, body: reply('pending') };
      return { type: 'saved' };
    });
    expect(seen.map((e) => e.type)).toEqual(['http', 'save']);
    expect(seen[0]).toMatchObject({
      method: 'POST',
      path: `/api/v1/computers/${fixture.bindings.computer_id}/access-requests`,
      idempotency_key: fixture.bindings.request_id,
    });
    expect(result).toMatchObject({ state: 'pending', code: fixture.confirmation_code, removed: false });
    expect(result.record).toMatchObject({
      has_response: true,
      binding_digest: fixture.binding_digest,
      expires_at: fixture.bindings.expires_at,
    });
    // The saved record goes back in as it came out.
    const again = new AccessExchange(module, result.record, 'refresh');
    const methods: string[] = [];
    await again.run((effect) => {
      if (effect.type === 'http') {
        methods.push(effect.method);
        return { type: 'http_finished', status: 200, body: reply('approved') };
      }
      return { type: 'saved' };
    });
    expect(methods).toEqual(['GET']);
    await expect(again.run(() => ({ type: 'saved' }))).rejects.toThrow('This access exchange has already run.');
    exchange.free();
    again.free();
  });

  it('feeds a throwing, rejecting or malformed host as "Native access I/O failed."', async () => {
    const hosts: Array<(effect: AccessExchangeEffect) => AccessExchangeReply | Promise<AccessExchangeReply>> = [
      () => {
        throw new Error('disk gone');
      },
      () => Promise.reject(new Error('offline')),
      () => ({ type: 'nonsense' }) as unknown as AccessExchangeReply,
      () => ({ type: 'http_finished', status: '200', body: '{}' }) as unknown as AccessExchangeReply,
      () => undefined as unknown as AccessExchangeReply,
    ];
    for (const host of hosts) {
      const exchange = new AccessExchange(module, record(), 'refresh');
      await expect(exchange.run(host)).rejects.toThrow(
        new ClientError('access.exchange_failed', 'Native access I/O failed.'),
      );
      exchange.free();
    }
    // A host's own failure keeps its sentence, and a wrong reply kind is the exchange's own.
    const own = new AccessExchange(module, record(), 'refresh');
    await expect(own.run(() => ({ type: 'failed', message: 'Disk full.' }))).rejects.toThrow('Disk full.');
    const wrong = new AccessExchange(module, record(), 'refresh');
    await expect(wrong.run(() => ({ type: 'saved' }))).rejects.toThrow(
      'Native HTTP did not return an access response.',
    );
  });

  it('rejects a running exchange at once on cancel, and ignores the late reply', async () => {
    const exchange = new AccessExchange(module, record(), 'refresh');
    let answer: ((reply: AccessExchangeReply) => void) | undefined;
    const running = exchange.run(() => new Promise<AccessExchangeReply>((resolve) => (answer = resolve)));
    await Promise.resolve();
    exchange.cancel();
    await expect(running).rejects.toThrow('Access exchange cancelled.');
    answer?.({ type: 'http_finished', status: 200, body: reply('pending') });
    exchange.free();
  });

  it('refuses a record or an action that does not fit', () => {
    expect(() => new AccessExchange(module, record(), 'approve' as never)).toThrow(
      'the access action must be "refresh", "cancel", "dismiss" or "keep"',
    );
    const noBody = { ...record(), body: { request_id: 'x' } } as unknown as AccessExchangeRecord;
    expect(() => new AccessExchange(module, noBody, 'refresh')).toThrow('the access record needs a request body');
    const badFlag = { ...record(), missing: 'yes' } as unknown as AccessExchangeRecord;
    expect(() => new AccessExchange(module, badFlag, 'refresh')).toThrow('"missing" must be a boolean');
  });
});
