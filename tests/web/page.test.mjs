// The page's screens, device list and host tab in headless Chromium, with a scripted command
// bridge in place of the program (page_kit.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  T0, URL_SETTINGS, NEW_PC, env, usePage, until, reply, fail, crossed, sent, open, settle, visible, text, load, device,
} from './page_kit.mjs';

usePage();

test('the screens each mode and settings state shows', async (t) => {
  const cases = [
    // A first start: the settings, with no way out but saving or choosing "Être contrôlé".
    { settings: NEW_PC, views: ['settings', 'setup', 'save'] },
    { settings: URL_SETTINGS, views: ['home', 'open-settings', 'host-tip', 'pill'] },
    // A host needs no controller settings: the host tab comes up and the agent runs.
    { settings: { ...NEW_PC, mode: 'host' }, views: ['host', 'open-settings', 'host-pill'] },
    { settings: { ...URL_SETTINGS, mode: 'both' }, views: ['home', 'tabs', 'open-settings', 'pill', 'host-pill'] },
    // Without controller settings, a PC that also hosts is held on the settings screen, without
    // tabs; the header's pill still shows its agent.
    { settings: { ...NEW_PC, mode: 'both' }, views: ['settings', 'setup', 'save', 'host-pill'] },
  ];
  for (const c of cases) {
    const page = await load(t, c.settings);
    if (c.settings.configured) await reply(page, 'api_request GET /devices', { devices: [] });
    if (c.settings.mode !== 'control') await reply(page, 'agent_state', { link: 'setup' });
    await settle(page);
    assert.deepEqual(await visible(page), c.views, JSON.stringify(c.settings));
    assert.equal(await text(page, 'ver'), 'v0.5.2');
    assert.equal(await text(page, 'key-opt'), c.settings.configured ? '(laisse vide pour garder la clé enregistrée)' : '');
  }

  // Outside the program: the server block with a word why nothing can be saved.
  const context = await env.browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`${env.origin}/index.html`);
  await until('the settings screen', async () => (await visible(page)).includes('settings'));
  assert.deepEqual(await visible(page), ['settings', 'setup', 'save', 'close-settings']);
  assert.match(await text(page, 'setup-err'), /navigateur/);
  assert.equal(await page.isDisabled('#save'), true);
});

test('saving the server settings', async (t) => {
  const page = await load(t, NEW_PC);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#mode-seg button')]
    .map((b) => [b.textContent, b.getAttribute('aria-checked')])),
  [['Contrôler', 'true'], ['Être contrôlé', 'false'], ['Les deux', 'false']]);
  assert.equal(await text(page, 'mode-hint'), 'Prendre le contrôle d\'autres PC.');

  await page.fill('#srv', ' rdv.example.net ');
  await page.fill('#key', 'secret');
  await page.click('#key-toggle');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('key').type,
    document.getElementById('key-toggle').getAttribute('aria-label')]), ['text', 'Masquer la clé']);
  await page.click('#save');
  assert.equal(await text(page, 'save-label'), 'Connexion…');
  assert.equal(await page.isDisabled('#save'), true);
  // The page sends the fields as typed: the shell checks them.
  assert.deepEqual(await fail(page, 'save_settings', 'Clé du contrôleur refusée par le serveur.'),
    { server: ' rdv.example.net ', key: 'secret' });
  await settle(page);
  assert.equal(await text(page, 'setup-err'), 'Clé du contrôleur refusée par le serveur.');
  assert.equal(await text(page, 'save-label'), 'Se connecter');
  assert.equal(await page.isDisabled('#save'), false);
  assert.equal(await page.inputValue('#key'), 'secret');
  assert.deepEqual(await visible(page), ['settings', 'setup', 'save']);

  // Enter in a field saves too; an error without text reads "Erreur inattendue.".
  await page.press('#key', 'Enter');
  await fail(page, 'save_settings', {});
  await settle(page);
  assert.equal(await text(page, 'setup-err'), 'Erreur inattendue.');

  await page.click('#save');
  await reply(page, 'save_settings', URL_SETTINGS);
  await reply(page, 'api_request GET /devices', { devices: [] });
  await settle(page);
  assert.equal(await page.inputValue('#key'), '');
  assert.deepEqual(await visible(page), ['home', 'open-settings', 'host-tip', 'pill']);

  // The gear opens the settings with the stored address and a way back.
  await page.evaluate(() => { document.getElementById('srv').value = 'typed'; });
  await page.click('#open-settings');
  assert.equal(await page.inputValue('#srv'), URL_SETTINGS.server);
  assert.deepEqual(await visible(page), ['settings', 'setup', 'save', 'cancel-settings']);
  await page.click('#cancel-settings');
  await reply(page, 'api_request GET /devices', { devices: [] });
  await settle(page);
  assert.deepEqual(await visible(page), ['home', 'open-settings', 'host-tip', 'pill']);
});

