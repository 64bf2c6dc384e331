// The viewer in headless Chromium: the scripted command bridge of page_kit.mjs, and a fake peer
// connection whose data channels the test reads and feeds, in place of the agent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COMPOSED_WAIT_MS, TYPED_AFTER_MS } from '../../web/app.js';
import {
  T0, URL_SETTINGS, usePage, until, reply, fail, open, sent, settle, visible, text, load, device,
} from './page_kit.mjs';

usePage();

// The page's RTCPeerConnection: it connects as soon as it is given an answer, its channels keep
// what was sent on them (as parsed JSON) and refuse what is not open; with `testAnswersPings`
// set, "control" answers each ping with its pong, as a live agent does. A message over the agent's
// 65536 bytes is taken, lost and the channel closes, as the channels of the program's engine (Qt
// WebEngine 6.4) do. Every canvas draw is noted with the picture's size.
function fakePeers() {
  window.testPeers = [];
  window.testDrawn = [];
  class Channel {
    constructor(label, options) {
      this.label = label;
      this.options = options;
      this.readyState = 'connecting';
      this.sent = [];
      this.lost = 0;
      this.onmessage = null;
    }

    send(data) {
      if (this.readyState !== 'open') throw new DOMException('not open', 'InvalidStateError');
      if (new TextEncoder().encode(data).length <= 65536) {
        const message = JSON.parse(data);
        this.sent.push(message);
        if (message.t === 'ping' && window.testAnswersPings) {
          const later = new MessageChannel();
          later.port1.onmessage = () => this.deliver(JSON.stringify({ id: message.id, t: 'pong' }));
          later.port2.postMessage(null);
        }
        return;
      }
      this.lost += 1;
      // In a task of its own, which the paused clock does not hold back.
      const later = new MessageChannel();
      later.port1.onmessage = () => {
        this.readyState = 'closing';
        this.onclosing?.({});
        this.readyState = 'closed';
        this.onclose?.({});
      };
      later.port2.postMessage(null);
    }

    deliver(data) {
      this.onmessage?.({ data });
    }
  }
  window.RTCPeerConnection = class {
    constructor(configuration) {
      this.configuration = configuration;
      this.connectionState = 'new';
      this.channels = {};
      window.testPeers.push(this);
    }

    createDataChannel(label, options) {
      this.channels[label] = new Channel(label, options);
      return this.channels[label];
    }

    async createOffer() {
      return { type: 'offer', sdp: 'offer-sdp' };
    }

    async setLocalDescription() {}

    async setRemoteDescription() {
      this.connectionState = 'connected';
      for (const channel of Object.values(this.channels)) channel.readyState = 'open';
    }

    async addIceCandidate() {}

    close() {
      this.connectionState = 'closed';
      for (const channel of Object.values(this.channels)) channel.readyState = 'closed';
    }
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function draw(picture, ...rest) {
    window.testDrawn.push(`${picture.width}x${picture.height}`);
    return drawImage.call(this, picture, ...rest);
  };
}

function answerPings() {
  window.testAnswersPings = true;
}

function storePrefs(prefs) {
  for (const [name, value] of Object.entries(prefs)) localStorage.setItem(`velmora-remote-${name}`, value);
}

const ALL_FEATURES = ['ping', 'stream', 'screens', 'clipboard', 'pointer', 'stats'];
const SCREEN_1 = { height: 1080, index: 0, name: 'DP-1', primary: true, width: 1920, x: 0, y: 0 };
const SCREEN_2 = { height: 1024, index: 1, name: 'HDMI-1', primary: false, width: 1280, x: 1920, y: 0 };
const info = (fields = {}) => ({
  t: 'info', width: 1920, height: 1080, permissions: [], screen: 0, screens: [SCREEN_1], features: ALL_FEATURES, ...fields,
});

// Feeds the agent's side of the current peer: a message on "control", or a frame on "frames".
const agentSays = (page, message) => page.evaluate((m) => {
  window.testPeers.at(-1).channels.control.deliver(typeof m === 'string' ? m : JSON.stringify(m));
}, message);

// Frames as the agent sends them: a JPEG of one colour in a single chunk, made in the page.
function frameMaker() {
  window.testFrame = async (number, width, height, colour) => {
    const picture = new OffscreenCanvas(width, height);
    const g = picture.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, width, height);
    const jpeg = new Uint8Array(await (await picture.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
    const chunk = new Uint8Array(8 + jpeg.length);
    new DataView(chunk.buffer).setUint32(0, number);
    new DataView(chunk.buffer).setUint16(6, 1);
    chunk.set(jpeg, 8);
    return chunk.buffer;
  };
}

// Makes the frames [number, width, height, colour], then delivers them all in one task.
const sendFrames = (page, frames) => page.evaluate(async (list) => {
  const chunks = await Promise.all(list.map((f) => window.testFrame(...f)));
  for (const chunk of chunks) window.testPeers.at(-1).channels.frames.deliver(chunk);
}, frames);

// What the page sent on a channel of the current peer, pings left out and positions to three
// decimals; `take` empties it.
const onChannel = (page, label = 'control', { take = false } = {}) => page.evaluate(([l, k]) => {
  const channel = window.testPeers.at(-1).channels[l];
  const list = channel.sent;
  if (k) channel.sent = [];
  return list;
}, [label, take]).then((list) => list.filter((m) => m.t !== 'ping').map((m) => ('x' in m && 'y' in m
  ? { ...m, x: Math.round(m.x * 1000) / 1000, y: Math.round(m.y * 1000) / 1000 } : m)));
const take = (page, label) => onChannel(page, label, { take: true });

// A page with a live session with device d1: it grants `granted`, the agent announces `agent` as
// its "info" while the negotiation runs, and the stored preferences are `prefs`.
// `window`: the window's size and scroll bars (options of load).
// `alive`: the agent answers every ping, so that the session lives on however long the test runs
// the clock without a word from the agent.
async function liveSession(t, { granted = ['control_mouse', 'control_keyboard'], agent = info(), prefs = {}, window = {}, alive = false } = {}) {
  const init = [fakePeers, frameMaker, [storePrefs, prefs]];
  if (alive) init.push(answerPings);
  const page = await load(t, URL_SETTINGS, { init, ...window });
  await reply(page, 'api_request GET /devices', { devices: [device('d1', { granted }), device('d2')] });
  await settle(page);
  await connectAgain(page, agent ? [agent] : []);
  return page;
}

// Connects the page on its device list to device d1, the agent saying `early` while the
// negotiation runs; gives once the viewer is on view.
async function connectAgain(page, early = []) {
  await page.click('#devices .device:nth-child(1) .connect');
  await reply(page, 'api_request POST /sessions', { session_id: 's1' });
  await reply(page, 'api_request GET /ice-servers?session_id=s1', { ice_servers: [] });
  await reply(page, 'api_request POST /signaling/offer', null);
  for (const message of early) await agentSays(page, message);
  await reply(page, 'api_request GET /sessions/s1/signaling?after=0', { next: 1, ice: [], answer: 'answer-sdp' });
  await until('the viewer', async () => (await visible(page, ['viewer'])).length === 1);
}

const TOOLS = ['t-quality', 't-screens', 't-shortcuts', 't-clip', 't-shot', 't-full'];

test('connecting from a device row: its waiting state, a refusal, then the viewer', async (t) => {
  const page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
  await settle(page);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#devices .device')]
    .map((row) => [row.querySelector('.caps').textContent, row.querySelector('.connect').disabled]));

  await page.click('#devices .device:nth-child(1) .connect');
  assert.deepEqual(await rows(), [['Acceptation sur l\'appareil…', true], ['', true]]);
  assert.deepEqual((await fail(page, 'api_request POST /sessions', 'La demande a été refusée.')).body,
    { device_id: 'd1', permissions: ['view_screen', 'control_mouse', 'control_keyboard'] });
  await settle(page);
  assert.equal(await text(page, 'list-err'), 'La demande a été refusée.');
  assert.deepEqual(await rows(), [['', false], ['', false]]);
  // The refusal stays through the list's refreshes, also a failed one, until the user acts again.
  await page.clock.runFor(4000);
  await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
  await page.clock.runFor(4000);
  await fail(page, 'api_request GET /devices', 'Serveur injoignable.');
  await page.clock.runFor(4000);
  await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
  await settle(page);
  assert.deepEqual(await visible(page, ['list-err']), ['list-err']);
  assert.equal(await text(page, 'list-err'), 'La demande a été refusée.');

  // With the mouse switched off for this device, only the keyboard is asked for; the list's error
  // goes with that action.
  await page.click('#devices .device:nth-child(1) .cap');
  assert.deepEqual(await visible(page, ['list-err']), []);
  await page.click('#devices .device:nth-child(1) .connect');
  assert.deepEqual(await reply(page, 'api_request POST /sessions', { session_id: 's1' }),
    { method: 'POST', path: '/sessions', body: { device_id: 'd1', permissions: ['view_screen', 'control_keyboard'] } });
  await reply(page, 'api_request GET /ice-servers?session_id=s1', { ice_servers: [] });
  assert.deepEqual(await rows(), [['Connexion en cours…', true], ['', true]]);
  await reply(page, 'api_request POST /signaling/offer', null);
  await reply(page, 'api_request GET /sessions/s1/signaling?after=0', { next: 1, ice: [], answer: 'answer-sdp' });
  await until('the viewer', async () => (await visible(page, ['viewer'])).length === 1);

  assert.deepEqual(await visible(page, ['home', 'viewer', 'sub-idle', 'sub-live', 'v-caps', 'v-tools', 'disconnect', 'pill', 'open-settings']),
    ['viewer', 'sub-live', 'v-caps', 'v-tools', 'disconnect']);
  assert.equal(await text(page, 'v-name'), 'PC d1');
  assert.deepEqual([await text(page, 'v-state'), await page.getAttribute('#v-state', 'class')], ['Connecté', 'status good']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#v-caps .badge')]
    .map((b) => [b.className, b.title, b.getAttribute('aria-label')])), [
    ['badge', 'Souris : désactivée', 'Souris : désactivée'],
    ['badge on', 'Clavier : activée', 'Clavier : activée'],
  ]);
  assert.equal(await text(page, 'v-hint'), 'Clique sur l\'écran pour envoyer le clavier à l\'appareil.');
  // The canvas hands the keyboard to the text field laid over it, where an input method can compose.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'keys');
  // Nothing of the agent yet: no tool that needs its features, nothing sent.
  assert.deepEqual(await visible(page, TOOLS), ['t-shortcuts', 't-shot', 't-full']);
  assert.deepEqual(await onChannel(page), []);

  // The session's later states go to the header.
  await page.evaluate(() => {
    const peer = window.testPeers.at(-1);
    peer.connectionState = 'failed';
    peer.onconnectionstatechange();
  });
  // The header says so at once, while the page asks the server whether the session is over: it
  // is not.
  assert.equal(await text(page, 'v-state'), 'Connexion perdue, reconnexion…');
  await reply(page, 'api_request GET /sessions/s1/signaling?after=0', { state: 'ANSWERED', next: 1, ice: [] });
  await reply(page, 'api_request POST /sessions/s1/reconnect', null);
  assert.deepEqual([await text(page, 'v-state'), await page.getAttribute('#v-state', 'class')], ['Connexion en cours…', 'status']);
});

