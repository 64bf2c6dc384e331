// The viewer's pure helpers of the app module, imported without a document.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ratioText, frameFits, makeTools, applyInfoTo, agentStats, currentPreset, qualityTitle, toolbarView,
  statsView, SILENT_MS, autoSampleOf, deniedText, clipFailureText, menuPlace, HeldInput, ComposedText,
  COMPOSED_WAIT_MS, TYPED_AFTER_MS, LATE_TEXT_MS,
} from '../../web/app.js';

test('stage ratio from finite positive sizes only, and the largest frame drawn', () => {
  const ratios = [
    [1920, 1080, '1.7778'], [1280, 1024, '1.2500'], [1, 3, '0.3333'],
    [0, 1080, null], [1920, 0, null], [-1920, 1080, null], [NaN, 1080, null], [Infinity, 1080, null],
    ['1920', '1080', null], [null, 1080, null], [undefined, undefined, null],
  ];
  for (const [w, h, want] of ratios) assert.equal(ratioText(w, h), want, `${w}x${h}`);
  const frames = [[8192, 8192, true], [8193, 10, false], [10, 8193, false], [0, 10, false], [1, 1, true]];
  for (const [w, h, want] of frames) assert.equal(frameFits(w, h), want, `${w}x${h}`);
});

test('an "info" sets the features, screens and screen; odd members give the empty values', () => {
  const record = makeTools();
  assert.deepEqual(applyInfoTo(record, {
    width: 2560, height: 1440, features: ['ping', 7, 'stream'], screens: [{ index: 0 }, 'x', null], screen: 1,
  }), { ratio: '1.7778', size: '2560×1440' });
  assert.deepEqual([[...record.features], record.screens, record.screen, record.infoSeen],
    [['ping', 'stream'], [{ index: 0 }], 1, true]);
  assert.deepEqual(applyInfoTo(record, { width: 0, height: 0, features: 'ping', screen: -1 }), { ratio: null, size: null });
  assert.deepEqual([[...record.features], record.screens, record.screen], [[], [], 0]);
  assert.equal((applyInfoTo(record, { screen: 2.5 }), record.screen), 0);
});

test('the preset in use and the quality button\'s title', () => {
  const cases = [
    // [stored choice, automatic level, preset id, title]
    ['auto', 1, 'balanced', 'Qualité de l\'image : auto (Équilibré)'],
    ['auto', 0, 'economy', 'Qualité de l\'image : auto (Économie)'],
    ['high', 0, 'high', 'Qualité de l\'image : Haute qualité'],
    ['ultra', 2, 'balanced', 'Qualité de l\'image : Équilibré'],
    ['__proto__', 2, 'balanced', 'Qualité de l\'image : Équilibré'],
  ];
  for (const [quality, level, id, title] of cases) {
    const record = makeTools({ quality });
    record.auto.level = level;
    assert.deepEqual([currentPreset(record).id, qualityTitle(record)], [id, title], quality);
  }
  assert.deepEqual([makeTools().quality, makeTools().clipOn, makeTools({ clip: '0' }).clipOn, makeTools({ clip: 'yes' }).clipOn],
    ['auto', true, false, false]);
});

test('which tools the toolbar shows', () => {
  const two = [{ index: 0 }, { index: 1 }];
  const cases = [
    // [features, screens, permissions, quality, screens, shortcuts, clip]
    [['stream', 'screens', 'clipboard'], two, ['view_screen', 'control_keyboard'], true, true, true, true],
    [['stream', 'screens', 'clipboard'], [{ index: 0 }], ['view_screen', 'control_mouse'], true, false, false, false],
    [['screens'], two, ['view_screen', 'control_keyboard'], false, true, true, false],
    [[], [], ['view_screen'], false, false, false, false],
  ];
  for (const [features, screens, permissions, ...want] of cases) {
    const record = makeTools();
    record.features = new Set(features);
    record.screens = screens;
    assert.deepEqual(Object.values(toolbarView(record, permissions)), want, JSON.stringify([features, permissions]));
  }
});