test('mode and autostart changes', async (t) => {
  // Choosing "Être contrôlé" on the forced settings screen brings up the host tab.
  let page = await load(t, NEW_PC);
  await page.click('#mode-seg button:nth-child(2)');
  assert.deepEqual(await reply(page, 'set_mode', { ...NEW_PC, mode: 'host' }), { mode: 'host' });
  await reply(page, 'agent_state', null);
  await settle(page);
  assert.deepEqual(await visible(page), ['host', 'open-settings']);
  assert.equal(await text(page, 'h-state'), 'Démarrage de l\'agent…');

  // The gear in mode host: the mode rows only, and "Terminé".
  await page.click('#open-settings');
  assert.deepEqual(await visible(page), ['settings', 'close-settings']);

  // A failed change when the file took the mode but the agent did not start: the page reads the
  // settings again and shows the agent's failure on the host tab too.
  page = await load(t, URL_SETTINGS);
  await reply(page, 'api_request GET /devices', { devices: [] });
  await page.click('#open-settings');
  await page.click('#mode-seg button:nth-child(3)');
  await fail(page, 'set_mode', 'L\'agent tourne déjà sur cet appareil.');
  await reply(page, 'load_settings', { ...URL_SETTINGS, mode: 'both' });
  await reply(page, 'agent_state', null);
  await settle(page);
  assert.equal(await text(page, 'mode-err'), 'L\'agent tourne déjà sur cet appareil.');
  assert.equal(await page.getAttribute('#mode-seg button:nth-child(3)', 'aria-checked'), 'true');
  await page.click('#cancel-settings');
  await reply(page, 'api_request GET /devices', { devices: [] });
  await page.click('#tab-host');
  assert.equal(await text(page, 'h-err'), 'L\'agent tourne déjà sur cet appareil.');
  assert.equal(await visible(page, ['h-state']).then((v) => v.length), 0);

  // Back to "control": the agent is no longer watched and its pill goes at once, also when an
  // answer of the agent's state was still on its way.
  await page.click('#open-settings');
  await page.clock.runFor(700);
  assert.deepEqual((await open(page)).filter((k) => k === 'agent_state'), ['agent_state']);
  await page.click('#mode-seg button:nth-child(1)');
  await reply(page, 'set_mode', URL_SETTINGS);
  await settle(page);
  await reply(page, 'agent_state', { link: 'online' });
  await page.clock.runFor(2100);
  assert.deepEqual((await open(page)).filter((k) => k === 'agent_state'), []);
  assert.deepEqual(await visible(page, ['host-pill', 'settings', 'tabs']), ['settings']);
  await page.click('#cancel-settings');
  await reply(page, 'api_request GET /devices', { devices: [] });
  assert.deepEqual(await visible(page, ['home', 'tabs', 'host-pill']), ['home']);

  // A refused autostart puts the switch back.
  await page.click('#open-settings');
  await page.click('.switch:has(#autostart)');
  assert.deepEqual(await fail(page, 'set_autostart', 'Entrée de démarrage impossible.'), { enabled: true });
  await settle(page);
  assert.equal(await page.isChecked('#autostart'), false);
  assert.equal(await text(page, 'mode-err'), 'Entrée de démarrage impossible.');
});

