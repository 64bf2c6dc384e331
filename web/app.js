// The page's controller: its state, the screens (settings, control tab, host tab), the device
// list with pairing, the host tab that shows and drives this device's agent, the viewer of a
// remote session, and the load sequence. It reaches the program only through the shell's command
// bridge.
//
// The viewer's pure helpers are exported, and the page starts only where there is a document,
// so the module can be imported by itself to test them.
//
// Every text that comes from the server or the agent goes into the page as text (textContent,
// setAttribute), never as markup: script in this page can accept a remote-control session.
import {
  createRequest, stateText, openSession, pointerMessage, wheelMessage, keyMessage, textMessages,
  NewestFrameDecoder, decodeJpeg, CHANNEL_MESSAGE_MAX_BYTES,
} from './session.js';
import {
  PRESETS, PRESET_ORDER, streamMessage, AutoQuality, LatencyMeter, FpsMeter, latencyTone, statsTitle,
  stillScreen, SHORTCUTS, shortcutMessages, stuckKeys, ClipboardSync, screenLabel, utf8Length,
} from './tools.js';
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
// The session being opened, which can be given up: its device id, its abort controller and the
// opening's promise.
let opening = null;
// The devices whose last session is still being ended on the server: device id to { wait, text },
// the text telling in the device's row why it waits. The server refuses a new session with such a
// device as busy until then; every other device can be connected at once.
const closing = new Map();
let selectedId = null;
const kinds = loadKinds();
let toastTimer = null;

// Polls whose answers may arrive out of order: the number of the last call sent and of the last
// answer applied. An answer older than the one applied is dropped, and stopping a poll drops
// the answers still on their way.
const listPoll = { sent: 0, applied: 0 };
const hostPoll = { sent: 0, applied: 0 };
// The switches' changes on their way to the agent, and the first poll whose answer can show the
// last one: an answer read before a change would undo it.
let allowing = 0;
let allowFrom = 0;
// The text of the host tab's last refused action, kept until the next action or another screen.
let hostNotice = '';
let shownHostScreen = null;
// Why the user's last connection failed: shown above the device list in place of the list's own
// errors, through its refreshes, until the user's next action.
let connectError = '';
// The list's last failure, until a list call succeeds. A connection that failed with the same
// text failed for the same reason, the server out of reach, so its error goes with the list's.
let listFailure = '';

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
  // A PC that controls needs its server settings before anything else.
  const inSettings = editing || (canControl(mode) && !settings.configured);
  const onControl = !inSettings && tab === 'control';
  const onHost = !inSettings && tab === 'host';
  const inSession = onControl && Boolean(live);

  show($('settings'), inSettings);
  show($('setup'), inSettings && canControl(mode));
  show($('save'), canControl(mode));
  show($('home'), onControl && !live);
  show($('viewer'), onControl && Boolean(live));
  show($('host'), onHost);
  show($('tabs'), hasTabs(mode) && !inSettings);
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
  // A PC that no longer controls never keeps an outgoing session out of sight.
  if (!canControl(mode)) endOutgoing();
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
    listFailure = failure;
    showError($('list-err'), connectError || failure);
    pill('bad', 'Serveur injoignable');
    return;
  }
  if (connectError === listFailure) connectError = '';
  listFailure = '';
  devices = Array.isArray(answer?.devices) ? answer.devices.filter(isObject) : [];
  if (!connecting) renderDevices();
  showError($('list-err'), connectError);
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
  const ending = closing.get(device.device_id);
  let waiting = null;
  if (connecting && connecting.id === device.device_id) waiting = stateText(connecting.state);
  else if (ending) waiting = ending.text;
  if (waiting !== null) {
    const wait = el('span', 'wait');
    wait.setAttribute('role', 'status');
    wait.append(icon('i-spin', 'spin'), document.createTextNode(waiting));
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
  connect.disabled = Boolean(connecting) || Boolean(ending) || device.paired === false || !online;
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

async function sendAllow() {
  allowing += 1;
  allowFrom = Infinity;
  try {
    await hostCommand({ type: 'set_allow', mouse: $('h-mouse').checked, keyboard: $('h-keyboard').checked });
  } finally {
    allowing -= 1;
    // The poll that follows the command's answer is the first to read the change.
    if (allowing === 0) allowFrom = hostPoll.sent;
  }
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
  const entered = screen !== shownHostScreen;
  if (entered) hostNotice = '';
  shownHostScreen = screen;

  const detail = textOf(state?.link_detail);
  showError($('h-err'), screen === 'error' ? hostNotice || detail || 'Connexion impossible.' : hostNotice || hostError);
  $('h-name').textContent = state
    ? `${textOf(state.device_name)} · empreinte ${textOf(state.fingerprint).slice(0, 8)}` : '';

  // After a failed link the setup form comes back, so that a wrong address or key can be
  // corrected: it starts from the agent's server and an empty key.
  show($('h-setup'), screen === 'setup' || screen === 'error');
  const address = $('h-srv');
  // A field being typed into is left alone.
  if (screen === 'setup' && !address.value && document.activeElement !== address) {
    address.value = settings.server;
  }
  if (screen === 'error' && entered) {
    if (document.activeElement !== address) address.value = textOf(state.server);
    $('h-key').value = '';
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
    // A switch just clicked keeps the user's state while it has the focus, and both keep it
    // until an answer read after the change comes.
    const current = hostPoll.applied >= allowFrom;
    for (const [id, on] of [['h-mouse', state.allow_mouse], ['h-keyboard', state.allow_keyboard]]) {
      const box = $(id);
      if (current && document.activeElement !== box) box.checked = on === true;
    }
  }
}

// ---- Session and viewer -------------------------------------------------------------------

// Viewer state: the open toolbar menu, full screen, the decode of the newest frame, the last
// sent move, the keys and buttons pressed at the agent, the composed texts waiting for their
// place among the keys, and the number of the last connection started, which voids the callbacks
// of any earlier one.
let menu = null;
let fullscreen = false;
const frameDecoder = new NewestFrameDecoder(decodeJpeg, (picture, frame) => drawPicture(picture, frame));
let lastMove = null;
let held = null;
let composed = null;
let attempt = 0;
let peekTimer = null;
let context2d = null;

const PREF_PREFIX = 'velmora-remote-';
// What a device's row says while its last session is being ended on the server.
const TEXT_GIVING_UP = 'Annulation…';
const TEXT_ENDING = 'Fin de la session…';
const TEXT_CLICK_SCREEN = 'Clique sur l\'écran pour envoyer le clavier à l\'appareil.';
const TEXT_SHORTCUT_NOTE = 'Ctrl + Alt + Suppr est réservé à Windows : il ne peut pas être envoyé à distance.';
const DENIED_GAP_MS = 4000;
// Without a frame or a pong for this long, the meters show that the device is silent.
export const SILENT_MS = 3000;
const TEXT_SILENT = 'aucune nouvelle de l\'appareil depuis 3 s';
const SHORTCUT_STEP_MS = 25;
const PEEK_MS = 700;
// A decoded frame beyond this size on either side is not drawn: the canvas never grows past it.
export const FRAME_MAX_SIDE = 8192;

// The stage's ratio as the style property takes it, from finite positive sizes only; else null.
export function ratioText(width, height) {
  const usable = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
  return usable(width) && usable(height) ? (width / height).toFixed(4) : null;
}

export function frameFits(width, height) {
  return width > 0 && height > 0 && width <= FRAME_MAX_SIDE && height <= FRAME_MAX_SIDE;
}

// A new tools record for a connection, with the stored preferences { quality, clip }.
export function makeTools(prefs = {}) {
  return {
    features: new Set(),
    screens: [],
    screen: 0,
    infoSeen: false,
    started: false,
    timers: [],
    clipTimer: null,
    clipRun: 0,
    sync: null,
    lastToast: 0,
    latency: new LatencyMeter(),
    fps: new FpsMeter(),
    lastFps: null,
    heardAt: null,
    agent: null,
    freshAgent: false,
    quality: prefs.quality ?? 'auto',
    auto: new AutoQuality('balanced'),
    clipOn: (prefs.clip ?? '1') === '1',
  };
}

// Takes an agent's "info" into the tools record; gives the stage's ratio and the size text, or
// nulls when the sizes are not usable.
export function applyInfoTo(record, info) {
  const ratio = ratioText(info.width, info.height);
  record.features = new Set(Array.isArray(info.features) ? info.features.filter((f) => typeof f === 'string') : []);
  record.screens = Array.isArray(info.screens) ? info.screens.filter(isObject) : [];
  record.screen = Number.isSafeInteger(info.screen) && info.screen >= 0 ? info.screen : 0;
  record.infoSeen = true;
  return { ratio, size: ratio === null ? null : `${info.width}×${info.height}` };
}

// The agent's "stats" record with numbers where numbers belong, so the meters and automatic
// quality never compute with text.
export function agentStats(message) {
  const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    fps: number(message.fps),
    kbps: number(message.kbps),
    capture_ms: number(message.capture_ms),
    encode_ms: number(message.encode_ms),
    dropped: number(message.dropped),
    idle: message.idle === true,
  };
}

