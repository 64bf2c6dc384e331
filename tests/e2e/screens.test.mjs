// End-to-end: the page's screens in the program's real window, against the stand-in rendezvous
// server and a stand-alone agent: the first start, the server settings, the device list with
// pairing, the host tab driving this PC's own agent, and a controller's requests answered in the
// program's Yes/No box and on the host tab's card.
//
// Environment: VZ_PROGRAM (the program), VZ_STANDIN (the stand-in rendezvous server), VZ_AGENT
// (the stand-alone agent), VZ_XTOOL (the X11 helper), DISPLAY.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { LIMIT, newHome, exitOf, until, startProgram, connect, startHelper, invoke } from './program.mjs';
import { guessKind, kindEntry } from '../../web/machines.js';

const KEY = 'e2e-screens-key';
// A device name holding markup: the page must show it as text.
const NAME = '<img src=x onerror="window.pwned=1">Poste';

// Which of these elements are on view: neither they nor a parent carry the hidden attribute.
const visible = (page, ids) => page.evaluate((list) => list.filter((id) => {
  for (let e = document.getElementById(id); e; e = e.parentElement) if (e.hidden) return false;
  return true;
}), ids);

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// What a user does, done through the page's own elements.
const type = (page, id, value) => page.evaluate(([i, v]) => {
  const field = document.getElementById(i);
  field.value = v;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}, [id, value]);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

