import { describe, expect, it } from 'vitest';
import { avatar_badge, avatar_hue, avatar_initial } from '../../src/lib/avatar';

// The hue rule written out step by step, to check the table below against.
function hue_by_hand(code_points: number[]): number {
  return code_points.reduce((hue, c) => (hue * 31 + c) % 360, 7);
}

describe('avatar_hue', () => {
  it.each([
    ['', 7],
    ['A', (7 * 31 + 65) % 360],
    ['Ada', hue_by_hand([65, 100, 97])],
    ['   ', hue_by_hand([32, 32, 32])],
    // Astral code points count once, not as two UTF-16 halves.
    ['😀', hue_by_hand([0x1f600])],
    ['zoë', hue_by_hand([122, 111, 0xeb])],
  ])('of %j is %i', (name, hue) => {
    expect(avatar_hue(name)).toBe(hue);
  });

  it('is computed from the name as given, trailing spaces included', () => {
    expect(avatar_hue('Ada ')).not.toBe(avatar_hue('Ada'));
    expect(avatar_initial('Ada ')).toBe(avatar_initial('Ada'));
  });

  it('stays in 0..359 for long names', () => {
    const hue = avatar_hue('x'.repeat(10_000) + '\u{10ffff}');
    expect(hue).toBeGreaterThanOrEqual(0);
    expect(hue).toBeLessThan(360);
  });
});

describe('avatar_initial', () => {
  it.each([
    ['ada', 'A'],
    ['  bob  ', 'B'],
    ['\u00a0\u2003zoë', 'Z'],
    ['éclair', 'É'],
    ['😀 smile', '😀'],
    ['ßig', 'SS'],
    ['7up', '7'],
    ['', '?'],
    ['   ', '?'],
    ['\t\n\u3000', '?'],
  ])('of %j is %j', (name, initial) => {
    expect(avatar_initial(name)).toBe(initial);
  });
});

describe('avatar_badge', () => {
  it.each([
    [false, false, null],
    [true, false, 'muted'],
    [false, true, 'deafened'],
    [true, true, 'deafened'],
  ])('muted %s, deafened %s shows %s', (muted, deafened, badge) => {
    expect(avatar_badge(muted, deafened)).toBe(badge);
  });
});
