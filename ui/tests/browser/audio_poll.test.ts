import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { kDevices } from './devices';
import { use_browser } from './harness';
import { connected } from './snapshots';
import type { StandIn, StandInSetup } from './stand_in';

const open_page = use_browser({ paused_clock: true });

async function open_panel(setup: StandInSetup = {}) {
  const opened = await open_page({
    ...setup,
    responses: {
      get_state: { value: connected() },
      list_audio_devices: { value: kDevices },
      ...setup.responses,
    },
  });
  await opened.page.getByRole('button', { name: 'Audio' }).click();
  await opened.page.getByRole('region', { name: 'Audio' }).waitFor();
  return opened;
}

async function list_requests(bridge: StandIn): Promise<number> {
  return (await bridge.calls_of('list_audio_devices')).length;
}

function output_default(page: Page) {
  return page.getByLabel('Speakers or headphones', { exact: true }).locator('option').first();
}

describe('device poll', () => {
  it('asks every 3 s while open and stops when closed', async () => {
    const { page, bridge } = await open_panel();
    expect(await list_requests(bridge)).toBe(1);
    await page.clock.runFor(2999);
    expect(await list_requests(bridge)).toBe(1);
    await page.clock.runFor(1);
    expect(await list_requests(bridge)).toBe(2);
    await page.clock.runFor(3000);
    expect(await list_requests(bridge)).toBe(3);
    await page.keyboard.press('Escape');
    await page.clock.runFor(9000);
    expect(await list_requests(bridge)).toBe(3);
  });

  it('asks no more while a list is still unanswered, and again one poll after the answer', async () => {
    const { page, bridge } = await open_panel({
      responses: { list_audio_devices: { hold: true } },
    });
    expect(await list_requests(bridge)).toBe(1);
    await page.clock.runFor(9000);
    expect(await list_requests(bridge)).toBe(1);
    await bridge.settle('list_audio_devices', { value: kDevices });
    await page.clock.runFor(3000);
    expect(await list_requests(bridge)).toBe(2);
  });

  it('leaves the screen alone for an unchanged list and follows a new default within one poll', async () => {
    const { page, bridge } = await open_panel();
    expect(await output_default(page).textContent()).toBe('System default (Headset)');
    type Watched = typeof globalThis & { mutations: MutationRecord[] };
    await page.evaluate(() => {
      const seen: MutationRecord[] = ((globalThis as Watched).mutations = []);
      new MutationObserver((records) => seen.push(...records)).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    await page.clock.runFor(3000);
    expect(await list_requests(bridge)).toBe(2);
    expect(await page.evaluate(() => (globalThis as Watched).mutations.length)).toBe(0);

    const moved = kDevices.map((d) =>
      d.is_input ? d : { ...d, is_default: d.name === 'Desk Speakers' },
    );
    await bridge.respond('list_audio_devices', { value: moved });
    await page.clock.runFor(3000);
    await page.getByText('System default (Desk Speakers)').waitFor({ state: 'attached' });
  });
});