test('settings, device list, pairing and the host tab in the real window', { timeout: LIMIT }, async (t) => {
  const work = newHome();
  const server = await startHelper(t, process.env.VZ_STANDIN,
    ['--listen', '127.0.0.1:0', '--api-key', KEY, '--state', join(work, 'state.json')],
    /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const url = server.match[1];
  const agent = await startHelper(t, process.env.VZ_AGENT,
    ['--config', join(work, 'agent', 'config.json'), '--server', url, '--api-key', KEY, '--name', NAME],
    /Code d'appairage : (\d{6})/);
  const code = agent.match[1];

  const { child, home, port } = await startProgram(t);
  const { browser, page } = await connect(port);

  // A first start: the settings screen with the server block, and no way around it.
  await until('the settings screen', async () => (await visible(page, ['settings'])).length === 1);
  assert.deepEqual(await visible(page, ['settings', 'setup', 'save', 'cancel-settings', 'close-settings',
    'open-settings', 'tabs', 'home', 'host']), ['settings', 'setup', 'save']);

  // A refused key, then the right one.
  await type(page, 'srv', url);
  await type(page, 'key', 'wrong');
  await click(page, '#save');
  await until('the refusal', async () => (await text(page, 'setup-err')) === 'Clé d\'API invalide.');
  assert.equal(await page.evaluate(() => document.getElementById('key').value), 'wrong');
  await type(page, 'key', KEY);
  await click(page, '#save');
  await until('the device list', async () => (await visible(page, ['home', 'settings'])).join() === 'home');
  assert.equal(await page.evaluate(() => document.getElementById('key').value), '');
  await until('the server pill', async () => (await text(page, 'pill-text')) === 'Connecté au serveur');
  // The agent waits for its pairing: it is not listed yet.
  assert.deepEqual(await visible(page, ['empty', 'preview']), ['empty']);

  // Pairing: a wrong code, then the agent's own.
  const wrong = code === '000000' ? '111111' : '000000';
  await type(page, 'code', `${wrong.slice(0, 3)} ${wrong.slice(3)}`);
  assert.equal(await page.evaluate(() => document.getElementById('pair-btn').disabled), false);
  await click(page, '#pair-btn');
  await until('the pairing refusal', async () => (await visible(page, ['pair-err'])).length === 1);
  assert.equal(await text(page, 'pair-err'), 'Code d\'appairage inconnu ou expiré.');
  await type(page, 'code', code);
  await click(page, '#pair-btn');
  await until('the pairing', async () => (await visible(page, ['pair-ok'])).length === 1);
  assert.equal(await text(page, 'pair-ok'), `${NAME} est appairé.`);

  // The agent, once linked, shows online with its kind; its name is text, never markup.
  const listed = await (await fetch(`${url}/api/remote/devices`, { headers: { 'x-api-key': KEY } })).json();
  const title = kindEntry(guessKind(listed.devices.find((d) => d.name === NAME))).title;
  await until('the agent online', async () => (await page.evaluate(() => document.querySelector('#devices .meta')?.textContent ?? ''))
    .startsWith('Disponible'), 30000);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#devices .name')].map((n) => n.textContent)), [NAME]);
  assert.equal(await page.evaluate(() => window.pwned ?? document.querySelector('#devices img, #p-name img, #pair-ok img')), null);
  assert.equal(await text(page, 'p-name'), NAME);
  await until('the preview', async () => (await text(page, 'p-state')) === `${title} · Disponible`);
  assert.equal(await page.evaluate(() => document.querySelector('#devices .connect').disabled), false);

  // Mode host: this PC's agent starts with no server; its setup form starts with the
  // controller's address, and once configured the tab shows its pairing code.
  await click(page, '#open-settings');
  await click(page, '#mode-seg button:nth-child(2)');
  await until('the mode host', async () => (await visible(page, ['close-settings', 'setup'])).join() === 'close-settings');
  await click(page, '#close-settings');
  await until('the agent setup', async () => (await visible(page, ['host', 'h-setup'])).length === 2);
  assert.equal(await page.evaluate(() => document.getElementById('h-srv').value), url);
  await type(page, 'h-key', KEY);
  await click(page, '#h-save');
  await until('the pairing code', async () => (await visible(page, ['h-pair'])).length === 1, 30000);
  assert.equal(await page.evaluate(() => document.getElementById('h-key').value), '');
  const shown = await text(page, 'h-code');
  assert.match(shown, /^\d{3} \d{3}$/);
  assert.match(await text(page, 'h-code-left'), /^Valable encore \d+:\d\d\.$/);
  await until('the host pill', async () => (await text(page, 'host-pill-text')) === `Code ${shown}`);
  assert.deepEqual(await visible(page, ['host-pill', 'pill', 'h-perms', 'h-err']), ['host-pill', 'h-perms']);

  // The switches reach the agent's configuration. A clicked switch has the focus, as under a
  // user's pointer: the polls leave it as clicked until the agent's state follows.
  const config = join(home, 'config', 'korvash-rezoza-rizoz', 'config.json');
  const allowed = () => JSON.parse(readFileSync(config, 'utf8')).allow;
  const switches = () => page.evaluate(() => ['h-mouse', 'h-keyboard'].map((id) => document.getElementById(id).checked));
  let [mouse, keyboard] = await switches();
  for (const id of ['h-mouse', 'h-keyboard', 'h-mouse']) {
    await page.evaluate((i) => {
      const box = document.getElementById(i);
      box.focus();
      box.click();
    }, id);
    if (id === 'h-mouse') mouse = !mouse; else keyboard = !keyboard;
    const expected = [mouse && 'mouse', keyboard && 'keyboard'].filter(Boolean).join(',');
    await until(`allow "${expected}" in the agent's file`, () => allowed() === expected);
  }
  await page.evaluate(() => document.activeElement.blur());
  await until('the switches from the agent state', async () => (await switches()).join() === [mouse, keyboard].join());

  await browser.close();
  child.kill('SIGTERM');
  assert.deepEqual(await exitOf(child), { code: 0, signal: null });
  agent.child.stdin.end('quit\n');
  assert.deepEqual(await exitOf(agent.child), { code: 0, signal: null });
  server.child.kill('SIGTERM');
  await exitOf(server.child);
});

test('session requests: refused in the program\'s box, refused and accepted on the host card', { timeout: LIMIT }, async (t) => {
  const BOX = 'Korvash — contrôle à distance';
  const REFUSED = { status: 403, body: { detail: "L'utilisateur de l'appareil a refusé la connexion." } };
  const box = () => execFileSync(process.env.VZ_XTOOL, ['state', BOX], { encoding: 'utf8' }).trim();
  const work = newHome();
  const server = await startHelper(t, process.env.VZ_STANDIN,
    ['--listen', '127.0.0.1:0', '--api-key', KEY, '--state', join(work, 'state.json')],
    /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const url = server.match[1];
  const rest = (path, body) => fetch(`${url}/api/remote${path}`, {
    method: 'POST', headers: { 'content-type': 'application/json', 'x-api-key': KEY }, body: JSON.stringify(body),
  }).then(async (r) => ({ status: r.status, body: await r.json() }));

  // This PC as a host, its agent paired with the stand-in; the page opens on the host tab.
  const { child, port } = await startProgram(t);
  const { browser, page } = await connect(port);
  assert.ok('value' in await invoke(page, 'save_settings', { server: url, key: KEY }));
  assert.ok('value' in await invoke(page, 'set_mode', { mode: 'host' }));
  assert.deepEqual(await invoke(page, 'agent_command', { command: { type: 'configure', server: url, api_key: KEY } }),
    { value: null });
  const state = () => invoke(page, 'agent_state').then((a) => a.value);
  const { pairing_code: code, device_id: deviceId } = await until('a pairing code', async () => {
    const s = await state();
    return s?.pairing_code ? s : null;
  }, 30000);
  assert.equal((await rest('/pair', { code })).status, 200);
  await until('the agent online', async () => (await state())?.link === 'online', 30000);
  await page.reload();
  await until('the host tab', async () => (await visible(page, ['host'])).length === 1);
  // One request at a time, each sent once the card of the one before has gone: the card then
  // on view is the new request's.
  const request = () => rest('/sessions', { device_id: deviceId, permissions: ['view_screen'] });
  const asked = () => until('the request in the box and on the card', async () =>
    box().startsWith('viewable') && (await visible(page, ['h-consent'])).length === 1);

  // Closing the box answers No: the controller gets the refusal and its reason.
  const first = request();
  await asked();
  assert.equal(await text(page, 'h-consent-what'), "voir l'écran");
  execFileSync(process.env.VZ_XTOOL, ['close', BOX]);
  assert.deepEqual(await first, REFUSED);
  await until('the card to go', async () => (await visible(page, ['h-consent'])).length === 0);
  await until('the box to go', () => !box().startsWith('viewable'));

  // Refused on the card: the box of that request goes too.
  const second = request();
  await asked();
  await click(page, '#h-refuse');
  assert.deepEqual(await second, REFUSED);
  await until('the box to go', () => !box().startsWith('viewable'));
  await until('the card to go', async () => (await visible(page, ['h-consent'])).length === 0);

  // Accepted on the card.
  const third = request();
  await asked();
  await click(page, '#h-accept');
  const accepted = await third;
  assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
  await until('the box to go', () => !box().startsWith('viewable'));
  await until('the card to go', async () => (await visible(page, ['h-consent'])).length === 0);

  await browser.close();
  child.kill('SIGTERM');
  assert.deepEqual(await exitOf(child), { code: 0, signal: null });
  server.child.kill('SIGTERM');
  await exitOf(server.child);
});
