import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  FrameAssembler, NewestFrameDecoder, newer, createRequest, openSession, pointerPosition, pointerMessage,
  wheelMessage, keyMessage, textMessages, stateText, FRAME_CHANNEL, POINTER_CHANNEL, POLL_MS, SILENCE_LIMIT_MS,
  MAX_CHUNK_BYTES, MAX_PENDING_BYTES, TEXT_NO_ANSWER, TEXT_SESSION_CLOSED, TEXT_BAD_SESSION_ID,
  TEXT_BAD_CURSOR, TEXT_BAD_CANDIDATE, TEXT_BAD_ICE_SERVERS,
} from '../../web/session.js';
import { FakePeer, fakeShell, fakeTime, stateLog, deferred } from './fakes.mjs';

const TOP = 0xffffffff;
const HALF = 0x80000000;

// One message of "frames": the 8-byte big-endian header, then the data (by default one byte
// that names the chunk, so joined frames show their order).
function chunk(number, index, count, data = [index]) {
  const bytes = new Uint8Array(8 + data.length);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, number);
  view.setUint16(4, index);
  view.setUint16(6, count);
  bytes.set(data, 8);
  return bytes;
}

// Each case is a script: "p N" pushes frame N, "d N" ends its decode, "f N" fails it, "c" clears
// the waiting frame. Compared: the frames whose decode started and those drawn, in order.
test('NewestFrameDecoder decodes only the newest frame', async () => {
  const cases = [
    { name: 'one at a time', script: 'p1 d1 p2 d2', started: [1, 2], drawn: [1, 2] },
    { name: 'frames overtaken during a decode are never decoded', script: 'p1 p2 p3 d1 d3', started: [1, 3], drawn: [1, 3] },
    { name: 'the newest always is, however many arrive', script: 'p1 p2 p3 p4 p5 d1 p6 d5 d6', started: [1, 5, 6], drawn: [1, 5, 6] },
    { name: 'a failed decode is skipped and the waiting frame follows', script: 'p1 p2 f1 d2', started: [1, 2], drawn: [2] },
    { name: 'a cleared frame is not decoded', script: 'p1 p2 c d1 p3 d3', started: [1, 3], drawn: [1, 3] },
  ];
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  for (const c of cases) {
    const started = [];
    const drawn = [];
    const decodes = new Map();
    const decoder = new NewestFrameDecoder((bytes) => {
      started.push(bytes);
      const d = deferred();
      decodes.set(bytes, d);
      return d.promise;
    }, (picture, frame) => drawn.push(frame.bytes));
    for (const step of c.script.split(' ')) {
      const n = Number(step.slice(1));
      if (step[0] === 'p') decoder.push({ bytes: n });
      else if (step[0] === 'd') decodes.get(n).resolve({ close() {} });
      else if (step[0] === 'f') decodes.get(n).reject(new Error('bad jpeg'));
      else decoder.clear();
      await settle();
    }
    assert.deepEqual(started, c.started, `${c.name}: started`);
    assert.deepEqual(drawn, c.drawn, `${c.name}: drawn`);
    assert.equal(decoder.running, false, `${c.name}: idle at the end`);
  }
});

test('newer reads frame numbers as wrapping 32-bit values', () => {
  const cases = [
    [1, 0, true], [0, 1, false], [5, 5, false],
    [0, TOP, true], [TOP, 0, false],
    [HALF - 1, 0, true], [HALF, 0, false], [0, HALF, false],
  ];
  for (const [a, b, expected] of cases) assert.equal(newer(a, b), expected, `newer(${a}, ${b})`);
});