export function currentPreset(record) {
  if (record.quality === 'auto') return record.auto.preset();
  return Object.hasOwn(PRESETS, record.quality) ? PRESETS[record.quality] : PRESETS.balanced;
}

export function qualityTitle(record) {
  const choice = record.quality === 'auto'
    ? `auto (${record.auto.preset().label})`
    : currentPreset(record).label;
  return `Qualité de l'image : ${choice}`;
}

// What the toolbar shows for a session with these permissions.
export function toolbarView(record, permissions) {
  const keyboard = permissions.includes('control_keyboard');
  return {
    quality: record.features.has('stream'),
    screens: record.features.has('screens') && record.screens.length > 1,
    shortcuts: keyboard,
    clip: keyboard && record.features.has('clipboard'),
  };
}

// The meters' texts, tone and tooltip, and whether they show at all. Once neither a frame nor a
// pong has come for SILENT_MS (counted from the later of the last one and `heardAt`'s start),
// the figures are old: the tone says so whatever they were.
export function statsView(record, now = performance.now()) {
  const average = record.latency.average();
  const agent = record.agent;
  let fps = '';
  if (agent) fps = stillScreen(agent) ? 'écran fixe' : `${agent.fps} i/s`;
  else if (record.lastFps !== null) fps = `${record.lastFps} i/s`;
  const silent = record.heardAt !== null && now - record.heardAt >= SILENT_MS;
  return {
    lat: average === null ? '' : `${average} ms`,
    fps,
    tone: silent ? 'bad' : latencyTone(average),
    title: silent ? `${TEXT_SILENT} · ${statsTitle(average, agent)}` : statsTitle(average, agent),
    shown: average !== null || record.lastFps !== null || Boolean(agent),
  };
}

