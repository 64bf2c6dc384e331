// The agent's local page in headless Chromium.
//
// First against the real stand-alone agent and a stand-in server: the page shows the agent's
// state, switches a permission, renews the pairing code, shows an event holding markup as text,
// and stops the agent. Then against a scripted agent (a small HTTP server answering the state the
// test sets) for the page's own display rules and controls, which the real agent cannot be made
// to show on demand (a consent request, a session, an expired code).
//
// Environment: VZ_AGENT (the stand-alone agent), VZ_STANDIN (the stand-in with its control
// input), VZ_CHROMIUM (the browser), VZ_PAGE (the page's source).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import { until as untilEvery } from '../support/until.mjs';

const AGENT = process.env.VZ_AGENT;
const STANDIN = process.env.VZ_STANDIN;
const CHROMIUM = process.env.VZ_CHROMIUM;
const PAGE = readFileSync(process.env.VZ_PAGE, 'utf8');
const LIMIT = 120000;

const running = new Set();
const folders = [];

after(async () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

function newFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'vz-page-'));
  folders.push(dir);
  return dir;
}

// Keeps what the child writes and a promise of its exit; the child is killed when the test ends.
function start(t, program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  running.add(child);
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
  });
  return child;
}

const until = (what, check, ms = 20000) => untilEvery(what, check, ms);

const lineOf = (child, pattern) =>
  until(`${pattern} from ${child.spawnfile}`, () => child.out.match(pattern) || child.err.match(pattern));

