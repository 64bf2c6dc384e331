// Machine kinds of the paired devices: the guess from what the agent reports, the user's choices
// kept in the page's storage, and the drawing of each kind. The drawings are fixed texts: no
// data of a device enters them but whether it is online.

export const KINDS = Object.freeze([
  Object.freeze({ id: 'desktop', label: 'Bureau', title: 'PC de bureau' }),
  Object.freeze({ id: 'mini', label: 'Mini PC', title: 'Mini PC' }),
  Object.freeze({ id: 'laptop', label: 'Portable', title: 'PC portable' }),
]);

export const KINDS_KEY = 'velmora-remote-kinds';

// The table entry of a kind; anything else is drawn and titled as the first kind.
export function kindEntry(kind) {
  return KINDS.find((entry) => entry.id === kind) ?? KINDS[0];
}

// The kind that a device's platform and kind texts suggest ("windows-laptop", "windows-mini").
export function guessKind(device) {
  const text = (device?.platform ?? '') + ' ' + (device?.kind ?? '');
  const words = String(text).toLowerCase();
  if (['laptop', 'notebook', 'portable'].some((w) => words.includes(w))) return 'laptop';
  if (['mini', 'nuc', 'stick'].some((w) => words.includes(w))) return 'mini';
  return 'desktop';
}

// The stored choices as a map of device id to kind. Missing, unreadable or throwing storage
// gives an empty map.
export function loadKinds(storage) {
  try {
    const store = storage === undefined ? globalThis.localStorage : storage;
    const parsed = JSON.parse(store.getItem(KINDS_KEY) ?? '{}');
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return new Map();
    return new Map(Object.entries(parsed).filter(([, kind]) => typeof kind === 'string'));
  } catch {
    return new Map();
  }
}

// Stores one choice beside the others. A kind outside the table is ignored; a failed write is
// too (the choice then lives as long as the page).
export function saveKind(deviceId, kind, storage) {
  if (!KINDS.some((entry) => entry.id === kind)) return;
  const kinds = loadKinds(storage);
  kinds.set(String(deviceId), kind);
  try {
    const store = storage === undefined ? globalThis.localStorage : storage;
    store.setItem(KINDS_KEY, JSON.stringify(Object.fromEntries(kinds)));
  } catch {
    // The page keeps the choice in memory.
  }
}

const BODY = '#232a37';
const OUTLINE = 'stroke="#3b4a66" stroke-width="1.5"';
const BEZEL = '#1b2130';
const SLOT = '#10151f';

// The application's mark, white on a lit screen, centred on the screen.
function mark(x, y, w, h) {
  const scale = (Math.min(w, h) / 2 / 65).toFixed(4);
  return `<g transform="translate(${x + w / 2} ${y + h / 2}) scale(${scale}) translate(-38 -38.5)">`
    + '<path fill="#fff" opacity=".92" d="M14 16h12l14 34-6 13h-2z"/>'
    + '<path fill="#e0f2fe" opacity=".92" d="M50 16h12L44 61l-6-14z"/></g>';
}

function screen(x, y, w, h, online) {
  return `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="5" fill="url(#${online ? 'scr-on' : 'scr-off'})"/>`
    + (online ? mark(x, y, w, h) : '');
}

function led(x, y, color, r = 2.4) {
  return `<circle cx="${x}" cy="${y}" r="${r}" fill="${color}"/>`;
}

// A slot or strip with rounded ends.
function slot(x, y, w, h, fill = SLOT, extra = '') {
  return `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="${h / 2}" fill="${fill}"${extra}/>`;
}

function monitor(x, y, w, h, online) {
  const middle = x + w / 2;
  const bottom = y + h;
  return `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="10" fill="${BEZEL}" ${OUTLINE}/>`
    + screen(x + 8, y + 8, w - 16, h - 16, online)
    + `<rect x="${middle - 11}" y="${bottom}" width="22" height="16" fill="${BODY}" ${OUTLINE}/>`
    + `<rect x="${middle - 33}" y="${bottom + 14}" width="66" height="8" rx="4" fill="${BODY}" ${OUTLINE}/>`;
}

const DRAWINGS = {
  desktop: (online, lit) => monitor(18, 12, 150, 100, online)
    + `<rect x="186" y="34" width="58" height="104" rx="9" fill="${BODY}" ${OUTLINE}/>`
    + slot(197, 48, 36, 5) + slot(197, 59, 36, 5)
    + `<circle cx="215" cy="108" r="7" fill="none" stroke="${lit}" stroke-width="2"/>`
    + led(215, 126, lit),
  mini: (online, lit) => monitor(14, 10, 170, 104, online)
    + `<rect x="166" y="102" width="82" height="46" rx="10" fill="${BODY}" ${OUTLINE}/>`
    + slot(176, 106, 62, 3, '#3b4a66', ' opacity=".7"')
    + led(182, 128, lit, 3)
    + slot(196, 124, 40, 5) + slot(196, 134, 16, 4) + slot(216, 134, 20, 4),
  laptop: (online) => `<rect x="54" y="14" width="152" height="108" rx="10" fill="${BEZEL}" ${OUTLINE}/>`
    + screen(62, 22, 136, 92, online)
    + `<path d="M28 126H232L224 144Q222 148 217 148H43Q38 148 36 144Z" fill="#2b3547" ${OUTLINE}/>`
    + `<rect x="108" y="126" width="44" height="6" rx="3" fill="${BEZEL}"/>`,
};

// The SVG text of a machine of that kind, its screen and lights on when online.
export function machineSvg(kind, online) {
  const entry = kindEntry(kind);
  const lit = online ? '#34d399' : '#5b6578';
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 260 160" role="img" aria-label="${entry.title}">`
    + '<ellipse cx="130" cy="152" rx="112" ry="6" fill="#000" opacity=".28"/>'
    + DRAWINGS[entry.id](Boolean(online), lit)
    + '</svg>';
}