test('meters: texts, tone, tooltip, and samples for automatic quality', () => {
  const record = makeTools();
  assert.deepEqual(statsView(record), { lat: '', fps: '', tone: 'idle', title: 'Latence et images par seconde', shown: false });
  assert.equal(autoSampleOf(record), null);

  // The page's own rate alone.
  record.lastFps = 7.5;
  assert.deepEqual(statsView(record), { lat: '', fps: '7.5 i/s', tone: 'idle', title: 'Latence et images par seconde', shown: true });
  assert.deepEqual(autoSampleOf(record), { rtt: null, fps: 7.5, dropped: 0, idle: false });

  // With a latency and an agent report: the agent's rate wins; its report feeds one sample.
  record.latency.ping(0);
  record.latency.pong(1, 120);
  record.agent = agentStats({ t: 'stats', fps: 9.3, kbps: 3707, capture_ms: 15, encode_ms: 15, dropped: 3, idle: false });
  record.freshAgent = true;
  assert.deepEqual(statsView(record), {
    lat: '120 ms', fps: '9.3 i/s', tone: 'warn', shown: true,
    title: 'latence 120 ms · 9.3 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 15 ms · 3 abandonnées (réseau trop lent pour ce réglage)',
  });
  assert.deepEqual(autoSampleOf(record), { rtt: 120, fps: 9.3, dropped: 3, idle: false });
  assert.deepEqual(autoSampleOf(record), { rtt: 120, fps: 7.5, dropped: 0, idle: false });

  // A still screen; a report with text where numbers belong counts as zeros.
  record.agent = agentStats({ fps: '30', kbps: null, dropped: '9', idle: 'yes' });
  assert.deepEqual(record.agent, { fps: 0, kbps: 0, capture_ms: 0, encode_ms: 0, dropped: 0, idle: false });
  record.agent.idle = true;
  assert.equal(statsView(record).fps, 'écran fixe');

  // A quiet screen whose changes all went out: idle for automatic quality, its rate on show.
  record.agent = agentStats({ t: 'stats', fps: 1, kbps: 980, capture_ms: 1.2, encode_ms: 8.5, dropped: 0, idle: true });
  record.freshAgent = true;
  assert.equal(statsView(record).fps, '1 i/s');
  assert.deepEqual(autoSampleOf(record), { rtt: 120, fps: 1, dropped: 0, idle: true });
});

test('meters: a good latency stays green only while frames or pongs come', () => {
  const record = makeTools();
  record.latency.ping(0);
  record.latency.pong(1, 20);
  record.agent = agentStats({ t: 'stats', fps: 1, kbps: 10, capture_ms: 1, encode_ms: 1, dropped: 0, idle: false });
  const cases = [
    // [last frame or pong at, now, tone]
    [null, 100000, 'ok'],
    [1000, 1000, 'ok'],
    [1000, 1000 + SILENT_MS - 1, 'ok'],
    [1000, 1000 + SILENT_MS, 'bad'],
    [1000, 70000, 'bad'],
  ];
  for (const [heardAt, now, tone] of cases) {
    record.heardAt = heardAt;
    const view = statsView(record, now);
    assert.equal(view.tone, tone, `heard at ${heardAt}, now ${now}`);
    assert.equal(view.title.startsWith('aucune nouvelle de l\'appareil'), tone === 'bad');
    assert.deepEqual([view.lat, view.fps, view.shown], ['20 ms', '1 i/s', true]);
  }
});

test('notice texts and the menu\'s place', () => {
  assert.deepEqual(['bouton inconnu', '', undefined, 42].map(deniedText), [
    'L\'appareil a refusé : bouton inconnu', 'L\'appareil a refusé : commande non autorisée',
    'L\'appareil a refusé : commande non autorisée', 'L\'appareil a refusé : commande non autorisée',
  ]);
  // {"t":"clip","text":""} is 22 bytes: 65514 more fit in one message of 65536, in UTF-8 bytes.
  const tooLong = 'Texte copié trop long pour être envoyé à l\'appareil.';
  const noChannel = 'Texte copié non envoyé : connexion à l\'appareil indisponible.';
  assert.deepEqual(['a'.repeat(65514), 'a'.repeat(65515), 'é'.repeat(32757), 'é'.repeat(32758), '"'.repeat(32757)]
    .map((text) => clipFailureText(text)), [noChannel, tooLong, noChannel, tooLong, noChannel]);
  // A connection that takes smaller messages.
  assert.deepEqual([clipFailureText('a'.repeat(978), 1000), clipFailureText('a'.repeat(979), 1000)], [noChannel, tooLong]);
  assert.deepEqual(menuPlace({ bottom: 50, right: 900 }, 1100), { top: 58, right: 200 });
  assert.deepEqual(menuPlace({ bottom: 50, right: 1097 }, 1100), { top: 58, right: 8 });
});

test('held keys and buttons are released last pressed first, once', () => {
  const held = new HeldInput();
  const key = (code, down) => ({ t: 'key', down, code, key: code });
  for (const message of [
    key('ShiftLeft', true), key('KeyA', true), key('ControlLeft', true), key('KeyA', false),
    key('ShiftLeft', true), // a repeat keeps its place
    { t: 'down', x: 0.1, y: 0.2, button: 0 }, { t: 'down', x: 0.3, y: 0.4, button: 2 },
    { t: 'up', x: 0.3, y: 0.4, button: 0 }, { t: 'move', x: 0.5, y: 0.6 }, { t: 'wheel', dx: 0, dy: 120 },
  ]) held.sent(message);
  assert.deepEqual(held.releases(), [
    key('ControlLeft', false), key('ShiftLeft', false), { t: 'up', x: 0.5, y: 0.6, button: 2 },
  ]);
  assert.deepEqual(held.releases(), []);
});

