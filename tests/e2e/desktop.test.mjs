// End-to-end tests of the desktop program: the real window under the private Xvfb of
// tests/support/with-xvfb, driven over the Chrome DevTools Protocol of Qt WebEngine (remote
// debugging is switched on for the test only) and through X11 with the xtool helper.
//
// Environment: VZ_PROGRAM (the program), VZ_XTOOL (the helper), DISPLAY.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
// The WebSocket client that playwright-core ships (node 20 has no global WebSocket).
import { ws as WebSocket } from 'playwright-core/lib/utilsBundle';

const PROGRAM = process.env.VZ_PROGRAM;
const XTOOL = process.env.VZ_XTOOL;
const TITLE = 'VELMORA Zivaze';
// Each test's limit: a hang fails the test instead of stalling the whole run.
const LIMIT = 120000;
const CLASS = 'velmora-zivaze';

const running = new Set();
const folders = [];

after(async () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function newHome() {
  const home = mkdtempSync(join(tmpdir(), 'vz-e2e-'));
  folders.push(home);
  return home;
}

function track(child) {
  running.add(child);
  child.stderrText = '';
  child.stderr?.on('data', (d) => { child.stderrText += d; });
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  return child;
}

async function exitOf(child, ms = 15000) {
  const result = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  assert.ok(result, `the program did not end within ${ms} ms\n${child.stderrText}`);
  return result;
}

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function xtool(...args) {
  return execFileSync(XTOOL, args, { encoding: 'utf8' }).trim();
}

// Starts the program with its own configuration folders and remote debugging on a free port. It
// is killed when the test ends, whatever happened.
async function startProgram(t, { home = newHome(), args = [], env = {} } = {}) {
  const port = await freePort();
  const child = track(spawn(PROGRAM, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  }));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
  });
  return { child, home, port };
}

// Chromium 102 (Qt WebEngine 6.4) has no Element.checkVisibility; Playwright and these tests use it.
function checkVisibilityStandIn() {
  if (!Element.prototype.checkVisibility) {
    Element.prototype.checkVisibility = function checkVisibility() {
      if (!this.isConnected || this.getClientRects().length === 0) return false;
      return getComputedStyle(this).visibility !== 'hidden';
    };
  }
}

