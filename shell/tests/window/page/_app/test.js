// The window test's scenario: everything the page can check itself, then
// one report to the test, which checks the rest from outside.
const bridge = window.__ZARVI__;

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (error) {
    return { error };
  }
}

async function until(condition) {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 10));
}

async function bytes(path) {
  const response = await fetch(path);
  return { type: response.headers.get('content-type'), body: Array.from(new Uint8Array(await response.arrayBuffer())) };
}

function centre(id) {
  const box = document.getElementById(id).getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
}

// Clicks on links, made in the page; the opener takes some of them to the
// system's handler. Each address is unique, so the test can tell which.
const kClickCases = [
  { name: 'new window, http', href: 'http://example.invalid/1', target: '_blank', opens: true },
  { name: 'new window, https', href: 'https://example.invalid/2', target: '_blank', opens: true },
  { name: 'new window, mailto', href: 'mailto:someone@example.invalid', target: '_blank', opens: true },
  { name: 'ctrl, tel', href: 'tel:+100200300', ctrlKey: true, opens: true },
  { name: 'shift, http', href: 'http://example.invalid/5', shiftKey: true, opens: true },
  { name: 'inside the link', href: 'http://example.invalid/6', target: '_blank', inner: true, opens: true },
  { name: 'plain http', href: 'http://example.invalid/7', opens: false },
  { name: 'alt held', href: 'http://example.invalid/8', target: '_blank', altKey: true, opens: false },
  { name: 'meta held', href: 'http://example.invalid/9', target: '_blank', metaKey: true, opens: false },
  { name: 'middle button', href: 'http://example.invalid/10', target: '_blank', button: 1, opens: false },
  { name: 'ftp', href: 'ftp://example.invalid/11', target: '_blank', opens: false },
  { name: 'javascript', href: 'javascript:void 12', target: '_blank', opens: false },
  { name: 'cancelled by the page', href: 'http://example.invalid/13', target: '_blank', cancel: true, opens: false },
  { name: 'no address', target: '_blank', opens: false },
  { name: 'base target', href: 'http://example.invalid/15', base: '_blank', opens: true },
  { name: 'own target over base', href: 'http://example.invalid/16', target: '_self', base: '_blank', opens: false },
];

function run_click_cases() {
  // Runs after the opener's handler; stops what the web view would do with
  // the clicks it leaves, so the page stays.
  const left = [];
  const keep_page = (event) => {
    left.push(!event.defaultPrevented);
    event.preventDefault();
  };
  window.addEventListener('click', keep_page);
  const holder = document.getElementById('cases');
  for (const c of kClickCases) {
    let base = null;
    if (c.base) {
      base = document.createElement('base');
      base.target = c.base;
      document.head.append(base);
    }
    const link = document.createElement('a');
    if (c.href) link.href = c.href;
    if (c.target) link.target = c.target;
    link.textContent = c.name;
    if (c.cancel) link.addEventListener('click', (event) => event.preventDefault());
    let clicked = link;
    if (c.inner) {
      clicked = document.createElement('span');
      clicked.textContent = ' (inside)';
      link.append(clicked);
    }
    holder.append(link);
    clicked.dispatchEvent(
      new MouseEvent('click', {
        bubbles: true,
        cancelable: true,
        button: c.button ?? 0,
        ctrlKey: !!c.ctrlKey,
        shiftKey: !!c.shiftKey,
        altKey: !!c.altKey,
        metaKey: !!c.metaKey,
      }),
    );
    link.remove();
    base?.remove();
  }
  window.removeEventListener('click', keep_page);
  return kClickCases.filter((c) => c.opens).map((c) => new URL(c.href).href);
}

const checks = {};
checks.location = location.href;
checks.get_state = await settle(bridge.invoke('get_state', {}));

const states = [];
await bridge.listen('state', (payload) => states.push(payload));
checks.disconnect = await settle(bridge.invoke('disconnect', {}));
await until(() => states.length > 0);
checks.states = states;

checks.unknown = await settle(bridge.invoke('get_State', {}));
checks.invalid_args = await settle(bridge.invoke('count_from_thread', { count: 'x' }));
checks.unknown_module = await settle(bridge.invoke('plugin:nothing|here', {}));
checks.opener_refused = await settle(bridge.invoke('plugin:opener|open_url', { url: 'file:///etc/hostname' }));
checks.app = {
  name: await settle(bridge.invoke('plugin:app|name', {})),
  version: await settle(bridge.invoke('plugin:app|version', {})),
  identifier: await settle(bridge.invoke('plugin:app|identifier', {})),
  unknown: await settle(bridge.invoke('plugin:app|nothing', {})),
};
checks.without_key = await settle(
  window.webkit.messageHandlers.zarvi.postMessage(JSON.stringify({ command: 'get_state', args: {} })),
);

// Replies and events from the shell's task pools arrive, events in order;
// none arrive once unlistened.
const ticks = [];
const unlisten = await bridge.listen('tick', (n) => ticks.push(n));
checks.count = await settle(bridge.invoke('count_from_thread', { count: 200 }));
await until(() => ticks.length >= 200);
await unlisten();
await bridge.invoke('count_from_thread', { count: 5 });
await bridge.invoke('get_state', {});
checks.ticks = ticks;

const favicon = await bytes('/favicon.png');
const escaped = await bytes('/favicon%2Epng');
checks.favicon = { type: favicon.type, escaped_type: escaped.type, same: favicon.body.join() === escaped.body.join() };
const stamp = await fetch('/_app/version');
checks.stamp = { type: stamp.headers.get('content-type'), start: (await stamp.text()).slice(0, 15) };
checks.module_type = (await fetch('/_app/test.js')).headers.get('content-type');

const runs = Number(localStorage.getItem('zarvi-test-runs') ?? 0) + 1;
localStorage.setItem('zarvi-test-runs', String(runs));
checks.runs = runs;

checks.expected_opened = run_click_cases();
checks.links = { blank: centre('blank'), outside: centre('outside'), plain: centre('plain') };
await bridge.invoke('report', { step: 'checks', checks });