// One sample of automatic quality from the meters, or null when there is nothing new to go by.
// The agent's record counts once.
export function autoSampleOf(record) {
  const agent = record.freshAgent ? record.agent : null;
  if (!agent && record.lastFps === null) return null;
  record.freshAgent = false;
  return {
    rtt: record.latency.average(),
    fps: agent ? agent.fps : record.lastFps,
    dropped: agent ? agent.dropped : 0,
    idle: agent ? agent.idle : false,
  };
}

export function deniedText(reason) {
  return `L'appareil a refusé : ${typeof reason === 'string' && reason ? reason : 'commande non autorisée'}`;
}

const TEXT_CLIP_TOO_LONG = 'Texte copié trop long pour être envoyé à l\'appareil.';

// Why a copied text did not go out: too large for a data-channel message of `limit` bytes, or no
// channel open.
export function clipFailureText(text, limit = CHANNEL_MESSAGE_MAX_BYTES) {
  return utf8Length(JSON.stringify({ t: 'clip', text })) > limit
    ? TEXT_CLIP_TOO_LONG
    : 'Texte copié non envoyé : connexion à l\'appareil indisponible.';
}

// The menu's place, fixed below its button: its top 8 px under the button, its right edge on
// the button's, at least 8 px from the right edge of the viewport (a scroll bar left out).
export function menuPlace(box, viewportWidth) {
  return { top: box.bottom + 8, right: Math.max(8, viewportWidth - box.right) };
}

// A held key's entry: its code, or for a key sent without one, its key value. The agent tells
// keys without a code apart by nothing else either.
const heldKey = (message) => (message.code ? `code ${message.code}` : `key ${message.key}`);

// The keys and buttons the page holds down at the agent, from the input it sent, so that they
// can be released when the canvas loses the focus, the window hides or the session ends. Each
// key pressed is released once: a repeat keeps its place; a release without a code lets go of
// every key pressed without one, as the agent does.
export class HeldInput {
  constructor() {
    this.keys = new Map();
    this.buttons = new Set();
    this.x = 0;
    this.y = 0;
  }

  sent(message) {
    if (message.t === 'key') {
      if (message.down) {
        this.keys.set(heldKey(message), message);
      } else if (message.code) {
        this.keys.delete(heldKey(message));
      } else {
        for (const [id, press] of this.keys) if (!press.code) this.keys.delete(id);
      }
      return;
    }
    if (message.t !== 'move' && message.t !== 'down' && message.t !== 'up') return;
    this.x = message.x;
    this.y = message.y;
    if (message.t === 'down') this.buttons.add(message.button);
    if (message.t === 'up') this.buttons.delete(message.button);
  }

  // The releases owed, keys last pressed first, then the buttons where the pointer was last;
  // they count as sent.
  releases() {
    const owed = [
      ...[...this.keys.values()].reverse().map((press) => ({ ...press, down: false })),
      ...[...this.buttons].map((button) => ({ t: 'up', x: this.x, y: this.y, button })),
    ];
    this.keys.clear();
    this.buttons.clear();
    return owed;
  }
}

// How long a text that the window's input method composed waits, at most, for the key events
// that were typed before it.
export const COMPOSED_WAIT_MS = 1000;
// A key event made this long after a composed text reached the page was typed after the text:
// the key events that the window hands over with the text were made within a few ms of it.
export const TYPED_AFTER_MS = 15;
// How long key events wait, at most, for a text that the input method has made but not yet
// handed over (see ComposedText).
export const LATE_TEXT_MS = 500;
// Keys that only choose a level (Shift before a dead key, or before the letter it accents).
const LEVEL_KEYS = new Set(['Shift', 'AltGraph', 'CapsLock']);

// Puts the texts that the window's input method composes ("ê" from a dead key and a letter) in
// the place of the keys that made them. The program's window hands such a text to the page at
// once, ahead of key events read with it that it still holds: after a moment in which the
// program was not scheduled, "câhteau" would reach the device for "château". The presses that
// the input method took (the dead key's, the letter's) never reach the page, but their releases
// do, in order with the other key events, and each comes after every key pressed before the text
// began. So a text waits for the first of them: its dead key's release, its letter's, or for a
// text of another input method the release of any key whose press the page did not see. A dead
// key released before its text came counts for that text, unless a key was pressed in between.
// A key event made TYPED_AFTER_MS after the text reached the page goes after it all the same (a
// key pressed quickly while the dead key and the letter are still down). Texts go out in the
// order they came, each once; one whose keys never come goes out after COMPOSED_WAIT_MS, and
// `flush` sends every text still waiting. `send` types a text on the device.
// The other way round, an input method may hand its text over only after the key events typed
// after it (IBus, when the program was held up): once a dead key and then a letter whose press
// the page did not see were released with no text to claim them, the text is on its way, and the
// key events that follow wait for it, LATE_TEXT_MS at most.
export class ComposedText {
  constructor(send, { waitMs = COMPOSED_WAIT_MS, timers = globalThis } = {}) {
    this.send = send;
    this.waitMs = waitMs;
    this.timers = timers;
    this.pressed = new Set();
    // The texts waiting, and those sent whose dead key or letter may still come up, each with
    // the releases of its keys seen so far.
    this.texts = [];
    // A dead key was released while no text waited for it.
    this.deadReleased = false;
    // The key events waiting for a text still to come (their `send`), or null.
    this.late = null;
  }