// A key sent without a code (some layouts and input methods give none) is known by its key
// value: two such presses are two keys to release. A release without a code lets go of every
// key pressed without one, as the agent does.
test('held keys sent without a code are released each, by their key value', () => {
  const key = (code, value, down) => ({ t: 'key', down, code, key: value });
  const press = (code, value) => key(code, value, true);
  const lift = (code, value) => key(code, value, false);
  const cases = [
    // [name, sent, releases owed]
    ['two presses without a code', [press('', 'a'), press('', 'b')], [lift('', 'b'), lift('', 'a')]],
    ['a repeat keeps its place', [press('', 'a'), press('', 'b'), press('', 'a')], [lift('', 'b'), lift('', 'a')]],
    ['with keys that have a code, in the order pressed',
      [press('ShiftLeft', 'Shift'), press('', 'é'), press('KeyQ', 'q'), press('', 'ß')],
      [lift('', 'ß'), lift('KeyQ', 'q'), lift('', 'é'), lift('ShiftLeft', 'Shift')]],
    ['a release without a code lets go of every key without one',
      [press('', 'a'), press('KeyQ', 'q'), press('', 'b'), lift('', 'b')], [lift('KeyQ', 'q')]],
    ['a release with a code leaves the keys without one', [press('', 'a'), press('KeyA', 'a'), lift('KeyA', 'a')],
      [lift('', 'a')]],
    ['a key value that is also a code is still a key without one', [press('Tab', 'Tab'), press('', 'Tab')],
      [lift('', 'Tab'), lift('Tab', 'Tab')]],
    ['a missing code counts as none', [press(undefined, 'a'), press('', 'b')], [lift('', 'b'), lift(undefined, 'a')]],
  ];
  for (const [name, sent, owed] of cases) {
    const held = new HeldInput();
    for (const message of sent) held.sent(message);
    assert.deepEqual(held.releases(), owed, name);
    assert.deepEqual(held.releases(), [], `${name}: once`);
  }
});

// The events reaching the page as the program's window hands them over, in a short notation:
// "h↓" and "h↑" a key's press and release ("Shift↓" the Shift key, "␣" the space bar), "^↑" a
// dead key's release (its press the input method took, as it takes the press of the letter that
// completes the text), "«â»" a text the input method composed, "+N" N ms passing, "flush" the
// keyboard going elsewhere; each event is stamped with the time it was made, as the window stamps
// them. The viewer passes each key event to ComposedText, which sends it (a dead key's events
// are not sent); what goes out is written the same way, a text as "[â]"; "|" marks a moment in
// both.
function play(events) {
  let now = 0;
  const timers = [];
  const out = [];
  const composed = new ComposedText((text) => out.push(`[${text}]`), {
    timers: {
      setTimeout: (run, ms) => timers.push({ run, at: now + ms }) - 1,
      clearTimeout: (id) => { if (timers[id]) timers[id].run = null; },
    },
  });
  for (const token of events.split(' ')) {
    if (token.startsWith('«')) {
      composed.text(token.slice(1, -1), now);
    } else if (token.startsWith('+')) {
      now += Number(token.slice(1));
      for (const timer of timers) {
        if (timer.run && timer.at <= now) {
          const { run } = timer;
          timer.run = null;
          run();
        }
      }
    } else if (token === 'flush') {
      composed.flush();
    } else if (token === '|') {
      out.push(token);
    } else {
      const name = token.slice(0, -1);
      const names = { '^': ['Dead', 'BracketLeft'], '␣': [' ', 'Space'], Shift: ['Shift', 'ShiftLeft'] };
      const [key, code] = names[name] ?? [name, `Key${name.toUpperCase()}`];
      composed.key({ key, code, timeStamp: now }, token.endsWith('↓'), key === 'Dead' ? null : () => out.push(token));
    }
  }
  return out.join(' ');
}