// Connects over CDP and gives the program's page once window.velmora is there.
async function connect(port) {
  await until('the remote debugging endpoint', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/json/version`)).ok;
    } catch {
      return false;
    }
  }, 30000);
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const page = await until('the page', () => browser.contexts()[0]?.pages()
    .find((p) => p.url().startsWith('velmora://app/')));
  await page.addInitScript(checkVisibilityStandIn);
  await page.evaluate(checkVisibilityStandIn);
  await until('window.velmora', () => page.evaluate(() => typeof window.velmora === 'object'));
  return { browser, page };
}

// A bare CDP connection to the page target, for what Playwright cannot watch.
async function rawCdp(port) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = targets.find((t) => t.type === 'page' && t.url.startsWith('velmora://app/'));
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let next = 0;
  const waiting = new Map();
  socket.on('message', (data) => {
    const reply = JSON.parse(String(data));
    waiting.get(reply.id)?.(reply);
    waiting.delete(reply.id);
  });
  return {
    async evaluate(expression) {
      const id = ++next;
      const reply = await new Promise((resolve) => {
        waiting.set(id, resolve);
        socket.send(JSON.stringify({
          id,
          method: 'Runtime.evaluate',
          params: { expression, awaitPromise: true, returnByValue: true, userGesture: true },
        }));
      });
      assert.ok(!reply.error && !reply.result.exceptionDetails, JSON.stringify(reply));
      return reply.result.result.value;
    },
    close: () => socket.close(),
  };
}

const invoke = (page, name, args) => page.evaluate(
  ([n, a]) => window.velmora.invoke(n, a).then((value) => ({ value }), (error) => ({ error })),
  [name, args]);

const windowState = () => xtool('state', TITLE);

// A tray for the program's icon (XEmbed, as a desktop panel would hold it).
function startTrayer() {
  return track(spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request',
    '--height', '24', '--SetDockType', 'false'], { stdio: ['ignore', 'ignore', 'pipe'] }));
}

async function stopTrayer(trayer) {
  trayer.kill('SIGTERM');
  await trayer.exited;
}

test('the page loads under its policy and reaches the program through window.velmora', { timeout: LIMIT }, async (t) => {
  const { child, port } = await startProgram(t);
  const { browser, page } = await connect(port);

  assert.equal(windowState(), 'viewable 1100x720 min 720x480');

  // A fresh load, watched from its start: no error, no failed request, no policy violation.
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()}`));
  await page.reload();
  await page.evaluate(checkVisibilityStandIn);
  assert.deepEqual(problems, []);

  const page0 = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    background: getComputedStyle(document.body).backgroundColor,
    visibleIds: [...document.querySelectorAll('body [id]')]
      .filter((e) => e.checkVisibility()).map((e) => e.id),
    homeDisplay: getComputedStyle(document.getElementById('home')).display,
    globals: [typeof window.QWebChannel, Object.isFrozen(window.velmora)],
  }));
  assert.equal(page0.title, TITLE);
  assert.equal(page0.lang, 'fr');
  assert.match(page0.policy,
    /^default-src 'self'; connect-src 'self' https:; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
  assert.equal(page0.background, 'rgb(20, 23, 31)');
  // At load only the heading and the subtitle show; everything else waits for the front end.
  assert.deepEqual(page0.visibleIds, ['sub-idle']);
  assert.equal(page0.homeDisplay, 'none');
  assert.deepEqual(page0.globals, ['undefined', true]);

  // The bridge: answers, the bridge's own errors as plain strings, and the agent's commands.
  assert.deepEqual(await invoke(page, 'app_version'), { value: '0.5.2' });
  assert.deepEqual(await invoke(page, 'App_version'), { error: 'Commande inconnue : « App_version ».' });
  assert.deepEqual(await invoke(page, 'set_autostart', { enabled: 'true' }), {
    error: 'Commande « set_autostart » : l\'argument « enabled » doit être true ou false, reçu un texte.',
  });
  assert.deepEqual(await invoke(page, 'agent_state'), { value: null });
  assert.deepEqual(await invoke(page, 'agent_command', { command: { type: 'stop_session' } }),
    { error: 'L\'agent ne tourne pas.' });
  assert.deepEqual(await invoke(page, 'agent_start'), { value: null });
  const state = (await invoke(page, 'agent_state')).value;
  assert.equal(state.version, '1.10.0');
  assert.equal(state.link, 'setup');
  assert.deepEqual(Object.keys(state), [...Object.keys(state)].sort());
  assert.deepEqual(await invoke(page, 'agent_command', { command: { type: 'stop_session' } }), { value: null });
  assert.deepEqual(await invoke(page, 'agent_stop'), { value: null });
  assert.deepEqual(await invoke(page, 'agent_state'), { value: null });

  // Scripts: an injected inline script is refused, a module from the page's origin runs.
  const scripts = await page.evaluate(() => new Promise((resolve) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.append(inline);
    const module = document.createElement('script');
    module.type = 'module';
    module.src = '/app.js?probe';
    module.onload = () => setTimeout(() => resolve({ inline: window.inlineRan === true, module: 'loaded', violations }), 50);
    module.onerror = () => resolve({ inline: window.inlineRan === true, module: 'refused', violations });
    document.body.append(module);
  }));
  assert.equal(scripts.inline, false);
  assert.equal(scripts.module, 'loaded');
  assert.ok(scripts.violations.some((d) => d.startsWith('script-src')), scripts.violations.join());

  // The origin holds media-capture permission, so WebRTC lists this machine's own addresses
  // rather than mDNS names.
  const candidates = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('probe');
    const found = [];
    const done = new Promise((resolve) => {
      pc.onicecandidate = (e) => { if (e.candidate) found.push(e.candidate.candidate); else resolve(); };
      setTimeout(resolve, 3000);
    });
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    pc.close();
    return found;
  });
  const hosts = candidates.filter((c) => / typ host/.test(c));
  assert.ok(hosts.length > 0, candidates.join('\n'));
  assert.ok(hosts.some((c) => !/\.local /.test(c)), hosts.join('\n'));

  // The window's full-screen setter reaches the window, which asks the window manager.
  for (const [on, request] of [[true, 'add'], [false, 'remove']]) {
    const watcher = track(spawn(XTOOL, ['watch-state', TITLE, '5000'], { stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    watcher.stdout.on('data', (d) => { out += d; });
    await until('the stand-in window manager', () => out.startsWith('ready'));
    assert.equal(await page.evaluate((v) => window.velmora.setFullscreen(v), on), null);
    await watcher.exited;
    assert.equal(out, `ready\n${request} _NET_WM_STATE_FULLSCREEN\n`);
  }

  // A window 720 px wide: the views and the settings fields fall to one column.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 720, height: 480, deviceScaleFactor: 1, mobile: false });
  const columns = await page.evaluate(() => {
    const count = (id) => {
      const e = document.getElementById(id);
      e.hidden = false;
      const n = getComputedStyle(e.matches('.set-body') ? e.querySelector('.fields') : e)
        .gridTemplateColumns.split(' ').length;
      e.hidden = true;
      return n;
    };
    document.getElementById('settings').hidden = false;
    return [count('home'), count('host'), count('setup')];
  });
  assert.deepEqual(columns, [1, 1, 1]);
  await cdp.send('Emulation.clearDeviceMetricsOverride');

  await browser.close();

  // Leaving the app origin and opening windows are refused. Raw CDP: Playwright would wait for
  // the refused window's target forever.
  const cdpPage = await rawCdp(port);
  assert.deepEqual(await cdpPage.evaluate("window.open('velmora://app/index.html'); 'done'"), 'done');
  await cdpPage.evaluate("location.href = 'http://127.0.0.1:9/elsewhere'; 'done'");
  await cdpPage.evaluate("document.body.insertAdjacentHTML('beforeend', '<a id=away href=\"http://127.0.0.1:9/\">x</a>'); document.getElementById('away').click(); 'done'");
  await sleep(500);
  assert.equal(await cdpPage.evaluate('location.href'), 'velmora://app/index.html');
  assert.equal(await cdpPage.evaluate("window.velmora.invoke('app_version')"), '0.5.2');
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  assert.deepEqual(targets.filter((t) => t.type === 'page').map((t) => t.url), ['velmora://app/index.html']);
  cdpPage.close();

  child.kill('SIGINT');
  assert.deepEqual(await exitOf(child), { code: 0, signal: null });
});

test('closing hides the window while an agent runs; the tray brings it back and quits', { timeout: LIMIT }, async (t) => {
  const trayer = startTrayer();
  try {
    const { child, port } = await startProgram(t);
    const { browser, page } = await connect(port);
    const icon = (await until('the tray icon', () => {
      const at = xtool('tray-icon', CLASS);
      return at !== 'missing' && at;
    })).split(' ');
    const menuItem = async (key) => {
      xtool('click', icon[0], icon[1], '3');
      await until('the tray menu', () => xtool('popup', CLASS) === 'yes');
      xtool('key', key);
      xtool('key', 'Return');
    };

    assert.deepEqual(await invoke(page, 'agent_start'), { value: null });
    xtool('close', TITLE);
    await until('the hidden window', () => windowState().startsWith('unmapped'));
    // The program and its page go on in the tray.
    assert.deepEqual(await invoke(page, 'app_version'), { value: '0.5.2' });

    await menuItem('Down'); // "Ouvrir VELMORA Zivaze", the first enabled item
    await until('the window back from the menu', () => windowState().startsWith('viewable'));

    xtool('close', TITLE);
    await until('the hidden window', () => windowState().startsWith('unmapped'));
    xtool('click', icon[0], icon[1], '1');
    await until('the window back from a left click', () => windowState().startsWith('viewable'));
    assert.equal(xtool('popup', CLASS), 'no');

    await browser.close();
    await menuItem('Up'); // "Quitter", the last item, with the agent still running
    assert.deepEqual(await exitOf(child), { code: 0, signal: null });

    // Without an agent, closing the window ends the program.
    const second = await startProgram(t);
    const { browser: b2 } = await connect(second.port);
    await b2.close();
    xtool('close', TITLE);
    assert.deepEqual(await exitOf(second.child), { code: 0, signal: null });
  } finally {
    await stopTrayer(trayer);
  }
});

test('"--minimized" starts out of sight only in a host mode', { timeout: LIMIT }, async (t) => {
  const cases = [
    { mode: 'host', args: ['--minimized'], tray: true, state: 'unmapped' },
    { mode: 'both', args: ['--other', '--minimized', '--minimized'], tray: true, state: 'unmapped' },
    { mode: 'control', args: ['--minimized'], tray: true, state: 'viewable' },
    { mode: 'host', args: ['--Minimized', '-minimized'], tray: true, state: 'viewable' },
    { mode: 'both', args: [], tray: true, state: 'viewable' },
    // Without a tray nothing could bring a hidden window back: it starts minimised instead.
    { mode: 'host', args: ['--minimized'], tray: false, state: 'viewable iconic' },
  ];
  for (const c of cases) {
    const trayer = c.tray ? startTrayer() : null;
    try {
      const home = newHome();
      mkdirSync(join(home, 'config', 'velmora-remote-desktop'), { recursive: true });
      writeFileSync(join(home, 'config', 'velmora-remote-desktop', 'config.json'), JSON.stringify({ mode: c.mode }));
      if (trayer) await until('the tray', () => xtool('state', 'panel') !== 'missing');
      const { child, port } = await startProgram(t, { home, args: c.args });
      const { browser, page } = await connect(port);
      // The page runs in the hidden window too.
      assert.deepEqual(await invoke(page, 'app_version'), { value: '0.5.2' });
      const [map, , , , iconic] = windowState().split(' ');
      assert.equal([map, iconic].filter(Boolean).join(' '), c.state, JSON.stringify(c));
      await browser.close();
      child.kill('SIGTERM');
      assert.deepEqual(await exitOf(child), { code: 0, signal: null });
    } finally {
      if (trayer) await stopTrayer(trayer);
    }
  }
});

test('SIGTERM ends the program cleanly and the page\'s storage survives', { timeout: LIMIT }, async (t) => {
  const first = await startProgram(t);
  let { browser, page } = await connect(first.port);
  await page.evaluate(() => localStorage.setItem('velmora-remote-quality', 'fine'));
  await browser.close();
  first.child.kill('SIGTERM');
  assert.deepEqual(await exitOf(first.child), { code: 0, signal: null });

  const second = await startProgram(t, { home: first.home });
  ({ browser, page } = await connect(second.port));
  assert.equal(await page.evaluate(() => localStorage.getItem('velmora-remote-quality')), 'fine');
  await browser.close();
  second.child.kill('SIGTERM');
  assert.deepEqual(await exitOf(second.child), { code: 0, signal: null });
});

test('a start-up without a display ends with the start-up failure text', { timeout: LIMIT }, async () => {
  const env = { ...process.env, QT_QPA_PLATFORM: 'xcb', HOME: newHome() };
  delete env.DISPLAY;
  const child = track(spawn(PROGRAM, [], { env, stdio: ['ignore', 'ignore', 'pipe'] }));
  const { code } = await exitOf(child);
  assert.equal(code, 101);
  assert.match(child.stderrText, /^échec du démarrage d'VELMORA Zivaze Desktop : /m);
});
