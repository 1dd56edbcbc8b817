import { beforeEach, describe, expect, it } from 'vitest';
import {
  kStorageKeys,
  load_connect_fields,
  load_device_choice,
  load_processing_choice,
  save_connect_fields,
  save_device_choice,
  save_processing_choice,
} from '../../src/lib/settings';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

let storage: MemoryStorage;
let calls: { command: string; args: Record<string, unknown>; stored: Record<string, string> }[];
let failure: string | null;

beforeEach(() => {
  storage = new MemoryStorage();
  calls = [];
  failure = null;
  Object.assign(globalThis, { localStorage: storage });
  globalThis.__ZARVI__ = {
    // Each call notes what storage held when it was made.
    invoke: async (command, args) => {
      calls.push({ command, args, stored: Object.fromEntries(storage.items) });
      if (failure !== null) throw failure;
      return null;
    },
    listen: async () => () => {},
  };
});

const defaults = { echo_cancellation: true, noise_suppression: 'standard', auto_gain: true };

describe('load_processing_choice', () => {
  it.each([
    ['absent', null, defaults],
    ['not JSON', '{echo', defaults],
    ['JSON null', 'null', defaults],
    ['an empty object', '{}', defaults],
    [
      'a full valid object',
      '{"echo_cancellation":false,"noise_suppression":"strong","auto_gain":false}',
      { echo_cancellation: false, noise_suppression: 'strong', auto_gain: false },
    ],
    ['"off"', '{"noise_suppression":"off"}', { ...defaults, noise_suppression: 'off' }],
    [
      'a noise suppression differing in case',
      '{"echo_cancellation":false,"noise_suppression":"Strong","auto_gain":false}',
      { echo_cancellation: false, noise_suppression: 'standard', auto_gain: false },
    ],
    [
      'members of the wrong kinds',
      '{"echo_cancellation":"false","noise_suppression":null,"auto_gain":0}',
      defaults,
    ],
    ['an unknown member', '{"version":2,"auto_gain":false}', { ...defaults, auto_gain: false }],
    ['a number', '5', defaults],
    ['a boolean', 'false', defaults],
    ['a string', '"strong"', defaults],
    ['an array', '[false,"off",false]', defaults],
    ['an inherited member name', '{"__proto__":{"auto_gain":false}}', defaults],
  ])('stored as %s', (_, stored, expected) => {
    if (stored !== null) storage.setItem(kStorageKeys.processing, stored);
    expect(load_processing_choice()).toEqual(expected);
  });

  it('gives a fresh copy of the defaults each time', () => {
    const first = load_processing_choice();
    first.auto_gain = false;
    expect(load_processing_choice()).toEqual(defaults);
  });
});

describe('device choice', () => {
  it('loads absent keys as null', () => {
    expect(load_device_choice()).toEqual({ input: null, output: null });
    storage.setItem(kStorageKeys.input, 'Mic');
    storage.setItem(kStorageKeys.output, '');
    expect(load_device_choice()).toEqual({ input: 'Mic', output: '' });
  });

  it('stores names and removes nulls before the call', async () => {
    storage.setItem(kStorageKeys.output, 'Old speakers');
    await save_device_choice({ input: 'Mic', output: null });
    expect(calls).toEqual([
      {
        command: 'set_audio_devices',
        args: { input: 'Mic', output: null },
        stored: { [kStorageKeys.input]: 'Mic' },
      },
    ]);
  });

  it('keeps what it stored when the call fails', async () => {
    failure = 'the voice worker has stopped';
    await expect(save_device_choice({ input: null, output: 'Headset' })).rejects.toBe(
      'the voice worker has stopped',
    );
    expect(load_device_choice()).toEqual({ input: null, output: 'Headset' });
  });
});

describe('save_processing_choice', () => {
  it('stores the normal form before the call and sends the same value', async () => {
    const odd = { auto_gain: false, noise_suppression: 'off', echo_cancellation: true, extra: 1 };
    await save_processing_choice(odd as never);
    const text = '{"echo_cancellation":true,"noise_suppression":"off","auto_gain":false}';
    expect(calls).toEqual([
      {
        command: 'set_audio_processing',
        args: { processing: JSON.parse(text) },
        stored: { [kStorageKeys.processing]: text },
      },
    ]);
  });

  it('keeps what it stored when the call fails', async () => {
    failure = 'not connected';
    await expect(save_processing_choice({ ...defaults, auto_gain: false } as never)).rejects.toBe(
      'not connected',
    );
    expect(load_processing_choice()).toEqual({ ...defaults, auto_gain: false });
  });
});

describe('connect fields', () => {
  it('fall back to the default server and an empty name', () => {
    expect(load_connect_fields('http://127.0.0.1:4000')).toEqual({
      server: 'http://127.0.0.1:4000',
      name: '',
    });
  });

  it('come back as stored', () => {
    save_connect_fields('voice.example.org', 'Ada');
    expect(load_connect_fields('x')).toEqual({ server: 'voice.example.org', name: 'Ada' });
  });
});