async function launchBrowser(t) {
  const profile = newFolder();
  const child = start(t, CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const endpoint = (await lineOf(child, /DevTools listening on (ws:\S+)/))[1];
  const browser = await chromium.connectOverCDP(endpoint);
  t.after(() => browser.close());
  return browser;
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const visible = (page, id) => page.locator(`#${id}`).isVisible();

async function untilText(page, id, expected) {
  await until(`#${id} to read "${expected}"`, async () => (await text(page, id)) === expected);
}

const CARDS = ['setup', 'pair', 'ready', 'session', 'perms', 'problem'];

test('the page shows and drives the stand-alone agent', { timeout: LIMIT }, async (t) => {
  const work = newFolder();
  const standin = start(t, STANDIN, []);
  const server = (await lineOf(standin, /listening on (\S+)/))[1];
  const agent = start(t, AGENT, ['--ui', 'web', '--config', join(work, 'agent', 'config.json'),
    '--server', server], { env: { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config') } });
  const address = (await lineOf(agent, /Fenêtre de l'agent : (\S+)/))[1];
  const code = (await lineOf(agent, /Code d'appairage : (\d+)/))[1];
  const deviceId = (await lineOf(agent, /\((dev_[0-9a-f]{16})\)/))[1];
  const fingerprint = (await lineOf(agent, /Empreinte de la clé : (\S+)/))[1];
  const { origin, searchParams } = new URL(address);
  const token = searchParams.get('t');
  assert.match(token, /^[0-9a-f]{48}$/);
  assert.equal(agent.out.split(token).length, 2, 'the token is printed once');
  assert.ok(!agent.err.includes(token), 'the token never goes to standard error');

  const browser = await launchBrowser(t);
  const context = browser.contexts()[0];
  const page = await context.newPage();
  await page.goto(address);

  // The token moves to session storage and leaves the address bar.
  await until('the bare address', () => page.url() === `${origin}/`);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('t')), token);

  await untilText(page, 'pill-text', 'À appairer');
  assert.equal(await text(page, 'code'), code);
  assert.match(await text(page, 'code-timer'), /^Valable encore \d+ min \d\d s$/);
  assert.equal(await text(page, 'srv-label'), server.replace('http://', ''));
  assert.equal(await text(page, 'fp'), fingerprint);
  assert.equal(await text(page, 'ver'), 'v1.10.0');
  assert.equal(await text(page, 'name'), 'PC');

  // Paired from the controller's side: the agent comes online.
  const paired = await fetch(`${server}/api/remote/pair`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code }),
  });
  assert.ok(paired.ok);
  await untilText(page, 'pill-text', 'En ligne');
  await until('the ready card', () => visible(page, 'ready'));
  assert.equal(await visible(page, 'pair'), false);

  // Reloaded without the token in the address: the stored one still works.
  await page.reload();
  await untilText(page, 'pill-text', 'En ligne');

  const newest = () => page.locator('#events li').first().locator('span').last().textContent();

  await page.locator('#allow-mouse').check();
  await until('the permission event', async () =>
    (await newest()) === 'permissions modifiées : souris oui, clavier non');
  const state = await page.evaluate(async (t) =>
    (await fetch('/api/state', { headers: { 'x-token': t } })).json(), token);
  assert.equal(state.allow_mouse, true);
  assert.equal(state.allow_keyboard, false);
  assert.equal(await page.locator('#allow-mouse').isChecked(), true);

  await page.click('#new-code');
  await until('the new pairing code', () => visible(page, 'pair'));
  assert.match(await text(page, 'code'), /^\d{6}$/);
  assert.equal(await visible(page, 'new-code-row'), false);
  await until('the new-code event', async () =>
    (await newest()) === "nouveau code d'appairage : saisis-le dans VELMORA Zivaze");

  const markup = '<img src=x onerror="window.pwned=1"><b>gras</b> & <i>co</i>';
  standin.stdin.write(`send ${deviceId} ${JSON.stringify({ type: 'error', detail: markup })}\n`);
  await lineOf(standin, /^sent$/m);
  await until('the event with markup', async () => (await newest()) === `le serveur signale : ${markup}`);
  assert.equal(await page.locator('#events img, #events b, #events i').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // A page opened without any token gets nothing.
  const stranger = await context.newPage();
  await stranger.goto(`${origin}/`);
  await untilText(stranger, 'pill-text', 'Agent arrêté');
  for (const id of CARDS) assert.equal(await visible(stranger, id), false, id);
  await stranger.close();

  await page.click('#quit');
  await until('the quit dialog', () => visible(page, 'quit-modal'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'quit-cancel');
  await page.keyboard.press('Escape');
  await until('the quit dialog to close', async () => !(await visible(page, 'quit-modal')));
  await page.click('#quit');
  await page.click('#quit-confirm');
  await until('the final text', async () =>
    (await page.locator('body').innerText()).trim() === 'Agent arrêté. Tu peux fermer cette fenêtre.');
  const end = await Promise.race([agent.exited, sleep(15000).then(() => null)]);
  assert.deepEqual(end, { code: 0, signal: null }, agent.err);
});

// A controller's session request through the stand-in; resolves when the agent has answered.
function requestSession(server, deviceId) {
  return fetch(`${server}/api/remote/sessions`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ device_id: deviceId, permissions: ['view_screen'] }),
  }).then(async (r) => ({ status: r.status, body: await r.json() }));
}

test('a consent request: the dialog while no page watches, the page card while one does', { timeout: LIMIT }, async (t) => {
  // A stand-in for the dialog program that records each question and answers No at once: had the
  // agent raised it while the page watched, its refusal would beat the page's click.
  const work = newFolder();
  const bin = join(work, 'bin');
  const asked = join(work, 'asked');
  mkdirSync(bin);
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\necho asked >> '${asked}'\nexit 1\n`, { mode: 0o755 });
  const timesAsked = () => (existsSync(asked) ? readFileSync(asked, 'utf8').split('\n').length - 1 : 0);

  const standin = start(t, STANDIN, []);
  const server = (await lineOf(standin, /listening on (\S+)/))[1];
  const agent = start(t, AGENT, ['--ui', 'web', '--config', join(work, 'agent', 'config.json'),
    '--server', server], {
    env: {
      ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'),
      PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':vz-no-such-display', WAYLAND_DISPLAY: '',
    },
  });
  const address = (await lineOf(agent, /Fenêtre de l'agent : (\S+)/))[1];
  const code = (await lineOf(agent, /Code d'appairage : (\d+)/))[1];
  const deviceId = (await lineOf(agent, /\((dev_[0-9a-f]{16})\)/))[1];
  const paired = await fetch(`${server}/api/remote/pair`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code }),
  });
  assert.ok(paired.ok);

  // No page has polled: the dialog asks, and its No reaches the controller with its reason.
  const refused = await until('the agent online for sessions', async () => {
    const answer = await requestSession(server, deviceId);
    return answer.status === 409 ? null : answer;
  });
  assert.deepEqual(refused, { status: 403, body: { detail: "L'utilisateur de l'appareil a refusé la connexion." } });
  assert.equal(timesAsked(), 1);

  // The page polls while visible: the request shows as its card only, and the page accepts it.
  const browser = await launchBrowser(t);
  const page = await browser.contexts()[0].newPage();
  await page.goto(address);
  await untilText(page, 'pill-text', 'En ligne');
  assert.equal(await page.evaluate(() => document.visibilityState), 'visible');
  const accepted = requestSession(server, deviceId);
  await until('the consent card', () => visible(page, 'consent'));
  assert.deepEqual(await page.locator('#consent-chips .chip').allTextContents(), ["Voir l'écran"]);
  await page.click('#accept');
  const answer = await accepted;
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  await until('the card to go', async () => !(await visible(page, 'consent')));
  assert.equal(timesAsked(), 1, 'no dialog while the page watched');
});

// Serves the page and whatever state the test sets; records the page's POST requests.
async function scriptedAgent(t) {
  const agent = { state: null, posts: [] };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(PAGE);
      } else if (req.method === 'GET' && req.url.startsWith('/api/state?v=')) {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(agent.state));
      } else if (req.method === 'POST') {
        agent.posts.push({ path: req.url, body: JSON.parse(body) });
        res.writeHead(204).end();
      } else {
        res.writeHead(404).end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();  // the browser keeps its connections open
  }));
  agent.url = `http://127.0.0.1:${server.address().port}/?t=x`;
  return agent;
}

// Wall-clock time as the page sees it: fixed, so countdowns read the same at every redraw.
const T = new Date('2030-05-06T07:08:09Z').getTime();
const clock = (ms) => new Date(ms).toTimeString().slice(0, 8);

function stateWith(marker, fields) {
  return {
    version: '1.10.0', device_name: 'Poste', device_id: 'dev_0011223344556677',
    fingerprint: marker, server: 'http://h:1', link: 'online', link_detail: '',
    pairing_code: null, pairing_expires_ms: null, allow_mouse: false, allow_keyboard: false,
    consent: null, session: null, events: [], ...fields,
  };
}

// Sets the state and waits until the page has drawn it (the fingerprint marks each state).
async function show(page, agent, marker, fields) {
  agent.state = stateWith(marker, fields);
  await untilText(page, 'fp', marker);
}

// A fresh browser on the scripted agent's page, its clock fixed at T, the first state drawn.
async function openScripted(t) {
  const agent = await scriptedAgent(t);
  const browser = await launchBrowser(t);
  const page = await browser.contexts()[0].newPage();
  await page.clock.setFixedTime(T);
  agent.state = stateWith('start', {});
  await page.goto(agent.url);
  await untilText(page, 'fp', 'start');
  return { agent, page };
}

test('the page draws each state as its rules say', { timeout: LIMIT }, async (t) => {
  const { agent, page } = await openScripted(t);

  const cases = [
    {
      what: 'a session wins the pill whatever the link',
      fields: {
        link: 'error',
        session: { session_id: 's', permissions: ['control_mouse', 'view_screen'], since_ms: T - 5000, state: 'connected' },
      },
      pill: ['Session en cours', 'bad'],
      cards: ['session', 'perms', 'problem'],
      texts: {
        'session-state': `Depuis ${clock(T - 5000)} — Le contrôleur voit cet écran.`,
        'problem-text': 'Korvash est injoignable.',
      },
      chips: { 'session-chips': [['Souris', true], ["Voir l'écran", false]] },
    },
    {
      what: 'an unknown link and an unknown session state',
      fields: { link: 'bizarre', session: { session_id: 's', permissions: ['x'], since_ms: T, state: 'weird' } },
      pill: ['Session en cours', 'bad'],
      cards: ['session', 'perms'],
      texts: { 'session-state': `Depuis ${clock(T)} — weird` },
      chips: { 'session-chips': [['x', true]] },
    },
    { what: 'an unknown link alone', fields: { link: 'bizarre' }, pill: ['…', 'warn'], cards: ['perms'] },
    {
      what: 'online with an expired code',
      fields: { pairing_code: '123456', pairing_expires_ms: T - 1000 },
      pill: ['En ligne', 'ok'],
      cards: ['ready', 'perms'],
      shown: ['new-code-row', 'new-code-hint'],
    },
    {
      what: 'unpaired with the same expired code',
      fields: { link: 'unpaired', pairing_code: '123456', pairing_expires_ms: T - 1000 },
      pill: ['À appairer', 'warn'],
      cards: ['pair', 'perms'],
      texts: { 'code-timer': 'Code expiré : un nouveau va être généré.', code: '123456' },
    },
    {
      what: '65 s left on a live code while online',
      fields: { pairing_code: '654321', pairing_expires_ms: T + 65000 },
      cards: ['pair', 'ready', 'perms'],
      hidden: ['new-code-row', 'new-code-hint'],
      texts: { 'code-timer': 'Valable encore 1 min 05 s', code: '654321' },
    },
    {
      what: 'a code without expiry',
      fields: { link: 'connecting', pairing_code: '111111' },
      pill: ['Connexion…', 'warn'],
      cards: ['pair', 'perms'],
      texts: { 'code-timer': 'Code expiré : un nouveau va être généré.' },
    },
    {
      what: 'an error with its detail',
      fields: { link: 'error', link_detail: 'refusé <b>net</b>' },
      pill: ['Hors ligne', 'bad'],
      cards: ['perms', 'problem'],
      texts: { 'problem-text': 'refusé <b>net</b>' },
    },
    {
      what: 'setup needs the form alone',
      fields: { link: 'setup', server: '' },
      pill: ['À configurer', 'warn'],
      cards: ['setup'],
      texts: { 'srv-label': '—' },
    },
    {
      what: 'a consent request 70 s old counts 0',
      fields: { consent: { session_id: 'c1', permissions: ['control_keyboard', 'view_screen'], since_ms: T - 70000 } },
      cards: ['ready', 'perms'],
      shown: ['consent'],
      texts: { 'consent-timer': 'Sans réponse dans 0 s, la demande est refusée.' },
      chips: { 'consent-chips': [['Clavier et presse-papiers', true], ["Voir l'écran", false]] },
    },
    {
      what: 'a consent request 20 s old',
      fields: { consent: { session_id: 'c1', permissions: ['view_screen'], since_ms: T - 20000 } },
      shown: ['consent'],
      texts: { 'consent-timer': 'Sans réponse dans 40 s, la demande est refusée.' },
    },
    {
      what: 'footer, name and version',
      fields: { server: 'https://h.example:8443/x', device_name: '', version: '' },
      hidden: ['consent', 'ver'],
      texts: { 'srv-label': 'h.example:8443/x', name: 'VELMORA Zivaze' },
    },
    {
      what: 'the prefix is removed in lower case only',
      fields: { server: 'HTTPS://h' },
      texts: { 'srv-label': 'HTTPS://h', ver: 'v1.10.0' },
    },
  ];
  for (const c of cases) {
    await show(page, agent, c.what, c.fields);
    if (c.pill) {
      assert.equal(await text(page, 'pill-text'), c.pill[0], c.what);
      assert.match(await page.getAttribute('#pill', 'class'), new RegExp(`tone-${c.pill[1]}`), c.what);
    }
    if (c.cards) {
      for (const id of CARDS) assert.equal(await visible(page, id), c.cards.includes(id), `${c.what}: ${id}`);
    }
    for (const id of c.shown || []) assert.equal(await visible(page, id), true, `${c.what}: ${id}`);
    for (const id of c.hidden || []) assert.equal(await visible(page, id), false, `${c.what}: ${id}`);
    for (const [id, expected] of Object.entries(c.texts || {})) {
      assert.equal(await text(page, id), expected, `${c.what}: ${id}`);
    }
    for (const [id, expected] of Object.entries(c.chips || {})) {
      const chips = await page.locator(`#${id} .chip`).evaluateAll((all) =>
        all.map((chip) => [chip.textContent, chip.classList.contains('danger')]));
      assert.deepEqual(chips, expected, `${c.what}: ${id}`);
    }
  }

  // The journal: newest first, markup shown as its characters.
  await show(page, agent, 'journal', { events: [[T - 2000, 'premier'], [T - 1000, 'a <b>b</b> & <i>c</i>']] });
  const entries = await page.locator('#events li').evaluateAll((all) =>
    all.map((li) => [...li.children].map((span) => span.textContent)));
  assert.deepEqual(entries, [[clock(T - 1000), 'a <b>b</b> & <i>c</i>'], [clock(T - 2000), 'premier']]);
  assert.equal(await page.locator('#events b, #events i').count(), 0);

  // No answer from the agent: the pill says so and the last state stays.
  agent.state = undefined;
  await untilText(page, 'pill-text', 'Agent arrêté');
  assert.equal(await visible(page, 'perms'), true);
});

test('the page sends what its controls say', { timeout: LIMIT }, async (t) => {
  const { agent, page } = await openScripted(t);
  const lastPost = () => agent.posts[agent.posts.length - 1];

  // Consent: the buttons answer for the request on show.
  await show(page, agent, 'consent', { consent: { session_id: 'sess-7', permissions: ['view_screen'], since_ms: T } });
  await page.click('#accept');
  await until('the accept', () => agent.posts.length === 1);
  assert.deepEqual(lastPost(), { path: '/api/consent', body: { session_id: 'sess-7', accept: true } });
  await page.click('#refuse');
  await until('the refusal', () => agent.posts.length === 2);
  assert.deepEqual(lastPost(), { path: '/api/consent', body: { session_id: 'sess-7', accept: false } });
  await show(page, agent, 'answered', {});
  assert.equal(await visible(page, 'consent'), false);

  // A switch the user moved is not moved back by polls within 1.5 s; later the state wins.
  await page.locator('#allow-keyboard').check();
  await until('the allow request', () => lastPost().path === '/api/allow');
  assert.deepEqual(lastPost().body, { mouse: false, keyboard: true });
  await show(page, agent, 'still refused', {});
  assert.equal(await page.locator('#allow-keyboard').isChecked(), true);
  await page.clock.setFixedTime(T + 2000);
  await until('the switch to follow the state', async () => !(await page.locator('#allow-keyboard').isChecked()));

  await show(page, agent, 'session', {
    session: { session_id: 's', permissions: ['view_screen'], since_ms: T, state: 'connecting' },
  });
  await page.click('#stop');
  await until('the stop', () => lastPost().path === '/api/stop');
  assert.deepEqual(lastPost().body, {});

  // The address form: opened by hand, filled from the state until the user types in it.
  await show(page, agent, 'error', { link: 'error', server: 'http://first:1' });
  await page.click('#change-server');
  assert.equal(await visible(page, 'setup'), true);
  assert.equal(await page.inputValue('#srv'), 'http://first:1');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'srv');
  await page.fill('#srv', ' 10.0.0.2:8000 ');
  await page.fill('#key', 'clé');
  await show(page, agent, 'other server', { link: 'error', server: 'http://second:2' });
  assert.equal(await page.inputValue('#srv'), ' 10.0.0.2:8000 ');
  await page.click('#save');
  await until('the setup request', () => lastPost().path === '/api/setup');
  assert.deepEqual(lastPost().body, { server: ' 10.0.0.2:8000 ', api_key: 'clé' });
  await until('the form to close', async () => !(await visible(page, 'setup')));

  await show(page, agent, 'code', { link: 'unpaired', pairing_code: '424242', pairing_expires_ms: T + 60000 });
  await page.click('#copy-code');
  await untilText(page, 'copy-code', 'Code copié ✓');

  await show(page, agent, 'online', {});
  await page.click('#new-code');
  await until('the code request', () => lastPost().path === '/api/pairing-code');

  // The quit dialog: a click inside it keeps it, the backdrop closes it.
  await page.click('#quit');
  await page.click('#quit-title');
  assert.equal(await visible(page, 'quit-modal'), true);
  await page.mouse.click(5, 5);
  await until('the dialog to close', async () => !(await visible(page, 'quit-modal')));
  await page.click('#quit');
  await page.click('#quit-cancel');
  assert.equal(await visible(page, 'quit-modal'), false);
  await page.click('#quit');
  await page.click('#quit-confirm');
  await until('the quit request', () => lastPost().path === '/api/quit');
  await until('the final text', async () =>
    (await page.locator('body').innerText()).trim() === 'Agent arrêté. Tu peux fermer cette fenêtre.');
});
