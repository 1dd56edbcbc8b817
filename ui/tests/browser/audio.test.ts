import { mkdir } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { device, kDevices } from './devices';
import { kScreenshotDir, settled, use_browser } from './harness';
import { connected, in_voice } from './snapshots';
import type { StandInSetup } from './stand_in';

const open_page = use_browser();

const kDefaultProcessing = {
  echo_cancellation: true,
  noise_suppression: 'standard',
  auto_gain: true,
};

async function open_panel(setup: StandInSetup = {}, snapshot: unknown = connected()) {
  const opened = await open_page({
    ...setup,
    responses: {
      get_state: { value: snapshot },
      list_audio_devices: { value: kDevices },
      ...setup.responses,
    },
  });
  await opened.page.getByRole('button', { name: 'Audio' }).click();
  await opened.page.getByRole('region', { name: 'Audio' }).waitFor();
  return opened;
}

function panel(page: Page) {
  return page.getByRole('region', { name: 'Audio' });
}

function options(page: Page, label: string) {
  return panel(page)
    .getByLabel(label, { exact: true })
    .locator('option')
    .evaluateAll((all) => all.map((o) => [(o as HTMLOptionElement).value, o.textContent]));
}

function chosen(page: Page, label: string) {
  return panel(page).getByLabel(label, { exact: true }).inputValue();
}