// The server out of reach: a connection asked for then fails with the text the list's calls
// fail with, before or after the list sees it. That error goes with the list's own at the first
// call that the server answers again.
test('a connection that failed for want of the server: its error goes when the server is back', async (t) => {
  const page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  const unreachable = 'Serveur injoignable (https://rdv.example.net).';
  const errorLine = async () => ((await visible(page, ['list-err'])).length ? text(page, 'list-err') : null);
  const listFails = async () => {
    await page.clock.runFor(4000);
    await fail(page, 'api_request GET /devices', unreachable);
  };
  for (const listFirst of [true, false]) {
    if (listFirst) await listFails();
    await page.click('#devices .connect');
    await fail(page, 'api_request POST /sessions', unreachable);
    if (!listFirst) await listFails();
    await settle(page);
    assert.equal(await errorLine(), unreachable, `list first: ${listFirst}`);
    assert.equal(await text(page, 'pill-text'), 'Serveur injoignable');
    await page.clock.runFor(4000);
    await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
    await settle(page);
    assert.equal(await errorLine(), null, `list first: ${listFirst}`);
    assert.equal(await text(page, 'pill-text'), 'Connecté au serveur');
  }
});

test('the agent\'s "info": early, later, and what it sets', async (t) => {
  // The first "info" arrives during the negotiation: the viewer opens with it, and the stream
  // setting and the first ping go out once.
  const page = await liveSession(t, { agent: info({ screens: [SCREEN_1, SCREEN_2] }) });
  assert.deepEqual(await visible(page, TOOLS), TOOLS);
  assert.equal(await text(page, 'v-size'), '1920×1080');
  assert.equal(await page.evaluate(() => document.getElementById('stage').style.getPropertyValue('--ratio')), '1.7778');
  const first = await page.evaluate(() => window.testPeers.at(-1).channels.control.sent.splice(0));
  assert.deepEqual(first, [{ t: 'stream', fps: 10, quality: 55, width: 1600 }, { t: 'ping', id: 1 }]);
  assert.equal(await page.getAttribute('#t-quality', 'title'), 'Qualité de l\'image : auto (Équilibré)');

  // A later "info" (another screen) updates the ratio, the size and the screens, applies the
  // quality again, and starts no second set of timers.
  await agentSays(page, info({ screen: 1, width: 1280, height: 1024, screens: [SCREEN_1, SCREEN_2] }));
  assert.equal(await text(page, 'v-size'), '1280×1024');
  assert.equal(await page.evaluate(() => document.getElementById('stage').style.getPropertyValue('--ratio')), '1.2500');
  assert.deepEqual(await take(page), [{ t: 'stream', fps: 10, quality: 55, width: 1600 }]);
  await page.clock.runFor(2000);
  assert.deepEqual(await page.evaluate(() => window.testPeers.at(-1).channels.control.sent.splice(0)), [{ t: 'ping', id: 2 }]);

  // Sizes that are not finite positive numbers leave the ratio and the size alone; a single
  // screen hides the screen button even with "screens" announced; a markup text stays text.
  for (const [width, height] of [[0, 1080], [-1920, 1080], ['1920', '1080'], [null, 5], [1e400, 1]]) {
    await agentSays(page, info({ width, height, screens: [{ ...SCREEN_1, name: '<img src=x onerror="window.pwned=1">' }] }));
  }
  assert.equal(await text(page, 'v-size'), '1280×1024');
  assert.equal(await page.evaluate(() => document.getElementById('stage').style.getPropertyValue('--ratio')), '1.2500');
  assert.deepEqual(await visible(page, ['t-screens']), []);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // An agent without "stream", "pointer" or "clipboard": no quality menu, moves on "control".
  await agentSays(page, info({ features: ['ping'] }));
  assert.deepEqual(await visible(page, TOOLS), ['t-shortcuts', 't-shot', 't-full']);
  await take(page);
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 4);
  assert.deepEqual(await take(page), [{ t: 'move', x: 0.5, y: 0.25 }]);
  assert.deepEqual(await onChannel(page, 'pointer'), []);
});


