// Where the keyboard focus goes when the control that holds it leaves the
// page: never to the document (the next Tab would start from the top) and
// never to a control that ends the session.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { use_browser } from './harness';
import { connected, in_voice, kRooms, kVoice } from './snapshots';
import { kInitialSnapshot } from './stand_in';

const open_page = use_browser();

// The focused element as a reader names it.
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    if (!active || active === document.body) return 'the document';
    // A focus that a keyboard user cannot see is as good as lost.
    if (!active.matches(':focus-visible')) return 'an unmarked element';
    return `${active.tagName.toLowerCase()} ${active.innerText?.trim() || active.getAttribute('aria-label') || ''}`.trim();
  });
}

describe('the focus', () => {
  it('goes to the Audio button after Leave voice is pressed from the keyboard', async () => {
    const { page, bridge } = await open_page({ responses: { get_state: { value: in_voice() } } });
    const leave = page.getByRole('button', { name: 'Leave voice' });
    await leave.focus();
    await page.keyboard.press('Enter');
    expect(await bridge.calls_of('leave_voice')).toEqual([{}]);
    await bridge.emit_state(connected());
    await leave.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('button Audio');
    // The next Tab goes on from the bar, not to Disconnect.
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('button Deafen');
  });

  const text_room_first = [{ ...kRooms[2] }, ...kRooms.slice(0, 2)];
  it.each([
    ['the first room', connected(), 'button Lobby'],
    ['the first room that can be joined', connected({ rooms: text_room_first }), 'button Lobby'],
    ['the current room', in_voice({ voice: { ...kVoice, room_id: 2 } }), 'button Workshop'],
  ])('goes to %s once connected from the keyboard', async (_, snapshot, expected) => {
    const { page, bridge } = await open_page({
      storage: { 'zarvi.name': 'Ada' },
      responses: { get_state: { value: kInitialSnapshot } },
    });
    await page.getByLabel('Your name').focus();
    await page.keyboard.press('Enter');
    expect(await bridge.calls_of('connect')).toHaveLength(1);
    await bridge.emit_state(snapshot);
    await page.getByRole('navigation', { name: 'Rooms' }).waitFor();
    expect(await focused(page)).toBe(expected);
  });

  it('goes to Connect after Disconnect is pressed from the keyboard', async () => {
    const { page, bridge } = await open_page({ responses: { get_state: { value: connected() } } });
    await page.getByRole('button', { name: 'Disconnect' }).focus();
    await page.keyboard.press('Enter');
    await bridge.emit_state({ ...connected(), connected: false });
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await focused(page)).toBe('button Connect');
  });
});
