// The page's controller: its state, the screens (settings, control tab, host tab), the device
// list with pairing, the host tab that shows and drives this device's agent, and the load
// sequence. It reaches the program only through the shell's command bridge.
//
// Every text that comes from the server or the agent goes into the page as text (textContent,
// setAttribute), never as markup: script in this page can accept a remote-control session.
import { createRequest, stateText } from './session.js';
import './tools.js';
import {
  MODES, canControl, canHost, hasTabs, activeTab, formatCode, secondsLeft, clockText, hostScreen,
  permissionText, hostBadge, consentSecondsLeft,
} from './host.js';
import { KINDS, kindEntry, guessKind, loadKinds, saveKind, machineSvg } from './machines.js';

// The shell's command bridge, absent when the page runs outside the program, and the request
// object through which every call of the rendezvous server goes.
export const invoke = globalThis.velmora?.invoke;
export const request = invoke ? createRequest(invoke) : null;

// The optional permissions a controller can ask for; view_screen is always asked for.
export const PERMISSIONS = Object.freeze([
  Object.freeze({ id: 'control_mouse', label: 'Souris', icon: 'i-mouse' }),
  Object.freeze({ id: 'control_keyboard', label: 'Clavier', icon: 'i-keyboard' }),
]);
export const MOVE_INTERVAL_MS = 30;

const LIST_MS = 4000;
const HOST_MS = 700;
const TEXT_UNEXPECTED = 'Erreur inattendue.';

// ---- State --------------------------------------------------------------------------------

let settings = { server: '', configured: false, mode: 'control', autostart: false };
let wantedTab = 'control';
let hostState = null;
let hostError = '';
let hostTimer = null;
let hostAsking = null;
let editing = false;
let devices = [];
let timer = null;
const off = new Map();
// Set and cleared by the viewer: the session being opened ({ id: the device id, state: its
// session state }), the running session, and its tools.
let connecting = null;
let live = null;
let tools = null;
let selectedId = null;
const kinds = loadKinds();
let toastTimer = null;

// Polls whose answers may arrive out of order: the number of the last call sent and of the last
// answer applied. An answer older than the one applied is dropped, and stopping a poll drops
// the answers still on their way.
const listPoll = { sent: 0, applied: 0 };
const hostPoll = { sent: 0, applied: 0 };
// The text of the host tab's last refused action, kept until the next action or another screen.
let hostNotice = '';
let shownHostScreen = null;

// ---- Helpers ------------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function show(element, on) {
  element.hidden = !on;
}

function message(error) {
  if (typeof error === 'string' && error) return error;
  if (typeof error?.message === 'string' && error.message) return error.message;
  return TEXT_UNEXPECTED;
}

function showError(element, text) {
  element.textContent = text || '';
  show(element, Boolean(text));
}

function icon(symbol, extra = '') {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', `i ${extra}`.trim());
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', `#${symbol}`);
  svg.append(use);
  return svg;
}

function el(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = text;
  return element;
}

function pill(tone, text) {
  const element = $('pill');
  show(element, Boolean(text));
  element.className = tone ? `pill ${tone}` : 'pill';
  $('pill-text').textContent = text || '';
}