// Each case pushes its messages in order; `out` is what each push gave (null for nothing), then
// the assembler's counters and pending frames (number: have/count) are compared.
test('FrameAssembler', async (t) => {
  const cases = [
    {
      name: 'a message shorter than the header, a count of 0 and an index equal to the count',
      push: [new Uint8Array(7), chunk(1, 0, 0), chunk(1, 2, 2)],
      out: [null, null, null],
      shown: null, completed: 0, discarded: 0, pending: {},
    },
    {
      name: 'a one-chunk frame completes on its only chunk',
      push: [chunk(3, 0, 1, [9, 8, 7])],
      out: [[9, 8, 7]],
      shown: 3, completed: 1, discarded: 0, pending: {},
    },
    {
      name: 'chunks out of order are joined in index order',
      push: [chunk(4, 2, 3), chunk(4, 0, 3), chunk(4, 1, 3)],
      out: [null, null, [0, 1, 2]],
      shown: 4, completed: 1, discarded: 0, pending: {},
    },
    {
      name: 'after the largest number, 0 is newer; the shown frame and older ones yield nothing',
      push: [chunk(TOP, 0, 1), chunk(0, 0, 1), chunk(0, 0, 1), chunk(TOP, 0, 1), chunk(HALF + 1, 0, 1)],
      out: [[0], [0], null, null, null],
      shown: 0, completed: 2, discarded: 0, pending: {},
    },
    {
      name: 'a number exactly 2^31 from the shown one yields nothing',
      push: [chunk(7, 0, 1), chunk(7 + HALF, 0, 1)],
      out: [[0], null],
      shown: 7, completed: 1, discarded: 0, pending: {},
    },
    {
      name: 'a repeated chunk index is dropped',
      push: [chunk(5, 0, 2), chunk(5, 0, 2, [42])],
      out: [null, null],
      shown: null, completed: 0, discarded: 0, pending: { 5: '1/2' },
    },
    {
      name: 'an empty payload fills its slot',
      push: [chunk(5, 0, 2, []), chunk(5, 0, 2, [1]), chunk(5, 1, 2, [2])],
      out: [null, null, [2]],
      shown: 5, completed: 1, discarded: 0, pending: {},
    },
    {
      name: 'a changed chunk count restarts the frame without counting a discard',
      push: [chunk(5, 0, 2), chunk(5, 1, 3), chunk(5, 0, 3), chunk(5, 2, 3)],
      out: [null, null, null, [0, 1, 2]],
      shown: 5, completed: 1, discarded: 0, pending: {},
    },
    {
      name: 'a fifth frame evicts the oldest',
      push: [chunk(1, 0, 2), chunk(2, 0, 2), chunk(3, 0, 2), chunk(4, 0, 2), chunk(5, 0, 2)],
      out: [null, null, null, null, null],
      shown: null, completed: 0, discarded: 1,
      pending: { 2: '1/2', 3: '1/2', 4: '1/2', 5: '1/2' },
    },
    {
      name: 'the oldest across the wrap is evicted, not the smallest number',
      push: [chunk(TOP - 1, 0, 2), chunk(TOP, 0, 2), chunk(0, 0, 2), chunk(1, 0, 2), chunk(2, 0, 2)],
      out: [null, null, null, null, null],
      shown: null, completed: 0, discarded: 1,
      pending: { [TOP]: '1/2', 0: '1/2', 1: '1/2', 2: '1/2' },
    },
    {
      name: 'an oldest fifth frame cannot complete with many chunks, but does with one',
      push: [
        chunk(10, 0, 2), chunk(11, 0, 2), chunk(12, 0, 2), chunk(13, 0, 2),
        chunk(9, 0, 2), chunk(9, 1, 2), chunk(9, 0, 1, [99]),
      ],
      out: [null, null, null, null, null, null, [99]],
      shown: 9, completed: 1, discarded: 3,
      pending: { 10: '1/2', 11: '1/2', 12: '1/2', 13: '1/2' },
    },
    {
      name: 'a completed frame drops the older partial frames and keeps the newer',
      push: [chunk(8, 0, 2), chunk(9, 0, 2), chunk(12, 0, 2), chunk(10, 0, 1)],
      out: [null, null, null, [0]],
      shown: 10, completed: 1, discarded: 2, pending: { 12: '1/2' },
    },
    {
      name: 'a chunk over 16384 bytes and a count over 4096 are refused and not kept',
      push: [chunk(1, 0, 2, new Uint8Array(MAX_CHUNK_BYTES + 1)), chunk(1, 0, 4097), chunk(1, 0, 1, new Uint8Array(MAX_CHUNK_BYTES))],
      out: [null, null, new Uint8Array(MAX_CHUNK_BYTES)],
      shown: 1, completed: 1, discarded: 0, refused: 2, pending: {},
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const a = new FrameAssembler();
      const out = c.push.map((m) => a.push(m) ?? null);
      assert.deepEqual(out, c.out.map((o) => (o === null ? null : new Uint8Array(o))));
      assert.equal(a.shown, c.shown);
      assert.equal(a.completed, c.completed);
      assert.equal(a.discarded, c.discarded);
      assert.equal(a.refused, c.refused ?? 0);
      const pending = Object.fromEntries([...a.pending].map(([k, e]) => [k, `${e.have}/${e.count}`]));
      assert.deepEqual(pending, c.pending);
    });
  }
});

test('FrameAssembler takes byte buffers and views, and reads nothing else', () => {
  const a = new FrameAssembler();
  assert.deepEqual(a.push(chunk(1, 0, 1, [5]).buffer), new Uint8Array([5]));
  const wide = new Uint8Array(20);
  wide.set(chunk(2, 0, 1, [6]), 4);
  assert.deepEqual(a.push(wide.subarray(4, 13)), new Uint8Array([6]));
  assert.equal(a.push('text'), undefined);
  assert.equal(a.push(undefined), undefined);
});

