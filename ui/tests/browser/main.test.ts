import { mkdir } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { kScreenshotDir, readable_text, readable_texts, settled, use_browser } from './harness';
import { connected, in_voice, kRooms, kVoice, member } from './snapshots';

const open_page = use_browser();

async function open_with(snapshot: unknown, responses = {}) {
  const opened = await open_page({ responses: { get_state: { value: snapshot }, ...responses } });
  await opened.page.getByRole('navigation', { name: 'Rooms' }).waitFor();
  return opened;
}

// What the stage says, with white space as a reader sees it.
async function stage_text(page: Page): Promise<string> {
  return (await readable_text(page.locator('section.stage'))).replace(/\s+/g, ' ').trim();
}

function room_button(page: Page, name: string) {
  return page.locator('button.room').filter({ has: page.getByText(name, { exact: true }) });
}

describe('sidebar', () => {
  it('shows the server label with the full address as its tooltip', async () => {
    const { page } = await open_with(connected());
    const label = page.getByRole('navigation').locator('header span');
    expect(await label.textContent()).toBe('voice.example.org');
    expect(await label.getAttribute('title')).toBe('https://voice.example.org:8443/socket');
  });

  it('lists rooms in order with their icons, tooltips and members', async () => {
    const { page } = await open_with(connected());
    const buttons = page.getByRole('navigation').locator('button.room');
    expect(await buttons.allInnerTexts()).toEqual(['Lobby', 'Workshop', 'Notes']);
    expect(await buttons.evaluateAll((all) => all.map((b) => b.getAttribute('title')))).toEqual([
      'Join Lobby',
      'Join Workshop',
      'Text chat comes in a later version',
    ]);
    expect(
      await buttons.evaluateAll((all) => all.map((b) => (b as HTMLButtonElement).disabled)),
    ).toEqual([false, false, true]);
    // Speaker icon for voice rooms, the text icon otherwise.
    const icons = await buttons.evaluateAll((all) =>
      all.map((b) => [
        b.querySelector('svg')!.getAttribute('width'),
        b.querySelector('path')!.getAttribute('d'),
      ]),
    );
    expect(icons.map(([size]) => size)).toEqual(['16', '16', '16']);
    expect(icons[0][1]).toBe('M4 10v4h3l5 4V6L7 10H4zM16 9a4 4 0 0 1 0 6');
    expect(icons[2][1]).toBe('M5 9h14M5 15h14M10 4L8 20M16 4l-2 16');

    const members = page.getByRole('navigation').getByRole('listitem');
    expect(await readable_texts(members)).toEqual(['Ada', 'Grace']);
    const weights = await members.evaluateAll((all) =>
      all.map((li) => getComputedStyle(li.querySelector('.member-name')!).fontWeight),
    );
    expect(weights).toEqual(['700', '400']);
    expect(
      await page
        .getByRole('navigation')
        .locator('.avatar')
        .first()
        .evaluate((a) => a.clientWidth),
    ).toBe(28);
  });

  it('marks the voice room current and ignores clicks on it', async () => {
    const { page, bridge } = await open_with(in_voice());
    expect(await room_button(page, 'Lobby').getAttribute('aria-current')).toBe('true');
    expect(await room_button(page, 'Workshop').getAttribute('aria-current')).toBeNull();
    const colour = await room_button(page, 'Lobby').evaluate((b) => getComputedStyle(b).color);
    expect(colour).toBe('rgb(242, 184, 75)');
    await room_button(page, 'Lobby').click();
    await settled(page);
    expect(await bridge.calls_of('join_voice')).toEqual([]);
  });

  it('joins a room once, showing "Joining…" while the call runs', async () => {
    const { page, bridge } = await open_with(connected(), { join_voice: { hold: true } });
    await room_button(page, 'Workshop').click();
    await room_button(page, 'Workshop').getByText('Joining…').waitFor();
    await room_button(page, 'Lobby').click();
    await room_button(page, 'Workshop').click();
    await settled(page);
    expect(await bridge.calls_of('join_voice')).toEqual([{ roomId: 2 }]);

    await bridge.settle('join_voice', { error: 'could not join Workshop: refused' });
    await page.getByRole('alert').getByText('could not join Workshop: refused').waitFor();
    expect(await room_button(page, 'Workshop').innerText()).toBe('Workshop');
    // The guard is gone once the call has ended.
    await room_button(page, 'Lobby').click();
    expect(await bridge.calls_of('join_voice')).toEqual([{ roomId: 2 }, { roomId: 1 }]);
    await page.getByRole('alert').waitFor({ state: 'detached' });
  });

  it('sends a large room id back as the number received', async () => {
    const big = 2 ** 53 - 1;
    const rooms = [{ id: big, name: 'Big', voice_enabled: true, members: [] }];
    const { page, bridge } = await open_with(connected({ rooms }));
    await room_button(page, 'Big').click();
    await settled(page);
    expect(await bridge.calls_of('join_voice')).toEqual([{ roomId: big }]);
  });

  it('shows every room of a list that repeats an id', async () => {
    // A page error would fail this test through the harness.
    const { page, bridge } = await open_with(connected());
    const twin = { ...kRooms[1], id: 1, members: [member('p1', 'Twin')] };
    await bridge.emit_state(connected({ rooms: [kRooms[0], twin, twin] }));
    await page.getByText('Twin').nth(1).waitFor();
    expect(await page.locator('button.room').allInnerTexts()).toEqual([
      'Lobby',
      'Workshop',
      'Workshop',
    ]);
    await bridge.emit_state(connected());
    await page.locator('button.room', { hasText: 'Notes' }).waitFor();
    expect(await page.locator('button.room').allInnerTexts()).toEqual([
      'Lobby',
      'Workshop',
      'Notes',
    ]);
  });

  it('disables every room while reconnecting', async () => {
    const reconnecting = { failures: 1, reason: 'connection lost' };
    const { page, bridge } = await open_with(in_voice({ reconnecting }));
    const buttons = page.getByRole('navigation').locator('button.room');
    expect(
      await buttons.evaluateAll((all) => all.map((b) => (b as HTMLButtonElement).disabled)),
    ).toEqual([true, true, true]);
    expect(await buttons.evaluateAll((all) => all.map((b) => b.getAttribute('title')))).toEqual([
      'Reconnecting…',
      'Reconnecting…',
      'Text chat comes in a later version',
    ]);
    await room_button(page, 'Workshop').click({ force: true });
    await settled(page);
    expect(await bridge.calls_of('join_voice')).toEqual([]);
  });

  it("keeps each person's element when the list changes order", async () => {
    const { page, bridge } = await open_with(in_voice());
    const grace = page.locator('section.stage li', { hasText: 'Grace' });
    await grace.evaluate((li) => ((li as unknown as { marked: boolean }).marked = true));
    const lobby = {
      ...kRooms[0],
      members: [member('p3', 'Alan', { speaking: true }), ...[...kRooms[0].members].reverse()],
    };
    await bridge.emit_state(in_voice({ rooms: [lobby, ...kRooms.slice(1)] }));
    await page.locator('section.stage li', { hasText: 'Alan' }).waitFor();
    expect(await readable_texts(page.locator('section.stage li'))).toEqual([
      'Alan',
      'Grace',
      'Ada (you)',
    ]);
    expect(await grace.evaluate((li) => (li as unknown as { marked?: boolean }).marked)).toBe(true);
  });
});

