import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PRESETS, PRESET_ORDER, streamMessage, AutoQuality, LatencyMeter, FpsMeter, latencyTone,
  statsTitle, SHORTCUTS, shortcutMessages, stuckKeys, ClipboardSync, CLIPBOARD_MAX_BYTES,
  utf8Length, screenLabel,
} from '../../web/tools.js';

test('presets stay inside what the agent accepts, and the stream message carries them', () => {
  assert.deepEqual(PRESET_ORDER, ['economy', 'balanced', 'high']);
  assert.deepEqual(PRESET_ORDER.map((id) => [PRESETS[id].label, PRESETS[id].fps, PRESETS[id].quality, PRESETS[id].width]), [
    ['Économie', 5, 35, 1024], ['Équilibré', 10, 55, 1600], ['Haute qualité', 15, 75, 2560],
  ]);
  for (const p of Object.values(PRESETS)) {
    assert.ok(p.fps >= 2 && p.fps <= 30 && p.quality >= 20 && p.quality <= 90 && p.width >= 640 && p.width <= 3840);
  }
  const message = streamMessage(PRESETS.high);
  assert.deepEqual(message, { t: 'stream', fps: 15, quality: 75, width: 2560 });
  assert.deepEqual(Object.keys(message), ['t', 'fps', 'quality', 'width']);
});

// Samples by name; `ok` is comfortable at any level (nothing moves, quick link).
const S = {
  ok: { rtt: 40, fps: 0, dropped: 0, idle: true },
  slowRtt: { rtt: 251, fps: 15, dropped: 0, idle: false },
  rtt250: { rtt: 250, fps: 15, dropped: 0, idle: false },
  rtt100: { rtt: 100, fps: 15, dropped: 0, idle: false },
  dropped1: { rtt: 40, fps: 15, dropped: 1, idle: false },
  dropped2: { rtt: 40, fps: 15, dropped: 2, idle: true },
  noRtt: { rtt: null, fps: 10, dropped: 0, idle: false },
  fps4: { rtt: 40, fps: 4.9, dropped: 0, idle: false },
  fps5: { rtt: 40, fps: 5, dropped: 0, idle: false },
  fps85: { rtt: 40, fps: 8.5, dropped: 0, idle: false },
  fps84: { rtt: 40, fps: 8.4, dropped: 0, idle: false },
};

test('AutoQuality: three slow samples lower, six comfortable ones raise, and the bounds hold', () => {
  // Each case: the starting id, the samples in turn, and what each sample gave (a preset id or
  // null), then the level at the end.
  const cases = [
    ['unknown id starts at balanced', 'fast', [], [], 1],
    ['three slow in a row lower', 'balanced', ['slowRtt', 'slowRtt', 'slowRtt'], [null, null, 'economy'], 0],
    ['a comfortable sample resets the slow count', 'balanced', ['slowRtt', 'slowRtt', 'ok', 'slowRtt', 'slowRtt'], [null, null, null, null, null], 1],
    ['a sample neither slow nor comfortable resets it too', 'balanced', ['slowRtt', 'slowRtt', 'dropped1', 'slowRtt', 'slowRtt'], [null, null, null, null, null], 1],
    ['rtt 250 is not slow; 251 is', 'balanced', ['rtt250', 'rtt250', 'rtt250', 'slowRtt', 'slowRtt', 'slowRtt'], [null, null, null, null, null, 'economy'], 0],
    ['two dropped frames are slow even on a still screen', 'high', ['dropped2', 'dropped2', 'dropped2'], [null, null, 'balanced'], 1],
    ['below half the target rate is slow, half is not', 'balanced', ['fps5', 'fps5', 'fps5', 'fps4', 'fps4', 'fps4'], [null, null, null, null, null, 'economy'], 0],
    ['nothing goes below economy', 'economy', Array(8).fill('slowRtt'), Array(8).fill(null), 0],
    ['six comfortable raise', 'balanced', Array(6).fill('ok'), [null, null, null, null, null, 'high'], 2],
    ['then six more before anything could rise again', 'economy', Array(12).fill('ok'), [...Array(5).fill(null), 'balanced', ...Array(5).fill(null), 'high'], 2],
    ['nothing goes above high', 'high', Array(8).fill('ok'), Array(8).fill(null), 2],
    ['rtt 100 is not comfortable', 'balanced', Array(6).fill('rtt100'), Array(6).fill(null), 1],
    ['no rtt at the target rate is comfortable', 'balanced', Array(6).fill('noRtt'), [...Array(5).fill(null), 'high'], 2],
    ['0.85 of the target rate is comfortable, below it not', 'balanced', [...Array(5).fill('fps85'), 'fps84', ...Array(6).fill('fps85')], [...Array(11).fill(null), 'high'], 2],
  ];
  for (const [name, start, samples, gave, level] of cases) {
    const auto = new AutoQuality(start);
    const out = samples.map((s) => auto.sample(S[s])?.id ?? null);
    assert.deepEqual(out, gave, name);
    assert.equal(auto.level, level, name);
    assert.equal(auto.preset(), PRESETS[PRESET_ORDER[level]], name);
  }
  // Missing fields take their defaults: fps 0 on a moving screen is slow.
  const auto = new AutoQuality();
  assert.deepEqual([auto.sample({}), auto.sample(), auto.sample({ rtt: 10 })?.id], [null, null, 'economy']);
});

