import { trim_white_space } from './text';

export type BadgeIcon = 'deafened' | 'muted';

// A stable colour per name, from every code point as given (not trimmed).
export function avatar_hue(name: string): number {
  let hue = 7;
  for (const character of name) hue = (hue * 31 + character.codePointAt(0)!) % 360;
  return hue;
}

export function avatar_initial(name: string): string {
  const first = trim_white_space(name).codePointAt(0);
  return first === undefined ? '?' : String.fromCodePoint(first).toUpperCase();
}

export function avatar_badge(muted: boolean, deafened: boolean): BadgeIcon | null {
  if (deafened) return 'deafened';
  return muted ? 'muted' : null;
}
