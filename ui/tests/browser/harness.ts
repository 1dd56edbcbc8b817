// Serves the built page on a loopback port and opens it in Debian's Chromium
// with a stand-in for the shell's bridge.
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Locator, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { install_stand_in, kInitialSnapshot, StandIn, type StandInSetup } from './stand_in';

// From the module's URL: Node 18 has no import.meta.dirname.
const kBuildDir = fileURLToPath(new URL('../../build', import.meta.url));
export const kScreenshotDir = fileURLToPath(
  new URL('../../../build/ui-screenshots', import.meta.url),
);

const kContentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Playwright gives every launch a new, empty --user-data-dir of its own.
const kChromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function serve_build(): Promise<Server> {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url ?? '/', 'http://page').pathname;
    // An empty document of the same origin, to clear storage between tests.
    if (path === '/blank') return response.writeHead(200, { 'content-type': 'text/html' }).end();
    const file = normalize(join(kBuildDir, path === '/' ? 'index.html' : path));
    try {
      if (!file.startsWith(kBuildDir)) throw new Error('outside the build');
      const body = await readFile(file);
      const type = kContentTypes[extname(file)] ?? 'application/octet-stream';
      response.writeHead(200, { 'content-type': type }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

export interface OpenedPage {
  page: Page;
  bridge: StandIn;
}

export interface PageOptions {
  viewport?: { width: number; height: number };
  reduced_motion?: boolean;
}

export const kViewport = { width: 1100, height: 720 };

// One browser, page server and tab per test file (a new tab costs a second
// here); each test clears the tab's storage and loads the page afresh. With
// `paused_clock` the page's timers run only when a test moves the clock on.
export function use_browser({ paused_clock = false } = {}) {
  let browser: Browser;
  let server: Server;
  let origin: string;
  let page: Page;
  // Every script error of the page fails the test that caused it.
  let errors: Error[] = [];

  beforeAll(async () => {
    server = await serve_build();
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: kChromiumFlags });
    page = await browser.newPage();
    page.setDefaultTimeout(5000);
    page.on('pageerror', (error) => errors.push(error));
    await page.addInitScript(install_stand_in);
    if (paused_clock) {
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
    }
  });

  afterEach(() => {
    expect(errors).toEqual([]);
  });

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => server?.close(done));
  });

  return async function open_page(
    setup: StandInSetup = {},
    options: PageOptions = {},
  ): Promise<OpenedPage> {
    errors = [];
    await page.goto(`${origin}/blank`);
    await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await page.setViewportSize(options.viewport ?? kViewport);
    await page.emulateMedia({ reducedMotion: options.reduced_motion ? 'reduce' : 'no-preference' });
    const responses = {
      get_state: { value: kInitialSnapshot },
      list_audio_devices: { value: [] },
      ...setup.responses,
    };
    const query = new URLSearchParams({ 'stand-in': JSON.stringify({ ...setup, responses }) });
    await page.goto(`${origin}/?${query}`);
    return { page, bridge: new StandIn(page) };
  };
}

// One macrotask turn: every promise reaction and update queued so far has run.
export async function settled(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
}

// The text a reader gets: what is drawn, less what is hidden from assistive
// technology (the avatars' initials).
export async function readable_text(locator: Locator): Promise<string> {
  return locator.evaluate((element) => {
    const copy = element.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('[aria-hidden="true"]').forEach((hidden) => hidden.remove());
    element.after(copy);
    const text = copy.innerText;
    copy.remove();
    return text;
  });
}

export async function readable_texts(locator: Locator): Promise<string[]> {
  const texts: string[] = [];
  for (const one of await locator.all()) texts.push(await readable_text(one));
  return texts;
}