test('frames: the newest waiting frame wins, oversized and broken ones are not drawn; the cursor', async (t) => {
  const page = await liveSession(t);
  const canvas = () => page.evaluate(() => {
    const c = document.getElementById('screen');
    const [r, g, b] = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return { size: `${c.width}x${c.height}`, rgb: [r > 128, g > 128, b > 128] };
  });
  assert.equal((await canvas()).size, '16x9');

  // Three frames in one go: the first decodes, the second is replaced by the third while it waits.
  await sendFrames(page, [[0, 64, 36, '#ff0000'], [1, 80, 40, '#00ff00'], [2, 96, 54, '#0000ff']]);
  await until('the third frame', async () => (await canvas()).size === '96x54');
  assert.deepEqual(await page.evaluate(() => window.testDrawn), ['64x36', '96x54']);
  assert.deepEqual((await canvas()).rgb, [false, false, true]);

  // Wider than 8192: not drawn, the canvas keeps its size. A frame that cannot be decoded is
  // skipped, and the next one is drawn.
  await sendFrames(page, [[3, 8193, 8, '#ff0000']]);
  await page.evaluate(() => {
    const chunk = new Uint8Array(8 + 100).fill(7);
    new DataView(chunk.buffer).setUint32(0, 4);
    new DataView(chunk.buffer).setUint16(4, 0);
    new DataView(chunk.buffer).setUint16(6, 1);
    window.testPeers.at(-1).channels.frames.deliver(chunk.buffer);
  });
  await sendFrames(page, [[5, 32, 18, '#ff0000']]);
  await until('the last frame', async () => (await canvas()).size === '32x18');
  assert.deepEqual(await page.evaluate(() => window.testDrawn), ['64x36', '96x54', '32x18']);
  assert.deepEqual((await canvas()).rgb, [true, false, false]);

  // The remote cursor: hidden until the first report, clamped, and only for finite numbers.
  const cursor = () => page.evaluate(() => {
    const { left, top, opacity } = document.getElementById('cursor').style;
    return [left, top, opacity];
  });
  assert.deepEqual(await cursor(), ['', '', '0']);
  await agentSays(page, { t: 'cursor', x: 0.25, y: 1.5 });
  assert.deepEqual(await cursor(), ['25%', '100%', '1']);
  await agentSays(page, { t: 'cursor', x: 'NaN', y: 0.5 });
  await agentSays(page, { t: 'cursor', y: 0.5 });
  assert.deepEqual(await cursor(), ['25%', '100%', '1']);
});

test('the remote cursor reported during the negotiation shows when the viewer opens', async (t) => {
  // The agent reports the cursor only when it moves: the first report may come before the viewer.
  const page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  const cursor = () => page.evaluate(() => {
    const { left, top, opacity } = document.getElementById('cursor').style;
    return [left, top, opacity];
  });
  await connectAgain(page, [info(), { t: 'cursor', x: 0.5, y: 0.25 }]);
  assert.deepEqual(await cursor(), ['50%', '25%', '1']);

  // A new session hides the last one's cursor until its own first report.
  await page.click('#disconnect');
  await reply(page, 'api_request DELETE /sessions/s1', null);
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  await connectAgain(page, [info()]);
  assert.equal((await cursor())[2], '0');
});

test('input on the canvas: moves limited, buttons, wheel, keys, F11, and releases when the focus goes', async (t) => {
  const page = await liveSession(t);
  await take(page);
  const box = await page.locator('#screen').boundingBox();
  const at = (x, y) => [box.x + box.width * x, box.y + box.height * y];

  // Moves 10 ms apart: one every 30 ms, on "pointer" since the agent announced it.
  for (const x of [0.1, 0.2, 0.3, 0.4, 0.5]) {
    await page.mouse.move(...at(x, 0.5));
    await page.clock.runFor(10);
  }
  assert.deepEqual(await take(page, 'pointer'), [{ t: 'move', x: 0.1, y: 0.5 }, { t: 'move', x: 0.4, y: 0.5 }]);

  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.wheel(0, 120);
  await until('the wheel', async () => (await onChannel(page)).length === 3);
  assert.deepEqual(await take(page), [
    { t: 'down', x: 0.5, y: 0.5, button: 2 }, { t: 'up', x: 0.5, y: 0.5, button: 2 }, { t: 'wheel', dx: 0, dy: 120 },
  ]);
  assert.equal(await page.evaluate(() => !document.getElementById('screen')
    .dispatchEvent(new MouseEvent('contextmenu', { cancelable: true }))), true);

  await page.keyboard.press('a');
  assert.deepEqual(await take(page), [
    { t: 'key', down: true, code: 'KeyA', key: 'a' }, { t: 'key', down: false, code: 'KeyA', key: 'a' },
  ]);
  // F11 toggles full screen and goes nowhere else.
  await page.keyboard.press('F11');
  assert.deepEqual(await reply(page, 'setFullscreen', null), { on: true });
  await settle(page);
  assert.equal(await page.evaluate(() => document.body.classList.contains('fullscreen')), true);
  assert.deepEqual(await take(page), []);

  // A key and a button still down when the canvas loses the focus are released at the agent.
  await page.keyboard.down('Shift');
  await page.keyboard.down('z');
  await page.mouse.down();
  const { x, y } = (await take(page)).at(-1);
  await page.evaluate(() => document.getElementById('t-shot').focus());
  assert.deepEqual(await take(page), [
    { t: 'key', down: false, code: 'KeyZ', key: 'z' }, { t: 'key', down: false, code: 'ShiftLeft', key: 'Shift' },
    { t: 'up', x, y, button: 0 },
  ]);
  await page.mouse.up();
  await page.keyboard.up('z');
  await page.keyboard.up('Shift');
  await take(page);

  // Keys that come without a code (characters typed through an input method) are each released.
  await page.focus('#screen');
  const cdp = await page.context().newCDPSession(page);
  for (const character of ['é', 'ß']) await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: character, text: character });
  assert.deepEqual(await take(page), [{ t: 'key', down: true, code: '', key: 'é' }, { t: 'key', down: true, code: '', key: 'ß' }]);
  await page.evaluate(() => document.getElementById('t-shot').focus());
  assert.deepEqual(await take(page), [{ t: 'key', down: false, code: '', key: 'ß' }, { t: 'key', down: false, code: '', key: 'é' }]);

  // The same when the window hides.
  await page.focus('#screen');
  await page.keyboard.down('Control');
  await take(page);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.deepEqual(await take(page), [{ t: 'key', down: false, code: 'ControlLeft', key: 'Control' }]);
});