  // A key event on its way to the device: `send` (nothing for a dead key) sends it, now or once
  // the text it must follow has come.
  key(event, down, send = null) {
    const expecting = this.#track(event, down);
    if (send && this.late) this.late.push(send);
    else if (send) send();
    if (expecting && !this.late) {
      this.late = [];
      this.lateTimer = this.timers.setTimeout(() => this.#sendLate(), LATE_TEXT_MS);
    }
  }

  // Follows the keys and sends the texts whose place has come; true when the event shows that a
  // text is still to come.
  #track(event, down) {
    const before = this.texts.findLast((t) => !t.sent && event.timeStamp - t.at >= TYPED_AFTER_MS);
    if (before) this.#sendThrough(before);
    // A text sent a while ago expects no more of its keys.
    this.texts = this.texts.filter((t) => !t.sent || event.timeStamp - t.at < this.waitMs);
    const id = event.code || event.key;
    if (down) {
      if (!LEVEL_KEYS.has(event.key)) this.deadReleased = false;
      this.pressed.add(id);
      return false;
    }
    const dead = event.key === 'Dead';
    // The release of a key pressed in plain sight tells nothing about the texts.
    if (this.pressed.delete(id) && !dead) return false;
    let entry;
    if (dead) {
      entry = this.texts.find((t) => !t.deadUp);
      if (!entry) {
        this.deadReleased = true;
        return false;
      }
      entry.deadUp = true;
    } else {
      const letter = event.key.toLowerCase();
      entry = this.texts.find((t) => !t.letterUp && t.letter === letter)
        ?? this.texts.find((t) => !t.deadUp && !t.letterUp);
      if (!entry) return this.deadReleased && [...event.key].length === 1;
      entry.letterUp = true;
    }
    this.#sendThrough(entry);
    this.texts = this.texts.filter((t) => !(t.sent && t.deadUp && t.letterUp));
    return false;
  }

  // A text the input method committed, with the time stamp of its event.
  text(data, at) {
    // The letter the text accents; an accent alone is made with the space bar.
    const base = data.normalize('NFD').charAt(0).toLowerCase();
    const entry = {
      data, at, letter: /\p{L}/u.test(base) ? base : ' ', sent: false, deadUp: this.deadReleased, letterUp: false,
    };
    this.texts.push(entry);
    if (this.deadReleased || this.late) {
      this.deadReleased = false;
      this.#sendThrough(entry);
      this.#sendLate();
      return;
    }
    entry.timer = this.timers.setTimeout(() => this.#sendThrough(entry), this.waitMs);
  }

  // Sends every text still waiting and forgets the keys: the keyboard goes elsewhere.
  flush() {
    const last = this.texts.at(-1);
    if (last) this.#sendThrough(last);
    this.#sendLate();
    this.texts = [];
    this.pressed.clear();
    this.deadReleased = false;
  }

  // Sends the key events that waited for a late text.
  #sendLate() {
    const late = this.late ?? [];
    this.late = null;
    this.timers.clearTimeout(this.lateTimer);
    for (const send of late) send();
  }

  // Sends the waiting texts up to this one, in the order they came.
  #sendThrough(entry) {
    for (const t of this.texts) {
      if (!t.sent) {
        t.sent = true;
        this.timers.clearTimeout(t.timer);
        this.send(t.data);
      }
      if (t === entry) return;
    }
  }
}

function pref(name, fallback) {
  try {
    return localStorage.getItem(PREF_PREFIX + name) ?? fallback;
  } catch {
    return fallback;
  }
}

function setPref(name, value) {
  try {
    localStorage.setItem(PREF_PREFIX + name, value);
  } catch {
    // The choice holds for this session only.
  }
}

const canvas = () => $('screen');
const hasPermission = (id) => Boolean(live?.permissions.includes(id));

function sendInput(message) {
  if (!live) return false;
  held.sent(message);
  return live.link.sendInput(message);
}

function releaseHeld() {
  if (!live || !held) return;
  composed.flush();
  for (const message of held.releases()) live.link.sendInput(message);
}

function typeText(text) {
  for (const message of textMessages(text)) sendInput(message);
}

// A device row's "Se connecter" button.
async function connectTo(device) {
  if (connecting || live || closing.has(device.device_id) || !request) return;
  const permissions = ['view_screen', ...chosenPermissions(device).map((p) => p.id)];
  const mine = ++attempt;
  const current = () => attempt === mine;
  const record = makeTools({ quality: pref('quality', 'auto'), clip: pref('clip', '1') });
  connecting = { id: device.device_id, state: 'asking' };
  tools = record;
  frameDecoder.clear();
  resetScreen();
  // The cursor shows from the agent's first report, which may come during the negotiation.
  $('cursor').style.opacity = '0';
  connectError = '';
  showError($('list-err'), '');
  renderDevices();

  const abort = new AbortController();
  let link;
  // The reason the session ended by itself (at the device or by the server), once it did.
  let ended = null;
  try {
    const opened = openSession({
      deviceId: device.device_id,
      permissions,
      request,
      signal: abort.signal,
      onState: (state, reason) => {
        if (!current()) return;
        if (state === 'closed' && reason) ended = reason;
        if (connecting) {
          connecting.state = state;
          renderDevices();
        } else if (ended && live?.link === link) {
          disconnect(ended);
        } else {
          viewerState(state);
        }
      },
      onInfo: (data) => {
        if (current() && tools === record) onControl(data);
      },
      onFrame: (bytes) => {
        if (!current()) return;
        record.heardAt = performance.now();
        drawFrame(bytes, mine);
      },
      onCursor: (data) => {
        if (current()) moveCursor(data);
      },
    });
    opening = { id: device.device_id, abort, opened };
    link = await opened;
  } catch (error) {
    if (!current()) return;
    opening = null;
    connecting = null;
    tools = null;
    connectError = message(error);
    showError($('list-err'), connectError);
    renderDevices();
    return;
  }
  opening = null;
  connecting = null;
  if (ended) {
    // Over before the viewer opened.
    tools = null;
    connectError = ended;
    showError($('list-err'), ended);
    renderDevices();
    return;
  }
  live = { link, device, permissions };
  openViewer();
}