describe('audio panel', () => {
  it('opens with its texts, lists each device once and focuses the Microphone select', async () => {
    const { page, bridge } = await open_panel();
    expect(await page.getByRole('button', { name: 'Audio' }).getAttribute('aria-expanded')).toBe(
      'true',
    );
    expect(await panel(page).getByRole('heading').textContent()).toBe('Audio');
    await panel(page)
      .getByText("Zarvi follows your system's choice unless you pick one here.")
      .waitFor();
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    expect(await options(page, 'Microphone')).toEqual([
      ['', 'System default (Built-in Mic)'],
      ['Built-in Mic', 'Built-in Mic'],
      ['USB Mic', 'USB Mic'],
    ]);
    expect(await options(page, 'Speakers or headphones')).toEqual([
      ['', 'System default (Headset)'],
      ['Desk Speakers', 'Desk Speakers'],
      ['Headset', 'Headset'],
    ]);
    expect(await options(page, 'Noise suppression')).toEqual([
      ['off', 'Off'],
      ['standard', 'Standard: fans, hum, hiss'],
      ['strong', 'Strong: also keyboards and clatter'],
    ]);
    expect(await panel(page).locator('legend').textContent()).toBe('Voice processing');
    await panel(page).getByText('Stops others hearing themselves through your speakers.').waitFor();
    await panel(page).getByText('Evens out a quiet or loud microphone.').waitFor();
    expect(
      await panel(page)
        .getByLabel('Microphone', { exact: true })
        .evaluate((s) => s === document.activeElement),
    ).toBe(true);
    expect(await bridge.calls_of('list_audio_devices')).toEqual([{}]);
    expect(await panel(page).getByRole('status').count()).toBe(0);
    expect(await panel(page).getByRole('alert').count()).toBe(0);

    await mkdir(kScreenshotDir, { recursive: true });
    await page.screenshot({ path: `${kScreenshotDir}/audio-panel.png` });
  });

  it('offers only "System default" until the first list arrives', async () => {
    const { page, bridge } = await open_panel({
      storage: { 'zarvi.input': 'Old Mic' },
      responses: { list_audio_devices: { hold: true } },
    });
    expect(await options(page, 'Microphone')).toEqual([['', 'System default']]);
    expect(await panel(page).getByText('Not plugged in.', { exact: false }).count()).toBe(0);

    await bridge.settle('list_audio_devices', { value: kDevices });
    await panel(page)
      .getByText("Not plugged in. Using the system default until it's back.")
      .waitFor();
    expect(await options(page, 'Microphone')).toEqual([
      ['', 'System default (Built-in Mic)'],
      ['Built-in Mic', 'Built-in Mic'],
      ['USB Mic', 'USB Mic'],
      ['Old Mic', 'Old Mic (not plugged in)'],
    ]);
    expect(await chosen(page, 'Microphone')).toBe('Old Mic');
    expect(await chosen(page, 'Speakers or headphones')).toBe('');
  });

  it('names the device in use for a missing choice while in voice', async () => {
    const { page } = await open_panel({ storage: { 'zarvi.output': 'Old Speakers' } }, in_voice());
    await panel(page).getByText("Not plugged in. Using Desk Speakers until it's back.").waitFor();
    expect(await chosen(page, 'Speakers or headphones')).toBe('Old Speakers');
    expect(await panel(page).getByText('Not plugged in.', { exact: false }).count()).toBe(1);
  });

  it('stores a chosen device, sends it and shows "Switching…" meanwhile', async () => {
    const { page, bridge } = await open_panel({
      storage: { 'zarvi.output': 'Headset' },
      responses: { set_audio_devices: { hold: true } },
    });
    await bridge.settle('set_audio_devices', { value: null }); // the page start's re-send
    await panel(page).getByLabel('Microphone', { exact: true }).selectOption('USB Mic');
    await panel(page).getByRole('status').getByText('Switching…').waitFor();
    expect(await panel(page).getByLabel('Microphone', { exact: true }).isDisabled()).toBe(true);
    expect(await panel(page).getByLabel('Speakers or headphones').isDisabled()).toBe(true);
    // Processing controls are never disabled.
    expect(await panel(page).getByLabel('Noise suppression').isDisabled()).toBe(false);
    expect(await panel(page).getByLabel('Echo cancellation').isDisabled()).toBe(false);
    expect((await bridge.calls_of('set_audio_devices')).at(-1)).toEqual({
      input: 'USB Mic',
      output: 'Headset',
    });
    expect((await bridge.storage())['zarvi.input']).toBe('USB Mic');

    await bridge.settle('set_audio_devices', { value: null });
    await panel(page).getByRole('status').waitFor({ state: 'detached' });
    expect(await panel(page).getByLabel('Microphone', { exact: true }).isEnabled()).toBe(true);
  });

  it('removes the key and sends null for "System default"', async () => {
    const { page, bridge } = await open_panel({
      storage: { 'zarvi.input': 'USB Mic', 'zarvi.output': 'Headset' },
    });
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    expect(await chosen(page, 'Microphone')).toBe('USB Mic');
    await panel(page).getByLabel('Speakers or headphones').selectOption('');
    await settled(page);
    expect((await bridge.calls_of('set_audio_devices')).at(-1)).toEqual({
      input: 'USB Mic',
      output: null,
    });
    expect(await bridge.storage()).not.toHaveProperty('zarvi.output');
  });

  it('keeps a failed device choice selected and stored, and shows the error', async () => {
    const { page, bridge } = await open_panel({
      responses: { set_audio_devices: { error: 'the voice worker has stopped' } },
    });
    await panel(page).getByLabel('Speakers or headphones').selectOption('Desk Speakers');
    expect(await panel(page).getByRole('alert').textContent()).toBe('the voice worker has stopped');
    expect(await chosen(page, 'Speakers or headphones')).toBe('Desk Speakers');
    expect((await bridge.storage())['zarvi.output']).toBe('Desk Speakers');
  });

  it.each([
    ['Echo cancellation', { ...kDefaultProcessing, echo_cancellation: false }],
    ['Automatic volume', { ...kDefaultProcessing, auto_gain: false }],
  ])('stores and sends the whole processing value when %s changes', async (label, processing) => {
    const { page, bridge } = await open_panel();
    await panel(page).getByLabel(label, { exact: true }).uncheck();
    await settled(page);
    expect((await bridge.calls_of('set_audio_processing')).at(-1)).toEqual({ processing });
    expect((await bridge.storage())['zarvi.processing']).toBe(JSON.stringify(processing));
  });

  it('starts the processing controls from storage and sends a new noise suppression', async () => {
    const stored = { echo_cancellation: false, noise_suppression: 'off', auto_gain: true };
    const { page, bridge } = await open_panel({
      storage: { 'zarvi.processing': JSON.stringify(stored) },
    });
    expect(await panel(page).getByLabel('Echo cancellation').isChecked()).toBe(false);
    expect(await panel(page).getByLabel('Automatic volume').isChecked()).toBe(true);
    expect(await chosen(page, 'Noise suppression')).toBe('off');
    await panel(page).getByLabel('Noise suppression').selectOption('strong');
    await settled(page);
    const processing = { ...stored, noise_suppression: 'strong' };
    expect((await bridge.calls_of('set_audio_processing')).at(-1)).toEqual({ processing });
    expect((await bridge.storage())['zarvi.processing']).toBe(JSON.stringify(processing));
  });

  it('shows a failed processing change and keeps it stored', async () => {
    const { page, bridge } = await open_panel();
    await bridge.respond('set_audio_processing', { error: 'the voice worker has stopped' });
    await panel(page).getByLabel('Noise suppression').selectOption('off');
    expect(await panel(page).getByRole('alert').textContent()).toBe('the voice worker has stopped');
    expect(JSON.parse((await bridge.storage())['zarvi.processing']).noise_suppression).toBe('off');
  });

  it('shows a failed list request without dropping the list, until a change error comes', async () => {
    const { page, bridge } = await open_panel();
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    await bridge.respond('list_audio_devices', { error: 'no audio service' });
    await bridge.respond('set_audio_devices', { error: 'not connected' });
    // Reopening asks again at once.
    await page.getByRole('button', { name: 'Audio' }).click();
    await page.getByRole('button', { name: 'Audio' }).click();
    expect(await panel(page).getByRole('alert').textContent()).toBe('no audio service');
    expect(await options(page, 'Microphone')).toEqual([['', 'System default']]);
    await bridge.respond('list_audio_devices', { value: kDevices });
    await page.getByRole('button', { name: 'Audio' }).click();
    await page.getByRole('button', { name: 'Audio' }).click();
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    expect(await panel(page).getByRole('alert').count()).toBe(0);
  });

  it('prefers the change error to the list error', async () => {
    const { page, bridge } = await open_panel({
      responses: {
        list_audio_devices: { error: 'no audio service' },
        set_audio_devices: { error: 'not connected' },
      },
    });
    await panel(page).getByRole('alert').getByText('no audio service').waitFor();
    await panel(page).getByLabel('Microphone', { exact: true }).selectOption('');
    await panel(page).getByRole('alert').getByText('not connected').waitFor();
    expect(await bridge.calls_of('set_audio_devices')).toHaveLength(2);
  });

  it('reads its choices from storage each time it opens', async () => {
    const { page } = await open_panel();
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    await panel(page).getByLabel('Microphone', { exact: true }).selectOption('USB Mic');
    await page.keyboard.press('Escape');
    await page.evaluate(() => localStorage.setItem('zarvi.input', 'Built-in Mic'));
    await page.getByRole('button', { name: 'Audio' }).click();
    await panel(page).getByRole('option', { name: 'USB Mic' }).waitFor({ state: 'attached' });
    expect(await chosen(page, 'Microphone')).toBe('Built-in Mic');
  });
});

describe('closing the audio panel', () => {
  it('closes on Escape and gives the focus back to the Audio button', async () => {
    const { page } = await open_panel();
    await page.keyboard.press('Escape');
    await panel(page).waitFor({ state: 'detached' });
    const audio = page.getByRole('button', { name: 'Audio' });
    expect(await audio.getAttribute('aria-expanded')).toBe('false');
    expect(await audio.evaluate((button) => button === document.activeElement)).toBe(true);
  });

  it('closes on a press outside without moving the focus', async () => {
    const { page } = await open_panel();
    await page.locator('section.stage h2').click();
    await panel(page).waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('BODY');
  });

  it('stays open on a press inside', async () => {
    const { page } = await open_panel();
    await panel(page).getByRole('heading').click();
    await panel(page).getByLabel('Echo cancellation').click();
    await settled(page);
    expect(await panel(page).count()).toBe(1);
  });

  it('closes once on a press on the Audio button', async () => {
    const { page } = await open_panel();
    const audio = page.getByRole('button', { name: 'Audio' });
    await audio.click();
    await panel(page).waitFor({ state: 'detached' });
    expect(await audio.getAttribute('aria-expanded')).toBe('false');
    await audio.click();
    await panel(page).waitFor();
  });
});
