import { describe, expect, it } from 'vitest';
import { settled, use_browser } from './harness';
import { connected } from './snapshots';

const open_page = use_browser();

const kDefaultProcessing = {
  echo_cancellation: true,
  noise_suppression: 'standard',
  auto_gain: true,
};

describe('page start', () => {
  it('re-sends the defaults, listens, then asks for the state, in that order', async () => {
    const { page, bridge } = await open_page();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await bridge.calls()).toEqual([
      { command: 'set_audio_devices', args: { input: null, output: null } },
      { command: 'set_audio_processing', args: { processing: kDefaultProcessing } },
      { command: 'listen', args: { event: 'state' } },
      { command: 'get_state', args: {} },
    ]);
    expect(await bridge.storage()).toEqual({
      'zarvi.processing': JSON.stringify(kDefaultProcessing),
    });
  });

  it('re-sends stored choices, rewriting the processing value in normal form', async () => {
    const { page, bridge } = await open_page({
      storage: {
        'zarvi.input': 'USB Mic',
        'zarvi.processing': '{"auto_gain":false,"noise_suppression":"STRONG","old":1}',
      },
    });
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    const processing = { echo_cancellation: true, noise_suppression: 'standard', auto_gain: false };
    expect((await bridge.calls()).slice(0, 2)).toEqual([
      { command: 'set_audio_devices', args: { input: 'USB Mic', output: null } },
      { command: 'set_audio_processing', args: { processing } },
    ]);
    expect(await bridge.storage()).toEqual({
      'zarvi.input': 'USB Mic',
      'zarvi.processing': JSON.stringify(processing),
    });
  });

  it('shows the connect screen when re-sending fails and get_state fails', async () => {
    const { page } = await open_page({
      responses: {
        set_audio_devices: { error: 'boom' },
        set_audio_processing: { error: 'boom' },
        get_state: { error: 'boom' },
      },
    });
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('takes the get_state answer when no event came first', async () => {
    const { page } = await open_page({ responses: { get_state: { value: connected() } } });
    await page.getByRole('navigation', { name: 'Rooms' }).waitFor();
  });

  it('lets an event that arrives before the get_state answer win', async () => {
    const { page, bridge } = await open_page({ responses: { get_state: { hold: true } } });
    await bridge.emit_state(connected());
    await page.getByRole('navigation', { name: 'Rooms' }).waitFor();
    await bridge.settle('get_state', { value: { ...connected(), connected: false } });
    // The late answer is dropped: the main screen stays.
    await settled(page);
    expect(await page.getByRole('navigation', { name: 'Rooms' }).count()).toBe(1);
  });

  it('stops listening when the page goes away', async () => {
    const { page, bridge } = await open_page();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    await page.reload();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    const events = (await bridge.calls())
      .map((call) => call.command)
      .filter((c) => /listen/.test(c));
    expect(events).toEqual(['listen', 'unlisten', 'listen']);
  });
});