// Waits for a session with the device to be ended on the server; meanwhile the device's row says
// so with `text` and its connect button is disabled.
async function closeOnServer(id, wait, text) {
  const mine = wait.catch(() => {}).finally(() => {
    if (closing.get(id)?.wait !== mine) return;
    closing.delete(id);
    renderDevices();
  });
  closing.set(id, { wait: mine, text });
  renderDevices();
  await mine;
}

// Ends the outgoing session, open or still being opened: nothing of it runs on out of sight.
function endOutgoing() {
  if (live) {
    disconnect();
    return;
  }
  if (!opening) return;
  const { id, abort, opened } = opening;
  opening = null;
  attempt += 1;
  connecting = null;
  tools = null;
  frameDecoder.clear();
  abort.abort();
  // Nothing can be closed on the server before its answer names the session, which may come only
  // when the device's consent request expires: the device waits for it, no other one does.
  closeOnServer(id, opened, TEXT_GIVING_UP);
}

// The canvas at its starting size, blank, and the stage at its starting ratio.
function resetScreen() {
  const screen = canvas();
  screen.width = 16;
  screen.height = 9;
  $('stage').style.setProperty('--ratio', '1.7778');
  $('v-size').textContent = '';
}

function viewerState(state) {
  const element = $('v-state');
  element.textContent = stateText(state);
  element.className = 'status';
  if (state === 'connected') element.classList.add('good');
  if (state === 'lost') element.classList.add('bad');
}

function openViewer() {
  held = new HeldInput();
  composed = new ComposedText(typeText);
  $('v-name').textContent = shownName(live.device);
  $('v-lat').textContent = '';
  $('v-fps').textContent = '';
  $('v-caps').replaceChildren(...PERMISSIONS.map((p) => {
    const on = live.permissions.includes(p.id);
    const badge = el('span', on ? 'badge on' : 'badge');
    const label = `${p.label} : ${on ? 'activée' : 'désactivée'}`;
    badge.title = label;
    badge.setAttribute('aria-label', label);
    badge.setAttribute('role', 'img');
    badge.append(icon(p.icon));
    return badge;
  }));
  $('v-hint').textContent = hasPermission('control_keyboard') ? TEXT_CLICK_SCREEN : '';
  viewerState('connected');
  render();
  refreshToolbar();
  startTools();
  canvas().focus();
}

function onControl(data) {
  if (!tools || !isObject(data)) return;
  switch (data.t) {
    case 'info':
      applyInfo(data);
      break;
    case 'pong':
      if (tools.latency.pong(data.id, performance.now()) !== null) {
        tools.heardAt = performance.now();
        updateStats();
      }
      break;
    case 'stats':
      tools.agent = agentStats(data);
      tools.freshAgent = true;
      updateStats();
      break;
    case 'clip':
      receiveClipboard(data.text);
      break;
    case 'denied': {
      const now = Date.now();
      if (now - tools.lastToast > DENIED_GAP_MS) {
        tools.lastToast = now;
        toast(deniedText(data.reason), 'bad');
      }
      break;
    }
    default:
      break;
  }
}

function applyInfo(info) {
  const { ratio, size } = applyInfoTo(tools, info);
  if (ratio !== null) {
    $('stage').style.setProperty('--ratio', ratio);
    $('v-size').textContent = size;
  }
  // A renegotiated session starts with the agent's defaults: the user's choice goes out again.
  const again = tools.started;
  refreshToolbar();
  startTools();
  syncPointerChannel();
  if (again) applyQuality();
}

function syncPointerChannel() {
  if (live && tools?.infoSeen) live.link.usePointerChannel(tools.features.has('pointer'));
}

function refreshToolbar() {
  if (!live || !tools) return;
  const view = toolbarView(tools, live.permissions);
  show($('t-quality'), view.quality);
  show($('t-screens'), view.screens);
  show($('t-shortcuts'), view.shortcuts);
  show($('t-clip'), view.clip);
  const clip = $('t-clip');
  clip.setAttribute('aria-pressed', String(tools.clipOn));
  clip.title = `Presse-papiers partagé : ${tools.clipOn ? 'activé' : 'désactivé'}`;
  $('t-quality').title = qualityTitle(tools);
}

function startTools() {
  if (!live || !tools || !tools.infoSeen || tools.started) return;
  const record = tools;
  record.started = true;
  record.heardAt ??= performance.now();
  applyQuality();
  record.timers.push(setInterval(tickFps, 1000));
  if (record.features.has('ping')) {
    ping();
    record.timers.push(setInterval(ping, 2000));
  }
  if (record.features.has('stream')) record.timers.push(setInterval(autoSample, 3000));
  startClipboard();
  refreshToolbar();
  syncPointerChannel();
}

