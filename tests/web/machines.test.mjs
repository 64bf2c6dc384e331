import { test } from 'node:test';
import assert from 'node:assert/strict';

import { KINDS, KINDS_KEY, guessKind, loadKinds, saveKind, machineSvg } from '../../web/machines.js';

// The page's storage, with the failures a browser can give.
function storage(stored, { failRead = false, failWrite = false } = {}) {
  const data = new Map(stored === undefined ? [] : [[KINDS_KEY, stored]]);
  return {
    data,
    writes: 0,
    getItem(key) {
      if (failRead) throw new Error('SecurityError');
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      this.writes += 1;
      if (failWrite) throw new Error('QuotaExceededError');
      data.set(key, value);
    },
  };
}

test('guessKind', () => {
  const cases = [
    [{ platform: 'windows-laptop' }, 'laptop'],
    [{ platform: 'windows-mini' }, 'mini'],
    [{ platform: 'windows' }, 'desktop'],
    [{ platform: 'linux', kind: 'Intel NUC' }, 'mini'],
    [{ kind: 'Compute Stick' }, 'mini'],
    [{ platform: 'Notebook' }, 'laptop'],
    [{ kind: 'PORTABLE' }, 'laptop'],
    [{ platform: 'windows-mini', kind: 'laptop' }, 'laptop'],
    [{}, 'desktop'],
    [{ platform: null, kind: 42 }, 'desktop'],
  ];
  for (const [device, kind] of cases) assert.equal(guessKind(device), kind, JSON.stringify(device));
});

test('loadKinds reads the stored choices and never fails', () => {
  const cases = [
    ['no entry', storage(), []],
    ['choices', storage('{"a":"laptop","b":"mini"}'), [['a', 'laptop'], ['b', 'mini']]],
    ['an id named __proto__ is an ordinary id', storage('{"__proto__":"mini"}'), [['__proto__', 'mini']]],
    ['values that are no text are left out', storage('{"a":"laptop","b":3,"c":null}'), [['a', 'laptop']]],
    ['text that is no JSON', storage('{"a":'), []],
    ['JSON null', storage('null'), []],
    ['a JSON list', storage('["laptop"]'), []],
    ['a JSON text', storage('"laptop"'), []],
    ['storage that throws', storage('{"a":"laptop"}', { failRead: true }), []],
    ['no storage', null, []],
  ];
  for (const [name, store, entries] of cases) {
    const kinds = loadKinds(store);
    assert.ok(kinds instanceof Map, name);
    assert.deepEqual([...kinds], entries, name);
  }
  // In node there is no page storage: the default gives an empty map too.
  assert.deepEqual([...loadKinds()], []);
});

test('saveKind keeps the other choices and survives bad storage', () => {
  const store = storage('{"a":"mini"}');
  saveKind('__proto__', 'laptop', store);
  saveKind('b', 'desktop', store);
  assert.equal(store.data.get(KINDS_KEY), '{"a":"mini","__proto__":"laptop","b":"desktop"}');
  assert.deepEqual([...loadKinds(store)], [['a', 'mini'], ['__proto__', 'laptop'], ['b', 'desktop']]);

  // A kind outside the table is not written.
  saveKind('a', 'server', store);
  saveKind('a', 'toString', store);
  assert.equal(store.writes, 2);
  assert.equal(loadKinds(store).get('a'), 'mini');

  // Unreadable text is replaced by the new choice; a refused write or no storage is no error.
  const garbage = storage('{oops');
  saveKind('a', 'laptop', garbage);
  assert.equal(garbage.data.get(KINDS_KEY), '{"a":"laptop"}');
  assert.doesNotThrow(() => saveKind('a', 'laptop', storage(undefined, { failWrite: true })));
  assert.doesNotThrow(() => saveKind('a', 'laptop', storage(undefined, { failRead: true, failWrite: true })));
  assert.doesNotThrow(() => saveKind('a', 'laptop', null));
});

test('machineSvg draws from its own constants', () => {
  for (const { id, title } of KINDS) {
    for (const online of [true, false]) {
      const svg = machineSvg(id, online);
      assert.match(svg, new RegExp(`^<svg [^>]*viewBox="0 0 260 160" role="img" aria-label="${title}">`));
      assert.ok(svg.startsWith('<svg') && svg.endsWith('</svg>'));
      // The lit screen and lights, and the mark on the screen, only when online.
      assert.equal(svg.includes('url(#scr-on)'), online, id);
      assert.equal(svg.includes('url(#scr-off)'), !online, id);
      assert.equal(svg.includes('#e0f2fe'), online, id);
      if (id !== 'laptop') {
        assert.equal(svg.includes('#34d399'), online, id);
        assert.equal(svg.includes('#5b6578'), !online, id);
      }
    }
  }
  assert.notEqual(machineSvg('laptop', true), machineSvg('desktop', true));
  assert.notEqual(machineSvg('mini', true), machineSvg('desktop', true));
  // The desktop's monitor: the mark centred on its screen (26,20 134x84), scaled by 42/65.
  assert.ok(machineSvg('desktop', true).includes('translate(93 62) scale(0.6462) translate(-38 -38.5)'));

  // Any other kind, as altered storage could hold, is the desktop, and nothing of it is copied.
  for (const kind of ['"><script>alert(1)</script>', '__proto__', 'toString', undefined, null, 7]) {
    assert.equal(machineSvg(kind, true), machineSvg('desktop', true), String(kind));
  }
});