test('the device list', async (t) => {
  const page = await load(t, URL_SETTINGS);
  const markup = '<img src=x onerror="window.pwned=1">';
  await reply(page, 'api_request GET /devices', {
    devices: [
      device('__proto__', { name: markup }),
      device('d2', { online: false, platform: 'windows-laptop', granted: ['control_mouse'] }),
      device('d3', { paired: false }),
      device('d4', { name: '', granted: [], fingerprint: '' }),
      // No "paired" key: listed.
      Object.fromEntries(Object.entries(device('d5', { platform: 'windows-mini' })).filter(([k]) => k !== 'paired')),
    ],
  });
  await settle(page);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#devices .device')].map((row) => ({
    selected: row.classList.contains('selected'),
    name: row.querySelector('.name').textContent,
    meta: row.querySelector('.meta').textContent,
    caps: [...row.querySelectorAll('.cap')].map((b) => `${b.getAttribute('aria-label')}:${b.getAttribute('aria-pressed')}`)
      .concat([...row.querySelectorAll('.viewonly')].map((v) => v.textContent)),
    connect: [row.querySelector('.connect').disabled, row.querySelector('.connect').title],
  })));
  assert.deepEqual(await rows(), [
    { selected: true, name: markup, meta: 'Disponible·abcdef01', caps: ['Souris:true', 'Clavier:true'], connect: [false, 'Se connecter'] },
    { selected: false, name: 'PC d2', meta: 'Hors ligne·abcdef01', caps: ['Souris:true'], connect: [true, 'Cet appareil est hors ligne'] },
    { selected: false, name: 'd4', meta: 'Disponible', caps: ['Vue seule'], connect: [false, 'Se connecter'] },
    { selected: false, name: 'PC d5', meta: 'Disponible·abcdef01', caps: ['Souris:true', 'Clavier:true'], connect: [false, 'Se connecter'] },
  ]);
  assert.equal(await page.evaluate(() => window.pwned ?? document.querySelector('#devices img')), null);
  assert.deepEqual(await visible(page, ['preview', 'empty', 'list-err']), ['preview']);
  assert.equal(await text(page, 'p-name'), markup);
  assert.equal(await text(page, 'p-state'), 'PC de bureau · Disponible');
  assert.equal(await text(page, 'pill-text'), 'Connecté au serveur');

  // Switching "Souris" off for one device leaves the others alone; a click in a row selects it.
  await page.click('#devices .device:nth-child(1) .cap');
  await page.click('#devices .device:nth-child(4) .name');
  const after = await rows();
  assert.deepEqual(after.map((r) => [r.selected, r.caps.join()]), [
    [false, 'Souris:false,Clavier:true'], [false, 'Souris:true'], [false, 'Vue seule'], [true, 'Souris:true,Clavier:true']]);
  assert.equal(await text(page, 'p-state'), 'Mini PC · Disponible');

  // The kind chosen for a device is stored and drawn.
  await page.click('#p-kind button:nth-child(3)');
  assert.equal(await page.evaluate(() => localStorage.getItem('velmora-remote-kinds')), '{"d5":"laptop"}');
  assert.equal(await text(page, 'p-state'), 'PC portable · Disponible');
  assert.equal(await page.getAttribute('#art svg', 'aria-label'), 'PC portable');

  // A late failure never overwrites a newer success; a failure keeps the rows.
  await page.clock.runFor(8000);
  await crossed(page, 'api_request GET /devices', { devices: [device('d6')] }, 'Serveur injoignable : délai dépassé.');
  await settle(page);
  assert.deepEqual((await rows()).map((r) => r.name), ['PC d6']);
  assert.deepEqual(await visible(page, ['list-err']), []);
  assert.equal(await page.getAttribute('#pill', 'class'), 'pill ok');
  await page.clock.runFor(4000);
  await fail(page, 'api_request GET /devices', 'Serveur injoignable : délai dépassé.');
  await settle(page);
  assert.deepEqual((await rows()).map((r) => r.name), ['PC d6']);
  assert.deepEqual([await text(page, 'list-err'), await text(page, 'pill-text'), await page.getAttribute('#pill', 'class')],
    ['Serveur injoignable : délai dépassé.', 'Serveur injoignable', 'pill bad']);
  await page.clock.runFor(4000);
  await reply(page, 'api_request GET /devices', { devices: [] });
  await settle(page);
  assert.deepEqual(await visible(page, ['preview', 'empty', 'list-err']), ['empty']);
  assert.equal(await text(page, 'pill-text'), 'Connecté au serveur');
});