function stopTools() {
  if (tools) {
    for (const id of tools.timers) clearInterval(id);
    stopClipboard();
  }
  tools = null;
  show($('v-stats'), false);
  closeMenu();
}

function ping() {
  if (tools && live) live.link.sendInput(tools.latency.ping(performance.now()));
}

function tickFps() {
  if (!tools) return;
  const fps = tools.fps.tick(performance.now());
  if (fps !== null) tools.lastFps = fps;
  updateStats();
}

function updateStats() {
  const view = statsView(tools);
  $('v-lat').textContent = view.lat;
  $('v-fps').textContent = view.fps;
  const stats = $('v-stats');
  stats.dataset.tone = view.tone;
  stats.title = view.title;
  show(stats, view.shown);
}

function applyQuality() {
  if (!tools) return;
  if (tools.features.has('stream')) live?.link.sendInput(streamMessage(currentPreset(tools)));
  refreshToolbar();
}

function autoSample() {
  if (!tools || tools.quality !== 'auto') return;
  const sample = autoSampleOf(tools);
  if (!sample) return;
  const next = tools.auto.sample(sample);
  if (!next) return;
  applyQuality();
  toast(`Qualité ajustée automatiquement : ${next.label}`);
}

function chooseQuality(id) {
  if (!tools) return;
  tools.quality = id;
  setPref('quality', id);
  applyQuality();
}

// ---- Shared clipboard ----

// What the program's clipboard_read answers for a text over the shared clipboard's limit, which
// it does not give.
const OVERSIZED = Symbol('oversized');

// The program's clipboard: its text, null, or OVERSIZED.
async function readClipboard() {
  let answer;
  try {
    answer = await invoke('clipboard_read');
  } catch {
    return null;
  }
  return isObject(answer) && answer.too_long === true ? OVERSIZED : answer;
}

async function startClipboard() {
  stopClipboard();
  const record = tools;
  if (!record || !record.clipOn || !hasPermission('control_keyboard') || !record.features.has('clipboard')) return;
  const run = record.clipRun;
  const first = await readClipboard();
  if (tools !== record || !record.clipOn || record.clipRun !== run) return;
  record.sync = new ClipboardSync(first);
  // Whether the program holds back a text over the limit that was told already (or was there
  // when sharing began); told once, however long it stays.
  let heldBack = first === OVERSIZED;
  record.clipTimer = setInterval(async () => {
    const text = await readClipboard();
    if (tools !== record || record.clipRun !== run || !live) return;
    const told = heldBack;
    heldBack = text === OVERSIZED;
    if (heldBack) {
      if (!told) toast(TEXT_CLIP_TOO_LONG, 'bad');
      return;
    }
    const before = record.sync.last;
    const out = record.sync.changed(text);
    if (out !== null) {
      if (live.link.sendInput({ t: 'clip', text: out })) toast('Texte copié envoyé à l\'appareil');
      else toast(clipFailureText(out, live.link.messageLimit()), 'bad');
    } else if (typeof text === 'string' && text !== '' && text !== before) {
      // A new text over the shared clipboard's own limit, and so over any message's.
      toast(TEXT_CLIP_TOO_LONG, 'bad');
    }
  }, 1000);
}

// Ends the watch, a watch still waiting for its first read included.
function stopClipboard() {
  if (!tools) return;
  clearInterval(tools.clipTimer);
  tools.clipTimer = null;
  tools.clipRun += 1;
}

async function receiveClipboard(text) {
  const record = tools;
  if (!record?.clipOn || !record.sync) return;
  const accepted = record.sync.received(text);
  if (accepted === null) return;
  try {
    await invoke('clipboard_write', { text: accepted });
  } catch {
    return;
  }
  // A session that ended meanwhile said why in its own notice, which stays.
  if (tools !== record) return;
  toast('Texte copié reçu de l\'appareil');
}

function toggleClipboard() {
  if (!tools) return;
  tools.clipOn = !tools.clipOn;
  setPref('clip', tools.clipOn ? '1' : '0');
  if (tools.clipOn) startClipboard();
  else stopClipboard();
  refreshToolbar();
  toast(`Presse-papiers partagé : ${tools.clipOn ? 'activé' : 'désactivé'}`);
}

// ---- Shortcuts, capture, menus ----

async function sendShortcut(id) {
  const session = live;
  if (!session) return;
  const sent = [];
  try {
    for (const step of shortcutMessages(id)) {
      if (live !== session) break;
      sendInput(step);
      sent.push(step);
      await new Promise((resolve) => setTimeout(resolve, SHORTCUT_STEP_MS));
    }
  } finally {
    // A session that ended meanwhile released every held key as it went.
    if (live === session) for (const release of stuckKeys(sent)) sendInput(release);
  }
}

async function capture() {
  const screen = canvas();
  if (!live || !screen.width || !invoke) return;
  const device = shownName(live.device);
  try {
    // Encoded at once: the browser's asynchronous encoder waits for idle time, which a session
    // drawing frames seldom leaves, and may hold the capture for seconds.
    const url = screen.toDataURL('image/png');
    if (!url.startsWith('data:image/png;base64,')) throw new Error('image vide');
    const path = await invoke('save_capture', { pngBase64: url.slice(url.indexOf(',') + 1), device });
    toast(`Capture enregistrée : ${path}`);
  } catch (error) {
    toast(`Capture impossible : ${message(error)}`, 'bad');
  }
}