test('FrameAssembler refuses what would hold more than 64 MiB pending; evicted and completed frames free it', () => {
  const a = new FrameAssembler();
  // Every chunk is a view over one buffer: the header is rewritten before each push.
  const message = new Uint8Array(8 + MAX_CHUNK_BYTES);
  const view = new DataView(message.buffer);
  const push = (number, index, count, size = MAX_CHUNK_BYTES) => {
    view.setUint32(0, number);
    view.setUint16(4, index);
    view.setUint16(6, count);
    return a.push(message.subarray(0, 8 + size));
  };
  for (let i = 0; i < 4095; i += 1) push(100, i, 4096);
  assert.equal(push(101, 0, 2), undefined);
  assert.equal(a.pendingBytes, MAX_PENDING_BYTES);
  assert.equal(a.refused, 0);
  // Full: one more byte anywhere is refused and not kept.
  assert.equal(push(101, 1, 2, 1), undefined);
  assert.equal(push(102, 0, 1, 1), undefined);
  assert.equal(push(103, 0, 2, 1), undefined);
  assert.equal(a.refused, 3);
  assert.equal(a.pending.get(101).have, 1);
  assert.equal(a.pendingBytes, MAX_PENDING_BYTES);
  // New frames still push the oldest out, and its room comes back.
  assert.deepEqual(push(104, 0, 1, 1), new Uint8Array([0]));
  assert.equal(a.discarded, 4);
  assert.equal(a.pendingBytes, 0);
  assert.equal(push(105, 0, 2), undefined);
  assert.equal(a.pendingBytes, MAX_CHUNK_BYTES);
});

test('input messages', () => {
  const element = (left, top, width, height) => ({ getBoundingClientRect: () => ({ left, top, width, height }) });
  const box = element(100, 50, 200, 100);
  assert.deepEqual(pointerPosition({ clientX: 150, clientY: 75 }, box), { x: 0.25, y: 0.25 });
  assert.deepEqual(pointerPosition({ clientX: 20, clientY: 500 }, box), { x: 0, y: 1 });
  assert.deepEqual(pointerPosition({ clientX: 150, clientY: 75 }, element(0, 0, 0, 10)), { x: 0, y: 0 });

  const at = { clientX: 300, clientY: 50, button: 2 };
  assert.deepEqual(pointerMessage('move', at, box), { t: 'move', x: 1, y: 0 });
  assert.deepEqual(pointerMessage('down', at, box), { t: 'down', x: 1, y: 0, button: 2 });
  assert.deepEqual(Object.keys(pointerMessage('up', at, box)), ['t', 'x', 'y', 'button']);

  assert.deepEqual(wheelMessage({ deltaX: 120, deltaY: 1000, deltaMode: 1 }), { t: 'wheel', dx: 120, dy: 400 });
  assert.deepEqual(wheelMessage({ deltaX: -950, deltaY: -3 }), { t: 'wheel', dx: -400, dy: -3 });

  assert.deepEqual(keyMessage({ code: 'KeyQ', key: 'a' }, true), { t: 'key', down: true, code: 'KeyQ', key: 'a' });

  // Text with no key of its own: each character pressed then released, astral ones whole.
  const typed = (text) => textMessages(text).map((m) => `${m.key}${m.down ? '↓' : '↑'}${m.code}`);
  for (const [text, expected] of [
    ['ê', ['ê↓', 'ê↑']],
    ['^e', ['^↓', '^↑', 'e↓', 'e↑']],
    ['a😀', ['a↓', 'a↑', '😀↓', '😀↑']],
    ['', []],
  ]) assert.deepEqual(typed(text), expected, text);
  assert.deepEqual(textMessages('ï')[0], { t: 'key', down: true, code: '', key: 'ï' });
});

test('session states have their texts; an unknown state shows its name', () => {
  assert.equal(stateText('asking'), 'Acceptation sur l\'appareil…');
  assert.equal(stateText('reconnecting'), 'Connexion perdue, reconnexion…');
  assert.equal(stateText('closed'), 'Session terminée');
  assert.equal(stateText('toString'), 'toString');
});

test('the request object turns every call into api_request', async () => {
  const calls = [];
  const request = createRequest(async (name, args) => {
    calls.push([name, args]);
    if (args.path === '/refused') throw 'Appareil hors ligne.';
    return { ok: true };
  });
  assert.deepEqual(await request.api('/devices'), { ok: true });
  await request.api('/sessions/s1', { method: 'DELETE' });
  await request.post('/sessions');
  await request.post('/pair', { code: '123456' });
  assert.deepEqual(calls, [
    ['api_request', { method: 'GET', path: '/devices', body: null }],
    ['api_request', { method: 'DELETE', path: '/sessions/s1', body: null }],
    ['api_request', { method: 'POST', path: '/sessions', body: {} }],
    ['api_request', { method: 'POST', path: '/pair', body: { code: '123456' } }],
  ]);
  // The shell's text comes through unchanged.
  await assert.rejects(request.post('/refused', null), (e) => e === 'Appareil hors ligne.');
});

// Opens a session against the fake shell; the options given replace the defaults.
function open(shell, extra = {}) {
  const log = stateLog();
  const time = fakeTime();
  const peers = [];
  const seen = { frames: [], info: [], cursor: [] };
  const options = {
    deviceId: 'dev-1',
    permissions: ['view_screen', 'control_mouse'],
    request: createRequest(shell.invoke),
    onState: log.onState,
    onFrame: (f) => seen.frames.push(f),
    onInfo: (m) => seen.info.push(m),
    onCursor: (m) => seen.cursor.push(m),
    makePeer: (configuration) => {
      const peer = new FakePeer(configuration, extra.peer);
      peers.push(peer);
      extra.onPeer?.(peer);
      return peer;
    },
    sleep: time.sleep,
    now: time.now,
    timer: time.timer,
    ...extra.options,
  };
  return { log, time, peers, seen, session: openSession(options) };
}

