// bench-input: how long an input event takes from the page's send to the X server's event, on
// loopback, with the agent alone (agent_rig.mjs). The page sends 200 pointer moves on "pointer",
// each to its own pixel, then 200 key presses with their releases on "control", one event every
// 10 ms; the test window notes when each arrives. Both times are read from the wall clock of this
// machine. Then it types 500 characters of French text at 20 keys a second, as a French AZERTY
// keyboard gives the key events (Shift, AltGr and dead keys, presses overlapping), and counts the
// characters of the text the test window read that are missing (typing_chars_lost) or other
// than sent (typing_chars_wrong). Prints "name value unit" lines.
import { startRig, until } from './agent_rig.mjs';

const EVENTS = 200;
const GAP_MS = 10;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Sends the page's messages one every GAP_MS, taking the wall-clock time of each send.
function sendAll(page, messages) {
  return page.evaluate(async ([list, gap]) => {
    const times = [];
    for (const message of list) {
      times.push(performance.timeOrigin + performance.now());
      window.vz.session.sendInput(message);
      await new Promise((resolve) => { setTimeout(resolve, gap); });
    }
    return times;
  }, [messages, GAP_MS]);
}

// The times at which the test window saw the event of each send, in order: `arrival(line)` gives
// the index of the send a line of the window answers, or -1.
async function arrivals(window, count, arrival) {
  const seen = new Map();
  let read = window.taken;
  await until('the last event', () => {
    for (; read < window.out.length; read += 1) {
      const line = window.out[read];
      const i = arrival(line);
      if (i >= 0 && !seen.has(i)) seen.set(i, Number(line.split(' ').pop()));
    }
    return seen.size === count;
  }, 10000).catch(() => {});
  window.taken = read;
  return seen;
}

function report(name, sent, seen) {
  const latencies = sent.flatMap((t, i) => (seen.has(i) ? [seen.get(i) - t] : []));
  latencies.sort((a, b) => a - b);
  if (latencies.length > 0) {
    console.log(`${name}_p50 ${percentile(latencies, 50).toFixed(2)} ms`);
    console.log(`${name}_p95 ${percentile(latencies, 95).toFixed(2)} ms`);
  }
  console.log(`${name}_lost ${sent.length - latencies.length} events`);
}

// The French AZERTY keyboard: code, then what each key gives plain, with Shift, with AltGr.
// "Dead" keys compose with the next key: circumflex plain, diaeresis with Shift.
const AZERTY = [
  ['Digit1', '&', '1'], ['Digit2', 'é', '2', '~'], ['Digit3', '"', '3', '#'],
  ['Digit4', "'", '4', '{'], ['Digit5', '(', '5', '['], ['Digit6', '-', '6', '|'],
  ['Digit7', 'è', '7', '`'], ['Digit8', '_', '8', '\\'], ['Digit9', 'ç', '9', '^'],
  ['Digit0', 'à', '0', '@'], ['Minus', ')', '°', ']'], ['Equal', '=', '+', '}'],
  ['KeyQ', 'a', 'A'], ['KeyW', 'z', 'Z', '«'], ['KeyE', 'e', 'E', '€'], ['KeyR', 'r', 'R'],
  ['KeyT', 't', 'T'], ['KeyY', 'y', 'Y'], ['KeyU', 'u', 'U'], ['KeyI', 'i', 'I'],
  ['KeyO', 'o', 'O'], ['KeyP', 'p', 'P'], ['BracketLeft', 'Dead', 'Dead'],
  ['BracketRight', '$', '£'], ['KeyA', 'q', 'Q'], ['KeyS', 's', 'S'], ['KeyD', 'd', 'D'],
  ['KeyF', 'f', 'F'], ['KeyG', 'g', 'G'], ['KeyH', 'h', 'H'], ['KeyJ', 'j', 'J'],
  ['KeyK', 'k', 'K'], ['KeyL', 'l', 'L'], ['Semicolon', 'm', 'M'], ['Quote', 'ù', '%'],
  ['Backslash', '*', 'µ'], ['IntlBackslash', '<', '>'], ['KeyZ', 'w', 'W'],
  ['KeyX', 'x', 'X', '»'], ['KeyC', 'c', 'C'], ['KeyV', 'v', 'V'], ['KeyB', 'b', 'B'],
  ['KeyN', 'n', 'N'], ['KeyM', ',', '?'], ['Comma', ';', '.'], ['Period', ':', '/'],
  ['Slash', '!', '§'], ['Space', ' ', ' '],
];
const DEAD = { ê: 'e', â: 'a', î: 'i', ô: 'o', û: 'u', ë: 'E', ï: 'I' };

function pressesFor(c) {
  if (DEAD[c]) {
    const base = DEAD[c];
    return [{ code: 'BracketLeft', shift: base !== base.toLowerCase() },
      ...pressesFor(base.toLowerCase())];
  }
  const row = AZERTY.find((r) => r.slice(1).includes(c));
  if (!row) throw new Error(`no AZERTY key for ${c}`);
  return [{ code: row[0], shift: row[2] === c && row[1] !== c, altgr: row[3] === c }];
}

