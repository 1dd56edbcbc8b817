// The look of each view, checked by the same in-page script that the
// real-window test runs in the program's own engine.
import { mkdir, readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { device, kDevices } from './devices';
import { kScreenshotDir, use_browser } from './harness';
import { connected, in_voice, kRooms, member } from './snapshots';
import type { StandInSetup } from './stand_in';

const open_page = use_browser();

const kLookFailures = await readFile(
  fileURLToPath(new URL('../look/look_failures.js', import.meta.url)),
  'utf8',
);

const kSizes = [
  { width: 1100, height: 720 },
  { width: 720, height: 480 },
];

function look_failures(page: Page, view: string): Promise<string[]> {
  return page.evaluate(([source, name]) => (0, eval)(source)(name), [kLookFailures, view] as const);
}

const kLongName = 'Analog Stereo Duplex of the USB Audio Interface '.repeat(4).trim();

// In voice, muted (a pressed toggle), a second member, a room that cannot be
// joined and a stored microphone that is not plugged in (the note).
const kBusy = in_voice({
  muted: true,
  rooms: [
    { ...kRooms[0], members: [...kRooms[0].members, member('p3', 'Linus', { speaking: true })] },
    ...kRooms.slice(1),
  ],
});
const kBusySetup: StandInSetup = {
  storage: { 'zarvi.input': 'Old Mic' },
  responses: {
    get_state: { value: kBusy },
    list_audio_devices: { value: [...kDevices, device(kLongName, false)] },
  },
};

async function open_panel(page: Page) {
  await page.getByRole('button', { name: 'Audio' }).click();
  await page.getByRole('region', { name: 'Audio' }).getByText('Not plugged in.').waitFor();
}

describe.each(kSizes)('at $width × $height the page looks as it should', (viewport) => {
  it('on the connect screen', async () => {
    const { page } = await open_page({}, { viewport });
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await look_failures(page, 'connect')).toEqual([]);
    await page.getByLabel('Server address').focus();
    expect(await look_failures(page, 'connect')).toEqual([]);
  });

  it('in the room list, the stage and the bar', async () => {
    const { page } = await open_page(kBusySetup, { viewport });
    await page.getByRole('navigation', { name: 'Rooms' }).waitFor();
    expect(await look_failures(page, 'rooms')).toEqual([]);
    expect(await look_failures(page, 'bar')).toEqual([]);
  });

  it('with the idle notice on the stage', async () => {
    const { page } = await open_page(
      { responses: { get_state: { value: connected() } } },
      { viewport },
    );
    await page.getByRole('heading', { name: "You're not in a voice room" }).waitFor();
    expect(await look_failures(page, 'rooms')).toEqual([]);
    expect(await look_failures(page, 'bar')).toEqual([]);
  });

  it('with the audio panel open', async () => {
    const { page } = await open_page(kBusySetup, { viewport });
    await open_panel(page);
    expect(await look_failures(page, 'panel')).toEqual([]);
    expect(await look_failures(page, 'bar')).toEqual([]);
    await mkdir(kScreenshotDir, { recursive: true });
    await page.screenshot({
      path: `${kScreenshotDir}/audio-panel-${viewport.width}x${viewport.height}.png`,
    });
  });
});