test('the device list waits while the document is not visible', async (t) => {
  const page = await load(t, URL_SETTINGS, { hidden: true });
  // Each start reads the list at once, whatever the visibility; the timer does not.
  await reply(page, 'api_request GET /devices', { devices: [] });
  await page.clock.runFor(12000);
  assert.deepEqual((await sent(page)).filter((k) => k.startsWith('api_request')), ['api_request GET /devices']);
});

test('pairing by code', async (t) => {
  const page = await load(t, URL_SETTINGS);
  await reply(page, 'api_request GET /devices', { devices: [] });
  await page.fill('#code', '48a3 9215');
  assert.equal(await page.inputValue('#code'), '483921');
  assert.equal(await page.isDisabled('#pair-btn'), false);

  await page.press('#code', 'Enter');
  assert.deepEqual(await fail(page, 'api_request POST /pair', 'Code d\'appairage inconnu ou expiré.'),
    { method: 'POST', path: '/pair', body: { code: '483921' } });
  await settle(page);
  assert.equal(await text(page, 'pair-err'), 'Code d\'appairage inconnu ou expiré.');
  assert.equal(await page.inputValue('#code'), '483921');
  assert.equal(await page.isDisabled('#pair-btn'), false);

  await page.click('#pair-btn');
  await reply(page, 'api_request POST /pair', { device: { name: '<b>Bureau</b>' } });
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  assert.deepEqual(await visible(page, ['pair-err', 'pair-ok']), ['pair-ok']);
  assert.equal(await text(page, 'pair-ok'), '<b>Bureau</b> est appairé.');
  assert.equal(await page.inputValue('#code'), '');
  assert.equal(await page.isDisabled('#pair-btn'), true);

  await page.fill('#code', '111111');
  await page.click('#pair-btn');
  await reply(page, 'api_request POST /pair', { device: {} });
  await settle(page);
  assert.equal(await text(page, 'pair-ok'), 'Appareil est appairé.');
});

