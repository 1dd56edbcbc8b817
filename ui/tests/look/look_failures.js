// The page's look as the engine lays it out, one view at a time: "connect",
// "rooms", "bar" or "panel" (the audio panel open). Evaluated inside the page,
// in Chromium by the page tests and in the program's own window by the
// real-window test, so it is plain script with no imports. The completion
// value is the function; it returns what differs, as texts (none: all well).
(function look_failures(view) {
  const failures = [];
  const kRem = 16;
  const kPalette = {
    '--room': '#1e2433',
    '--raised': '#272e41',
    '--line': '#3a4560',
    '--text': '#ece8f2',
    '--quiet': '#a1a9bf',
    '--lamp': '#f2b84b',
    '--alert': '#e8777c',
  };
  const kRounded = ['ui-rounded', 'SF Pro Rounded', 'system-ui', 'sans-serif'];
  const narrow = innerWidth <= 760;

  const colour_of = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    return `rgb(${r}, ${g}, ${b})`;
  };
  const room = colour_of(kPalette['--room']);
  const raised = colour_of(kPalette['--raised']);
  const line = colour_of(kPalette['--line']);
  const text = colour_of(kPalette['--text']);
  const quiet = colour_of(kPalette['--quiet']);
  const lamp = colour_of(kPalette['--lamp']);
  const alert = colour_of(kPalette['--alert']);

  const name_of = (element) => {
    if (!element) return 'nothing';
    const classes = [...element.classList].map((c) => `.${c}`).join('');
    return element.tagName.toLowerCase() + classes;
  };
  const style = (element) => getComputedStyle(element);
  const px = (element, property) => parseFloat(style(element).getPropertyValue(property));
  const box = (element) => element.getBoundingClientRect();
  const equal = (what, actual, expected) => {
    if (actual !== expected) failures.push(`${what}: ${actual}, not ${expected}`);
  };
  const near = (what, actual, expected, tolerance = 0.5) => {
    if (!(Math.abs(actual - expected) <= tolerance))
      failures.push(`${what}: ${actual}, not ${expected}`);
  };
  const holds = (what, condition) => {
    if (!condition) failures.push(what);
  };
  // Engines quote a family name with spaces in double quotes, in single
  // quotes or not at all: the names are compared without their quotes.
  const family = (element) =>
    style(element)
      .fontFamily.split(',')
      .map((f) => f.trim().replace(/^(['"])(.*)\1$/, '$2'));
  const rounded = (what, element) =>
    equal(`${what} font family`, family(element).join(', '), kRounded.join(', '));
  // A colour's channels, alpha last when there is one.
  const channels_of = (colour) => colour.match(/[\d.]+/g)?.map(Number) ?? [];
  // A one-layer shadow's colour channels and lengths, in whichever order the engine writes them.
  const shadow_parts = (value) => {
    const colour = value.match(/rgba?\([^)]*\)/)?.[0] ?? '';
    const lengths = value
      .replace(colour, '')
      .trim()
      .split(/\s+/)
      .map((l) => parseFloat(l));
    return { channels: channels_of(colour), lengths };
  };
  const border = (what, element, side) => {
    const s = style(element);
    equal(`${what} border-${side} style`, s.getPropertyValue(`border-${side}-style`), 'solid');
    near(`${what} border-${side} width`, px(element, `border-${side}-width`), 1, 0.01);
    equal(`${what} border-${side} colour`, s.getPropertyValue(`border-${side}-color`), line);
  };
  const no_border = (what, element, side) =>
    near(`${what} border-${side} width`, px(element, `border-${side}-width`), 0, 0.01);
  const padding = (what, element, expected) =>
    ['top', 'right', 'bottom', 'left'].forEach((side, i) =>
      near(`${what} padding-${side}`, px(element, `padding-${side}`), expected[i], 0.05),
    );
  const no_sideways_scroll = (what, element) =>
    holds(
      `${what} scrolls sideways (${element.scrollWidth} against ${element.clientWidth})`,
      element.scrollWidth <= element.clientWidth,
    );
  const lines_of = (element) => Math.round(box(element).height / px(element, 'line-height'));
  // A name is broken between words only, on two lines at most, and says
  // all of itself in a tooltip.
  const name_lines = (what, element, tooltip) => {
    const name = `${what} ${JSON.stringify(element.textContent)}`;
    holds(`${name} takes ${lines_of(element)} lines`, lines_of(element) <= 2);
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.data.matchAll(/[^\s-]+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        // Only what is drawn: a word cut short by the ellipsis may come in
        // pieces, some of them hidden.
        const shown = box(element);
        const drawn = [...range.getClientRects()].filter(
          (r) =>
            r.width > 0 && r.top < shown.bottom && r.bottom > shown.top && r.left < shown.right,
        );
        const tops = new Set(drawn.map((r) => Math.round(r.top)));
        holds(`${name} breaks inside ${word[0]}`, tops.size <= 1);
      }
    }
    if (tooltip)
      holds(
        `${name} has no tooltip with the whole name`,
        element.title !== '' && element.textContent.startsWith(element.title),
      );
  };
  const need = (selector) => {
    const element = document.querySelector(selector);
    if (!element) failures.push(`no ${selector}`);
    return element;
  };

  // Everywhere: the palette, the type and no sideways scroll of the page.
  const root = style(document.documentElement);
  for (const [name, value] of Object.entries(kPalette))
    equal(name, root.getPropertyValue(name).trim(), value);
  equal('colour scheme', root.colorScheme, 'dark');
  const body = document.body;
  equal('page background', style(body).backgroundColor, room);
  equal('page text colour', style(body).color, text);
  near('body font size', px(body, 'font-size'), 15, 0.01);
  near('body line height', px(body, 'line-height'), 15 * 1.45, 0.05);
  no_sideways_scroll('the page', document.documentElement);

  if (view === 'connect') {
    const form = need('form');
    const h1 = need('h1');
    const button = need('form button');
    if (!form || !h1 || !button) return failures;
    const f = box(form);
    const width = Math.min(22 * kRem, innerWidth - 2 * kRem);
    near('connect form width', f.width, width);
    near('connect form centre x', f.x + f.width / 2, innerWidth / 2, 1);
    // Centred, unless an error needs more room under the form than half of
    // what the form leaves free.
    const after = document.querySelector('.connect .after');
    const room_under = (innerHeight - 2 * kRem - f.height) / 2;
    if (!after || box(after).height <= room_under + 0.5)
      near('connect form centre y', f.y + f.height / 2, innerHeight / 2, 1);
    near('connect form gap', px(form, 'row-gap'), kRem, 0.01);
    near('heading size', px(h1, 'font-size'), 2.6 * kRem, 0.05);
    equal('heading weight', style(h1).fontWeight, '700');
    rounded('heading', h1);
    for (const input of form.querySelectorAll('input')) {
      near('field radius', px(input, 'border-top-left-radius'), 8, 0.01);
      equal('field background', style(input).backgroundColor, raised);
      if (input === document.activeElement) {
        equal('focused field outline', style(input).outlineStyle, 'solid');
        near('focused field outline width', px(input, 'outline-width'), 2, 0.01);
        equal('focused field outline colour', style(input).outlineColor, lamp);
        near('focused field outline offset', px(input, 'outline-offset'), 0, 0.01);
      }
    }
    equal('Connect button background', style(button).backgroundColor, text);
    equal('Connect button text', style(button).color, room);
    equal('Connect button weight', style(button).fontWeight, '650');
    const error = document.querySelector('.connect .error');
    if (error) {
      holds('the error is not under the form', box(error).top >= f.bottom);
      holds('the error is out of view', box(error).top >= 0 && box(error).bottom <= innerHeight);
    }
    return failures;
  }

  const nav = need('nav.rooms');
  const stage = need('section.stage');
  const bar = need('footer.bar');
  if (!nav || !stage || !bar) return failures;

  if (view === 'rooms') {
    near('sidebar width', box(nav).width, 16.5 * kRem);
    equal('sidebar background', style(nav).backgroundColor, raised);
    border('sidebar', nav, 'right');
    equal('sidebar scrolls by itself', style(nav).overflowY, 'auto');
    const inner = nav.clientWidth - px(nav, 'padding-left') - px(nav, 'padding-right');
    for (const room of nav.querySelectorAll('button.room')) {
      const what = `room ${room.innerText.trim()}`;
      near(`${what} width`, box(room).width, inner);
      near(`${what} radius`, px(room, 'border-top-left-radius'), 6, 0.01);
      equal(`${what} colour`, style(room).color, room.classList.contains('current') ? lamp : quiet);
      if (room.disabled) near(`${what} opacity`, px(room, 'opacity'), 0.55, 0.001);
    }
    const header = need('nav.rooms header');
    const disconnect = header?.querySelector('button');
    if (header && disconnect) {
      holds(
        'the sidebar header scrolled out of view',
        box(header).top >= box(nav).top - 0.5 && box(header).bottom <= box(nav).bottom,
      );
      const at = box(disconnect);
      holds(
        'Disconnect is covered',
        document.elementFromPoint(at.x + at.width / 2, at.y + at.height / 2) === disconnect,
      );
    }
    for (const name of nav.querySelectorAll('.room-name')) name_lines('room name', name, false);
    for (const name of nav.querySelectorAll('.member-name')) name_lines('member name', name, true);
    for (const name of stage.querySelectorAll('.person-name'))
      name_lines('person name', name, true);
    for (const list of nav.querySelectorAll('ul.members'))
      near('member list indent', px(list, 'padding-left'), 1.85 * kRem, 0.05);
    const spacing = narrow ? [1.5, 1.5, 1.5, 1.5] : [2.5, 3, 2.5, 3];
    padding(
      'stage',
      stage,
      spacing.map((s) => s * kRem),
    );
    equal('stage scrolls by itself', style(stage).overflowY, 'auto');
    const heading = stage.querySelector(':scope > h1');
    if (heading) {
      near('stage heading size', px(heading, 'font-size'), 2.25 * kRem, 0.05);
      equal('stage heading weight', style(heading).fontWeight, '700');
    }
    const notice = stage.querySelector('.notice');
    if (notice) {
      const notice_heading = notice.querySelector('h2');
      near('notice heading size', px(notice_heading, 'font-size'), 1.5 * kRem, 0.05);
      equal('notice heading colour', style(notice_heading).color, quiet);
      holds('the notice is wider than 30rem', box(notice).width <= 30 * kRem + 0.5);
      const top = box(stage).top + px(stage, 'padding-top');
      const bottom = box(stage).bottom - px(stage, 'padding-bottom');
      if (!stage.querySelector('.error'))
        near(
          'notice in the middle of the stage',
          box(notice).top + box(notice).height / 2,
          (top + bottom) / 2,
          1,
        );
    }
    near('stage beside the sidebar', box(stage).x, box(nav).right, 0.5);
    return failures;
  }

  if (view === 'bar') {
    equal('bar background', style(bar).backgroundColor, raised);
    border('bar', bar, 'top');
    padding('bar', bar, [0.6 * kRem, kRem, 0.6 * kRem, kRem]);
    near('bar width', box(bar).width, innerWidth);
    near('bar at the bottom', box(bar).bottom, innerHeight);
    const controls = need('footer .controls');
    if (!controls) return failures;
    near('gap between controls', px(controls, 'column-gap'), 0.4 * kRem, 0.05);
    const pills = [...controls.querySelectorAll('button.pill')];
    holds('the bar lacks its Mute, Deafen and Audio controls', pills.length >= 3);
    for (const pill of pills) {
      const what = `control ${pill.innerText.trim() || pill.title}`;
      const pressed = pill.getAttribute('aria-pressed') === 'true';
      equal(`${what} border style`, style(pill).borderTopStyle, 'solid');
      equal(`${what} border colour`, style(pill).borderTopColor, pressed ? alert : line);
      if (pressed) equal(`${what} colour`, style(pill).color, alert);
      holds(
        `${what} is not pill-shaped`,
        px(pill, 'border-top-left-radius') >= box(pill).height / 2,
      );
      const label = pill.querySelector('.label');
      if (label) {
        holds(
          `${what} label ${narrow ? 'shown' : 'hidden'} at ${innerWidth} pixels`,
          narrow ? box(label).width <= 1 : box(label).width > 10,
        );
        if (!narrow) holds(`${what} label takes ${lines_of(label)} lines`, lines_of(label) === 1);
      }
      if (pill.getAttribute('aria-expanded') === 'true') {
        const channels = channels_of(style(pill).backgroundColor);
        equal(`${what} open background`, channels.slice(0, 3).join(' '), '255 255 255');
        near(`${what} open background alpha`, channels[3], 0x14 / 255, 0.005);
      }
    }
    const heights = new Set(pills.map((pill) => Math.round(box(pill).height)));
    holds(`the controls differ in height (${[...heights].join(', ')})`, heights.size === 1);
    const self = bar.querySelector('.self');
    if (self) holds('the own card overlaps the controls', box(self).right <= box(controls).left);
    const own_name = bar.querySelector('.self-name');
    if (own_name) {
      holds(`the own name takes ${lines_of(own_name)} lines`, lines_of(own_name) === 1);
      equal('the own name tooltip', own_name.title, own_name.textContent);
    }
    return failures;
  }

  if (view === 'panel') {
    const panel = need('section.panel');
    if (!panel) return failures;
    const p = box(panel);
    const b = box(bar);
    near('panel width', p.width, Math.min(22 * kRem, innerWidth - 2 * kRem));
    near('panel right end', p.right, b.right - kRem);
    near('panel above the bar', p.bottom, b.top - 0.5 * kRem);
    const on_top = document.elementFromPoint(p.x + p.width / 2, p.y + 12);
    holds(`the panel is covered by ${name_of(on_top)}`, panel.contains(on_top));
    equal('panel background', style(panel).backgroundColor, raised);
    for (const side of ['top', 'right', 'bottom', 'left']) border('panel', panel, side);
    near('panel radius', px(panel, 'border-top-left-radius'), 12, 0.01);
    const shadow = shadow_parts(style(panel).boxShadow);
    equal('panel shadow colour', shadow.channels.slice(0, 3).join(' '), '0 0 0');
    near('panel shadow alpha', shadow.channels[3], 0x59 / 255, 0.005);
    equal('panel shadow', shadow.lengths.join(' '), '0 12 32 0');
    padding('panel', panel, [kRem, 1.1 * kRem, 1.1 * kRem, 1.1 * kRem]);
    near('panel gap', px(panel, 'row-gap'), 0.9 * kRem, 0.05);
    no_sideways_scroll('the panel', panel);

    const heading = need('section.panel h2');
    const lead = need('section.panel .lead');
    if (heading) {
      near('panel heading size', px(heading, 'font-size'), 1.05 * kRem, 0.05);
      equal('panel heading weight', style(heading).fontWeight, '650');
      rounded('panel heading', heading);
    }
    if (lead) {
      near('panel sentence size', px(lead, 'font-size'), 0.85 * kRem, 0.05);
      equal('panel sentence colour', style(lead).color, quiet);
      if (heading)
        near('panel sentence drawn closer', box(lead).top - box(heading).bottom, 0.3 * kRem, 1);
    }
    const inside = box(panel);
    const content_right = inside.right - 1 - px(panel, 'padding-right');
    for (const label of panel.querySelectorAll('.field > label')) {
      near('panel label size', px(label, 'font-size'), 0.9 * kRem, 0.05);
      equal('panel label colour', style(label).color, quiet);
    }
    for (const select of panel.querySelectorAll('select')) {
      const what = `select ${select.labels[0]?.innerText.trim() ?? select.id}`;
      const s = style(select);
      equal(`${what} appearance`, s.appearance ?? s.webkitAppearance, 'none');
      equal(`${what} background`, s.backgroundColor, room);
      holds(`${what} has no drawn arrow`, s.backgroundImage.includes('gradient'));
      for (const side of ['top', 'right', 'bottom', 'left']) border(what, select, side);
      near(`${what} radius`, px(select, 'border-top-left-radius'), 8, 0.01);
      holds(`${what} reaches past the panel`, box(select).right <= content_right + 0.5);
      if (select.disabled) {
        near(`${what} disabled opacity`, px(select, 'opacity'), 0.6, 0.001);
        equal(`${what} disabled cursor`, s.cursor, 'progress');
      }
    }
    const fieldset = need('section.panel fieldset');
    const legend = need('section.panel legend');
    if (fieldset && legend) {
      border('fieldset', fieldset, 'top');
      for (const side of ['right', 'bottom', 'left']) no_border('fieldset', fieldset, side);
      near('fieldset padding-top', px(fieldset, 'padding-top'), 0.9 * kRem, 0.05);
      // The line shows beside the legend only when the legend is as wide as its text.
      holds(
        `the legend covers the fieldset's line (${box(legend).width} of ${box(fieldset).width})`,
        box(legend).width < box(fieldset).width / 2,
      );
      near('legend size', px(legend, 'font-size'), 0.9 * kRem, 0.05);
      equal('legend weight', style(legend).fontWeight, '600');
      equal('legend colour', style(legend).color, text);
      holds('the fieldset reaches past the panel', box(fieldset).right <= content_right + 0.5);
    }
    for (const row of panel.querySelectorAll('.check')) {
      const input = row.querySelector('input');
      const label = row.querySelector('label');
      const note = row.querySelector('small');
      if (!input || !label || !note) {
        failures.push('a check box row lacks its box, label or explanation');
        continue;
      }
      near('check box width', box(input).width, kRem, 0.05);
      near('check box height', box(input).height, kRem, 0.05);
      holds('the check box is not beside its label', box(input).right <= box(label).left);
      equal('check box label colour', style(label).color, text);
      equal('check box explanation colour', style(note).color, quiet);
      holds('the explanation is not under the label', box(note).top >= box(label).bottom - 0.5);
    }
    for (const note of panel.querySelectorAll('.note')) {
      equal('note colour', style(note).color, text);
      near('note size', px(note, 'font-size'), 0.85 * kRem, 0.05);
    }
    for (const error of panel.querySelectorAll('.error')) {
      equal('error colour', style(error).color, alert);
      near('error size', px(error, 'font-size'), 0.85 * kRem, 0.05);
      equal('error breaks anywhere', style(error).overflowWrap, 'anywhere');
    }
    return failures;
  }

  failures.push(`no such view: ${view}`);
  return failures;
});