// Each case: its name, the starting preset, the sample, how many times it comes, what the last one
// gave, and the level at the end; every sample before the last gives nothing.
function sampleRuns(cases) {
  for (const [name, start, sample, times, last, level] of cases) {
    const auto = new AutoQuality(start);
    const out = Array.from({ length: times }, () => auto.sample(sample)?.id ?? null);
    assert.deepEqual(out, [...Array(times - 1).fill(null), last], name);
    assert.equal(auto.level, level, name);
  }
}

// Samples as they were measured over emulated links (scripts/bench-session --link, the moving
// picture and the desktop-like one): the pings' round trip, the agent's rate of frames sent and
// its drops. B: 40 ms round trip, 50 Mbit/s, 0.1 % loss; C: 80 ms, 10 Mbit/s, 1 %; D: 120 ms,
// 3 Mbit/s, 2 %.
test('AutoQuality on slow links: balanced gives way to economy within three samples, and stays', () => {
  const cases = [
    ['B at balanced: three frames a second of the ten asked', 'balanced', { rtt: 80, fps: 3, dropped: 0, idle: false }, 3, 'economy', 0],
    ['B at economy, moving picture: neither slow nor comfortable', 'economy', { rtt: 71, fps: 2.6, dropped: 0, idle: false }, 12, null, 0],
    ['B at economy, desktop: comfortable, so balanced is tried again', 'economy', { rtt: 86, fps: 4.7, dropped: 0, idle: false }, 6, 'balanced', 1],
    ['C at balanced', 'balanced', { rtt: 144, fps: 0.6, dropped: 0, idle: false }, 3, 'economy', 0],
    ['C at economy: the round trip is never under 100 ms', 'economy', { rtt: 129, fps: 2.5, dropped: 0, idle: false }, 12, null, 0],
    ['D at economy: slow, and nothing is lower', 'economy', { rtt: 239, fps: 0.7, dropped: 0, idle: false }, 12, null, 0],
    ['C at balanced with frames dropped for the backlog', 'balanced', { rtt: 174, fps: 0.5, dropped: 3, idle: false }, 3, 'economy', 0],
  ];
  sampleRuns(cases);
});

test('LatencyMeter', () => {
  const m = new LatencyMeter();
  assert.equal(m.average(), null);
  assert.deepEqual(m.ping(1000), { t: 'ping', id: 1 });
  assert.deepEqual(m.ping(1010), { t: 'ping', id: 2 });
  assert.equal(m.pong(1, 1040.6), 41);
  assert.equal(m.pong(1, 1100), null, 'a second pong for the same id');
  assert.equal(m.pong(7, 1100), null, 'an id never sent');
  assert.equal(m.pong(2, 1000), 0, 'a pong earlier than its ping');
  assert.equal(m.average(), 21);

  // The eleventh outstanding ping forgets the first: its late pong gives null and no sample.
  const n = new LatencyMeter();
  for (let i = 0; i < 11; i += 1) n.ping(i);
  assert.equal(n.pong(1, 50), null);
  assert.equal(n.average(), null);
  assert.equal(n.pong(2, 51), 50);

  // The average is over the last five round trips.
  const k = new LatencyMeter();
  for (const rtt of [1000, 10, 20, 30, 40, 51]) {
    const { id } = k.ping(0);
    k.pong(id, rtt);
  }
  assert.equal(k.average(), 30);
});