// The window's input method as the program's engine drives it (the same calls through the
// DevTools protocol): a composition ("^" while a dead key waits for its letter) and the text it
// commits, then the key events read with that text, which may reach the page after it.
test('what an input method composes is typed on the device in its place, and never shows', async (t) => {
  const page = await liveSession(t);
  await take(page);
  const cdp = await page.context().newCDPSession(page);
  const key = (type, value, code) => cdp.send('Input.dispatchKeyEvent', { type, key: value, code });
  const typed = (character) => [true, false].map((down) => ({ t: 'key', down, code: '', key: character }));
  const field = () => page.evaluate(() => {
    const keys = document.getElementById('keys');
    const { opacity, pointerEvents } = getComputedStyle(keys);
    return { value: keys.value, focused: document.activeElement === keys, opacity, pointerEvents };
  });

  // The canvas hands the keyboard to the field, which stays empty and out of sight while the
  // input method composes there; neither the composition nor the dead key goes anywhere.
  await page.focus('#screen');
  await key('rawKeyDown', 'Dead', 'BracketLeft');
  await cdp.send('Input.imeSetComposition', { text: '^', selectionStart: 1, selectionEnd: 1 });
  await key('keyUp', 'Dead', 'BracketLeft');
  assert.deepEqual(await field(), { value: '^', focused: true, opacity: '0', pointerEvents: 'none' });
  assert.deepEqual(await take(page), []);
  // The letter commits it: the device gets "ê" typed, and the field is empty again.
  await cdp.send('Input.insertText', { text: 'ê' });
  await key('keyUp', 'e', 'KeyE');
  assert.deepEqual(await take(page), [...typed('ê'), { t: 'key', down: false, code: 'KeyE', key: 'e' }]);
  assert.deepEqual(await field(), { value: '', focused: true, opacity: '0', pointerEvents: 'none' });

  // A text committed ahead of key events made with it (after a moment in which the program was
  // not scheduled; the paused clock stamps them all alike) waits for its dead key's release:
  // "hât", not "âht".
  await cdp.send('Input.insertText', { text: 'â' });
  await key('keyDown', 'h', 'KeyH');
  await key('keyUp', 'h', 'KeyH');
  assert.deepEqual(await take(page), [
    { t: 'key', down: true, code: 'KeyH', key: 'h' }, { t: 'key', down: false, code: 'KeyH', key: 'h' },
  ]);
  await key('keyUp', 'Dead', 'BracketLeft');
  await key('keyUp', 'a', 'KeyQ');
  assert.deepEqual(await take(page), [...typed('â'), { t: 'key', down: false, code: 'KeyQ', key: 'a' }]);
  // A key made a while after the text goes after it, while its dead key and letter are still down.
  await cdp.send('Input.insertText', { text: 'ô' });
  await page.clock.runFor(TYPED_AFTER_MS);
  await key('keyDown', 't', 'KeyT');
  await key('keyUp', 'Dead', 'BracketLeft');
  await key('keyUp', 'o', 'KeyO');
  await key('keyUp', 't', 'KeyT');
  assert.deepEqual(await take(page), [
    ...typed('ô'), { t: 'key', down: true, code: 'KeyT', key: 't' }, { t: 'key', down: false, code: 'KeyO', key: 'o' },
    { t: 'key', down: false, code: 'KeyT', key: 't' },
  ]);

  // One whose keys never come is typed after a second; one still waiting when the field loses
  // the keyboard is typed then, before the keys held are released.
  await cdp.send('Input.insertText', { text: 'û' });
  await page.clock.runFor(COMPOSED_WAIT_MS - 1);
  assert.deepEqual(await take(page), []);
  await page.clock.runFor(1);
  assert.deepEqual(await take(page), typed('û'));
  await key('keyDown', 'Shift', 'ShiftLeft');
  await cdp.send('Input.insertText', { text: 'Ê' });
  await page.evaluate(() => document.getElementById('t-shot').focus());
  assert.deepEqual(await take(page), [
    { t: 'key', down: true, code: 'ShiftLeft', key: 'Shift' }, ...typed('Ê'),
    { t: 'key', down: false, code: 'ShiftLeft', key: 'Shift' },
  ]);
  await key('keyUp', 'Shift', 'ShiftLeft');

  // A paste or a drop into the field is refused and sends nothing.
  await page.focus('#screen');
  assert.equal(await page.evaluate(() => !document.getElementById('keys').dispatchEvent(new InputEvent('beforeinput',
    { inputType: 'insertFromPaste', data: 'collé', bubbles: true, cancelable: true }))), true);
  assert.deepEqual(await take(page), []);
  // The canvas shows its focus ring while it has the keyboard from the Tab key, not from a click.
  const ring = () => page.evaluate(() => document.getElementById('stage').classList.contains('keyboard'));
  await page.focus('#disconnect');
  await page.keyboard.press('Tab');
  assert.deepEqual([await ring(), (await field()).focused], [true, true]);
  await page.focus('#disconnect');
  await page.click('#screen');
  assert.deepEqual([await ring(), (await field()).focused], [false, true]);
});

test('a view-only session sends no input and offers no keyboard tools', async (t) => {
  const page = await liveSession(t, { granted: [] });
  await take(page);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#v-caps .badge')].map((b) => b.className)),
    ['badge', 'badge']);
  assert.deepEqual(await visible(page, TOOLS), ['t-quality', 't-shot', 't-full']);
  assert.equal(await text(page, 'v-hint'), '');
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.wheel(0, 100);
  await page.keyboard.press('a');
  await (await page.context().newCDPSession(page)).send('Input.insertText', { text: 'ê' });
  await page.clock.runFor(5000);
  assert.deepEqual(await take(page), []);
  assert.deepEqual(await take(page, 'pointer'), []);
  // The canvas itself takes the focus on a click, and no clipboard watch runs.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
  assert.deepEqual((await open(page)).filter((k) => k.startsWith('clipboard')), []);
});

// The items of the open menu: [role, aria-checked, text lines].
const menuItems = (page) => page.evaluate(() => [...document.querySelectorAll('.menu > *')].map((node) => [
  node.getAttribute('role') ?? node.className, node.getAttribute('aria-checked'),
  [...node.querySelectorAll('.txt > span')].map((s) => s.textContent).join(' | ') || node.textContent,
]));
const chooseItem = (page, label) => page.click(`.menu .menu-item:has-text("${label}")`);
const STREAM = {
  economy: { t: 'stream', fps: 5, quality: 35, width: 1024 },
  balanced: { t: 'stream', fps: 10, quality: 55, width: 1600 },
  high: { t: 'stream', fps: 15, quality: 75, width: 2560 },
};
const SLOW = { t: 'stats', fps: 3, kbps: 900, capture_ms: 4, encode_ms: 6, dropped: 2, idle: false };

