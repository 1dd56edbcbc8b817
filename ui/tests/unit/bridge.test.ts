import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen } from '../../src/lib/bridge';

afterEach(() => {
  globalThis.__ZARVI__ = undefined;
});

function bridge_rejecting(reason: unknown) {
  globalThis.__ZARVI__ = {
    invoke: () => Promise.reject(reason),
    listen: () => Promise.reject(reason),
  };
}

describe('invoke', () => {
  it('passes the command and its arguments and answers the result', async () => {
    const seen: unknown[] = [];
    globalThis.__ZARVI__ = {
      invoke: async (command, args) => (seen.push([command, args]), { ok: 1 }),
      listen: async () => () => {},
    };
    expect(await invoke('get_state')).toEqual({ ok: 1 });
    expect(await invoke('join_voice', { roomId: 7 })).toEqual({ ok: 1 });
    expect(seen).toEqual([
      ['get_state', {}],
      ['join_voice', { roomId: 7 }],
    ]);
  });

  it.each([
    ['a text', 'not connected', 'not connected'],
    ['an error', new Error('Command joinvoice not found'), 'Command joinvoice not found'],
    ['another value', 42, '42'],
  ])('rejects with the text of %s', async (_, reason, text) => {
    bridge_rejecting(reason);
    await expect(invoke('leave_voice')).rejects.toBe(text);
  });

  it('rejects, not throws, without a bridge', async () => {
    const call = invoke('get_state');
    await expect(call).rejects.toBe('the shell bridge is missing');
    await expect(listen('state', () => {})).rejects.toBe('the shell bridge is missing');
  });
});

describe('listen', () => {
  it('hands each payload to the handler and answers the remover', async () => {
    let deliver: (payload: unknown) => void = () => {};
    let removed = false;
    globalThis.__ZARVI__ = {
      invoke: async () => null,
      listen: async (event, handler) => {
        expect(event).toBe('state');
        deliver = handler;
        return () => void (removed = true);
      },
    };
    const payloads: unknown[] = [];
    const remove = await listen('state', (payload) => payloads.push(payload));
    deliver({ connected: true });
    deliver({ connected: false });
    expect(payloads).toEqual([{ connected: true }, { connected: false }]);
    await remove();
    expect(removed).toBe(true);
  });
});