function closeMenu() {
  if (!menu) return;
  const { node, button, onPress, onKey } = menu;
  menu = null;
  document.removeEventListener('pointerdown', onPress, true);
  document.removeEventListener('keydown', onKey, true);
  node.remove();
  button.setAttribute('aria-expanded', 'false');
}

// Opens a menu of items below its button: { head }, { note } or an action { label, hint,
// checked, run }. A second click on the button of the open menu closes it.
function openMenu(button, items) {
  const same = menu?.button === button;
  closeMenu();
  if (same) return;
  const node = el('div', 'menu');
  node.setAttribute('role', 'menu');
  for (const item of items) {
    if (item.head !== undefined) {
      node.append(el('div', 'menu-head', item.head));
    } else if (item.note !== undefined) {
      node.append(el('div', 'menu-note', item.note));
    } else {
      const action = el('button', 'menu-item');
      action.type = 'button';
      const radio = typeof item.checked === 'boolean';
      action.setAttribute('role', radio ? 'menuitemradio' : 'menuitem');
      if (radio) {
        action.setAttribute('aria-checked', String(item.checked));
        action.append(icon('i-check', 'tick'));
      }
      const txt = el('span', 'txt');
      txt.append(el('span', null, item.label));
      if (item.hint) txt.append(el('span', 'hint', item.hint));
      action.append(txt);
      action.addEventListener('click', () => {
        closeMenu();
        canvas().focus();
        item.run();
      });
      node.append(action);
    }
  }
  const onPress = (event) => {
    if (!node.contains(event.target) && !button.contains(event.target)) closeMenu();
  };
  const onKey = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    closeMenu();
    canvas().focus();
  };
  document.body.append(node);
  const place = menuPlace(button.getBoundingClientRect(), document.documentElement.clientWidth);
  node.style.top = `${place.top}px`;
  node.style.right = `${place.right}px`;
  document.addEventListener('pointerdown', onPress, true);
  document.addEventListener('keydown', onKey, true);
  button.setAttribute('aria-expanded', 'true');
  menu = { node, button, onPress, onKey };
  node.querySelector('.menu-item')?.focus();
}

function qualityMenu() {
  if (!tools) return;
  const record = tools;
  openMenu($('t-quality'), [
    { head: 'Qualité de l\'image' },
    {
      label: 'Auto',
      hint: `s'adapte à la connexion (actuellement ${record.auto.preset().label.toLowerCase()})`,
      checked: record.quality === 'auto',
      run: () => chooseQuality('auto'),
    },
    ...PRESET_ORDER.map((id) => ({
      label: PRESETS[id].label,
      hint: `${PRESETS[id].hint} · ${PRESETS[id].fps} images/s`,
      checked: record.quality === id,
      run: () => chooseQuality(id),
    })),
  ]);
}

function screensMenu() {
  if (!tools) return;
  const { screens, screen } = tools;
  openMenu($('t-screens'), [
    { head: 'Écran à afficher' },
    ...screens.map((entry) => ({
      label: screenLabel(entry, screens.length),
      hint: textOf(entry.name),
      checked: entry.index === screen,
      run: () => sendInput({ t: 'screen', index: entry.index }),
    })),
  ]);
}

function shortcutsMenu() {
  openMenu($('t-shortcuts'), [
    { head: 'Envoyer à l\'appareil' },
    ...SHORTCUTS.map((shortcut) => ({ label: shortcut.label, hint: shortcut.hint, run: () => sendShortcut(shortcut.id) })),
    { note: TEXT_SHORTCUT_NOTE },
  ]);
}

// ---- Full screen ----

async function setFullscreen(on) {
  try {
    const shell = globalThis.velmora;
    if (typeof shell?.setFullscreen === 'function') await shell.setFullscreen(on);
    else if (on) await document.documentElement.requestFullscreen();
    else if (document.fullscreenElement) await document.exitFullscreen();
  } catch {
    return;
  }
  fullscreen = on;
  document.body.classList.toggle('fullscreen', on);
  const button = $('t-full');
  const label = on ? 'Quitter le plein écran (F11)' : 'Plein écran (F11)';
  button.replaceChildren(icon(on ? 'i-shrink' : 'i-expand'));
  button.title = label;
  button.setAttribute('aria-label', label);
  if (!on) document.querySelector('header').classList.remove('peek');
  if (on) toast('Plein écran : F11 pour quitter, ou place la souris en haut de l\'écran pour retrouver la barre.');
}

function peek(on) {
  clearTimeout(peekTimer);
  peekTimer = null;
  const header = document.querySelector('header');
  if (on) {
    header.classList.add('peek');
    return;
  }
  peekTimer = setTimeout(() => {
    peekTimer = null;
    if (!menu) header.classList.remove('peek');
  }, PEEK_MS);
}

// ---- Frames and cursor ----

// Draws the newest frame: while a decode runs, only the last frame to arrive waits for it.
function drawFrame(bytes, from) {
  frameDecoder.push({ bytes, from });
}

function drawPicture(picture, frame) {
  if (frame.from === attempt && frameFits(picture.width, picture.height)) {
    const screen = canvas();
    if (screen.width !== picture.width || screen.height !== picture.height) {
      screen.width = picture.width;
      screen.height = picture.height;
    }
    context2d ??= screen.getContext('2d');
    context2d.drawImage(picture, 0, 0);
    tools?.fps.hit();
  }
  picture.close();
}