test('the host tab follows the agent', async (t) => {
  const page = await load(t, { ...URL_SETTINGS, mode: 'host' });
  const base = { device_name: 'Poste', fingerprint: '0123456789abcdef', allow_mouse: true, allow_keyboard: false, consent: null, session: null };
  const poll = async (state) => {
    await page.clock.runFor(700);
    await reply(page, 'agent_state', state);
    await settle(page);
  };
  await reply(page, 'agent_state', { ...base, link: 'setup', pairing_code: null });
  await settle(page);
  assert.deepEqual(await visible(page, ['h-setup', 'h-pair', 'h-ready', 'h-perms', 'h-consent', 'h-state']), ['h-setup']);
  assert.equal(await text(page, 'h-name'), 'Poste · empreinte 01234567');
  assert.equal(await page.inputValue('#h-srv'), URL_SETTINGS.server);
  assert.deepEqual([await text(page, 'host-pill-text'), await page.getAttribute('#host-pill', 'class')], ['À configurer', 'pill warn']);

  // The setup form: a blank address is refused on the page; the key field is emptied once answered.
  await page.fill('#h-srv', '  ');
  await page.click('#h-save');
  assert.equal(await text(page, 'h-err'), 'Saisis l\'adresse du serveur.');
  assert.deepEqual((await open(page)).filter((k) => k === 'agent_command'), []);
  await page.fill('#h-srv', 'rdv.example.net');
  await page.fill('#h-key', 'agent-key');
  await page.click('#h-save');
  assert.deepEqual(await fail(page, 'agent_command', 'L\'agent ne tourne pas.'),
    { command: { type: 'configure', server: 'rdv.example.net', api_key: 'agent-key' } });
  await settle(page);
  assert.equal(await page.inputValue('#h-key'), '');
  assert.equal(await text(page, 'h-err'), 'L\'agent ne tourne pas.');

  // A pairing code with its validity, in the tab and the header.
  await poll({ ...base, link: 'unpaired', pairing_code: '483921', pairing_expires_ms: T0 + 700 + 125000 });
  assert.deepEqual(await visible(page, ['h-setup', 'h-pair', 'h-ready', 'h-perms', 'h-err']), ['h-pair', 'h-perms']);
  assert.equal(await text(page, 'h-code'), '483 921');
  assert.equal(await text(page, 'h-code-left'), 'Valable encore 2:05.');
  assert.equal(await text(page, 'host-pill-text'), 'Code 483 921');
  await poll({ ...base, link: 'unpaired', pairing_code: '483921', pairing_expires_ms: T0 });
  assert.equal(await text(page, 'h-code-left'), 'Code expiré : un nouveau va s\'afficher.');

  // A late failed read never overwrites a newer state.
  await page.clock.runFor(1400);
  await crossed(page, 'agent_state', { ...base, link: 'online' }, 'boom');
  await settle(page);
  assert.deepEqual(await visible(page, ['h-ready', 'h-state', 'h-perms', 'host-pill']), ['h-ready', 'h-perms', 'host-pill']);
  assert.equal(await text(page, 'host-pill-text'), 'Disponible');

  // The switches: a change sends both; a poll does not reset the one with the focus.
  await page.click('.switch:has(#h-keyboard)');
  assert.deepEqual(await reply(page, 'agent_command', null), { command: { type: 'set_allow', mouse: true, keyboard: true } });
  await reply(page, 'agent_state', { ...base, link: 'online', allow_mouse: false, allow_keyboard: false });
  await settle(page);
  assert.deepEqual([await page.isChecked('#h-mouse'), await page.isChecked('#h-keyboard')], [false, true]);
  // A state read before a change reached the agent does not undo it, even once the switch has
  // lost the focus (two switches clicked in quick turn); the state read after it counts again.
  await page.clock.runFor(700);
  await page.click('.switch:has(#h-mouse)');
  await page.evaluate(() => document.activeElement.blur());
  await reply(page, 'agent_state', { ...base, link: 'online', allow_mouse: false, allow_keyboard: true });
  await settle(page);
  assert.deepEqual([await page.isChecked('#h-mouse'), await page.isChecked('#h-keyboard')], [true, true]);
  assert.deepEqual(await reply(page, 'agent_command', null), { command: { type: 'set_allow', mouse: true, keyboard: true } });
  await reply(page, 'agent_state', { ...base, link: 'online', allow_mouse: true, allow_keyboard: false });
  await settle(page);
  assert.deepEqual([await page.isChecked('#h-mouse'), await page.isChecked('#h-keyboard')], [true, false]);

  // A consent request: its card, its countdown, and the answer to the request shown.
  const consent = { session_id: 'sess-1', permissions: ['view_screen', 'control_mouse'], since_ms: T0 };
  await poll({ ...base, link: 'online', consent });
  assert.equal(await text(page, 'h-consent-what'), 'voir l\'écran, utiliser la souris');
  const now = await page.evaluate(() => Date.now());
  assert.equal(await text(page, 'h-consent-left'),
    `Sans réponse dans ${60 - Math.round((now - T0) / 1000)} s, la demande est refusée.`);
  await page.click('#h-refuse');
  assert.deepEqual(await reply(page, 'agent_command', null), { command: { type: 'consent', session_id: 'sess-1', accept: false } });
  // A command is followed at once by a read of the state.
  await reply(page, 'agent_state', { ...base, link: 'online', consent: { ...consent, session_id: 'sess-2' } });
  await settle(page);
  await page.click('#h-accept');
  assert.deepEqual(await reply(page, 'agent_command', null), { command: { type: 'consent', session_id: 'sess-2', accept: true } });
  await reply(page, 'agent_state', { ...base, link: 'online', session: { session_id: 'sess-2', permissions: ['view_screen'], state: 'connected' } });
  await settle(page);
  assert.deepEqual(await visible(page, ['h-consent', 'h-session-card']), ['h-session-card']);
  assert.equal(await text(page, 'h-session-what'), 'Contrôle en cours : voir l\'écran.');
  assert.deepEqual([await text(page, 'host-pill-text'), await page.getAttribute('#host-pill', 'class')], ['Contrôlé', 'pill bad']);
  await page.click('#h-stop');
  assert.deepEqual(await reply(page, 'agent_command', null), { command: { type: 'stop_session' } });
  await reply(page, 'agent_state', { ...base, link: 'online' });

  // The error screen, with the setup form back so that a refused key can be corrected: it starts
  // from the agent's server and an empty key, and keeps what the user types through the polls.
  await page.evaluate(() => { document.getElementById('h-key').value = 'stale'; });
  const refused = { ...base, server: 'https://rdv.other.net', link: 'error', link_detail: '' };
  await poll(refused);
  assert.equal(await text(page, 'h-err'), 'Connexion impossible.');
  assert.deepEqual(await visible(page, ['h-setup', 'h-err', 'h-perms']), ['h-setup', 'h-err', 'h-perms']);
  assert.deepEqual([await page.inputValue('#h-srv'), await page.inputValue('#h-key')], ['https://rdv.other.net', '']);
  await page.fill('#h-key', 'right-key');
  await poll(refused);
  await page.click('#h-save');
  assert.deepEqual(await reply(page, 'agent_command', null),
    { command: { type: 'configure', server: 'https://rdv.other.net', api_key: 'right-key' } });
  await reply(page, 'agent_state', { ...base, link: 'connecting' });
  await settle(page);
  assert.deepEqual(await visible(page, ['h-setup', 'h-err', 'h-state']), ['h-state']);

  // No agent at all.
  await poll(null);
  assert.deepEqual(await visible(page, ['h-state', 'h-perms', 'h-consent', 'host-pill']), ['h-state']);
});