function toast(text, tone) {
  const element = $('toast');
  element.textContent = text;
  element.className = tone ? `toast ${tone}` : 'toast';
  show(element, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show(element, false), tone === 'bad' ? 6000 : 3500);
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const textOf = (value) => (typeof value === 'string' ? value : '');

function applySettings(view) {
  if (!isObject(view)) return;
  settings = {
    server: textOf(view.server),
    configured: view.configured === true,
    mode: textOf(view.mode),
    autostart: view.autostart === true,
  };
}

const currentMode = () => settings.mode || 'control';

// ---- Screens ------------------------------------------------------------------------------

function render() {
  const mode = currentMode();
  const tab = activeTab(mode, wantedTab);
  // Without controller settings the control tab is the settings screen. A PC that also hosts
  // keeps its tabs, so a consent request on the host tab is never hidden behind it.
  const forced = canControl(mode) && !settings.configured;
  const inSettings = editing || (forced && tab === 'control');
  const onControl = !inSettings && tab === 'control';
  const onHost = !inSettings && tab === 'host';
  const inSession = onControl && Boolean(live);

  show($('settings'), inSettings);
  show($('setup'), inSettings && canControl(mode));
  show($('save'), canControl(mode));
  show($('home'), onControl && !live);
  show($('viewer'), onControl && Boolean(live));
  show($('host'), onHost);
  show($('tabs'), hasTabs(mode) && !editing);
  show($('open-settings'), !editing && !live && (settings.configured || !canControl(mode)));
  show($('host-tip'), mode === 'control');
  show($('sub-idle'), !inSession);
  for (const id of ['sub-live', 'v-caps', 'v-tools', 'disconnect']) show($(id), inSession);
  show($('cancel-settings'), settings.configured && canControl(mode));
  show($('close-settings'), !canControl(mode));

  $('tab-control').setAttribute('aria-selected', String(tab === 'control'));
  $('tab-host').setAttribute('aria-selected', String(tab === 'host'));
  document.body.classList.toggle('live', inSession);
  $('key-opt').textContent = settings.configured ? '(laisse vide pour garder la clé enregistrée)' : '';

  if (onControl) {
    if (inSession) pill();
    startPolling();
  } else {
    pill();
    stopPolling();
  }
  if (onControl && !live) renderDevices();
  if (inSettings) renderMode();
  if (onHost) renderHost();
  renderTabBadge();
}

function renderMode() {
  const mode = currentMode();
  const seg = $('mode-seg');
  seg.replaceChildren(...MODES.map((entry) => {
    const button = el('button');
    button.type = 'button';
    button.setAttribute('role', 'radio');
    button.setAttribute('aria-checked', String(entry.id === mode));
    button.append(icon(entry.icon), el('span', null, entry.label));
    button.addEventListener('click', () => changeMode(entry.id));
    return button;
  }));
  $('mode-hint').textContent = MODES.find((entry) => entry.id === mode)?.hint ?? '';
  $('autostart').checked = settings.autostart;
}

// Starts or stops watching the agent to match the stored mode.
function followMode() {
  if (canHost(currentMode())) {
    watchHost();
  } else {
    unwatchHost();
  }
}

async function changeMode(mode) {
  showError($('mode-err'), '');
  let failure = null;
  try {
    applySettings(await invoke('set_mode', { mode }));
  } catch (error) {
    failure = message(error);
    showError($('mode-err'), failure);
    // The shell may have stored the mode and then failed to start the agent: the page follows
    // what the file holds.
    try {
      applySettings(await invoke('load_settings'));
    } catch {
      // The settings stay as they were.
    }
  }
  const stored = currentMode();
  followMode();
  if (!hasTabs(stored)) wantedTab = canHost(stored) ? 'host' : 'control';
  // A failure after the mode was stored is the agent's start failing: the host tab shows it.
  hostError = failure && stored === mode && canHost(stored) ? failure : '';
  render();
}

async function changeAutostart() {
  const box = $('autostart');
  showError($('mode-err'), '');
  try {
    applySettings(await invoke('set_autostart', { enabled: box.checked }));
  } catch (error) {
    showError($('mode-err'), message(error));
    box.checked = settings.autostart;
  }
}

function toggleKey() {
  const field = $('key');
  const button = $('key-toggle');
  const reveal = field.type === 'password';
  field.type = reveal ? 'text' : 'password';
  button.setAttribute('aria-pressed', String(reveal));
  button.setAttribute('aria-label', reveal ? 'Masquer la clé' : 'Afficher la clé');
  button.replaceChildren(icon(reveal ? 'i-eye-off' : 'i-eye'));
}

async function save() {
  const button = $('save');
  showError($('setup-err'), '');
  button.disabled = true;
  $('save-label').textContent = 'Connexion…';
  try {
    applySettings(await invoke('save_settings', { server: $('srv').value, key: $('key').value }));
    $('key').value = '';
    editing = false;
    render();
  } catch (error) {
    showError($('setup-err'), message(error));
  } finally {
    button.disabled = false;
    $('save-label').textContent = 'Se connecter';
  }
}

// ---- Device list and pairing --------------------------------------------------------------

async function refresh() {
  if (!settings.configured || editing || live) return;
  const mine = ++listPoll.sent;
  let answer;
  let failure = null;
  try {
    answer = await request.api('/devices');
  } catch (error) {
    failure = message(error);
  }
  if (mine <= listPoll.applied || live) return;
  listPoll.applied = mine;
  if (failure !== null) {
    showError($('list-err'), failure);
    pill('bad', 'Serveur injoignable');
    return;
  }
  devices = Array.isArray(answer?.devices) ? answer.devices.filter(isObject) : [];
  if (!connecting) renderDevices();
  showError($('list-err'), '');
  pill('ok', 'Connecté au serveur');
}

function startPolling() {
  if (timer !== null) return;
  timer = setInterval(() => {
    if (document.visibilityState === 'visible') refresh();
  }, LIST_MS);
  refresh();
}

function stopPolling() {
  clearInterval(timer);
  timer = null;
  listPoll.applied = listPoll.sent;
}

const shownName = (device) => textOf(device.name) || String(device.device_id ?? '');
const granted = (device) => (Array.isArray(device.granted) ? device.granted : []);

function chosenPermissions(device) {
  const switchedOff = off.get(device.device_id);
  return PERMISSIONS.filter((p) => granted(device).includes(p.id) && !switchedOff?.has(p.id));
}

function toggleOff(device, permission) {
  let switchedOff = off.get(device.device_id);
  if (!switchedOff) {
    switchedOff = new Set();
    off.set(device.device_id, switchedOff);
  }
  if (switchedOff.has(permission)) switchedOff.delete(permission);
  else switchedOff.add(permission);
  renderDevices();
}

function deviceRow(device) {
  const online = device.online === true;
  const row = el('li', device.device_id === selectedId ? 'device selected' : 'device');

  const who = el('div');
  const meta = el('div', online ? 'meta on' : 'meta');
  meta.append(el('span', 'dot'), el('span', null, online ? 'Disponible' : 'Hors ligne'));
  const fingerprint = textOf(device.fingerprint);
  if (fingerprint) meta.append(el('span', 'sep', '·'), el('span', 'fp', fingerprint.slice(0, 8)));
  who.append(el('span', 'name', shownName(device)), meta);

  const caps = el('div', 'caps');
  if (connecting && connecting.id === device.device_id) {
    const wait = el('span', 'wait');
    wait.setAttribute('role', 'status');
    wait.append(icon('i-spin', 'spin'), document.createTextNode(stateText(connecting.state)));
    caps.append(wait);
  } else {
    const chosen = chosenPermissions(device);
    const offered = PERMISSIONS.filter((p) => granted(device).includes(p.id));
    for (const permission of offered) {
      const on = chosen.includes(permission);
      const toggle = el('button', 'cap');
      toggle.type = 'button';
      toggle.append(icon(permission.icon));
      toggle.setAttribute('aria-label', permission.label);
      toggle.setAttribute('aria-pressed', String(on));
      toggle.title = `${permission.label} : ${on ? 'activée' : 'désactivée'}`;
      toggle.disabled = Boolean(connecting);
      toggle.addEventListener('click', () => toggleOff(device, permission.id));
      caps.append(toggle);
    }
    if (offered.length === 0) {
      const viewOnly = el('span', 'viewonly');
      viewOnly.title = 'Cet appareil n\'autorise que la consultation de l\'écran';
      viewOnly.append(icon('i-eye'), document.createTextNode('Vue seule'));
      caps.append(viewOnly);
    }
  }

  const connect = el('button', 'connect');
  connect.type = 'button';
  connect.append(icon('i-play'), document.createTextNode('Se connecter'));
  connect.setAttribute('aria-label', `Se connecter à ${shownName(device)}`);
  connect.title = online ? 'Se connecter' : 'Cet appareil est hors ligne';
  connect.disabled = Boolean(connecting) || device.paired === false || !online;
  connect.addEventListener('click', () => connectTo(device));

  row.append(who, caps, connect);
  row.addEventListener('click', (event) => {
    if (event.target.closest('button')) return;
    selectedId = device.device_id;
    renderDevices();
  });
  return row;
}

function renderDevices() {
  const listed = devices.filter((device) => device.paired !== false);
  if (!listed.some((device) => device.device_id === selectedId)) {
    selectedId = listed.length ? listed[0].device_id : null;
  }
  $('devices').replaceChildren(...listed.map(deviceRow));
  show($('empty'), listed.length === 0);
  renderPreview(listed.find((device) => device.device_id === selectedId) ?? null);
}

function renderPreview(device) {
  show($('preview'), Boolean(device));
  if (!device) return;
  const online = device.online === true;
  const kind = kinds.get(String(device.device_id)) ?? guessKind(device);
  const current = kindEntry(kind);
  // machineSvg builds the drawing from its own constants only.
  $('art').innerHTML = machineSvg(kind, online);
  $('p-name').textContent = shownName(device);
  const state = $('p-state');
  state.className = online ? 'pstate on' : 'pstate';
  state.replaceChildren(el('span', 'dot'),
    document.createTextNode(`${current.title} · ${online ? 'Disponible' : 'Hors ligne'}`));
  $('p-kind').replaceChildren(...KINDS.map((entry) => {
    const button = el('button', null, entry.label);
    button.type = 'button';
    button.setAttribute('role', 'radio');
    button.setAttribute('aria-checked', String(entry === current));
    button.addEventListener('click', () => {
      kinds.set(String(device.device_id), entry.id);
      saveKind(device.device_id, entry.id);
      renderPreview(device);
    });
    return button;
  }));
}

function pairingDigits(text) {
  return (String(text).match(/[0-9]/g) ?? []).slice(0, 6).join('');
}

function pairInput() {
  const field = $('code');
  field.value = pairingDigits(field.value);
  $('pair-btn').disabled = field.value.length !== 6;
}

async function pair(event) {
  event.preventDefault();
  const code = pairingDigits($('code').value);
  if (code.length !== 6) return;
  const button = $('pair-btn');
  showError($('pair-err'), '');
  show($('pair-ok'), false);
  button.disabled = true;
  try {
    const answer = await request.post('/pair', { code });
    $('code').value = '';
    $('pair-ok').textContent = `${textOf(answer?.device?.name) || 'Appareil'} est appairé.`;
    show($('pair-ok'), true);
    refresh();
  } catch (error) {
    showError($('pair-err'), message(error));
    button.disabled = false;
  }
}

// ---- Host tab -----------------------------------------------------------------------------

async function startHost() {
  hostError = '';
  try {
    await invoke('agent_start');
  } catch (error) {
    hostError = message(error);
  }
  watchHost();
}

function watchHost() {
  if (hostTimer !== null || !invoke) return;
  hostTimer = setInterval(pollHost, HOST_MS);
  pollHost();
}

// Stops watching the agent: the state, the answers still on their way and the pill go.
function unwatchHost() {
  clearInterval(hostTimer);
  hostTimer = null;
  hostPoll.applied = hostPoll.sent;
  hostState = null;
  renderHostPill();
}

async function pollHost() {
  const mine = ++hostPoll.sent;
  let state = null;
  try {
    state = await invoke('agent_state');
  } catch {
    state = null;
  }
  if (mine <= hostPoll.applied) return;
  hostPoll.applied = mine;
  hostState = isObject(state) ? state : null;
  announceConsent();
  renderHostPill();
  if (!$('host').hidden) renderHost();
}

function renderHostPill() {
  const badge = hostBadge(hostState);
  const element = $('host-pill');
  const on = Boolean(badge) && (!live || Boolean(hostState?.session));
  show(element, on);
  if (!on) return;
  element.className = `pill ${badge.tone}`;
  $('host-pill-text').textContent = badge.text;
}

const pendingConsent = () => (isObject(hostState?.consent) ? hostState.consent : null);

function announceConsent() {
  const asking = pendingConsent()?.session_id ?? null;
  if (asking !== null && asking !== hostAsking && !editing) {
    if (live) {
      toast('Une demande de contrôle attend ton accord sur « Cet appareil ».');
    } else if (currentMode() === 'both') {
      wantedTab = 'host';
      render();
    }
  }
  hostAsking = asking;
  renderTabBadge();
}

function renderTabBadge() {
  const waiting = hostAsking !== null && activeTab(currentMode(), wantedTab) !== 'host';
  $('tab-host').classList.toggle('badge', waiting);
}

async function hostCommand(command) {
  hostNotice = '';
  try {
    await invoke('agent_command', { command });
  } catch (error) {
    hostNotice = message(error);
    showError($('h-err'), hostNotice);
    return;
  }
  pollHost();
}

function sendAllow() {
  return hostCommand({ type: 'set_allow', mouse: $('h-mouse').checked, keyboard: $('h-keyboard').checked });
}

function answerConsent(accept) {
  const consent = pendingConsent();
  if (!consent) return;
  hostCommand({ type: 'consent', session_id: consent.session_id, accept });
}

async function configureAgent() {
  const server = $('h-srv').value;
  if (!server.trim()) {
    hostNotice = 'Saisis l\'adresse du serveur.';
    showError($('h-err'), hostNotice);
    return;
  }
  showError($('h-err'), '');
  await hostCommand({ type: 'configure', server, api_key: $('h-key').value });
  $('h-key').value = '';
}

function renderHost() {
  const state = hostState;
  const now = Date.now();
  const screen = hostScreen(state, now);
  if (screen !== shownHostScreen) hostNotice = '';
  shownHostScreen = screen;

  const detail = textOf(state?.link_detail);
  showError($('h-err'), screen === 'error' ? detail || 'Connexion impossible.' : hostNotice || hostError);
  $('h-name').textContent = state
    ? `${textOf(state.device_name)} · empreinte ${textOf(state.fingerprint).slice(0, 8)}` : '';

  show($('h-setup'), screen === 'setup');
  const address = $('h-srv');
  // A field being typed into is left alone.
  if (screen === 'setup' && !address.value && document.activeElement !== address) {
    address.value = settings.server;
  }
  show($('h-pair'), screen === 'pairing');
  show($('h-ready'), screen === 'ready');

  let waiting = '';
  if (screen === 'off' && !hostError) waiting = 'Démarrage de l\'agent…';
  if (screen === 'connecting') waiting = 'Connexion au serveur…';
  $('h-state').textContent = waiting;
  show($('h-state'), Boolean(waiting));

  if (screen === 'pairing') {
    $('h-code').textContent = formatCode(state.pairing_code);
    const left = secondsLeft(state.pairing_expires_ms, now);
    $('h-code-left').textContent = left > 0
      ? `Valable encore ${clockText(left)}.` : 'Code expiré : un nouveau va s\'afficher.';
  }

  const consent = pendingConsent();
  show($('h-consent'), Boolean(consent));
  if (consent) {
    $('h-consent-what').textContent = permissionText(consent.permissions);
    $('h-consent-left').textContent =
      `Sans réponse dans ${consentSecondsLeft(consent.since_ms, now)} s, la demande est refusée.`;
  }
  const session = isObject(state?.session) ? state.session : null;
  show($('h-session-card'), Boolean(session));
  if (session) {
    $('h-session-what').textContent = `Contrôle en cours : ${permissionText(session.permissions)}.`;
  }

  show($('h-perms'), Boolean(state) && screen !== 'setup');
  if (state) {
    // A switch just clicked keeps the user's state while it has the focus.
    for (const [id, on] of [['h-mouse', state.allow_mouse], ['h-keyboard', state.allow_keyboard]]) {
      const box = $(id);
      if (document.activeElement !== box) box.checked = on === true;
    }
  }
}

// ---- Session and viewer -------------------------------------------------------------------

// A device row's "Se connecter" button. The viewer opens the session here, asking for
// view_screen and the ids of chosenPermissions(device).
function connectTo(device) {
  void device;
}

// ---- Load ---------------------------------------------------------------------------------

function listen() {
  $('tab-control').addEventListener('click', () => {
    wantedTab = 'control';
    render();
  });
  $('tab-host').addEventListener('click', () => {
    wantedTab = 'host';
    render();
  });
  $('open-settings').addEventListener('click', () => {
    editing = true;
    $('srv').value = settings.server;
    showError($('setup-err'), '');
    render();
  });
  $('open-mode').addEventListener('click', () => {
    editing = true;
    render();
  });
  for (const id of ['cancel-settings', 'close-settings']) {
    $(id).addEventListener('click', () => {
      editing = false;
      render();
    });
  }
  $('save').addEventListener('click', save);
  for (const id of ['srv', 'key']) {
    $(id).addEventListener('keydown', (event) => {
      if (event.key === 'Enter') save();
    });
  }
  $('key-toggle').addEventListener('click', toggleKey);
  $('autostart').addEventListener('change', changeAutostart);

  $('code').addEventListener('input', pairInput);
  $('pair-form').addEventListener('submit', pair);

  $('h-save').addEventListener('click', configureAgent);
  $('h-newcode').addEventListener('click', () => hostCommand({ type: 'new_pairing_code' }));
  $('h-accept').addEventListener('click', () => answerConsent(true));
  $('h-refuse').addEventListener('click', () => answerConsent(false));
  $('h-stop').addEventListener('click', () => hostCommand({ type: 'stop_session' }));
  $('h-mouse').addEventListener('change', sendAllow);
  $('h-keyboard').addEventListener('change', sendAllow);
}

async function start() {
  if (!invoke) {
    show($('settings'), true);
    show($('setup'), true);
    showError($('setup-err'),
      'La connexion au serveur n\'est possible que dans l\'application VELMORA Zivaze, pas dans un navigateur.');
    $('save').disabled = true;
    return;
  }
  listen();
  invoke('app_version').then((version) => {
    $('ver').textContent = `v${version}`;
    show($('ver'), true);
  }, () => {});
  try {
    applySettings(await invoke('load_settings'));
  } catch {
    // The shell answers the defaults when its file cannot be read; so does the page.
  }
  $('srv').value = settings.server;
  const mode = currentMode();
  wantedTab = canHost(mode) && !canControl(mode) ? 'host' : 'control';
  render();
  if (canHost(mode)) {
    await startHost();
    render();
  }
}

start();