test('the quality menu and automatic quality', async (t) => {
  const page = await liveSession(t);
  assert.deepEqual((await take(page))[0], STREAM.balanced);
  await page.click('#t-quality');
  assert.equal(await page.getAttribute('#t-quality', 'aria-expanded'), 'true');
  assert.deepEqual(await menuItems(page), [
    ['menu-head', null, 'Qualité de l\'image'],
    ['menuitemradio', 'true', 'Auto | s\'adapte à la connexion (actuellement équilibré)'],
    ['menuitemradio', 'false', 'Économie | connexion lente · 5 images/s'],
    ['menuitemradio', 'false', 'Équilibré | par défaut · 10 images/s'],
    ['menuitemradio', 'false', 'Haute qualité | réseau local ou fibre · 15 images/s'],
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Auto' + 's\'adapte à la connexion (actuellement équilibré)');
  // A second click on the button closes the menu; Escape closes it, goes to the canvas and no
  // further; a press outside closes it.
  await page.click('#t-quality');
  assert.deepEqual(await menuItems(page), []);
  assert.equal(await page.getAttribute('#t-quality', 'aria-expanded'), 'false');
  await page.click('#t-quality');
  await page.keyboard.press('Escape');
  assert.deepEqual(await menuItems(page), []);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'keys');
  await page.click('#t-quality');
  await page.mouse.click(5, 400);
  assert.deepEqual(await menuItems(page), []);
  assert.deepEqual((await take(page)).filter((m) => m.t === 'key'), [{ t: 'key', down: false, code: 'Escape', key: 'Escape' }]);

  // Three slow reports lower the automatic level.
  for (let i = 0; i < 2; i += 1) {
    await agentSays(page, SLOW);
    await page.clock.runFor(3000);
  }
  assert.deepEqual((await take(page)).filter((m) => m.t === 'stream'), []);
  await agentSays(page, SLOW);
  await page.clock.runFor(3000);
  assert.deepEqual((await take(page)).filter((m) => m.t === 'stream'), [STREAM.economy]);
  assert.equal(await text(page, 'toast'), 'Qualité ajustée automatiquement : Économie');
  assert.equal(await page.getAttribute('#t-quality', 'title'), 'Qualité de l\'image : auto (Économie)');

  // A fixed choice is stored and leaves the automatic level alone; "Auto" again sends that level.
  await page.click('#t-quality');
  await chooseItem(page, 'Haute qualité');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'keys');
  assert.equal(await page.evaluate(() => localStorage.getItem('velmora-remote-quality')), 'high');
  assert.equal(await page.getAttribute('#t-quality', 'title'), 'Qualité de l\'image : Haute qualité');
  await page.click('#t-quality');
  await chooseItem(page, 'Auto');
  assert.deepEqual((await take(page)).filter((m) => m.t === 'stream'), [STREAM.high, STREAM.economy]);
});

test('stored quality choices', async (t) => {
  // "high": the first setting sent, and automatic sampling does nothing.
  let page = await liveSession(t, { prefs: { quality: 'high' } });
  assert.deepEqual((await take(page))[0], STREAM.high);
  for (let i = 0; i < 4; i += 1) {
    await agentSays(page, SLOW);
    await page.clock.runFor(3000);
  }
  assert.deepEqual((await take(page)).filter((m) => m.t === 'stream'), []);

  // A choice that names no preset: "balanced" for the stream, and no item checked.
  page = await liveSession(t, { prefs: { quality: 'ultra' } });
  assert.deepEqual((await take(page))[0], STREAM.balanced);
  await page.click('#t-quality');
  assert.deepEqual((await menuItems(page)).map(([, checked]) => checked), [null, 'false', 'false', 'false', 'false']);
});