test('a consent request in mode "both" brings up the host tab once', async (t) => {
  const consent = { session_id: 'sess-1', permissions: ['view_screen'], since_ms: T0 };
  // Held on the forced settings screen, the request shows in the header's pill only.
  let page = await load(t, { ...NEW_PC, mode: 'both' });
  await reply(page, 'agent_state', { link: 'online', consent });
  await settle(page);
  assert.deepEqual(await visible(page, ['settings', 'tabs', 'host', 'host-pill']), ['settings', 'host-pill']);

  page = await load(t, { ...URL_SETTINGS, mode: 'both' });
  await reply(page, 'agent_state', { link: 'online' });
  await reply(page, 'api_request GET /devices', { devices: [] });
  await settle(page);
  assert.deepEqual(await visible(page, ['home', 'tabs', 'host']), ['home', 'tabs']);

  await page.clock.runFor(700);
  await reply(page, 'agent_state', { link: 'online', consent });
  await settle(page);
  assert.deepEqual(await visible(page, ['home', 'tabs', 'host', 'h-consent']), ['tabs', 'host', 'h-consent']);

  await page.click('#tab-control');
  await page.clock.runFor(700);
  await reply(page, 'agent_state', { link: 'online', consent });
  await settle(page);
  assert.deepEqual(await visible(page, ['home', 'host']), ['home']);
  assert.equal(await page.evaluate(() => document.getElementById('tab-host').classList.contains('badge')), true);

  await page.click('#tab-host');
  assert.equal(await page.evaluate(() => document.getElementById('tab-host').classList.contains('badge')), false);
});