// Each composed text goes out once, after the keys pressed before it began and before the keys
// pressed after it was completed (unless its dead key and its letter are both still down then),
// however far ahead of those keys the page receives it.
test('a composed text takes the place of the keys that made it', () => {
  const cases = [
    // [what, events the page receives, what goes out]
    ['the dead key released before its letter: the text goes out at once',
      'c↓ c↑ ^↑ «ê» e↑ t↓ t↑', 'c↓ c↑ [ê] e↑ t↓ t↑'],
    ['a text ahead of a key pressed before the dead key waits for the dead key\'s release',
      '«â» h↓ h↑ ^↑ a↑ t↓ t↑', 'h↓ h↑ [â] a↑ t↓ t↑'],
    ['the dead key held until after the letter came: the text goes out at its release',
      'h↓ «ô» h↑ ^↑ o↑ t↓', 'h↓ h↑ [ô] o↑ t↓'],
    ['the letter released before the dead key: the text goes out at the letter\'s release',
      '«ê» e↑ t↓ ^↑ t↑', '[ê] e↑ t↓ t↑'],
    ['the next key pressed while the letter is held goes after the text',
      'a↓ a↑ o↓ «û» ^↑ t↓ u↑ t↑', 'a↓ a↑ o↓ [û] t↓ u↑ t↑'],
    ['a key made a while after the text goes after it, though the dead key and the letter are down',
      `«ê» +${TYPED_AFTER_MS} t↓ ^↑ e↑ t↑`, '[ê] t↓ e↑ t↑'],
    ['keys made within a moment of the text wait for its keys\' releases',
      `«â» +${TYPED_AFTER_MS - 1} h↓ h↑ ^↑ a↑`, 'h↓ h↑ [â] a↑'],
    ['two texts ahead of the keys between them: each at its own dead key',
      '«ô» «ê» ^↑ o↑ t↓ t↑ ^↑ e↑', '[ô] o↑ t↓ t↑ [ê] e↑'],
    ['the first letter released before its dead key does not release the second text',
      '«ô» «ê» o↑ ^↑ t↓ t↑ ^↑ e↑', '[ô] o↑ t↓ t↑ [ê] e↑'],
    ['the release of the same letter pressed in plain sight releases nothing',
      '«â» a↓ a↑ ^↑ a↑', 'a↓ a↑ [â] a↑'],
    ['the space bar that made an accent alone is that text\'s own key, not the next text\'s',
      '«^» «ê» ^↑ ␣↑ t↓ ^↑ e↑', '[^] ␣↑ t↓ [ê] e↑'],
    ['a text of another input method waits for any key it took',
      '«你好» x↓ x↑ n↑ ␣↑ y↓', 'x↓ x↑ [你好] n↑ ␣↑ y↓'],
    ['a text sent a while ago takes no dead key of a later one',
      `«你» n↑ +${COMPOSED_WAIT_MS} x↓ «ê» ^↑ z↓ e↑`, '[你] n↑ x↓ [ê] z↓ e↑'],
    ['a dead key released after its text went out counts for no later text',
      `«ô» +${TYPED_AFTER_MS} t↓ ^↑ o↑ t↑ «û» x↓ ^↑ u↑`, '[ô] t↓ o↑ t↑ x↓ [û] u↑'],
    ['Shift between the dead key and its letter changes nothing',
      '^↑ Shift↓ «Ê» x↓ E↑ Shift↑', 'Shift↓ [Ê] x↓ E↑ Shift↑'],
    ['a dead key released before another key was pressed counts for no later text',
      '^↑ x↓ «ê» y↓ ^↑ e↑', 'x↓ y↓ [ê] e↑'],
    ['a text whose keys never come goes out after the wait, once',
      `«ê» +${COMPOSED_WAIT_MS - 1} | +1 | ^↑ e↑ +5000`, '| [ê] | e↑'],
    ['a text gone out before its wait ended leaves the next one waiting',
      `«ê» ^↑ e↑ +${COMPOSED_WAIT_MS / 2} «ô» +${COMPOSED_WAIT_MS / 2} | +${COMPOSED_WAIT_MS / 2} |`, '[ê] e↑ | [ô] |'],
    ['the texts still waiting go out in order when the keyboard goes elsewhere, once',
      `«ê» «ô» flush ^↑ o↑ +${COMPOSED_WAIT_MS}`, '[ê] [ô] o↑'],
    ['a text handed over after the keys typed after it: those keys wait for it',
      '^↑ u↑ t↓ t↑ ␣↓ «û» ␣↑ ^↑ «ê» e↑', 'u↑ [û] t↓ t↑ ␣↓ ␣↑ [ê] e↑'],
    ['keys that waited for a text that never came go out after the bound, in order',
      `^↑ u↑ t↓ +${LATE_TEXT_MS - 1} | +1 | ␣↓`, 'u↑ | t↓ | ␣↓'],
    ['keys that wait for a text go out when the keyboard goes elsewhere, once',
      `^↑ u↑ t↓ flush t↑ +${LATE_TEXT_MS}`, 'u↑ t↓ t↑'],
    ['a key typed after a lone dead key makes nothing wait, nor a release after another input method\'s text',
      '^↑ x↓ x↑ y↑ z↓ «你» n↑ ␣↑ w↓', 'x↓ x↑ y↑ z↓ [你] n↑ ␣↑ w↓'],
  ];
  for (const [what, events, sent] of cases) assert.equal(play(events), sent, what);
});