test('an accepted session: calls, channels and candidates in both directions', async () => {
  let peer;
  const shell = fakeShell({
    'POST /signaling/offer': () => {
      // Gathered before the offer post completed: queued, then posted after it.
      peer.gather({ candidate: 'early', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' });
      peer.gather(null);
      return null;
    },
    'GET /sessions/s1/signaling': (args, n) => [
      { state: 'CONNECTING', next: 4, ice: ['{"candidate":"a1"}'], answer: null },
      { next: 9, ice: ['{"candidate":"refused"}', '{"candidate":"a2"}'], answer: 'answer-sdp' },
    ][n] ?? { next: 9, ice: [], answer: 'answer-sdp' },
  });
  const { log, session, seen, time, peers } = open(shell, {
    peer: { connectOnAnswer: false },
    onPeer: (p) => {
      peer = p;
      // Connected once the agent's last candidate is in.
      const add = p.addIceCandidate.bind(p);
      p.addIceCandidate = async (c) => {
        await add(c);
        if (c.candidate === 'a2') p.connectionState = 'connected';
      };
    },
  });
  const handle = await session;

  assert.equal(handle.sessionId, 's1');
  assert.deepEqual(log.states, ['asking', 'connecting', 'connected']);
  assert.deepEqual(shell.log(), [
    'POST /sessions',
    'GET /ice-servers?session_id=s1',
    'POST /signaling/offer',
    'POST /signaling/ice',
    'GET /sessions/s1/signaling?after=0',
    'GET /sessions/s1/signaling?after=4',
  ]);
  assert.deepEqual(shell.calls[0].body, { device_id: 'dev-1', permissions: ['view_screen', 'control_mouse'] });
  assert.deepEqual(shell.calls[2].body, { session_id: 's1', sdp: 'offer-sdp-1' });
  assert.deepEqual(JSON.parse(shell.calls[3].body.candidate),
    { candidate: 'early', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' });
  assert.deepEqual(time.sleeps, [POLL_MS]);

  assert.equal(peers.length, 1);
  assert.deepEqual(peer.configuration, { iceServers: [{ urls: 'stun:stun.test:3478' }] });
  assert.deepEqual(peer.channels.map((c) => [c.label, c.options]),
    [['frames', FRAME_CHANNEL], ['control', undefined], ['pointer', POINTER_CHANNEL]]);
  assert.deepEqual(FRAME_CHANNEL, { ordered: false, maxPacketLifeTime: 300 });
  assert.deepEqual(POINTER_CHANNEL, { ordered: false, maxRetransmits: 0 });
  assert.equal(peer.channel('frames').binaryType, 'arraybuffer');
  assert.deepEqual(peer.remote, { type: 'answer', sdp: 'answer-sdp' });
  // Candidates that came with or before the answer go in after it, in order; a refused one is
  // skipped.
  assert.deepEqual(peer.added.map((c) => c.candidate), ['a1', 'a2']);

  // A candidate gathered now is posted at once.
  peer.gather({ candidate: 'late' });
  await Promise.resolve();
  assert.equal(JSON.parse(shell.calls.at(-1).body.candidate).candidate, 'late');

  // Messages: frames are reassembled, cursor reports and the rest go their ways, and an
  // unreadable text is ignored.
  peer.channel('frames').deliver(chunk(0, 0, 1, [1, 2]).buffer);
  peer.channel('control').deliver('{"t":"cursor","x":0.5,"y":0.25}');
  peer.channel('control').deliver('{"t":"info","width":1920,"height":1080}');
  peer.channel('control').deliver('not json');
  peer.channel('control').deliver('null');
  assert.deepEqual(seen.frames, [new Uint8Array([1, 2])]);
  assert.deepEqual(seen.cursor, [{ t: 'cursor', x: 0.5, y: 0.25 }]);
  assert.deepEqual(seen.info, [{ t: 'info', width: 1920, height: 1080 }]);

  // Closing: one DELETE and one "closed", however often; nothing reaches a callback after it.
  await Promise.all([handle.close(), handle.close()]);
  await handle.close();
  assert.equal(shell.count('DELETE', '/sessions/s1'), 1);
  assert.deepEqual(shell.calls.at(-1), { method: 'DELETE', path: '/sessions/s1', body: null });
  assert.deepEqual(log.states, ['asking', 'connecting', 'connected', 'closed']);
  assert.equal(peer.closed, true);
  peer.channel('frames').deliver(chunk(1, 0, 1).buffer);
  peer.channel('control').deliver('{"t":"cursor","x":0,"y":0}');
  assert.equal(seen.frames.length + seen.cursor.length, 2);
});

test('a session that cannot be opened fails with a text for the user', async (t) => {
  const cases = [
    {
      name: 'refused at the device: the server\'s text, and nothing to close',
      routes: { 'POST /sessions': () => { throw 'La personne a refusé la demande.'; } },
      error: 'La personne a refusé la demande.',
      states: ['asking'],
      closes: false,
    },
    {
      name: 'a session id that does not fit a path',
      routes: { 'POST /sessions': () => ({ session_id: '../devices/register' }) },
      error: TEXT_BAD_SESSION_ID,
      states: ['asking'],
      closes: false,
    },
    {
      name: 'no session id at all',
      routes: { 'POST /sessions': () => ({}) },
      error: TEXT_BAD_SESSION_ID,
      states: ['asking'],
      closes: false,
    },
    {
      name: 'the session was ended on the first poll',
      routes: { 'GET /sessions/s1/signaling': () => ({ state: 'DISCONNECTED', next: 1, ice: [] }) },
      error: TEXT_SESSION_CLOSED,
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
    {
      name: 'a cursor that is no count',
      routes: { 'GET /sessions/s1/signaling': () => ({ next: '1/../../x', ice: [] }) },
      error: TEXT_BAD_CURSOR,
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
    {
      name: 'a negative cursor',
      routes: { 'GET /sessions/s1/signaling': () => ({ next: -1, ice: [] }) },
      error: TEXT_BAD_CURSOR,
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
    {
      name: 'an agent candidate that is not JSON',
      routes: { 'GET /sessions/s1/signaling': () => ({ next: 1, ice: ['{oops'], answer: 'answer-sdp' }) },
      error: TEXT_BAD_CANDIDATE,
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
    {
      name: 'the offer post fails with the shell\'s text',
      routes: { 'POST /signaling/offer': () => { throw 'Serveur injoignable.'; } },
      error: 'Serveur injoignable.',
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
    {
      name: 'an ICE server list the peer connection refuses: the server\'s fault, not the device\'s',
      routes: { 'GET /ice-servers': () => ({ ice_servers: [{ urls: 'nonsense' }] }) },
      makePeer: () => {
        throw new DOMException('Failed to construct \'RTCPeerConnection\': \'nonsense\' is not a valid URL.', 'SyntaxError');
      },
      error: TEXT_BAD_ICE_SERVERS,
      states: ['asking', 'connecting', 'closed'],
      closes: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell(c.routes);
      const { log, session, peers } = open(shell, c.makePeer ? { options: { makePeer: c.makePeer } } : {});
      await assert.rejects(session, (e) => (typeof e === 'string' ? e : e.message) === c.error);
      assert.deepEqual(log.states, c.states);
      assert.equal(shell.count('DELETE', '/sessions/s1'), c.closes ? 1 : 0);
      for (const peer of peers) assert.equal(peer.closed, true);
    });
  }
});

test('a session given up while it is opened is closed, on the server once its id is known', async (t) => {
  const cases = [
    {
      name: 'while the device is asked',
      at: 'POST /sessions',
      answer: { session_id: 's1' },
      calls: ['POST /sessions', 'DELETE /sessions/s1'],
    },
    {
      name: 'while the agent\'s answer is awaited',
      at: 'GET /sessions/s1/signaling',
      answer: { next: 1, ice: [] },
      calls: ['POST /sessions', 'GET /ice-servers?session_id=s1', 'POST /signaling/offer',
        'GET /sessions/s1/signaling?after=0', 'DELETE /sessions/s1'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const reached = deferred();
      const held = deferred();
      const deleted = deferred();
      const shell = fakeShell({
        [c.at]: async () => {
          reached.resolve();
          await held.promise;
          return c.answer;
        },
        'DELETE /sessions/s1': () => deleted.promise,
      });
      const abort = new AbortController();
      const { log, session, peers } = open(shell, { options: { signal: abort.signal } });
      let settled = false;
      session.catch(() => {}).finally(() => { settled = true; });
      await reached.promise;
      abort.abort();
      held.resolve();
      await new Promise((resolve) => setImmediate(resolve));
      // The opening ends only once the server was told, so a new request is not refused as busy.
      assert.equal(settled, false);
      deleted.resolve(null);
      await assert.rejects(session, { message: TEXT_SESSION_CLOSED });
      assert.deepEqual(shell.log(), c.calls);
      assert.deepEqual(log.states.filter((s) => s === 'closed'), ['closed']);
      for (const peer of peers) assert.equal(peer.closed, true);
    });
  }
});

test('no connection within 30 s fails after polling every 150 ms; a failed ICE list is empty', async () => {
  const shell = fakeShell({
    'GET /ice-servers': () => { throw 'Erreur du serveur.'; },
    'GET /sessions/s1/signaling': (args, n) => ({ next: n + 1, ice: [] }),
  });
  const { log, session, peers, time } = open(shell);
  await assert.rejects(session, { message: TEXT_NO_ANSWER });
  assert.deepEqual(peers[0].configuration, { iceServers: [] });
  // Polls at 0, 150, ... 30000 ms; the next check is past the deadline.
  const polls = shell.calls.filter((c) => c.path.includes('/signaling?'));
  assert.equal(polls.length, 201);
  assert.equal(polls.at(-1).path, '/sessions/s1/signaling?after=200');
  assert.equal(time.t, 30150);
  assert.ok(time.sleeps.every((ms) => ms === POLL_MS));
  assert.deepEqual(log.states, ['asking', 'connecting', 'closed']);
  assert.equal(shell.count('DELETE', '/sessions/s1'), 1);
});

test('renegotiation: three tries over the whole session, then "lost"', async () => {
  const shell = fakeShell();
  const { log, session, peers } = open(shell);
  const handle = await session;

  for (let i = 1; i <= 3; i += 1) {
    peers.at(-1).setState('failed');
    await log.reached('connected', i + 1);
    assert.equal(peers.length, i + 1);
    assert.equal(peers[i - 1].closed, true);
  }
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 3);
  assert.deepEqual(shell.calls.find((c) => c.path === '/sessions/s1/reconnect').body, {});

  // The fourth loss, though every renegotiation worked.
  peers.at(-1).setState('failed');
  await log.reached('lost');
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 3);
  // "lost" ends nothing: once the server said the session goes on, the same peer failing again
  // says so again.
  await new Promise((resolve) => setImmediate(resolve));
  peers.at(-1).setState('failed');
  await log.reached('lost', 2);
  assert.deepEqual(log.states.slice(-3), ['connected', 'lost', 'lost']);
  // Every renegotiation reused the one ICE list.
  assert.equal(shell.calls.filter((c) => c.path.startsWith('/ice-servers')).length, 1);
  assert.ok(peers.every((p) => p.configuration.iceServers.length === 1));

  await handle.close();
  assert.equal(log.states.at(-1), 'closed');
});

test('the grace of a disconnected peer, and failed tries that spend the count', async () => {
  let reconnectFails = false;
  const shell = fakeShell({
    'POST /sessions/s1/reconnect': () => {
      if (reconnectFails) throw 'Session inconnue.';
      return null;
    },
  });
  const { log, session, peers, time } = open(shell);
  const handle = await session;

  // Back to "connected" within the grace: the timer is cancelled, nothing is renegotiated.
  const graces = () => time.live().filter((e) => e.ms === 5000);
  peers[0].setState('disconnected');
  assert.equal(graces().length, 1);
  peers[0].setState('connected');
  assert.equal(graces().length, 0);

  // Still disconnected when the grace ends: renegotiate.
  peers[0].setState('disconnected');
  time.fire();
  await log.reached('connected', 2);
  assert.equal(peers.length, 2);

  // Each failed try spends one of the remaining two, at once, then "lost".
  reconnectFails = true;
  peers[1].setState('failed');
  await log.reached('lost');
  assert.deepEqual(log.states.slice(3), ['reconnecting', 'connecting', 'connected', 'reconnecting', 'reconnecting', 'lost']);
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 3);
  await handle.close();
});

// A path that dies without the peer connection noticing (it may say "connected" for minutes), or
// that carries only what the page sends: once neither a pong nor a frame nor anything else has
// come for the limit, the session is renegotiated as a failed one is, and the user sees it.
test('a connected session from which nothing comes is renegotiated at the limit, not before', async () => {
  const shell = fakeShell();
  const { log, session, peers, time } = open(shell);
  await session;
  const pong = (peer) => peer.channel('control').deliver('{"id":1,"t":"pong"}');
  const frame = (peer) => peer.channel('frames').deliver(chunk(1, 0, 2).buffer);
  const wait = () => new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(time.live().map((e) => e.ms), [SILENCE_LIMIT_MS]);

  // Pongs every 2 s, or frames alone on a busy link, keep it for as long as they come.
  for (let i = 0; i < 30; i += 1) {
    time.t += 2000;
    (i % 2 ? pong : frame)(peers[0]);
    time.fire();
  }
  await wait();
  assert.equal(log.states.at(-1), 'connected');
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 0);

  // Then nothing, while the peer connection still says "connected".
  time.t += SILENCE_LIMIT_MS - 1;
  time.fire();
  await wait();
  assert.equal(log.states.at(-1), 'connected');
  assert.deepEqual(time.live().map((e) => e.ms), [1]);
  time.t += 1;
  time.fire();
  assert.equal(log.states.at(-1), 'reconnecting');
  await log.reached('connected', 2);
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 1);
  assert.equal(peers[0].closed, true);

  // The old peer's late messages count for nothing; the new one is watched from its start.
  time.t += SILENCE_LIMIT_MS - 1;
  pong(peers[0]);
  time.fire();
  time.t += 1;
  time.fire();
  await log.reached('connected', 3);
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 2);
});

test('a second state change during a renegotiation spends no further try', async () => {
  const posted = deferred();
  const release = deferred();
  const shell = fakeShell({
    'POST /sessions/s1/reconnect': async () => {
      posted.resolve();
      await release.promise;
      return null;
    },
  });
  const { log, session, peers, time } = open(shell);
  const handle = await session;
  const old = peers[0];

  old.setState('failed');
  await posted.promise;
  // The old peer keeps reporting while the renegotiation runs.
  old.setState('failed');
  old.setState('disconnected');
  time.fire();
  release.resolve();
  await log.reached('connected', 2);
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 1);
  assert.equal(log.states.filter((s) => s === 'reconnecting').length, 1);
  assert.equal(peers.length, 2);

  // One try spent: two remain.
  peers[1].setState('failed');
  await log.reached('connected', 3);
  peers[2].setState('failed');
  await log.reached('connected', 4);
  peers[3].setState('failed');
  await log.reached('lost');
  await handle.close();
});

test('a loss shows at once, before the server is asked whether the session is over', async () => {
  // The question waits for the test's answer when `holding` is set.
  let holding = false;
  const questions = [];
  const shell = fakeShell({
    'GET /sessions/s1/signaling': () => {
      if (!holding) return { next: 1, ice: [], answer: 'answer-sdp' };
      holding = false;
      const question = deferred();
      questions.push(question);
      return question.promise;
    },
  });
  const { log, session, peers } = open(shell);
  await session;

  holding = true;
  peers[0].setState('failed');
  assert.equal(questions.length, 1);
  assert.equal(log.states.at(-1), 'reconnecting');
  assert.equal(shell.count('POST', '/sessions/s1/reconnect'), 0);
  questions[0].resolve({ state: 'ANSWERED', next: 1, ice: [] });
  await log.reached('connected', 2);

  // Once the tries are spent, "lost" shows at once too; the server's answer that the session is
  // over then closes it with its reason.
  for (const times of [3, 4]) {
    peers.at(-1).setState('failed');
    await log.reached('connected', times);
  }
  holding = true;
  peers.at(-1).setState('failed');
  assert.equal(questions.length, 2);
  assert.equal(log.states.at(-1), 'lost');
  questions[1].resolve({ state: 'DISCONNECTED', next: 1, ice: [] });
  await log.reached('closed');
  assert.deepEqual(log.states.slice(-2), ['lost', 'closed']);
  assert.deepEqual(log.reasons, [['closed', TEXT_SESSION_CLOSED]]);
  assert.equal(shell.count('DELETE', '/sessions/s1'), 0);
});

test('closing during a renegotiation stops it quietly', async () => {
  const polled = deferred();
  const hold = deferred();
  const shell = fakeShell({
    'GET /sessions/s1/signaling': (args, n) => {
      if (n === 0) return { next: 1, ice: [], answer: 'answer-sdp' };
      if (n === 1) return { state: 'ACCEPTED', next: 1, ice: [] };  // the session is still on
      // The renegotiation's first poll is still under way when the session is closed.
      polled.resolve();
      return hold.promise;
    },
  });
  const { log, session, peers } = open(shell);
  const handle = await session;
  peers[0].setState('failed');
  await polled.promise;
  await handle.close();
  hold.resolve({ next: 2, ice: [], answer: 'answer-sdp' });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(log.states, ['asking', 'connecting', 'connected', 'reconnecting', 'connecting', 'closed']);
  assert.equal(peers[1].closed, true);
  assert.equal(peers[1].remote, null);
  peers[1].setState('failed');
  assert.equal(log.states.at(-1), 'closed');
});

// The agent's end of a session reaches the page as its "control" channel closing (or as the
// connection failing or dropping); the server then tells whether the session is over. Each case
// gives the loss, the server's state for each question asked after the session opened, and the
// states published after "connected". A loss that starts a renegotiation shows "reconnecting"
// while the server is asked.
test('a session ended at the device or by the server closes with its reason at the first sign', async (t) => {
  const cases = [
    {
      name: 'the agent closes its channels',
      lose: (peer) => peer.channel('control').closeFromPeer(),
      server: ['DISCONNECTED'],
      after: ['reconnecting', 'closed'],
    },
    {
      name: 'the agent starts closing its channels and stops before the close is answered',
      lose: (peer) => peer.channel('control').closingFromPeer(),
      server: ['DISCONNECTED'],
      after: ['reconnecting', 'closed'],
    },
    {
      name: 'the connection fails',
      lose: (peer) => peer.setState('failed'),
      server: ['DISCONNECTED'],
      after: ['reconnecting', 'closed'],
    },
    {
      name: 'the connection drops: no waiting for the grace',
      lose: (peer) => peer.setState('disconnected'),
      server: ['DISCONNECTED'],
      after: ['closed'],
    },
    {
      // The agent's goodbye reaches the server after the page asked: the renegotiation finds
      // the session over.
      name: 'the server learns of the end after the first question',
      lose: (peer) => peer.channel('control').closeFromPeer(),
      server: ['ANSWERED', 'DISCONNECTED'],
      after: ['reconnecting', 'connecting', 'closed'],
      reconnects: 1,
    },
    {
      name: 'the channels close while the session goes on: a renegotiation',
      lose: (peer) => peer.channel('control').closeFromPeer(),
      server: ['ANSWERED'],
      after: ['reconnecting', 'connecting', 'connected'],
      reconnects: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell({
        'GET /sessions/s1/signaling': (args, n) => {
          if (n === 0) return { next: 1, ice: [], answer: 'answer-sdp' };
          return { state: c.server[Math.min(n - 1, c.server.length - 1)], next: 1, ice: [], answer: 'answer-sdp' };
        },
      });
      const { log, session, peers, time } = open(shell);
      const handle = await session;
      c.lose(peers[0]);
      await log.reached(c.after.at(-1), c.after.at(-1) === 'connected' ? 2 : 1);
      assert.deepEqual(log.states.slice(3), c.after);
      assert.equal(shell.count('POST', '/sessions/s1/reconnect'), c.reconnects ?? 0);
      // No grace timer left; a session that goes on watches what arrives again.
      const watching = c.after.at(-1) === 'connected' ? [SILENCE_LIMIT_MS] : [];
      assert.deepEqual(time.live().map((e) => e.ms), watching, 'no grace timer left');
      if (c.after.at(-1) === 'closed') {
        assert.deepEqual(log.reasons, [['closed', TEXT_SESSION_CLOSED]]);
        assert.ok(peers.every((p) => p.closed));
        // Over already: closing it again asks nothing of the server and says nothing.
        await handle.close();
        assert.equal(shell.count('DELETE', '/sessions/s1'), 0);
        assert.equal(log.states.filter((s) => s === 'closed').length, 1);
      } else {
        assert.deepEqual(log.reasons, []);
        await handle.close();
      }
    });
  }
});

