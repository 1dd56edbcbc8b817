import { describe, expect, it } from 'vitest';
import {
  choice_missing,
  dedupe_by_name,
  default_device_label,
  devices_of,
  one_at_a_time,
  type DeviceInfo,
} from '../../src/lib/devices';

function device(
  name: string,
  is_input: boolean,
  is_default = false,
  sample_rate = 48000,
): DeviceInfo {
  return { name, is_input, is_default, sample_rate };
}

describe('dedupe_by_name', () => {
  it('keeps the first device of each name, in list order', () => {
    const list = [
      device('USB', true, false, 44100),
      device('Built-in', true),
      device('USB', true, true, 48000),
      device('usb', true),
    ];
    expect(dedupe_by_name(list)).toEqual([list[0], list[1], list[3]]);
  });

  it('keeps an empty list empty', () => {
    expect(dedupe_by_name([])).toEqual([]);
  });
});

describe('a select over one direction', () => {
  const list = [
    device('Mic', true, true),
    device('Speakers', false),
    device('Mic', true),
    device('Headset', false, true),
    device('Mic', false),
  ];

  it('lists that direction only, each name once', () => {
    expect(devices_of(list, true).map((d) => d.name)).toEqual(['Mic']);
    expect(devices_of(list, false).map((d) => d.name)).toEqual(['Speakers', 'Headset', 'Mic']);
    expect(devices_of(null, true)).toEqual([]);
  });

  it.each([
    [[], 'System default'],
    [[device('A', true), device('B', true)], 'System default'],
    [[device('A', true), device('B', true, true), device('C', true, true)], 'System default (B)'],
  ])('names the default device: %j', (devices, label) => {
    expect(default_device_label(devices)).toBe(label);
  });

  it.each([
    ['nothing loaded yet', null, 'Gone', false],
    ['the system default chosen', list, '', false],
    ['a listed device chosen', list, 'Mic', false],
    ['a device of the other direction chosen', list, 'Speakers', true],
    ['a name differing in case chosen', list, 'mic', true],
    ['an unplugged device chosen', list, 'Gone', true],
    ['anything chosen from an empty list', [], 'Mic', true],
  ])('choice_missing with %s', (_, loaded, chosen, missing) => {
    expect(choice_missing(loaded, devices_of(loaded, true), chosen)).toBe(missing);
  });
});

describe('one_at_a_time', () => {
  it('starts no run while one is under way, and the next once it has ended', async () => {
    const ends: (() => void)[] = [];
    const task = one_at_a_time(() => new Promise<void>((resolve) => ends.push(resolve)));
    const first = task();
    const overlapping = task();
    expect(ends.length).toBe(1);
    ends[0]();
    await Promise.all([first, overlapping]);
    void task();
    expect(ends.length).toBe(2);
  });

  it('runs again after a run that failed', async () => {
    let runs = 0;
    const task = one_at_a_time(async () => {
      runs += 1;
      throw new Error('no answer');
    });
    await expect(task()).rejects.toThrow('no answer');
    await expect(task()).rejects.toThrow('no answer');
    expect(runs).toBe(2);
  });
});