test('FpsMeter', () => {
  const f = new FpsMeter();
  f.hit();
  assert.equal(f.tick(1000), null, 'first tick');
  for (let i = 0; i < 25; i += 1) f.hit();
  assert.equal(f.tick(3000), 12.5);
  f.hit();
  assert.equal(f.tick(3000), null, 'no time passed');
  assert.equal(f.frames, 0, 'the count was reset all the same');
  for (let i = 0; i < 10; i += 1) f.hit();
  assert.equal(f.tick(6000), 3.3);
  assert.equal(f.tick(7000), 0);
});

// Samples as the agent reports them. It calls a period idle when the capture found the screen
// unchanged at times and nothing was held back: the frames were as few as the screen's changes,
// whatever the link. Pictures that the link held back (dropped for the backlog, or missed while
// the capture rested) count as dropped, whatever the screen.
test('AutoQuality fed the agent\'s reports: a quiet screen on a fast link never lowers it, pictures held back do', () => {
  const cases = [
    ['a still desktop with a clock, 1 frame a second: comfortable', 'balanced', { rtt: 4, fps: 1, dropped: 0, idle: true }, 6, 'high', 2],
    ['the same at high, for a minute', 'high', { rtt: 4, fps: 1, dropped: 0, idle: true }, 20, null, 2],
    ['a still screen sent again every 1.5 s, at economy', 'economy', { rtt: 3, fps: 0.5, dropped: 0, idle: true }, 6, 'balanced', 1],
    ['a picture changing 6 times a second at high', 'high', { rtt: 5, fps: 6, dropped: 0, idle: true }, 20, null, 2],
    ['C, moving picture: pictures held back while the capture rested', 'balanced', { rtt: 150, fps: 1.5, dropped: 14, idle: false }, 3, 'economy', 0],
    ['held back at a rate that alone is not slow', 'balanced', { rtt: 60, fps: 6, dropped: 8, idle: false }, 3, 'economy', 0],
  ];
  sampleRuns(cases);
});

test('latency tone and statistics tooltip', () => {
  assert.deepEqual([null, undefined, 0, 79, 80, 199, 200].map(latencyTone), ['idle', 'idle', 'ok', 'ok', 'warn', 'warn', 'bad']);

  const agent = { fps: 9.3, kbps: 3707, capture_ms: 15.0, encode_ms: 14.5, dropped: 0, idle: false };
  const cases = [
    [null, null, 'Latence et images par seconde'],
    [42, null, 'latence 42 ms'],
    [0, null, 'latence 0 ms'],
    [42, agent, 'latence 42 ms · 9.3 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 14.5 ms'],
    [null, { ...agent, idle: true, fps: 0 }, 'écran fixe (rien à envoyer) · 3707 kb/s · capture 15 ms · encodage 14.5 ms'],
    // Idle, but the screen's changes went out: the frames sent are shown.
    [null, { ...agent, idle: true, fps: 1 }, '1 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 14.5 ms'],
    [null, { ...agent, dropped: 1 }, '9.3 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 14.5 ms · 1 abandonnée (réseau trop lent pour ce réglage)'],
    [null, { ...agent, dropped: 3 }, '9.3 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 14.5 ms · 3 abandonnées (réseau trop lent pour ce réglage)'],
  ];
  for (const [rtt, a, text] of cases) assert.equal(statsTitle(rtt, a), text);
});