test('sendInput: moves on "pointer" when enabled and open, the rest on "control"; refusals are failures', async () => {
  const shell = fakeShell();
  const { session, peers } = open(shell);
  const handle = await session;
  const pointer = peers[0].channel('pointer');
  const control = peers[0].channel('control');
  const move = { t: 'move', x: 0.5, y: 0.5 };
  const key = { t: 'key', down: true, code: 'KeyA', key: 'a' };

  // No channel open: dropped.
  assert.equal(handle.sendInput(key), false);
  control.readyState = 'open';
  handle.usePointerChannel(true);
  // Pointer enabled but not open yet: the move takes "control".
  assert.equal(handle.sendInput(move), true);
  pointer.readyState = 'open';
  assert.equal(handle.sendInput(move), true);
  assert.equal(handle.sendInput(key), true);
  handle.usePointerChannel(false);
  assert.equal(handle.sendInput(move), true);
  assert.deepEqual(pointer.sent, [JSON.stringify(move)]);
  assert.deepEqual(control.sent, [JSON.stringify(move), JSON.stringify(key), JSON.stringify(move)]);

  // A message the channel refuses (closing) is reported, not thrown; so is one that is no JSON.
  control.refuse = true;
  assert.equal(handle.sendInput(key), false);
  handle.usePointerChannel(true);
  pointer.refuse = true;
  assert.equal(handle.sendInput(move), false);
  assert.equal(handle.sendInput({ t: 'ping', id: 1n }), false);
  assert.equal(handle.sendInput(undefined), false);
  await handle.close();
});