// The key events of a text typed at 20 keys a second: a key goes down every 50 ms and up 70 ms
// later (or just before its next press), so presses overlap; Shift and AltGr go down 10 ms before their key and up 30 ms after.
function azertyEvents(text) {
  const events = [];
  let t = 0;
  for (const c of text) {
    const presses = pressesFor(c);
    presses.forEach((p, i) => {
      t += 50;
      const row = AZERTY.find((r) => r[0] === p.code);
      const given = i === presses.length - 1 ? c : row[p.shift ? 2 : 1];
      const key = (down, code, k) => ({ t: 'key', down, code, key: k });
      if (p.shift) {
        events.push([t - 10, key(true, 'ShiftLeft', 'Shift')], [t + 30, key(false, 'ShiftLeft', 'Shift')]);
      }
      if (p.altgr) {
        events.push([t - 10, key(true, 'AltRight', 'AltGraph')],
          [t + 30, key(false, 'AltRight', 'AltGraph')]);
      }
      // A key pressed again lets go first, as a real key does.
      const before = events.find((e) => !e[1].down && e[1].code === p.code && e[0] >= t);
      if (before) before[0] = t - 5;
      events.push([t, key(true, p.code, given)], [t + 70, key(false, p.code, row[1])]);
    });
  }
  return events.sort((a, b) => a[0] - b[0]);
}

// Characters of `sent` missing from `got`, and characters of `got` that are not those sent, by
// the smallest edit between the two.
function typingErrors(sent, got) {
  const a = [...sent];
  const b = [...got];
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array(b.length).fill(0)]);
  for (let j = 1; j <= b.length; j += 1) d[0][j] = j;
  for (let i = 1; i <= a.length; i += 1) {
    for (let j = 1; j <= b.length; j += 1) {
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1,
        d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
  }
  let lost = 0;
  let wrong = 0;
  for (let i = a.length, j = b.length; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && d[i][j] === d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1)) {
      if (a[i - 1] !== b[j - 1]) wrong += 1;
      i -= 1;
      j -= 1;
    } else if (i > 0 && d[i][j] === d[i - 1][j] + 1) {
      lost += 1;
      i -= 1;
    } else {
      wrong += 1;
      j -= 1;
    }
  }
  return { lost, wrong };
}

const FRENCH = 'Noël à Zoé : 25 élèves ont payé 3 € ! Où êtes-vous ? Ici, c\'est ça. '
  + 'Même à 20 h 15, l\'île « reste » fermée (7 jours sur 8) ; voilà tout. '
  + 'Le garçon a reçu 40 % de réduction sur un gâteau à 12,50 € : quelle idée ! '
  + 'Déjà l\'été, où sont passés les châteaux de sable ? Où es-tu, Françoise ? '
  + 'Une forêt, un maïs, une boîte & un naïf = 4 mots + 2 ; « ça suffit » dit-il. '
  + 'Après 9 h, l\'hôtel ferme ses portes ; le pas lourd, nous rentrons à pied. ';
const TYPED = [...FRENCH.repeat(2)].slice(0, 500).join('');

const rig = await startRig();
try {
  await rig.openSession();
  await until('the pointer channel', () => rig.page.evaluate(
    () => window.vz.features.includes('pointer')));

  // Move i goes to pixel (100 + 4 i, 300): the agent maps x / 1919 and y / 1079 back to it.
  const moves = Array.from({ length: EVENTS },
    (_, i) => ({ t: 'move', x: (100 + 4 * i) / 1919, y: 300 / 1079 }));
  const movesSent = await sendAll(rig.page, moves);
  report('input_event_to_x_ms', movesSent, await arrivals(rig.window, EVENTS, (line) => {
    const m = line.match(/^motion (\d+) 300 /);
    const i = m ? (Number(m[1]) - 100) / 4 : -1;
    return Number.isInteger(i) && i < EVENTS ? i : -1;
  }));

  // Key "a", pressed and released in turn: send 2 k is a press, 2 k + 1 a release.
  const keys = Array.from({ length: 2 * EVENTS },
    (_, i) => ({ t: 'key', down: i % 2 === 0, code: 'KeyA', key: 'a' }));
  const keysSent = await sendAll(rig.page, keys);
  let pressed = 0;
  let released = 0;
  report('key_event_to_x_ms', keysSent, await arrivals(rig.window, 2 * EVENTS, (line) => {
    if (line.startsWith('key-press 61 ')) return 2 * pressed++;
    if (line.startsWith('key-release 61 ')) return 2 * released++ + 1;
    return -1;
  }));

  // Typing: the events at their times, then whatever the window read until it stops reading.
  const events = azertyEvents(TYPED);
  await rig.page.evaluate(async (list) => {
    const start = performance.now();
    for (const [at, message] of list) {
      const wait = start + at - performance.now();
      if (wait > 0) await new Promise((resolve) => { setTimeout(resolve, wait); });
      window.vz.session.sendInput(message);
    }
  }, events);
  const typed = () => rig.window.out.slice(rig.window.taken)
    .filter((line) => line.startsWith('text '))
    .map((line) => Buffer.from(line.split(' ')[1], 'hex').toString('utf8')).join('');
  await until('the typed text', () => [...typed()].length >= [...TYPED].length, 5000)
    .catch(() => {});
  const { lost, wrong } = typingErrors(TYPED, typed());
  console.log(`typing_chars_lost ${lost} chars`);
  console.log(`typing_chars_wrong ${wrong} chars`);
} finally {
  await rig.close();
}
