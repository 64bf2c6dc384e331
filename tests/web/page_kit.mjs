// What the page's tests in headless Chromium share: the page's files served on the loopback
// address, a scripted command bridge in place of the program (every command the page sends waits
// until the test answers it, so the order of answers is the test's choice) and Playwright's fake
// clock, paused: the page's timers run only when the test moves the clock on.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { until as untilEvery } from '../support/until.mjs';

const WEB = join(import.meta.dirname, '..', '..', 'web');
const FILES = {
  '/index.html': 'text/html',
  '/style.css': 'text/css',
  '/app.js': 'text/javascript',
  '/session.js': 'text/javascript',
  '/tools.js': 'text/javascript',
  '/host.js': 'text/javascript',
  '/machines.js': 'text/javascript',
};
export const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
export const URL_SETTINGS = { server: 'https://rdv.example.net', configured: true, mode: 'control', autostart: false };
export const NEW_PC = { server: '', configured: false, mode: 'control', autostart: false };
export const VIEWS = ['settings', 'setup', 'save', 'cancel-settings', 'close-settings', 'home', 'host', 'tabs',
  'open-settings', 'host-tip', 'pill', 'host-pill'];

// The browser and the address of the page's files, once the hooks of usePage have run; and,
// once a test asked for it, a browser that shows scroll bars as the program's window does
// (headless Chromium hides them unless told).
export const env = { browser: null, origin: null, scrolling: null };

const launch = (options = {}) => chromium.launch({
  executablePath: process.env.VZ_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'], ...options,
});

// Serves the page's files and launches the browser around the tests of the file that calls it.
export function usePage() {
  let server;
  before(async () => {
    server = createServer(async (req, res) => {
      const path = req.url === '/' ? '/index.html' : req.url.split('?')[0];
      if (!Object.hasOwn(FILES, path)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': FILES[path] }).end(await readFile(join(WEB, path)));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    env.origin = `http://127.0.0.1:${server.address().port}`;
    env.browser = await launch();
  });

  after(async () => {
    await env.browser?.close();
    await (await env.scrolling)?.close();
    server?.close();
  });
}

// The program's bridge as the page sees it. Calls are kept in order with their key: the command's
// name, and for api_request its method and path; the window's full screen is "setFullscreen".
function bridge() {
  const calls = [];
  window.testCalls = calls;
  const call = (key, args) => new Promise((resolve, reject) => calls.push({ key, args, resolve, reject, open: true }));
  window.velmora = Object.freeze({
    invoke(name, args = {}) {
      return call(name === 'api_request' ? `${name} ${args.method} ${args.path}` : name, args);
    },
    setFullscreen(on) {
      return call('setFullscreen', { on });
    },
  });
}

export const until = (what, check, ms = 5000) => untilEvery(what, check, ms, 10);

// Answers the oldest open call with that key, once the page has made it; gives its arguments.
export async function reply(page, key, value, { error } = {}) {
  return until(`a call of ${key}`, () => page.evaluate(([k, v, e]) => {
    const call = window.testCalls.find((c) => c.open && c.key === k);
    if (!call) return null;
    call.open = false;
    if (e !== undefined) call.reject(e); else call.resolve(v);
    return { args: call.args };
  }, [key, value, error])).then((found) => found.args);
}

export const fail = (page, key, error) => reply(page, key, null, { error });

// Two calls of that key on their way: the newer one answers first, then the older one fails.
export async function crossed(page, key, newerValue, olderError) {
  await until(`two calls of ${key}`, () => page.evaluate(
    (k) => window.testCalls.filter((c) => c.open && c.key === k).length === 2, key));
  await page.evaluate(([k, v, e]) => {
    const [older, newer] = window.testCalls.filter((c) => c.open && c.key === k);
    older.open = false;
    newer.open = false;
    newer.resolve(v);
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(older.reject(e));
      channel.port2.postMessage(null);
    });
  }, [key, newerValue, olderError]);
}
export const sent = (page) => page.evaluate(() => window.testCalls.map((c) => c.key));
export const open = (page) => page.evaluate(() => window.testCalls.filter((c) => c.open).map((c) => c.key));

// One turn of the page's event loop that the paused clock does not hold back.
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// Lets the page finish what the last answers started.
export const settle = (page) => page.evaluate(nextTask);

// Which of the page's views and header parts are on view.
export const visible = (page, ids = VIEWS) => page.evaluate((list) => list.filter((id) => {
  for (let e = document.getElementById(id); e; e = e.parentElement) if (e.hidden) return false;
  return true;
}), ids);

export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// A fresh page that has loaded with these stored settings (and an agent that starts, in the host
// modes). `hidden` makes the document report itself not visible; `init` are further scripts to
// run before the page's own, each a function or [function, argument]; `viewport` is the window's
// size, and `scrollBars` shows the scroll bars.
export async function load(t, settings, {
  agentStart = null, hidden = false, init = [], viewport = undefined, scrollBars = false,
} = {}) {
  if (scrollBars) env.scrolling ??= launch({ ignoreDefaultArgs: ['--hide-scrollbars'] });
  const browser = scrollBars ? await env.scrolling : env.browser;
  const context = await browser.newContext(viewport ? { viewport } : {});
  t.after(() => context.close());
  const page = await context.newPage();
  await page.clock.install({ time: T0 - 10000 });
  await page.clock.pauseAt(T0);
  await page.addInitScript(bridge);
  if (hidden) {
    await page.addInitScript(() => Object.defineProperty(document, 'visibilityState', { get: () => 'hidden' }));
  }
  for (const script of init) {
    if (Array.isArray(script)) await page.addInitScript(...script);
    else await page.addInitScript(script);
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, []));
  await page.goto(`${env.origin}/index.html`);
  await reply(page, 'app_version', '0.5.2');
  await reply(page, 'load_settings', settings);
  if (settings.mode === 'host' || settings.mode === 'both') {
    if (agentStart) await fail(page, 'agent_start', agentStart);
    else await reply(page, 'agent_start', null);
  }
  await settle(page);
  return page;
}

export const device = (id, fields = {}) => ({
  device_id: id, name: `PC ${id}`, online: true, paired: true, granted: ['control_mouse', 'control_keyboard'],
  fingerprint: 'abcdef0123456789', platform: 'windows', kind: '', ...fields,
});