// The channel of the program's engine takes a message over the agent's limit and then closes
// (the fake channel does the same): the page sends nothing over the limit, and the session goes
// on. The limit counts bytes of UTF-8; a connection that says it takes less gets less.
test('sendInput sends nothing over the message limit, and the session stays connected', async () => {
  const shell = fakeShell();
  const { session, peers, log } = open(shell);
  const handle = await session;
  const peer = peers[0];
  const control = peer.channel('control');
  const pointer = peer.channel('pointer');
  control.readyState = 'open';
  pointer.readyState = 'open';
  handle.usePointerChannel(true);
  // {"t":"clip","text":""} is 22 bytes.
  const clip = (text) => ({ t: 'clip', text });
  const sends = (text) => {
    control.sent = [];
    const sent = handle.sendInput(clip(text));
    assert.deepEqual(control.sent, sent ? [JSON.stringify(clip(text))] : [], `${text.length} × ${text[0]}`);
    return sent;
  };
  const sizes = [
    // [text, sent]
    ['a'.repeat(65514), true],
    ['a'.repeat(65515), false],
    ['é'.repeat(32757), true],
    ['é'.repeat(32758), false],
    ['😀'.repeat(16378), true],
    ['😀'.repeat(16379), false],
    ['"'.repeat(32757), true],
    ['x'.repeat(300 * 1024), false],
  ];
  for (const [text, sent] of sizes) assert.equal(sends(text), sent, `${text.length} × ${text[0]}`);

  const limits = [
    // [what the connection says of its transport, the limit]
    [{ maxMessageSize: 262144 }, 65536],
    [{ maxMessageSize: Infinity }, 65536],
    [{ maxMessageSize: 0 }, 65536],
    [{ maxMessageSize: -1 }, 65536],
    [{ maxMessageSize: '1000' }, 65536],
    [{}, 65536],
    [{ maxMessageSize: 65535 }, 65535],
    [{ maxMessageSize: 1000 }, 1000],
  ];
  for (const [sctp, limit] of limits) {
    peer.sctp = sctp;
    const name = JSON.stringify(sctp);
    assert.equal(handle.messageLimit(), limit, name);
    assert.deepEqual([sends('a'.repeat(limit - 22)), sends('a'.repeat(limit - 21))], [true, false], name);
  }
  // A move over the limit takes neither channel.
  peer.sctp = { maxMessageSize: 10 };
  assert.equal(handle.sendInput({ t: 'move', x: 0.5, y: 0.5 }), false);
  assert.deepEqual([pointer.sent, control.lost], [[], []]);

  await new Promise(setImmediate);
  assert.deepEqual([control.readyState, log.states], ['open', ['asking', 'connecting', 'connected']]);
  await handle.close();
});