test('shortcuts and the keys they could leave down', () => {
  const keys = (records) => records.map((r) => `${r.code}/${r.key} ${r.down ? 'down' : 'up'}`);
  assert.deepEqual(SHORTCUTS.map((s) => [s.id, s.label, s.hint]), [
    ['win', 'Touche Windows', null],
    ['alttab', 'Alt + Tab', null],
    ['taskmgr', 'Ctrl + Maj + Échap', 'gestionnaire des tâches'],
    ['altf4', 'Alt + F4', 'fermer la fenêtre'],
  ]);
  const cases = {
    win: ['MetaLeft/Meta down', 'MetaLeft/Meta up'],
    alttab: ['AltLeft/Alt down', 'Tab/Tab down', 'Tab/Tab up', 'AltLeft/Alt up'],
    taskmgr: ['ControlLeft/Control down', 'ShiftLeft/Shift down', 'Escape/Escape down',
      'Escape/Escape up', 'ShiftLeft/Shift up', 'ControlLeft/Control up'],
    altf4: ['AltLeft/Alt down', 'F4/F4 down', 'F4/F4 up', 'AltLeft/Alt up'],
  };
  for (const [id, expected] of Object.entries(cases)) {
    const messages = shortcutMessages(id);
    assert.deepEqual(keys(messages), expected, id);
    assert.ok(messages.every((m) => m.t === 'key' && Object.keys(m).join() === 't,down,code,key'));
    assert.deepEqual(stuckKeys(messages), [], `a whole ${id} leaves nothing owed`);
  }
  assert.deepEqual(shortcutMessages('ctrlaltdel'), []);

  // Cut short after three steps: released in the reverse order of pressing.
  const owed = stuckKeys(shortcutMessages('taskmgr').slice(0, 3));
  assert.deepEqual(keys(owed), ['Escape/Escape up', 'ShiftLeft/Shift up', 'ControlLeft/Control up']);
  assert.equal(owed[0].t, 'key');
  // A key pressed again keeps its first place in the order; a released one is owed nothing.
  const k = (code, down) => ({ t: 'key', down, code, key: code });
  assert.deepEqual(keys(stuckKeys([k('A', true), k('B', true), k('A', true), k('C', true), k('B', false)])),
    ['C/C up', 'A/A up']);
  // The messages handed out are copies: changing one does not change the shortcut.
  shortcutMessages('win')[0].down = false;
  assert.equal(shortcutMessages('win')[0].down, true);
});

test('shared clipboard: no echo, no resend, and the limit in UTF-8 bytes', () => {
  const sync = new ClipboardSync('déjà là');
  assert.equal(sync.changed('déjà là'), null, 'the text there at the start');
  assert.equal(sync.changed('nouveau'), 'nouveau');
  assert.equal(sync.changed('nouveau'), null, 'the same text again');
  assert.equal(sync.changed(null), null);
  assert.equal(sync.changed(''), null, 'an empty text is not sent');
  assert.equal(sync.changed('nouveau'), 'nouveau', 'but it counts as a change');

  assert.equal(sync.received('de l\'appareil'), 'de l\'appareil');
  assert.equal(sync.changed('de l\'appareil'), null, 'not sent back');
  assert.equal(sync.received(''), null);
  assert.equal(sync.received(42), null);

  // 'é' takes two bytes: 131072 of them are exactly the limit, one more byte is over it, though
  // the text is only half as many characters long.
  const atLimit = 'é'.repeat(CLIPBOARD_MAX_BYTES / 2);
  const over = `${atLimit}a`;
  assert.equal(utf8Length(over), 262145);
  assert.equal(new ClipboardSync().changed(atLimit), atLimit);
  const big = new ClipboardSync();
  assert.equal(big.changed(over), null, 'never sent');
  assert.equal(big.last, over, 'and not looked at again');
  assert.equal(big.received(over), null, 'never written');
  assert.equal(big.received('😀'.repeat(65536)), '😀'.repeat(65536), 'four-byte characters up to the limit');
  assert.equal(new ClipboardSync().received('a'.repeat(262145)), null);
  // A refused text leaves the last one as it was.
  const s = new ClipboardSync('avant');
  s.received(over);
  assert.equal(s.changed('avant'), null);
});

test('screen labels', () => {
  const screen = (index, primary, width, height) => ({ index, primary, width, height, name: `S${index}` });
  assert.equal(screenLabel(screen(1, true, 1920, 1080), 2), 'Écran 2 (principal) · 1920×1080');
  assert.equal(screenLabel(screen(0, false, 2560, 1440), 3), 'Écran 1 · 2560×1440');
  assert.equal(screenLabel(screen(0, false, 1280, 720), 1), 'Écran · 1280×720');
  assert.equal(screenLabel(screen(0, true, 1280, 720), 1), 'Écran (principal) · 1280×720');
});
