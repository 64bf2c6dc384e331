// End-to-end tests of the desktop program: the real window under the private Xvfb of
// tests/support/with-xvfb, driven over the Chrome DevTools Protocol of Qt WebEngine (remote
// debugging is switched on for the test only) and through X11 with the xtool helper.
//
// Environment: VZ_PROGRAM (the program), VZ_XTOOL (the helper), VZ_STANDIN (the stand-in
// rendezvous server), VZ_AGENT (the stand-alone agent), DISPLAY.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
// The WebSocket client that playwright-core ships (node 20 has no global WebSocket).
import { ws as WebSocket } from 'playwright-core/lib/utilsBundle';
import {
  PROGRAM, TITLE, LIMIT, newHome, track, exitOf, until, startProgram, checkVisibilityStandIn, connect,
  invoke, startHelper,
} from './program.mjs';
import { startWholeProduct } from './viewer_rig.mjs';

const XTOOL = process.env.VZ_XTOOL;
const CLASS = 'velmora-zivaze';

function xtool(...args) {
  return execFileSync(XTOOL, args, { encoding: 'utf8' }).trim();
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
  // A first start: the front end puts up the settings screen once it has read the settings.
  await until('the settings screen', () => page.evaluate(() => !document.getElementById('settings').hidden));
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
  assert.ok(page0.visibleIds.includes('setup') && !page0.visibleIds.includes('home'), page0.visibleIds.join());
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
      // Gathering ends with a null candidate; the limit is only there so that the test ends.
      pc.onicecandidate = (e) => { if (e.candidate) found.push(e.candidate.candidate); else resolve(); };
      setTimeout(resolve, 30000);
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

const minimizedCases = [
  { mode: 'host', args: ['--minimized'], tray: true, state: 'unmapped' },
  { mode: 'both', args: ['--other', '--minimized', '--minimized'], tray: true, state: 'unmapped' },
  { mode: 'control', args: ['--minimized'], tray: true, state: 'viewable' },
  { mode: 'host', args: ['--Minimized', '-minimized'], tray: true, state: 'viewable' },
  { mode: 'both', args: [], tray: true, state: 'viewable' },
  // Without a tray nothing could bring a hidden window back: it starts minimised instead.
  { mode: 'host', args: ['--minimized'], tray: false, state: 'viewable iconic' },
];

// One program start and stop per case, each about as long as a whole test elsewhere on a busy
// machine: the limit grows with the cases (half a test's limit each) and stays a hang catcher.
test('"--minimized" starts out of sight only in a host mode', { timeout: minimizedCases.length * LIMIT / 2 }, async (t) => {
  for (const c of minimizedCases) {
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

// The processes of the system: pid to { parent, command }, the command line's arguments joined
// by spaces (a process that rewrote its title has them in one).
function processes() {
  const found = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The parent is the second field after the command's name, which is in parentheses.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      found.set(Number(entry), { parent, command: readFileSync(`/proc/${entry}/cmdline`, 'utf8').replaceAll('\0', ' ') });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// The render processes of the program `pid`: Chromium's zygote (a child of the program) forks
// them, and they keep its command line unless they could rewrite it to say what they are.
function renderers(pid) {
  const all = processes();
  const zygotes = [...all].filter(([, p]) => p.parent === pid && p.command.includes('--type=zygote ')).map(([id]) => id);
  return [...all].filter(([, p]) => zygotes.includes(p.parent) || (p.parent === pid && p.command.includes('--type=renderer ')))
    .map(([id]) => id);
}

test('a page whose render process is killed comes back on its start screen, and the program says why', { timeout: LIMIT }, async (t) => {
  const { child, port } = await startProgram(t);
  const logged = () => child.stderrText.split('\n').filter((line) => line.startsWith('processus de la page arrêté'));
  // Gives the render process once there is one other than `killed`, and the page once a fresh load
  // of it shows its start screen (the settings, on a first start). Each look is a connection of
  // its own: Playwright counts a page whose render process died as crashed for good.
  let connection = null;
  t.after(() => connection?.browser.close());
  const freshPage = async (killed = null) => {
    const renderer = await until('a new render process', () => renderers(child.pid).find((pid) => pid !== killed), 30000);
    await until('the page on its start screen', async () => {
      await connection?.browser.close();
      connection = null;
      try {
        connection = await connect(port);
        return await connection.page.evaluate(() => window.marked === undefined && !document.getElementById('settings').hidden);
      } catch {
        return false;
      }
    }, 60000);
    await connection.page.evaluate(() => { window.marked = true; });
    return { renderer, page: connection.page };
  };

  // Killed as the system does when memory runs out: reloaded at once, and said so.
  const first = (await freshPage()).renderer;
  process.kill(first, 'SIGKILL');
  const { renderer: second, page } = await freshPage(first);
  assert.deepEqual(logged(), ['processus de la page arrêté (tué, code de sortie 9) : rechargement de la page']);
  assert.deepEqual(await invoke(page, 'app_version'), { value: '0.5.2' });

  // Killed again soon after: reloaded too, a second later, not at once.
  const killedAt = Date.now();
  process.kill(second, 'SIGKILL');
  await freshPage(second);
  assert.ok(Date.now() - killedAt >= 1000, `reloaded ${Date.now() - killedAt} ms after the kill`);
  assert.deepEqual(logged(), [
    'processus de la page arrêté (tué, code de sortie 9) : rechargement de la page',
    'processus de la page arrêté (tué, code de sortie 9) : rechargement de la page dans 1 s',
  ]);
  assert.equal(child.exitCode, null);
});

test('a start-up that cannot open its window ends with the start-up failure text, in French, with its cause', { timeout: LIMIT }, async () => {
  const head = "échec du démarrage d'VELMORA Zivaze Desktop : ";
  // A library of Qt's X11 plugin that cannot load, on the working display of this test.
  const broken = newHome();
  writeFileSync(join(broken, 'libxcb-icccm.so.4'), '');
  const cases = [
    [{ DISPLAY: undefined, WAYLAND_DISPLAY: undefined, QT_QPA_PLATFORM: undefined },
      `${head}aucun affichage graphique trouvé (la variable DISPLAY est vide) : lance le programme depuis une session graphique`],
    [{ DISPLAY: undefined, WAYLAND_DISPLAY: 'wayland-vz', QT_QPA_PLATFORM: 'xcb' },
      `${head}aucun affichage graphique trouvé (la variable DISPLAY est vide) : lance le programme depuis une session graphique`],
    // A display named but not there: Qt tries and fails, and says so in French.
    [{ DISPLAY: ':vz-no-such-display', WAYLAND_DISPLAY: undefined, QT_QPA_PLATFORM: 'xcb' },
      `${head}impossible d'ouvrir l'affichage graphique (DISPLAY=:vz-no-such-display)`],
    // Qt's same fatal error for other causes: each is named.
    [{ LD_LIBRARY_PATH: broken, QT_QPA_PLATFORM: 'xcb' },
      new RegExp(`^${head}le module d'affichage « xcb » de Qt ne se charge pas : .*libxcb-icccm\\.so\\.4: file too short$`)],
    [{ QT_QPA_PLATFORM: 'vz-no-such-platform' },
      new RegExp(`^${head}Qt n'a pas de module d'affichage « vz-no-such-platform » \\(modules présents : [^)]*xcb[^)]*\\) : vérifie -platform ou QT_QPA_PLATFORM$`)],
  ];
  for (const [vars, expected] of cases) {
    const env = { ...process.env, HOME: newHome() };
    for (const [name, value] of Object.entries(vars)) {
      if (value === undefined) delete env[name];
      else env[name] = value;
    }
    const child = track(spawn(PROGRAM, [], { env, stdio: ['ignore', 'ignore', 'pipe'] }));
    const { code } = await exitOf(child);
    assert.equal(code, 101, JSON.stringify(vars));
    const lines = child.stderrText.trimEnd().split('\n');
    if (expected instanceof RegExp) assert.match(lines.at(-1), expected, JSON.stringify(vars));
    else assert.equal(lines.at(-1), expected, JSON.stringify(vars));
  }
});

test('the settings, the rendezvous API, the mode and autostart through window.velmora', { timeout: LIMIT }, async (t) => {
  const key = 'e2e-controller-key';
  const work = newHome();
  const server = await startHelper(t, process.env.VZ_STANDIN,
    ['--listen', '127.0.0.1:0', '--api-key', key, '--state', join(work, 'state.json')],
    /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const url = server.match[1];
  const agent = await startHelper(t, process.env.VZ_AGENT,
    ['--config', join(work, 'agent', 'config.json'), '--server', url, '--api-key', key,
      '--name', 'Poste e2e'],
    /Code d'appairage : (\d{6})/);
  const code = agent.match[1];

  const { child, home, port } = await startProgram(t);
  const { browser, page } = await connect(port);

  // The address and the key are tested against the server before they are stored.
  assert.deepEqual(await invoke(page, 'save_settings', { server: url, key: 'wrong' }),
    { error: 'Clé d\'API invalide.' });
  assert.deepEqual(await invoke(page, 'save_settings', { server: `${url}/api/remote/`, key }),
    { value: { server: url, configured: true, mode: 'control', autostart: false } });
  assert.deepEqual(await invoke(page, 'load_settings'),
    { value: { server: url, configured: true, mode: 'control', autostart: false } });

  // The stand-alone agent is listed, then paired with its code.
  const listed = (await invoke(page, 'api_request', { method: 'GET', path: '/devices' })).value;
  assert.deepEqual(listed.devices.map((d) => [d.name, d.paired]), [['Poste e2e', false]]);
  assert.deepEqual(await invoke(page, 'api_request', { method: 'GET', path: '/devices/register' }),
    { error: 'Appel non autorisé.' });
  const paired = await invoke(page, 'api_request', { method: 'POST', path: '/pair', body: { code } });
  assert.equal(paired.value.device.name, 'Poste e2e');
  const after = (await invoke(page, 'api_request', { method: 'GET', path: '/devices' })).value;
  assert.deepEqual(after.devices.map((d) => [d.name, d.paired]), [['Poste e2e', true]]);

  // The mode starts and stops the in-process agent.
  assert.deepEqual(await invoke(page, 'set_mode', { mode: 'host' }),
    { value: { server: url, configured: true, mode: 'host', autostart: false } });
  assert.equal((await invoke(page, 'agent_state')).value.version, '1.10.0');
  assert.deepEqual(await invoke(page, 'set_mode', { mode: 'control' }),
    { value: { server: url, configured: true, mode: 'control', autostart: false } });
  assert.deepEqual(await invoke(page, 'agent_state'), { value: null });

  // Autostart writes the session's entry with this program's path, and removes it.
  const entry = join(home, 'config', 'autostart', 'VELMORARemote.desktop');
  assert.deepEqual(await invoke(page, 'set_autostart', { enabled: true }),
    { value: { server: url, configured: true, mode: 'control', autostart: true } });
  assert.match(readFileSync(entry, 'utf8'), new RegExp(`^Exec="${realpathSync(PROGRAM)}" --minimized$`, 'm'));
  assert.deepEqual(await invoke(page, 'set_autostart', { enabled: false }),
    { value: { server: url, configured: true, mode: 'control', autostart: false } });
  assert.equal(existsSync(entry), false);

  await browser.close();
  child.kill('SIGTERM');
  assert.deepEqual(await exitOf(child), { code: 0, signal: null });
  agent.child.stdin.end('quit\n');
  assert.deepEqual(await exitOf(agent.child), { code: 0, signal: null });
  server.child.kill('SIGTERM');
  await exitOf(server.child);
});

test('the server out of reach, then back: the list\'s error line is empty at its first answered refresh', { timeout: LIMIT }, async (t) => {
  const rig = await startWholeProduct(t);
  const { page } = rig;
  const unreachable = `Serveur injoignable (${rig.url}).`;
  // Each text the server pill shows, with the error line's text of that moment.
  await page.evaluate(() => {
    window.pillSeen = [];
    const pill = document.getElementById('pill-text');
    const line = document.getElementById('list-err');
    new MutationObserver(() => window.pillSeen.push([pill.textContent, line.hidden ? null : line.textContent]))
      .observe(pill, { childList: true, characterData: true, subtree: true });
  });
  const pillSeen = () => page.evaluate(() => window.pillSeen);
  const errorLine = () => page.evaluate(() => document.getElementById('list-err').textContent);

  // Once with the list's own error; once with a connection asked for meanwhile, which fails with
  // the same text.
  for (const connect of [false, true]) {
    rig.server.kill('SIGTERM');
    await rig.server.exited;
    await until('the list\'s failure', async () => (await errorLine()) === unreachable);
    if (connect) {
      await page.evaluate(() => document.querySelector('#devices .connect').click());
      await until('the failed connection', () => page.evaluate(() => !document.querySelector('#devices .connect').disabled));
      assert.equal(await errorLine(), unreachable);
    }
    const before = (await pillSeen()).length;
    await rig.restartServer();
    const back = await until('the server back', async () => (await pillSeen()).slice(before)
      .find(([pill]) => pill === 'Connecté au serveur'));
    assert.deepEqual(back, ['Connecté au serveur', null], `connection asked for: ${connect}`);
  }
});