function moveCursor(data) {
  const { x, y } = data ?? {};
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  const cursor = $('cursor');
  cursor.style.left = `${Math.min(1, Math.max(0, x)) * 100}%`;
  cursor.style.top = `${Math.min(1, Math.max(0, y)) * 100}%`;
  cursor.style.opacity = '1';
}

// ---- Disconnecting ----

// Closes the viewer at once; the server call that ends the session finishes in the background.
// With a reason, the session ended by itself and the reason is shown.
async function disconnect(reason) {
  const session = live;
  if (!session) return;
  if (reason) toast(reason, 'bad');
  releaseHeld();
  live = null;
  held = null;
  composed = null;
  stopTools();
  if (fullscreen) await setFullscreen(false);
  pill();
  viewerState('closed');
  render();
  refresh();
  await closeOnServer(session.device.device_id, session.link.close(), TEXT_ENDING);
}

function listenViewer() {
  const screen = canvas();
  const stage = $('stage');
  // The keyboard goes to a text field laid out of sight on the stage, which takes the focus in
  // the canvas's place: the window's input method composes only where a text can be held (a dead
  // key waits there as "^" for its letter). What it commits is typed on the device; the field is
  // kept empty. Its focus ring is the canvas's, shown when the Tab key brought the focus.
  const keys = $('keys');
  screen.addEventListener('focus', () => {
    if (!hasPermission('control_keyboard')) return;
    stage.classList.toggle('keyboard', screen.matches(':focus-visible'));
    keys.focus({ preventScroll: true });
  });
  screen.addEventListener('pointermove', (event) => {
    if (!hasPermission('control_mouse')) return;
    const now = performance.now();
    if (lastMove !== null && now - lastMove < MOVE_INTERVAL_MS) return;
    lastMove = now;
    sendInput(pointerMessage('move', event, screen));
  });
  screen.addEventListener('pointerdown', (event) => {
    if (document.activeElement !== keys) screen.focus();
    stage.classList.remove('keyboard');
    if (!hasPermission('control_mouse')) return;
    screen.setPointerCapture(event.pointerId);
    sendInput(pointerMessage('down', event, screen));
  });
  screen.addEventListener('pointerup', (event) => {
    if (hasPermission('control_mouse')) sendInput(pointerMessage('up', event, screen));
  });
  screen.addEventListener('wheel', (event) => {
    if (!hasPermission('control_mouse')) return;
    event.preventDefault();
    sendInput(wheelMessage(event));
  }, { passive: false });
  screen.addEventListener('contextmenu', (event) => event.preventDefault());
  // The press gives the focus above, and never takes it from the text field that holds it: that
  // would end a composition.
  screen.addEventListener('mousedown', (event) => event.preventDefault());
  for (const [type, down] of [['keydown', true], ['keyup', false]]) {
    stage.addEventListener(type, (event) => {
      if (event.code === 'F11' || !hasPermission('control_keyboard')) return;
      event.preventDefault();
      // A dead key types nothing by itself: what it makes with the next key comes as a text.
      const message = event.key === 'Dead' ? null : keyMessage(event, down);
      composed.key(event, down, message && (() => sendInput(message)));
    });
  }
  keys.addEventListener('beforeinput', (event) => {
    // A composition's own steps cannot be refused; anything else (typing, a paste, a drop) is.
    if (event.cancelable) event.preventDefault();
    if (event.inputType === 'insertText' && event.data && hasPermission('control_keyboard')) composed.text(event.data, event.timeStamp);
  });
  keys.addEventListener('compositionend', (event) => {
    keys.value = '';
    if (event.data && hasPermission('control_keyboard')) composed.text(event.data, event.timeStamp);
  });
  for (const element of [screen, keys]) {
    element.addEventListener('blur', (event) => {
      if (element === keys) stage.classList.remove('keyboard');
      if (event.relatedTarget !== screen && event.relatedTarget !== keys) releaseHeld();
    });
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') releaseHeld();
  });
  window.addEventListener('keydown', (event) => {
    if (event.code !== 'F11' || !live) return;
    event.preventDefault();
    if (!event.repeat) setFullscreen(!fullscreen);
  });
  window.addEventListener('pagehide', () => {
    opening?.abort.abort();
    if (!live) return;
    releaseHeld();
    live.link.close();
  });

  $('t-quality').addEventListener('click', qualityMenu);
  $('t-screens').addEventListener('click', screensMenu);
  $('t-shortcuts').addEventListener('click', shortcutsMenu);
  $('t-clip').addEventListener('click', toggleClipboard);
  $('t-shot').addEventListener('click', capture);
  $('t-full').addEventListener('click', () => setFullscreen(!fullscreen));
  $('disconnect').addEventListener('click', () => disconnect());

  const header = document.querySelector('header');
  $('hotzone').addEventListener('pointerenter', () => peek(true));
  header.addEventListener('pointerenter', () => peek(true));
  header.addEventListener('pointerleave', () => peek(false));
}

// ---- Load ---------------------------------------------------------------------------------

// Any click or typing of the user is a new action: the error of the last one goes.
function userActed() {
  if (!connectError) return;
  connectError = '';
  showError($('list-err'), '');
}

function listen() {
  document.addEventListener('click', userActed, true);
  document.addEventListener('input', userActed, true);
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
  listenViewer();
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

if (globalThis.document) start();
