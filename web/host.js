// The roles of this PC and the logic of the host tab: which screens and tabs a mode offers, and
// what the tab shows of this device's agent state (screen, pairing code and its validity, the
// consent countdown, the header's badge). Plain functions of their arguments: nothing here
// touches the page, the clock is read only as a default.

export const MODES = Object.freeze([
  Object.freeze({ id: 'control', icon: 'i-monitor', label: 'Contrôler', hint: 'Prendre le contrôle d\'autres PC.' }),
  Object.freeze({
    id: 'host',
    icon: 'i-shield',
    label: 'Être contrôlé',
    hint: 'Laisser quelqu\'un prendre le contrôle de ce PC. Le programme reste près de l\'horloge.',
  }),
  Object.freeze({ id: 'both', icon: 'i-swap', label: 'Les deux', hint: 'Contrôler d\'autres PC et pouvoir être contrôlé.' }),
]);

export function canControl(mode) {
  return mode !== 'host';
}

export function canHost(mode) {
  return mode === 'host' || mode === 'both';
}

// Only a PC that does both shows the two tabs.
export function hasTabs(mode) {
  return mode === 'both';
}

// The tab on view: the only one the mode offers, else the one asked for.
export function activeTab(mode, wanted) {
  if (!canHost(mode)) return 'control';
  if (!canControl(mode)) return 'host';
  return wanted === 'host' ? 'host' : 'control';
}

export const CONSENT_SECONDS = 60;

export const PERMISSION_TEXT = Object.freeze({
  view_screen: 'voir l\'écran',
  control_mouse: 'utiliser la souris',
  control_keyboard: 'utiliser le clavier',
});

// The header pill for each link state of the agent.
export const LINK = Object.freeze({
  connecting: Object.freeze({ tone: 'warn', text: 'Connexion…' }),
  unpaired: Object.freeze({ tone: 'warn', text: 'À appairer' }),
  online: Object.freeze({ tone: 'ok', text: 'Disponible' }),
  error: Object.freeze({ tone: 'bad', text: 'Hors ligne' }),
  setup: Object.freeze({ tone: 'warn', text: 'À configurer' }),
});
const OTHER_LINK = Object.freeze({ tone: 'warn', text: '…' });

// "483921" reads "483 921"; any other code is shown as it is.
export function formatCode(code) {
  if (code === null || code === undefined) return '';
  const text = String(code);
  return /^[0-9]{6}$/.test(text) ? `${text.slice(0, 3)} ${text.slice(3)}` : text;
}

// Whole seconds until the expiry (wall-clock ms), rounded up; 0 once past or when unknown.
export function secondsLeft(expiresMs, nowMs) {
  if (typeof expiresMs !== 'number' || !Number.isFinite(expiresMs)) return 0;
  return Math.max(0, Math.ceil((expiresMs - nowMs) / 1000));
}

// 125 reads "2:05".
export function clockText(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

function hasCode(state) {
  return typeof state.pairing_code === 'string' && state.pairing_code !== '';
}

// The host tab's screen for an agent state: "off", "setup", "pairing", "ready", "error" or
// "connecting".
export function hostScreen(state, nowMs = Date.now()) {
  if (!state) return 'off';
  const { link } = state;
  if (link === 'setup') return 'setup';
  const live = hasCode(state) && secondsLeft(state.pairing_expires_ms, nowMs) > 0;
  if (hasCode(state) && (link === 'unpaired' || link === 'connecting' || (link === 'online' && live))) {
    return 'pairing';
  }
  if (link === 'online') return 'ready';
  if (link === 'error') return 'error';
  return 'connecting';
}

// The words of a consent or session sentence: "voir l'écran, utiliser la souris".
export function permissionText(permissions) {
  if (!Array.isArray(permissions)) return '';
  return permissions
    .map((name) => (Object.hasOwn(PERMISSION_TEXT, name) ? PERMISSION_TEXT[name] : String(name)))
    .join(', ');
}

// The header pill of this device: none without a state, "Contrôlé" while someone controls this
// PC, else the link state (with the code to give while unpaired).
export function hostBadge(state) {
  if (!state) return null;
  if (state.session) return { tone: 'bad', text: 'Contrôlé' };
  if (state.link === 'unpaired' && hasCode(state)) {
    return { tone: 'warn', text: `Code ${formatCode(state.pairing_code)}` };
  }
  return Object.hasOwn(LINK, state.link) ? LINK[state.link] : OTHER_LINK;
}

// Seconds left to answer a consent request asked at sinceMs; the agent itself refuses the
// request a little later, on its own clock.
export function consentSecondsLeft(sinceMs, nowMs) {
  return Math.max(0, CONSENT_SECONDS - Math.round((nowMs - sinceMs) / 1000));
}
