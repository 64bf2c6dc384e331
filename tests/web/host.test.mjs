import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  MODES, canControl, canHost, hasTabs, activeTab, formatCode, secondsLeft, clockText, hostScreen,
  permissionText, hostBadge, consentSecondsLeft,
} from '../../web/host.js';

test('mode rules', () => {
  assert.deepEqual(MODES.map((m) => m.id), ['control', 'host', 'both']);
  // mode: canControl, canHost, hasTabs, tab when "control" is wanted, tab when "host" is wanted
  const cases = [
    ['control', true, false, false, 'control', 'control'],
    ['host', false, true, false, 'host', 'host'],
    ['both', true, true, true, 'control', 'host'],
    // Anything else is a controller only.
    ['', true, false, false, 'control', 'control'],
    ['Host', true, false, false, 'control', 'control'],
  ];
  for (const [mode, control, host, tabs, wantControl, wantHost] of cases) {
    assert.deepEqual(
      [canControl(mode), canHost(mode), hasTabs(mode), activeTab(mode, 'control'), activeTab(mode, 'host')],
      [control, host, tabs, wantControl, wantHost], mode);
  }
  assert.equal(activeTab('both', 'elsewhere'), 'control');
});

test('formatCode, secondsLeft and clockText', () => {
  const codes = [
    ['483921', '483 921'],
    ['48392', '48392'],
    ['4839210', '4839210'],
    ['48392a', '48392a'],
    ['４８３９２１', '４８３９２１'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ];
  for (const [code, text] of codes) assert.equal(formatCode(code), text, String(code));

  const now = 1_700_000_000_000;
  const left = [
    [now + 125_000, 125],
    [now + 124_001, 125],
    [now + 1, 1],
    [now, 0],
    [now - 5_000, 0],
    [null, 0],
    [undefined, 0],
    [String(now + 5_000), 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ];
  for (const [expiry, seconds] of left) assert.equal(secondsLeft(expiry, now), seconds, String(expiry));

  for (const [seconds, text] of [[0, '0:00'], [59, '0:59'], [60, '1:00'], [125, '2:05'], [600, '10:00']]) {
    assert.equal(clockText(seconds), text);
  }
});

test('consentSecondsLeft rounds the elapsed time, halves up, and stops at 0', () => {
  const since = 1_700_000_000_000;
  const cases = [[0, 60], [499, 60], [500, 59], [1_499, 59], [1_500, 58], [59_499, 1], [59_500, 0], [65_000, 0]];
  for (const [elapsed, seconds] of cases) {
    assert.equal(consentSecondsLeft(since, since + elapsed), seconds, `${elapsed} ms`);
  }
});

test('permissionText', () => {
  assert.equal(permissionText(['view_screen', 'control_mouse']), 'voir l\'écran, utiliser la souris');
  assert.equal(permissionText(['control_keyboard', 'print']), 'utiliser le clavier, print');
  // Names that an object inherits are unknown names like any other.
  assert.equal(permissionText(['toString', '__proto__']), 'toString, __proto__');
  for (const none of [[], null, undefined, 'view_screen']) assert.equal(permissionText(none), '');
});

test('hostScreen and hostBadge follow the agent state', () => {
  const now = 1_700_000_000_000;
  const live = now + 125_000;
  const expired = now - 1;
  // state, screen, badge tone and text
  const cases = [
    [null, 'off', null],
    [{ link: 'setup' }, 'setup', ['warn', 'À configurer']],
    [{ link: 'setup', pairing_code: '483921', pairing_expires_ms: live }, 'setup', ['warn', 'À configurer']],
    [{ link: 'unpaired', pairing_code: '483921', pairing_expires_ms: live }, 'pairing', ['warn', 'Code 483 921']],
    [{ link: 'unpaired', pairing_code: '483921', pairing_expires_ms: expired }, 'pairing', ['warn', 'Code 483 921']],
    [{ link: 'unpaired', pairing_code: null, pairing_expires_ms: null }, 'connecting', ['warn', 'À appairer']],
    [{ link: 'unpaired', pairing_code: '' }, 'connecting', ['warn', 'À appairer']],
    [{ link: 'connecting', pairing_code: '483921', pairing_expires_ms: null }, 'pairing', ['warn', 'Connexion…']],
    [{ link: 'connecting', pairing_code: null }, 'connecting', ['warn', 'Connexion…']],
    [{ link: 'online', pairing_code: '483921', pairing_expires_ms: live }, 'pairing', ['ok', 'Disponible']],
    [{ link: 'online', pairing_code: '483921', pairing_expires_ms: expired }, 'ready', ['ok', 'Disponible']],
    [{ link: 'online', pairing_code: '483921', pairing_expires_ms: null }, 'ready', ['ok', 'Disponible']],
    [{ link: 'online', pairing_code: null }, 'ready', ['ok', 'Disponible']],
    [{ link: 'error', link_detail: '' }, 'error', ['bad', 'Hors ligne']],
    [{ link: 'sleeping' }, 'connecting', ['warn', '…']],
    [{ link: 'toString' }, 'connecting', ['warn', '…']],
    [{ link: 'online', session: { session_id: 's1' } }, 'ready', ['bad', 'Contrôlé']],
    [{ link: 'unpaired', pairing_code: '483921', session: { session_id: 's1' } }, 'pairing', ['bad', 'Contrôlé']],
  ];
  for (const [state, screen, badge] of cases) {
    const name = JSON.stringify(state);
    assert.equal(hostScreen(state, now), screen, name);
    const got = hostBadge(state);
    assert.deepEqual(got && [got.tone, got.text], badge, name);
  }
});
