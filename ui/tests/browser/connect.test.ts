import { mkdir } from 'node:fs/promises';
import { describe, expect, it } from 'vitest';
import { kScreenshotDir, settled, use_browser } from './harness';
import { connected } from './snapshots';
import { kInitialSnapshot } from './stand_in';

const open_page = use_browser();

describe('connect screen', () => {
  it('shows the form with its texts and the default address', async () => {
    const { page } = await open_page();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe('Zarvi');
    expect(await page.getByText('Voice for you and your people.').count()).toBe(1);

    const server = page.getByLabel('Server address');
    expect(await server.inputValue()).toBe('http://127.0.0.1:4000');
    expect(await server.getAttribute('required')).not.toBeNull();
    expect(await server.getAttribute('autocomplete')).toBe('url');
    expect(await server.getAttribute('spellcheck')).toBe('false');
    const placeholder = await server.getAttribute('placeholder');
    expect(placeholder).toMatch(/\.example\.(org|com|net)$|\.example$/);
    const hint = await page
      .locator(`#${await server.getAttribute('aria-describedby')}`)
      .textContent();
    expect(hint).toBe(`The address your host gave you, like ${placeholder}`);

    const name = page.getByLabel('Your name');
    expect(await name.inputValue()).toBe('');
    expect(await name.getAttribute('required')).not.toBeNull();
    expect(await name.getAttribute('maxlength')).toBe('32');
    expect(await name.getAttribute('autocomplete')).toBe('nickname');
    expect(await page.getByRole('alert').count()).toBe(0);

    await mkdir(kScreenshotDir, { recursive: true });
    await page.screenshot({ path: `${kScreenshotDir}/connect-screen.png` });
  });

  it('starts from the stored server and name', async () => {
    const { page } = await open_page({
      storage: { 'zarvi.server': 'voice.example.org', 'zarvi.name': 'Ada' },
    });
    expect(await page.getByLabel('Server address').inputValue()).toBe('voice.example.org');
    expect(await page.getByLabel('Your name').inputValue()).toBe('Ada');
  });

  it('sends the fields as typed and stores them trimmed only after success', async () => {
    const { page, bridge } = await open_page({ responses: { connect: { hold: true } } });
    await page.getByLabel('Server address').fill('  voice.example.org \t');
    await page.getByLabel('Your name').fill(' Ada  ');
    await page.getByLabel('Your name').press('Enter');

    const button = page.getByRole('button', { name: 'Connecting…' });
    await button.waitFor();
    expect(await button.isDisabled()).toBe(true);
    expect(await bridge.calls_of('connect')).toEqual([
      { server: '  voice.example.org \t', name: ' Ada  ' },
    ]);
    expect(await bridge.storage()).not.toHaveProperty('zarvi.server');

    await bridge.settle('connect', { value: null });
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    const stored = await bridge.storage();
    expect([stored['zarvi.server'], stored['zarvi.name']]).toEqual(['voice.example.org', 'Ada']);
    // The main screen waits for the first connected snapshot.
    expect(await page.getByRole('navigation').count()).toBe(0);
    await bridge.emit_state(connected());
    await page.getByRole('navigation', { name: 'Rooms' }).waitFor();
  });

  it('stores nothing and shows the error when connect fails', async () => {
    const { page, bridge } = await open_page({
      storage: { 'zarvi.server': 'old.example.org', 'zarvi.name': 'Old' },
      responses: { connect: { error: 'enter a name' } },
    });
    await page.getByLabel('Server address').fill('voice.example.org');
    await page.getByLabel('Your name').fill('   ');
    await page.getByRole('button', { name: 'Connect' }).click();
    expect(await page.getByRole('alert').textContent()).toBe('enter a name');
    const stored = await bridge.storage();
    expect([stored['zarvi.server'], stored['zarvi.name']]).toEqual(['old.example.org', 'Old']);
    expect(await page.getByRole('button', { name: 'Connect' }).isEnabled()).toBe(true);
  });

  it('lets the browser refuse empty fields without calling connect', async () => {
    const { page, bridge } = await open_page();
    await page.getByRole('button', { name: 'Connect' }).click();
    await settled(page);
    expect(await bridge.calls_of('connect')).toEqual([]);
  });

  it('prefers the command error to the snapshot error and clears it at the next command', async () => {
    const { page, bridge } = await open_page({
      responses: { connect: { error: 'could not reach the server' } },
    });
    await bridge.emit_state({ ...kInitialSnapshot, error: 'The server ended the voice session.' });
    const alert = page.getByRole('alert');
    expect(await alert.textContent()).toBe('The server ended the voice session.');

    await page.getByLabel('Your name').fill('Ada');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('could not reach the server').waitFor();

    await bridge.respond('connect', { hold: true });
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('The server ended the voice session.').waitFor();
    await bridge.settle('connect', { value: null });
  });

  it('keeps the typed fields across a disconnect', async () => {
    const { page, bridge } = await open_page();
    await page.getByLabel('Your name').fill('Typed');
    await bridge.emit_state(connected());
    await page.getByRole('button', { name: 'Disconnect' }).click();
    expect(await bridge.calls_of('disconnect')).toEqual([{}]);
    // The screen switches back only with the disconnected snapshot.
    expect(await page.getByRole('navigation').count()).toBe(1);
    await bridge.emit_state({ ...kInitialSnapshot, server: 'x', name: 'y' });
    expect(await page.getByLabel('Your name').inputValue()).toBe('Typed');
  });
});