describe('stage', () => {
  const reconnecting = (failures: number) => ({ failures, reason: 'connection refused' });

  it.each([
    [
      'reconnecting wins over the voice room',
      in_voice({ reconnecting: reconnecting(1) }),
      'Reconnecting… The rooms will fill in again as soon as voice.example.org answers. Last problem: connection refused.',
    ],
    [
      'reconnecting with a known rejoin room',
      connected({ reconnecting: reconnecting(2), rejoin_room: 2 }),
      "Reconnecting… You'll be back in Workshop as soon as voice.example.org answers. Last problem: connection refused.",
    ],
    [
      'reconnecting with a rejoin room while muted',
      connected({ reconnecting: reconnecting(0), rejoin_room: 2, muted: true }),
      "Reconnecting… You'll be back in Workshop as soon as voice.example.org answers, still muted. Last problem: connection refused.",
    ],
    [
      'reconnecting with a rejoin room while deafened',
      connected({ reconnecting: reconnecting(0), rejoin_room: 2, deafened: true }),
      "Reconnecting… You'll be back in Workshop as soon as voice.example.org answers, still muted. Last problem: connection refused.",
    ],
    [
      'reconnecting with an unknown rejoin room',
      connected({ reconnecting: reconnecting(0), rejoin_room: 9 }),
      'Reconnecting… The rooms will fill in again as soon as voice.example.org answers. Last problem: connection refused.',
    ],
    [
      'reconnecting from the third failure on',
      connected({ reconnecting: reconnecting(3) }),
      'Reconnecting… The rooms will fill in again as soon as voice.example.org answers. Still trying every few seconds. Last problem: connection refused.',
    ],
    [
      'the voice room',
      in_voice({ rejoin_room: 2 }),
      'Lobby Talking through USB Mic, listening on Desk Speakers Ada (you) Grace',
    ],
    [
      'rejoining when the voice room is unknown',
      in_voice({ voice: { ...kVoice, room_id: 9 }, rejoin_room: 2 }),
      "Rejoining Workshop… The server dropped your voice session. You'll be back in a moment.",
    ],
    [
      'rejoining',
      connected({ rejoin_room: 2 }),
      "Rejoining Workshop… The server dropped your voice session. You'll be back in a moment.",
    ],
    [
      'idle when the voice room is unknown',
      in_voice({ voice: { ...kVoice, room_id: 9 } }),
      "You're not in a voice room Choose one on the left to join it. People already talking glow.",
    ],
    [
      'idle with an unknown rejoin room',
      connected({ rejoin_room: 9 }),
      "You're not in a voice room Choose one on the left to join it. People already talking glow.",
    ],
    [
      'idle with the snapshot error after it',
      connected({ error: 'The server ended the voice session.' }),
      "You're not in a voice room Choose one on the left to join it. People already talking glow. The server ended the voice session.",
    ],
  ])('shows %s', async (_, snapshot, text) => {
    const { page } = await open_with(snapshot);
    expect(await stage_text(page)).toBe(text);
  });

  it('gives the notices the status role and a dot only while waiting', async () => {
    const { page, bridge } = await open_with(connected({ reconnecting: reconnecting(1) }));
    expect(await page.getByRole('status').locator('.dot').count()).toBe(1);
    await bridge.emit_state(connected({ rejoin_room: 2 }));
    await page.getByRole('status').getByText('Rejoining Workshop…').waitFor();
    await bridge.emit_state(connected());
    await page.getByText("You're not in a voice room").waitFor();
    expect(await page.getByRole('status').count()).toBe(0);
    expect(await page.locator('.dot').count()).toBe(0);
  });

  it('shows the people of the voice room at 88 pixels', async () => {
    const { page } = await open_with(in_voice());
    const sizes = await page
      .locator('section.stage .avatar')
      .evaluateAll((all) => all.map((a) => a.clientWidth));
    expect(sizes).toEqual([88, 88]);
  });
});

