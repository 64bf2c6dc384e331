// The logic of the session tools: quality presets and automatic quality, latency and frame-rate
// meters with the statistics tooltip, keyboard shortcuts and the release of keys left down, the
// shared-clipboard rule and screen labels. It touches neither the page nor the network: the
// viewer passes in times (page monotonic clock, ms), the agent's reports and clipboard texts,
// and sends what comes back.

export const PRESET_ORDER = Object.freeze(['economy', 'balanced', 'high']);
export const PRESETS = Object.freeze({
  economy: Object.freeze({ id: 'economy', label: 'Économie', hint: 'connexion lente', fps: 5, quality: 35, width: 1024 }),
  balanced: Object.freeze({ id: 'balanced', label: 'Équilibré', hint: 'par défaut', fps: 10, quality: 55, width: 1600 }),
  high: Object.freeze({ id: 'high', label: 'Haute qualité', hint: 'réseau local ou fibre', fps: 15, quality: 75, width: 2560 }),
});

export function streamMessage(preset) {
  return { t: 'stream', fps: preset.fps, quality: preset.quality, width: preset.width };
}

// Lowers the quality quickly when the link struggles (three slow samples in a row) and raises it
// slowly when the link is comfortable (six in a row), so that it never oscillates.
export class AutoQuality {
  constructor(startId = 'balanced') {
    const level = PRESET_ORDER.indexOf(startId);
    this.level = level < 0 ? 1 : level;
    this.bad = 0;
    this.good = 0;
  }

  preset() {
    return PRESETS[PRESET_ORDER[this.level]];
  }

  // Takes one sample { rtt, fps, dropped, idle }; gives the new preset when the level changed,
  // else null. A still screen is never a sign of a slow link; dropped frames are the surest one.
  sample({ rtt = null, fps = 0, dropped = 0, idle = false } = {}) {
    const target = this.preset().fps;
    const slow = (rtt !== null && rtt > 250) || dropped >= 2 || (!idle && fps < target / 2);
    const comfortable = (rtt === null || rtt < 100) && dropped === 0 && (idle || fps >= 0.85 * target);
    this.bad = slow ? this.bad + 1 : 0;
    this.good = comfortable ? this.good + 1 : 0;
    if (this.bad >= 3 && this.level > 0) {
      return this.#move(-1);
    }
    if (this.good >= 6 && this.level < PRESET_ORDER.length - 1) {
      return this.#move(1);
    }
    return null;
  }

  #move(step) {
    this.level += step;
    this.bad = 0;
    this.good = 0;
    return this.preset();
  }
}

const MAX_OUTSTANDING_PINGS = 10;
const KEPT_SAMPLES = 5;

// Round trips of the "ping" messages: at most ten pings wait for their answer, and the average is
// taken over the last five round trips.
export class LatencyMeter {
  constructor() {
    this.next = 1;
    this.sent = new Map();
    this.samples = [];
  }

  ping(now) {
    const id = this.next;
    this.next += 1;
    this.sent.set(id, now);
    if (this.sent.size > MAX_OUTSTANDING_PINGS) {
      this.sent.delete(this.sent.keys().next().value);
    }
    return { t: 'ping', id };
  }

  // The round trip of an answered ping in whole ms, or null for an id that is not waiting.
  pong(id, now) {
    if (!this.sent.has(id)) return null;
    const rtt = Math.round(Math.max(0, now - this.sent.get(id)));
    this.sent.delete(id);
    this.samples.push(rtt);
    if (this.samples.length > KEPT_SAMPLES) this.samples.shift();
    return rtt;
  }

  average() {
    if (this.samples.length === 0) return null;
    return Math.round(this.samples.reduce((sum, v) => sum + v, 0) / this.samples.length);
  }
}

// Frames drawn by the page, per second with one decimal, between two ticks.
export class FpsMeter {
  constructor() {
    this.frames = 0;
    this.since = null;
  }

  hit() {
    this.frames += 1;
  }

  tick(now) {
    const previous = this.since;
    const count = this.frames;
    this.since = now;
    this.frames = 0;
    if (previous === null || !(now > previous)) return null;
    return Math.round((count * 10000) / (now - previous)) / 10;
  }
}

export function latencyTone(ms) {
  if (ms === null || ms === undefined) return 'idle';
  if (ms < 80) return 'ok';
  if (ms < 200) return 'warn';
  return 'bad';
}