test('the screens and shortcuts menus', async (t) => {
  const page = await liveSession(t, { agent: info({ screens: [SCREEN_1, SCREEN_2] }) });
  await take(page);
  await page.click('#t-screens');
  assert.deepEqual(await menuItems(page), [
    ['menu-head', null, 'Écran à afficher'],
    ['menuitemradio', 'true', 'Écran 1 (principal) · 1920×1080 | DP-1'],
    ['menuitemradio', 'false', 'Écran 2 · 1280×1024 | HDMI-1'],
  ]);
  await chooseItem(page, 'Écran 2');
  assert.deepEqual(await take(page), [{ t: 'screen', index: 1 }]);
  // The check mark moves with the agent's next "info" only.
  await page.click('#t-screens');
  assert.deepEqual((await menuItems(page)).map(([, checked]) => checked), [null, 'true', 'false']);
  await page.keyboard.press('Escape');
  await agentSays(page, info({ screen: 1, screens: [SCREEN_1, SCREEN_2] }));
  await page.click('#t-screens');
  assert.deepEqual((await menuItems(page)).map(([, checked]) => checked), [null, 'false', 'true']);
  await page.keyboard.press('Escape');
  await take(page);

  // Shortcuts: each key 25 ms after the one before.
  await page.click('#t-shortcuts');
  assert.deepEqual(await menuItems(page), [
    ['menu-head', null, 'Envoyer à l\'appareil'],
    ['menuitem', null, 'Touche Windows'],
    ['menuitem', null, 'Alt + Tab'],
    ['menuitem', null, 'Ctrl + Maj + Échap | gestionnaire des tâches'],
    ['menuitem', null, 'Alt + F4 | fermer la fenêtre'],
    ['menu-note', null, 'Ctrl + Alt + Suppr est réservé à Windows : il ne peut pas être envoyé à distance.'],
  ]);
  await chooseItem(page, 'Alt + Tab');
  const keys = async () => (await take(page)).filter((m) => m.t === 'key').map((m) => `${m.code}${m.down ? '↓' : '↑'}`);
  assert.deepEqual(await keys(), ['AltLeft↓']);
  await page.clock.runFor(24);
  assert.deepEqual(await keys(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await keys(), ['Tab↓']);
  await page.clock.runFor(50);
  assert.deepEqual(await keys(), ['Tab↑', 'AltLeft↑']);

  // A session that ends in the middle of a shortcut releases what it pressed, and no step follows.
  await page.click('#t-shortcuts');
  await chooseItem(page, 'Ctrl + Maj + Échap');
  await page.clock.runFor(25);
  assert.deepEqual(await keys(), ['ControlLeft↓', 'ShiftLeft↓']);
  await page.click('#disconnect');
  await page.clock.runFor(200);
  assert.deepEqual(await keys(), ['ShiftLeft↑', 'ControlLeft↑']);
});

test('meters, statistics and refusals', async (t) => {
  const page = await liveSession(t);
  const stats = () => page.evaluate(() => {
    const box = document.getElementById('v-stats');
    return [box.hidden, box.dataset.tone, box.title, document.getElementById('v-lat').textContent,
      document.getElementById('v-fps').textContent];
  });
  assert.deepEqual(await stats(), [true, 'idle', 'Latence et images par seconde', '', '']);
  await page.clock.runFor(40);
  await agentSays(page, { t: 'pong', id: 1 });
  await agentSays(page, { t: 'pong', id: 1 });
  assert.deepEqual(await stats(), [false, 'ok', 'latence 40 ms', '40 ms', '']);
  await agentSays(page, { t: 'stats', fps: 9.5, kbps: 3707, capture_ms: 15, encode_ms: 15.5, dropped: 1, idle: false });
  assert.deepEqual(await stats(), [false, 'ok',
    'latence 40 ms · 9.5 images/s envoyées · 3707 kb/s · capture 15 ms · encodage 15.5 ms · 1 abandonnée (réseau trop lent pour ce réglage)',
    '40 ms', '9.5 i/s']);
  await agentSays(page, { t: 'stats', fps: 0, kbps: 0, capture_ms: 0, encode_ms: 0, dropped: 0, idle: true });
  assert.equal((await stats())[4], 'écran fixe');

  // Refusals: one notice per 4 s at most; the reason is text, or a default when missing.
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await agentSays(page, { t: 'denied', reason: '<b>permission refusée</b>' });
  assert.deepEqual([await text(page, 'toast'), await page.getAttribute('#toast', 'class')],
    ['L\'appareil a refusé : <b>permission refusée</b>', 'toast bad']);
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.clock.runFor(2000);
  await agentSays(page, { t: 'denied', reason: 'bouton inconnu' });
  assert.equal(await text(page, 'toast'), '');
  await page.clock.runFor(2500);
  await agentSays(page, { t: 'denied' });
  assert.equal(await text(page, 'toast'), 'L\'appareil a refusé : commande non autorisée');
  // Text that is not JSON, and kinds the page does not know, are ignored.
  await agentSays(page, '{"t":');
  await agentSays(page, { t: 'surprise' });
});

test('the shared clipboard', async (t) => {
  // A fixed quality, so that no automatic change comes between the messages.
  const page = await liveSession(t, { prefs: { quality: 'balanced' }, alive: true });
  await take(page);
  // What is on the clipboard when sharing starts is not sent; a later change is, once.
  await reply(page, 'clipboard_read', 'déjà là');
  for (const value of ['déjà là', null, 'copié ici', 'copié ici']) {
    await page.clock.runFor(1000);
    await reply(page, 'clipboard_read', value);
    await settle(page);
  }
  assert.deepEqual(await take(page), [{ t: 'clip', text: 'copié ici' }]);
  assert.equal(await text(page, 'toast'), 'Texte copié envoyé à l\'appareil');

  // A text from the device is written here and not sent back; a failed write is quiet.
  await agentSays(page, { t: 'clip', text: 'copié là-bas' });
  assert.deepEqual(await reply(page, 'clipboard_write', null), { text: 'copié là-bas' });
  await settle(page);
  assert.equal(await text(page, 'toast'), 'Texte copié reçu de l\'appareil');
  await page.clock.runFor(1000);
  await reply(page, 'clipboard_read', 'copié là-bas');
  await agentSays(page, { t: 'clip', text: 'encore' });
  await fail(page, 'clipboard_write', 'Presse-papiers indisponible.');
  await settle(page);
  assert.equal(await text(page, 'toast'), 'Texte copié reçu de l\'appareil');
  assert.deepEqual(await take(page), []);

  // Up to the largest text one message carries ({"t":"clip","text":""} is 22 of its 65536
  // bytes), a text goes out; a longer one, over the shared clipboard's own limit or not, only
  // gives a notice, once while it stays, and the session goes on.
  const TOO_LONG = ['Texte copié trop long pour être envoyé à l\'appareil.', 'toast bad'];
  const SENT = ['Texte copié envoyé à l\'appareil', 'toast'];
  // The program itself holds back a text over 262144 bytes: it answers that there is one.
  const sizes = [
    // [copied text, notice, sent]
    ['a'.repeat(65514), SENT, true],
    ['b'.repeat(65515), TOO_LONG, false],
    ['é'.repeat(32758), TOO_LONG, false],
    ['c'.repeat(300 * 1024), TOO_LONG, false],
    [{ too_long: true }, TOO_LONG, false],
    ['d'.repeat(1000), SENT, true],
  ];
  for (const [value, notice, goes] of sizes) {
    for (const again of [false, true]) {
      const name = `${typeof value === 'string' ? `${value.length} × ${value[0]}` : 'held back'}${again ? ', read again' : ''}`;
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await page.clock.runFor(1000);
      await reply(page, 'clipboard_read', value);
      await settle(page);
      await settle(page);
      const shown = [await text(page, 'toast'), await page.getAttribute('#toast', 'class')];
      if (again) assert.equal(shown[0], '', name);
      else assert.deepEqual(shown, notice, name);
      assert.deepEqual(await take(page), goes && !again ? [{ t: 'clip', text: value }] : [], name);
    }
  }
  assert.deepEqual(await page.evaluate(() => [window.testPeers.length, window.testPeers[0].channels.control.lost]), [1, 0]);
  assert.equal(await text(page, 'v-state'), 'Connecté');

  // Switched off: stored, no read, nothing received; switched on again: the text on the
  // clipboard at that moment is not sent.
  await page.click('#t-clip');
  assert.deepEqual([await page.getAttribute('#t-clip', 'aria-pressed'), await page.getAttribute('#t-clip', 'title'), await text(page, 'toast')],
    ['false', 'Presse-papiers partagé : désactivé', 'Presse-papiers partagé : désactivé']);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmora-remote-clip')), '0');
  await page.clock.runFor(3000);
  await agentSays(page, { t: 'clip', text: 'ignoré' });
  assert.deepEqual((await open(page)).filter((k) => k.startsWith('clipboard')), []);
  await page.click('#t-clip');
  assert.equal(await page.getAttribute('#t-clip', 'aria-pressed'), 'true');
  await reply(page, 'clipboard_read', 'pendant la pause');
  await page.clock.runFor(1000);
  await reply(page, 'clipboard_read', 'pendant la pause');
  await settle(page);
  assert.deepEqual(await take(page), []);

  // Switching off while the first read is still on its way ends that watch too.
  await page.click('#t-clip');
  await page.click('#t-clip');
  await page.click('#t-clip');
  await reply(page, 'clipboard_read', 'a');
  await page.clock.runFor(3000);
  assert.deepEqual((await open(page)).filter((k) => k.startsWith('clipboard')), []);
});

test('captures and full screen', async (t) => {
  const page = await liveSession(t);
  // Before any frame, the canvas at its starting size.
  await page.click('#t-shot');
  const args = await reply(page, 'save_capture', '/home/u/Images/VELMORA-Zivaze-PC_d1-20260105-090000.png');
  const png = Buffer.from(args.pngBase64, 'base64');
  assert.deepEqual([png.subarray(1, 4).toString(), png.readUInt32BE(16), png.readUInt32BE(20), args.device], ['PNG', 16, 9, 'PC d1']);
  await settle(page);
  assert.equal(await text(page, 'toast'), 'Capture enregistrée : /home/u/Images/VELMORA-Zivaze-PC_d1-20260105-090000.png');
  await page.click('#t-shot');
  await fail(page, 'save_capture', 'Dossier des captures inaccessible : Permission non accordée');
  await settle(page);
  assert.deepEqual([await text(page, 'toast'), await page.getAttribute('#toast', 'class')],
    ['Capture impossible : Dossier des captures inaccessible : Permission non accordée', 'toast bad']);

  // Full screen: a refusal changes nothing; then on, with the hot zone and the header's peek.
  const full = () => page.evaluate(() => {
    const button = document.getElementById('t-full');
    return [document.body.classList.contains('fullscreen'), button.querySelector('use').getAttribute('href'),
      button.title, button.getAttribute('aria-label')];
  });
  await page.click('#t-full');
  await fail(page, 'setFullscreen', 'refusé');
  await settle(page);
  assert.deepEqual(await full(), [false, '#i-expand', 'Plein écran (F11)', 'Plein écran (F11)']);
  await page.click('#t-full');
  await reply(page, 'setFullscreen', null);
  await settle(page);
  assert.deepEqual(await full(), [true, '#i-shrink', 'Quitter le plein écran (F11)', 'Quitter le plein écran (F11)']);
  assert.equal(await text(page, 'toast'), 'Plein écran : F11 pour quitter, ou place la souris en haut de l\'écran pour retrouver la barre.');

  const peeking = () => page.evaluate(() => document.querySelector('header').classList.contains('peek'));
  const pointer = (id, type) => page.evaluate(([i, e]) => {
    const target = i ? document.getElementById(i) : document.querySelector('header');
    target.dispatchEvent(new PointerEvent(e));
  }, [id, type]);
  await pointer('hotzone', 'pointerenter');
  assert.equal(await peeking(), true);
  await pointer(null, 'pointerleave');
  await page.clock.runFor(699);
  assert.equal(await peeking(), true);
  await page.clock.runFor(1);
  assert.equal(await peeking(), false);
  // An open menu keeps the header; coming back cancels a pending removal.
  await pointer('hotzone', 'pointerenter');
  await pointer(null, 'pointerleave');
  await pointer(null, 'pointerenter');
  await page.clock.runFor(1000);
  assert.equal(await peeking(), true);
  await page.click('#t-quality');
  await pointer(null, 'pointerleave');
  await page.clock.runFor(1000);
  assert.equal(await peeking(), true);
  await page.keyboard.press('Escape');

  // Leaving drops the peek.
  await page.keyboard.press('F11');
  assert.deepEqual(await reply(page, 'setFullscreen', null), { on: false });
  await settle(page);
  assert.deepEqual(await full(), [false, '#i-expand', 'Plein écran (F11)', 'Plein écran (F11)']);
  assert.equal(await peeking(), false);
});

test('a session ended at the device closes the viewer with the reason', async (t) => {
  const page = await liveSession(t);
  await reply(page, 'clipboard_read', null);
  // A text copied at the device just before its end: still being written here when the end comes.
  await agentSays(page, { t: 'clip', text: 'dernier texte' });
  await until('the clipboard write', async () => (await open(page)).includes('clipboard_write'));
  // The agent closes its channels; the page asks the server, which knows the session is over.
  await page.evaluate(() => {
    const { control } = window.testPeers.at(-1).channels;
    control.readyState = 'closed';
    control.onclose?.({});
  });
  await reply(page, 'api_request GET /sessions/s1/signaling?after=0', { state: 'DISCONNECTED', next: 1, ice: [] });
  await until('the device list', async () => (await visible(page, ['home'])).length === 1);
  assert.deepEqual(await visible(page, ['viewer', 'disconnect', 'toast']), ['toast']);
  assert.equal(await text(page, 'toast'), 'La session a été fermée.');
  // The write is done, but the end's notice stays.
  await reply(page, 'clipboard_write', null);
  await settle(page);
  assert.equal(await text(page, 'toast'), 'La session a été fermée.');
  assert.equal(await text(page, 'v-state'), 'Session terminée');
  assert.equal(await page.evaluate(() => window.testPeers.at(-1).connectionState), 'closed');
  // Over at the server already: no DELETE, no renegotiation.
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  await page.clock.runFor(10000);
  assert.deepEqual((await open(page)).filter((k) => !k.endsWith('GET /devices')), []);
});

test('disconnecting, and closing the page during a session', async (t) => {
  let page = await liveSession(t);
  await reply(page, 'clipboard_read', null);
  await page.keyboard.down('Shift');
  await page.click('#t-full');
  await reply(page, 'setFullscreen', null);
  await settle(page);
  await take(page);

  // The viewer closes at once: full screen is left first, the list comes back and is read again,
  // and the server's DELETE finishes in the background.
  await page.focus('#screen');
  await page.keyboard.down('Alt');
  await take(page);
  await page.click('#disconnect');
  assert.deepEqual(await reply(page, 'setFullscreen', null), { on: false });
  await until('the device list', async () => (await visible(page, ['home'])).length === 1);
  assert.deepEqual(await visible(page, ['viewer', 'sub-live', 'v-tools', 'v-stats', 'disconnect', 'sub-idle']), ['sub-idle']);
  assert.equal(await text(page, 'v-state'), 'Session terminée');
  assert.deepEqual(await take(page), [{ t: 'key', down: false, code: 'AltLeft', key: 'Alt' }]);
  assert.deepEqual((await open(page)).filter((k) => k.startsWith('api_request')),
    ['api_request GET /devices', 'api_request DELETE /sessions/s1']);
  assert.equal(await page.evaluate(() => window.testPeers.at(-1).connectionState), 'closed');
  // Until the server has ended the session, it would refuse a new one as busy.
  const connectable = () => page.evaluate(() => !document.querySelector('#devices .connect').disabled);
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  assert.equal(await connectable(), false);
  await reply(page, 'api_request DELETE /sessions/s1', null);
  await settle(page);
  assert.equal(await connectable(), true);
  assert.equal(await text(page, 'pill-text'), 'Connecté au serveur');
  // Nothing of the old session runs on.
  await page.clock.runFor(10000);
  assert.deepEqual((await open(page)).filter((k) => !k.endsWith('GET /devices')), []);

  // Leaving the page closes the live session without waiting for anything.
  page = await liveSession(t);
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
  assert.deepEqual((await open(page)).filter((k) => k.startsWith('api_request')), ['api_request DELETE /sessions/s1']);
});

test('a change to "Être contrôlé" first ends the outgoing session, open or still being opened', async (t) => {
  const apiCalls = async (page) => (await sent(page)).filter((k) => k.startsWith('api_request'));
  // The settings opened while the device is asked, then "Être contrôlé" and "Terminé": the
  // session is given up, and ended on the server as soon as the device's answer names it.
  let page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  await page.click('#devices .device:nth-child(1) .connect');
  await page.click('#open-settings');
  await page.click('#mode-seg button:nth-child(2)');
  await reply(page, 'set_mode', { ...URL_SETTINGS, mode: 'host' });
  await reply(page, 'agent_state', null);
  await settle(page);
  await page.click('#close-settings');
  await reply(page, 'api_request POST /sessions', { session_id: 's1' });
  await reply(page, 'api_request DELETE /sessions/s1', null);
  await page.clock.runFor(10000);
  assert.deepEqual(await visible(page, ['host', 'viewer', 'disconnect', 'settings']), ['host']);
  assert.deepEqual(await apiCalls(page),
    ['api_request GET /devices', 'api_request POST /sessions', 'api_request DELETE /sessions/s1']);
  assert.equal(await page.evaluate(() => window.testPeers.length), 0);

  // A session that opened behind the settings screen is closed before the mode is sent.
  page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1')] });
  await settle(page);
  await page.click('#devices .device:nth-child(1) .connect');
  await page.click('#open-settings');
  await reply(page, 'api_request POST /sessions', { session_id: 's1' });
  await reply(page, 'api_request GET /ice-servers?session_id=s1', { ice_servers: [] });
  await reply(page, 'api_request POST /signaling/offer', null);
  await agentSays(page, info());
  await reply(page, 'api_request GET /sessions/s1/signaling?after=0', { next: 1, ice: [], answer: 'answer-sdp' });
  await reply(page, 'clipboard_read', null);
  await settle(page);
  await page.click('#mode-seg button:nth-child(2)');
  assert.deepEqual(await open(page), ['api_request DELETE /sessions/s1', 'set_mode']);
  assert.equal(await page.evaluate(() => window.testPeers.at(-1).connectionState), 'closed');
  await reply(page, 'api_request DELETE /sessions/s1', null);
  await reply(page, 'set_mode', { ...URL_SETTINGS, mode: 'host' });
  await reply(page, 'agent_state', null);
  await settle(page);
  await page.click('#close-settings');
  await page.clock.runFor(10000);
  assert.deepEqual(await visible(page, ['host', 'viewer', 'disconnect']), ['host']);
  // No tool of the session runs on: the clipboard was read once, when it started.
  assert.deepEqual((await sent(page)).filter((k) => k === 'clipboard_read'), ['clipboard_read']);
});

test('a device given up while it waits for consent: only its row waits, the others connect at once', async (t) => {
  // Answers the open call of that key made for that device.
  const replyFor = (page, key, id, value, error) => until(`a call of ${key} for ${id}`, () => page.evaluate(([k, d, v, e]) => {
    const call = window.testCalls.find((c) => c.open && c.key === k && c.args.body?.device_id === d);
    if (!call) return false;
    call.open = false;
    if (e) call.reject(e); else call.resolve(v);
    return true;
  }, [key, id, value, error]));
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#devices .device')]
    .map((row) => [row.querySelector('.caps').textContent, row.querySelector('.connect').disabled]));
  // "Être contrôlé" and back to "Contrôler", then back to the list, as a user changes their mind.
  const modeThereAndBack = async (page) => {
    await page.click('#open-settings');
    await page.click('#mode-seg button:nth-child(2)');
    await reply(page, 'set_mode', { ...URL_SETTINGS, mode: 'host' });
    await reply(page, 'agent_state', null);
    await page.click('#mode-seg button:nth-child(1)');
    await reply(page, 'set_mode', URL_SETTINGS);
    await page.click('#cancel-settings');
    await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
    await settle(page);
  };

  const page = await load(t, URL_SETTINGS, { init: [fakePeers] });
  await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
  await settle(page);
  await page.click('#devices .device:nth-child(1) .connect');
  await modeThereAndBack(page);
  // The device's answer has not come: its row says that it is being given up; d2 is free. The
  // page's clock stands still: nothing waits for a time to pass.
  assert.deepEqual(await rows(page), [['Annulation…', true], ['', false]]);
  assert.equal(await page.evaluate(() => Date.now()), T0);

  await page.click('#devices .device:nth-child(2) .connect');
  assert.deepEqual(await rows(page), [['Annulation…', true], ['Acceptation sur l\'appareil…', true]]);
  await replyFor(page, 'api_request POST /sessions', 'd2', { session_id: 's2' });
  await reply(page, 'api_request GET /ice-servers?session_id=s2', { ice_servers: [] });
  await reply(page, 'api_request POST /signaling/offer', null);
  await reply(page, 'api_request GET /sessions/s2/signaling?after=0', { next: 1, ice: [], answer: 'answer-sdp' });
  await until('the viewer', async () => (await visible(page, ['viewer'])).length === 1);
  assert.equal(await text(page, 'v-name'), 'PC d2');

  // d1's answer names its session at last: it is ended on the server at once, and nothing of it
  // reaches the viewer of d2.
  await replyFor(page, 'api_request POST /sessions', 'd1', { session_id: 's1' });
  await reply(page, 'api_request DELETE /sessions/s1', null);
  await settle(page);
  assert.equal(await text(page, 'v-name'), 'PC d2');
  assert.equal(await text(page, 'v-state'), 'Connecté');
  assert.deepEqual((await sent(page)).filter((k) => k.includes('s1')), ['api_request DELETE /sessions/s1']);

  await page.click('#disconnect');
  await reply(page, 'api_request DELETE /sessions/s2', null);
  await reply(page, 'api_request GET /devices', { devices: [device('d1'), device('d2')] });
  await settle(page);
  assert.deepEqual(await rows(page), [['', false], ['', false]]);

  // Given up again; this time the server gives up on the consent: nothing to close, no error
  // shown for a connection the user left.
  await page.click('#devices .device:nth-child(1) .connect');
  await modeThereAndBack(page);
  assert.deepEqual(await rows(page), [['Annulation…', true], ['', false]]);
  await replyFor(page, 'api_request POST /sessions', 'd1', null, 'L\'appareil n\'a pas répondu à temps.');
  await settle(page);
  assert.deepEqual(await rows(page), [['', false], ['', false]]);
  assert.deepEqual(await visible(page, ['list-err']), []);
  assert.deepEqual((await sent(page)).filter((k) => k.startsWith('api_request DELETE')),
    ['api_request DELETE /sessions/s1', 'api_request DELETE /sessions/s2']);
});