describe('the audio panel', () => {
  it.each([1, 30, 60, 200, 600])(
    'never scrolls sideways with a device name of %i characters',
    async (length) => {
      const name = 'x'.repeat(length);
      const spaced = 'Long device name '.repeat(Math.ceil(length / 17)).slice(0, length);
      for (const viewport of kSizes) {
        const { page } = await open_page(
          {
            storage: { 'zarvi.output': `${spaced}!` },
            responses: {
              get_state: { value: connected() },
              list_audio_devices: { value: [device(name, true, true), device(spaced, false)] },
            },
          },
          { viewport },
        );
        await open_panel(page);
        expect(await look_failures(page, 'panel')).toEqual([]);
      }
    },
  );

  it('draws disabled selects faded with a progress cursor while switching', async () => {
    const { page } = await open_page({
      ...kBusySetup,
      responses: { ...kBusySetup.responses, set_audio_devices: { hold: true } },
    });
    await open_panel(page);
    await page.getByLabel('Microphone', { exact: true }).selectOption('USB Mic');
    await page.getByRole('status').getByText('Switching…').waitFor();
    expect(await look_failures(page, 'panel')).toEqual([]);
    expect(await page.locator('section.panel select:disabled').count()).toBe(2);
  });

  it('stays closed when the main screen comes back after a disconnect', async () => {
    const { page, bridge } = await open_page(kBusySetup);
    await open_panel(page);
    await bridge.emit_state({ ...connected(), connected: false });
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    await bridge.emit_state(kBusy);
    const audio = page.getByRole('button', { name: 'Audio' });
    await audio.waitFor();
    expect(await audio.getAttribute('aria-expanded')).toBe('false');
    expect(await page.getByRole('region', { name: 'Audio' }).count()).toBe(0);
    // The focus, lost with the panel, went to Connect and then to the room.
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Lobby');
  });
});

// Names as long as the name field allows, some with words wider than a
// person's place on the stage, and more rooms than the sidebar shows.
const kOwnName = 'Annabel Featherstonehaugh-Smythe';
const kLongNames = [kOwnName, 'Bartholomew Cholmondeley Wright', 'Featherstonehaughington Mary'];
const kCrowded = in_voice({
  name: kOwnName,
  rooms: [
    {
      ...kRooms[0],
      name: 'The long meeting room on the second floor',
      members: kLongNames.map((name, i) => member(`n${i}`, name, { is_self: i === 0 })),
    },
    ...Array.from({ length: 40 }, (_, i) => ({
      id: 100 + i,
      name: `Room ${i + 1}`,
      voice_enabled: true,
      members: [],
    })),
  ],
});

describe('with long names and many rooms', () => {
  it.each([...kSizes, { width: 761, height: 720 }, { width: 840, height: 720 }])(
    'at $width × $height the names keep to two lines, the pills to one and the header stays',
    async (viewport) => {
      const { page } = await open_page(
        { responses: { get_state: { value: kCrowded } } },
        { viewport },
      );
      const nav = page.getByRole('navigation', { name: 'Rooms' });
      await nav.waitFor();
      await nav.evaluate((n) => n.scrollTo(0, n.scrollHeight));
      expect(await nav.evaluate((n) => n.scrollTop)).toBeGreaterThan(0);
      await mkdir(kScreenshotDir, { recursive: true });
      await page.screenshot({
        path: `${kScreenshotDir}/long-names-${viewport.width}x${viewport.height}.png`,
      });
      expect(await look_failures(page, 'rooms')).toEqual([]);
      expect(await look_failures(page, 'bar')).toEqual([]);
    },
  );
});

describe('the connect screen with an error', () => {
  const kLongError =
    'could not connect to voice.example.org: could not reach voice.example.org on port 443: ' +
    'connection timed out, and this sentence goes on to make the error three lines long';

  it.each(kSizes)(
    'at $width × $height keeps the form in place and the error in view',
    async (viewport) => {
      const { page, bridge } = await open_page(
        { storage: { 'zarvi.name': 'Ada' }, responses: { connect: { hold: true } } },
        { viewport },
      );
      const form = page.locator('form');
      await form.waitFor();
      const before = await form.boundingBox();
      await page.getByRole('button', { name: 'Connect' }).click();
      await bridge.settle('connect', { error: kLongError });
      await page.getByRole('alert').waitFor();
      expect(await look_failures(page, 'connect')).toEqual([]);
      if (viewport.height >= 720) expect(await form.boundingBox()).toEqual(before);
      await mkdir(kScreenshotDir, { recursive: true });
      await page.screenshot({
        path: `${kScreenshotDir}/connect-error-${viewport.width}x${viewport.height}.png`,
      });
    },
  );
});