// Whether an agent report shows a still screen with nothing sent. `idle` alone also holds for a
// screen that changes now and then, every change sent at once: automatic quality then knows that
// the link is not what keeps the frames few, and the meters still show the frames sent.
export function stillScreen(agent) {
  return agent.idle && agent.fps === 0;
}

// The tooltip of the meters: the latency and the agent's last "stats" report.
export function statsTitle(rtt, agent) {
  const parts = [];
  if (rtt !== null && rtt !== undefined) parts.push(`latence ${rtt} ms`);
  if (agent) {
    parts.push(stillScreen(agent) ? 'écran fixe (rien à envoyer)' : `${agent.fps} images/s envoyées`);
    parts.push(`${agent.kbps} kb/s`);
    parts.push(`capture ${agent.capture_ms} ms`);
    parts.push(`encodage ${agent.encode_ms} ms`);
    if (agent.dropped > 0) {
      parts.push(`${agent.dropped} abandonnée${agent.dropped > 1 ? 's' : ''} (réseau trop lent pour ce réglage)`);
    }
  }
  return parts.length ? parts.join(' · ') : 'Latence et images par seconde';
}

const ALT = Object.freeze({ code: 'AltLeft', key: 'Alt' });
const CONTROL = Object.freeze({ code: 'ControlLeft', key: 'Control' });
const SHIFT = Object.freeze({ code: 'ShiftLeft', key: 'Shift' });

const step = (down, { code, key }) => Object.freeze({ down, code, key });

function tap(code, key) {
  return [step(true, { code, key }), step(false, { code, key })];
}

// Presses the modifiers in order, taps the main key, releases the modifiers in reverse order.
function chord(modifiers, code, key) {
  return [
    ...modifiers.map((m) => step(true, m)),
    ...tap(code, key),
    ...[...modifiers].reverse().map((m) => step(false, m)),
  ];
}

// Ctrl + Alt + Delete is kept by the remote system for itself and cannot be sent.
export const SHORTCUTS = Object.freeze([
  { id: 'win', label: 'Touche Windows', hint: null, steps: tap('MetaLeft', 'Meta') },
  { id: 'alttab', label: 'Alt + Tab', hint: null, steps: chord([ALT], 'Tab', 'Tab') },
  { id: 'taskmgr', label: 'Ctrl + Maj + Échap', hint: 'gestionnaire des tâches', steps: chord([CONTROL, SHIFT], 'Escape', 'Escape') },
  { id: 'altf4', label: 'Alt + F4', hint: 'fermer la fenêtre', steps: chord([ALT], 'F4', 'F4') },
].map((shortcut) => Object.freeze({ ...shortcut, steps: Object.freeze(shortcut.steps) })));

export function shortcutMessages(id) {
  const shortcut = SHORTCUTS.find((s) => s.id === id);
  if (!shortcut) return [];
  return shortcut.steps.map(({ down, code, key }) => ({ t: 'key', down, code, key }));
}

// The releases still owed after the given key records were sent, last pressed first.
export function stuckKeys(records) {
  const held = new Map();
  for (const record of records) {
    if (record.down) held.set(record.code, record);
    else held.delete(record.code);
  }
  return [...held.values()].reverse().map((record) => ({ ...record, down: false }));
}

export const CLIPBOARD_MAX_BYTES = 256 * 1024;

const encoder = new TextEncoder();

export function utf8Length(text) {
  return encoder.encode(text).length;
}

// No text of more UTF-16 units than the limit can fit, since each unit takes at least one byte.
function fitsClipboard(text) {
  return text.length <= CLIPBOARD_MAX_BYTES && utf8Length(text) <= CLIPBOARD_MAX_BYTES;
}

// The shared clipboard: sends only what changes after sharing began, never what was just
// received (no echo), and never a text over the limit.
export class ClipboardSync {
  constructor(text = null) {
    this.last = typeof text === 'string' ? text : null;
  }

  // Given the local clipboard, gives the text to send, or null.
  changed(value) {
    if (typeof value !== 'string' || value === this.last) return null;
    this.last = value;
    return value !== '' && fitsClipboard(value) ? value : null;
  }

  // Given the text from the device, gives the text to write locally, or null.
  received(value) {
    if (typeof value !== 'string' || value === '' || !fitsClipboard(value)) return null;
    this.last = value;
    return value;
  }
}

export function screenLabel(screen, count) {
  let label = count > 1 ? `Écran ${screen.index + 1}` : 'Écran';
  if (screen.primary) label += ' (principal)';
  return `${label} · ${screen.width}×${screen.height}`;
}