test('in a window of 1100 x 720 the viewer fits, menus sit under their buttons, no label spills', async (t) => {
  const viewport = { width: 1100, height: 720 };
  const page = await liveSession(t, { agent: info({ screens: [SCREEN_1, SCREEN_2] }), window: { viewport, scrollBars: true } });
  // No vertical scroll bar.
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= document.documentElement.clientHeight), true);

  // With a scroll bar on view, a menu's right edge is still its button's.
  await page.addStyleTag({ content: 'main { min-height: 2000px; }' });
  assert.ok(await page.evaluate(() => document.documentElement.clientWidth < window.innerWidth));
  for (const id of ['t-quality', 't-screens', 't-shortcuts']) {
    await page.click(`#${id}`);
    const [menu, button] = await page.evaluate((i) => [document.querySelector('.menu'), document.getElementById(i)]
      .map((e) => Math.round(e.getBoundingClientRect().right)), id);
    assert.equal(menu, button, id);
    await page.keyboard.press('Escape');
  }

  // Labels that must stay on one line inside their boxes: "Vue seule" in a device row, and the
  // roles beside the longest hint.
  const spills = (p, selector) => p.evaluate((s) => [...document.querySelectorAll(s)]
    .filter((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight).map((e) => e.textContent), selector);
  const list = await load(t, URL_SETTINGS, { viewport });
  await reply(list, 'api_request GET /devices', { devices: [device('d1', { granted: [] })] });
  await settle(list);
  assert.deepEqual(await spills(list, '.viewonly'), []);
  const host = await load(t, { ...URL_SETTINGS, mode: 'host' }, { viewport });
  await host.click('#open-settings');
  assert.deepEqual(await spills(host, '#mode-seg button'), []);
  assert.equal(new Set(await host.evaluate(() => [...document.querySelectorAll('#mode-seg button')]
    .map((b) => b.getBoundingClientRect().top))).size, 1);
});