describe('bar', () => {
  function controls(page: Page) {
    return page.locator('footer .controls button');
  }

  it('shows the self card, the ping and the controls in voice', async () => {
    const { page } = await open_with(in_voice());
    expect(await controls(page).allInnerTexts()).toEqual([
      'Mute',
      'Deafen',
      'Audio',
      'Leave voice',
    ]);
    expect(
      await controls(page).evaluateAll((all) => all.map((b) => b.getAttribute('title'))),
    ).toEqual([
      'Mute',
      'Deafen (also mutes you)',
      'Microphone, speakers and voice processing',
      null,
    ]);
    expect(
      await controls(page).evaluateAll((all) => all.map((b) => b.getAttribute('aria-pressed'))),
    ).toEqual(['false', 'false', null, null]);
    expect(await readable_text(page.locator('footer .self'))).toBe('Ada\n23 ms ping');
    expect(await page.getByText('23 ms ping').getAttribute('title')).toBe(
      'Round trip to the voice relay',
    );
    await mkdir(kScreenshotDir, { recursive: true });
    await page.screenshot({ path: `${kScreenshotDir}/main-in-voice.png` });
  });

  it.each([
    [null, 'Measuring ping'],
    [0, '0 ms ping'],
    [4294967295, '4294967295 ms ping'],
  ])('shows an rtt_ms of %s as "%s"', async (rtt_ms, text) => {
    const { page } = await open_with(in_voice({ voice: { ...kVoice, rtt_ms } }));
    expect(await page.locator('footer .ping').innerText()).toBe(text);
  });

  it('shows the controls but no ping and no Leave voice outside voice', async () => {
    const { page } = await open_with(connected());
    expect(await controls(page).allInnerTexts()).toEqual(['Mute', 'Deafen', 'Audio']);
    expect(await readable_text(page.locator('footer .self'))).toBe('Ada');
  });

  it('shows Leave voice while a rejoin is pending, and leaves', async () => {
    const { page, bridge } = await open_with(connected({ rejoin_room: 9 }));
    await page.getByRole('button', { name: 'Leave voice' }).click();
    expect(await bridge.calls_of('leave_voice')).toEqual([{}]);
  });

  it.each([
    ['neither', { muted: false, deafened: false }, ['Mute', 'Deafen'], ['false', 'false'], null],
    ['muted', { muted: true, deafened: false }, ['Unmute', 'Deafen'], ['true', 'false'], 'muted'],
    [
      'deafened',
      { muted: false, deafened: true },
      ['Unmute', 'Undeafen'],
      ['true', 'true'],
      'deafened',
    ],
    ['both', { muted: true, deafened: true }, ['Unmute', 'Undeafen'], ['true', 'true'], 'deafened'],
  ])('labels the toggles when %s', async (_, state, labels, pressed, badge) => {
    const { page } = await open_with(in_voice(state));
    const toggles = [controls(page).nth(0), controls(page).nth(1)];
    const read = (attribute: string) => Promise.all(toggles.map((t) => t.getAttribute(attribute)));
    expect(await Promise.all(toggles.map((t) => t.innerText()))).toEqual(labels);
    expect(await read('aria-pressed')).toEqual(pressed);
    expect(await read('title')).toEqual([
      labels[0],
      state.deafened ? 'Undeafen' : 'Deafen (also mutes you)',
    ]);
    // The self card's badge, deafened over muted: the slashed headphones have two cups.
    const badge_shown = await page
      .locator('footer .self .badge')
      .evaluateAll((all) =>
        all.length === 0
          ? null
          : all[0].querySelectorAll('rect').length === 2
            ? 'deafened'
            : 'muted',
      );
    expect(badge_shown).toBe(badge);
  });

  it.each([
    ['Mute', { muted: false, deafened: false }, { muted: true, deafened: false }],
    ['Unmute', { muted: true, deafened: false }, { muted: false, deafened: false }],
    ['Unmute', { muted: false, deafened: true }, { muted: false, deafened: false }],
    ['Unmute', { muted: true, deafened: true }, { muted: false, deafened: false }],
    ['Deafen', { muted: true, deafened: false }, { muted: true, deafened: true }],
    ['Undeafen', { muted: true, deafened: true }, { muted: true, deafened: false }],
  ])('%s from %j sends %j and waits for the snapshot', async (label, state, sent) => {
    const { page, bridge } = await open_with(connected(state));
    await page.locator('footer').getByRole('button', { name: label, exact: true }).click();
    expect(await bridge.calls_of('set_voice_state')).toEqual([sent]);
    await settled(page);
    expect(
      await page.locator('footer').getByRole('button', { name: label, exact: true }).count(),
    ).toBe(1);
  });

  it('shows a failed toggle in the error line', async () => {
    const { page } = await open_with(connected(), { set_voice_state: { error: 'not connected' } });
    await page.getByRole('button', { name: 'Mute', exact: true }).click();
    expect(await page.getByRole('alert').textContent()).toBe('not connected');
  });

  it('shows the reconnecting notice as a screenshot', async () => {
    const { page } = await open_with(
      in_voice({
        reconnecting: { failures: 4, reason: 'connection refused' },
        rejoin_room: 1,
        muted: true,
      }),
    );
    await mkdir(kScreenshotDir, { recursive: true });
    await page.screenshot({ path: `${kScreenshotDir}/reconnecting.png` });
  });
});
