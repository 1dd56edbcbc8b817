import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { use_browser } from './harness';
import { connected, in_voice, kRooms, member } from './snapshots';

const open_page = use_browser();

async function open_with(snapshot: unknown, options = {}) {
  const opened = await open_page({ responses: { get_state: { value: snapshot } } }, options);
  await opened.page.getByRole('navigation', { name: 'Rooms' }).waitFor();
  return opened;
}

function style_of(page: Page, selector: string, property: string, pseudo?: string) {
  return page
    .locator(selector)
    .first()
    .evaluate((e, [p, pseudo]) => getComputedStyle(e, pseudo).getPropertyValue(p), [
      property,
      pseudo,
    ] as const);
}

describe('page look', () => {
  it('sets the palette, the faces and the dark colour scheme', async () => {
    const { page } = await open_page();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    const palette = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const names = [
        '--room',
        '--raised',
        '--line',
        '--text',
        '--quiet',
        '--lamp',
        '--alert',
        '--rounded',
      ];
      return Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()]));
    });
    expect(palette).toEqual({
      '--room': '#1e2433',
      '--raised': '#272e41',
      '--line': '#3a4560',
      '--text': '#ece8f2',
      '--quiet': '#a1a9bf',
      '--lamp': '#f2b84b',
      '--alert': '#e8777c',
      '--rounded': 'ui-rounded, "SF Pro Rounded", system-ui, sans-serif',
    });
    expect(await style_of(page, ':root', 'color-scheme')).toBe('dark');
    expect(await style_of(page, 'body', 'font-size')).toBe('15px');
    expect(await style_of(page, 'body', 'line-height')).toBe(`${15 * 1.45}px`);
    expect(await style_of(page, 'body', 'background-color')).toBe('rgb(30, 36, 51)');
    expect(await style_of(page, 'h1', 'font-family')).toBe(
      'ui-rounded, "SF Pro Rounded", system-ui, sans-serif',
    );
  });

  it('draws the keyboard focus as a lamp-coloured outline', async () => {
    const { page } = await open_with(connected());
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement!);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    });
    expect(outline).toEqual(['solid', '2px', 'rgb(242, 184, 75)', '2px']);
  });

  it('colours an avatar by its hue and rings a speaker', async () => {
    const rooms = [
      { ...kRooms[0], members: [member('a', 'A'), member('b', 'A', { speaking: true })] },
    ];
    const { page } = await open_with(connected({ rooms }));
    const avatars = page.getByRole('navigation').locator('.avatar');
    // "A": (7 × 31 + 65) mod 360 = 282.
    expect(await avatars.first().evaluate((a) => getComputedStyle(a).backgroundColor)).toBe(
      await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.style.color = 'hsl(282 28% 38%)';
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      }),
    );
    expect(await avatars.first().textContent()).toBe('A ');
    // What is drawn: the avatar's own shadow, and its ring layer's where that is shown.
    const [quiet, speaking] = await avatars.evaluateAll((all) =>
      all.map((a) => {
        const ring = getComputedStyle(a, '::after');
        return getComputedStyle(a).boxShadow + (ring.opacity === '0' ? '' : ', ' + ring.boxShadow);
      }),
    );
    expect(quiet).toContain('rgb(30, 36, 51) 0px 0px 0px 2px');
    expect(quiet).not.toContain('rgb(242, 184, 75)');
    // 28 px: a lamp ring of 2 + 1.96 px and a glow of 14 px blur, 1.4 px spread.
    expect(speaking).toContain('rgb(242, 184, 75) 0px 0px 0px 3.96px');
    expect(speaking).toContain('rgba(242, 184, 75, 0.45) 0px 0px 14px 1.4px');
  });

  it('animates the speaking ring and the dot unless reduced motion is asked for', async () => {
    const snapshot = in_voice({ reconnecting: { failures: 0, reason: 'x' } });
    for (const [reduced, transition, animation] of [
      [false, '0.12s', 'pulse'],
      [true, '0s', 'none'],
    ] as const) {
      const { page } = await open_with(snapshot, { reduced_motion: reduced });
      // The ring's layer carries the transition.
      expect(await style_of(page, '.avatar', 'transition-duration', '::after')).toBe(transition);
      expect(await style_of(page, '.dot', 'animation-name')).toContain(animation);
      if (!reduced) expect(await style_of(page, '.dot', 'animation-duration')).toBe('1.4s');
    }
  });

  it.each([
    [760, true, '24px'],
    [761, false, '40px 48px'],
  ])('at %i pixels wide hides the bar labels: %s', async (width, icons_only, stage_padding) => {
    const { page } = await open_with(in_voice(), { viewport: { width, height: 720 } });
    const labels = page.locator('footer .controls .label');
    const sizes = await labels.evaluateAll((all) =>
      all.map((l) => l.getBoundingClientRect().width),
    );
    expect(sizes).toHaveLength(4);
    for (const size of sizes)
      icons_only ? expect(size).toBeLessThanOrEqual(1) : expect(size).toBeGreaterThan(10);
    // Still read by assistive technology.
    await page.getByRole('button', { name: 'Mute', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Leave voice' }).waitFor();
    expect(await style_of(page, 'section.stage', 'padding')).toBe(stage_padding);
  });

  it('draws the eight icons exactly', async () => {
    const { page } = await open_with(in_voice({ deafened: true }));
    await page.getByRole('button', { name: 'Audio' }).click();
    const drawings = await page.locator('svg').evaluateAll((all) =>
      all.map((svg) => ({
        attributes: [
          'viewBox',
          'fill',
          'stroke',
          'stroke-width',
          'stroke-linecap',
          'stroke-linejoin',
          'aria-hidden',
        ]
          .map((a) => svg.getAttribute(a))
          .join(' '),
        shapes: [...svg.children].map((c) =>
          [
            c.tagName,
            ...['x', 'y', 'width', 'height', 'rx', 'cx', 'cy', 'r', 'd'].map((a) =>
              c.getAttribute(a),
            ),
          ]
            .filter((v) => v !== null)
            .join(' '),
        ),
      })),
    );
    for (const drawing of drawings)
      expect(drawing.attributes).toBe('0 0 24 24 none currentColor 2 round round true');
    const shapes = new Set(drawings.map((d) => d.shapes.join(' | ')));
    const mic = 'rect 9 3 6 11 3 | path M5 11a7 7 0 0 0 14 0M12 18v3';
    const headphones = 'path M4 15v-3a8 8 0 0 1 16 0v3 | rect 3 14 4 6 1.5 | rect 17 14 4 6 1.5';
    const slash = 'path M4 4l16 16';
    for (const expected of [
      `${mic} | ${slash}`, // Unmute while deafened
      `${headphones} | ${slash}`, // Undeafen and the badge
      'path M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 16l-4-4 4-4M6 12h10',
      'path M4 10v4h3l5 4V6L7 10H4zM16 9a4 4 0 0 1 0 6',
      'path M5 9h14M5 15h14M10 4L8 20M16 4l-2 16',
      'path M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1 | circle 15 6 2 | circle 9 12 2 | circle 17 18 2',
    ])
      expect(shapes).toContain(expected);
    const { page: plain } = await open_with(connected());
    const mic_drawing = await plain
      .getByRole('button', { name: 'Mute', exact: true })
      .locator('svg > *')
      .evaluateAll((all) => all.map((c) => c.tagName).join(' '));
    expect(mic_drawing).toBe('rect path');
    const deafen = await plain.getByRole('button', { name: 'Deafen' }).locator('svg > *').count();
    expect(deafen).toBe(3);
  });

  it('sizes the badge and the icons as asked', async () => {
    const { page } = await open_with(in_voice({ muted: true }));
    const badge = page.locator('section.stage .badge svg').first();
    // max(10, 0.36 × 88) for the people, max(10, 0.36 × 28) = 10.08 in the bar.
    expect(await badge.getAttribute('width')).toBe(String(0.36 * 88));
    expect(await page.locator('footer .self .badge svg').getAttribute('width')).toBe(
      String(0.36 * 28),
    );
    expect(await page.locator('footer .controls svg').first().getAttribute('width')).toBe('18');
  });
});
