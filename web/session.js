// The controller's protocol layer: rendezvous calls through the shell, input messages, frame
// reassembly, and one remote-control session (consent request, WebRTC negotiation with the page
// as the offering side, signaling poll, watch of the connection, renegotiation, close).
//
// Importing this module touches nothing of the browser: the shell's bridge, the peer connection,
// the clock, the timers and the waits all come in as parameters, with the browser's own as
// defaults that are looked up only when a session runs.

export const POLL_MS = 150;
export const FRAME_LIFETIME_MS = 300;
export const FRAME_CHANNEL = Object.freeze({ ordered: false, maxPacketLifeTime: FRAME_LIFETIME_MS });
export const POINTER_CHANNEL = Object.freeze({ ordered: false, maxRetransmits: 0 });
export const CONNECT_TIMEOUT_MS = 30000;
export const MAX_RECONNECTS = 3;
const DISCONNECTED_GRACE_MS = 5000;
// A connected session from which nothing has come for this long (no pong to the pings sent
// every 2 s, no frame, no other message) is lost, whatever its peer connection says.
export const SILENCE_LIMIT_MS = 8000;
const MAX_PENDING_FRAMES = 4;

// What a frame chunk may carry. The agent cuts frames into chunks of at most 16384 bytes; larger
// chunks, absurd chunk counts and more pending data than any real frame needs are refused, so a
// peer cannot make the page buffer without bound.
export const MAX_CHUNK_BYTES = 16384;
export const MAX_CHUNK_COUNT = 4096;
export const MAX_PENDING_BYTES = 64 * 1024 * 1024;

// The largest message the agent's data channels take, in bytes of its UTF-8 text. The page
// checks it itself: the engine of the program's window (Qt WebEngine 6.4) sends a larger message
// without a word and then closes the channel, which ends in a renegotiation.
export const CHANNEL_MESSAGE_MAX_BYTES = 65536;

// The session states, in the order a session usually goes through them, with their texts.
export const SESSION_STATES = Object.freeze(['asking', 'connecting', 'connected', 'reconnecting', 'lost', 'closed']);
export const STATE_TEXT = Object.freeze({
  asking: 'Acceptation sur l\'appareil…',
  connecting: 'Connexion en cours…',
  connected: 'Connecté',
  reconnecting: 'Connexion perdue, reconnexion…',
  lost: 'Connexion perdue',
  closed: 'Session terminée',
});

// The text shown for a session state; a state without a text shows its own name.
export function stateText(state) {
  return Object.hasOwn(STATE_TEXT, state) ? STATE_TEXT[state] : String(state);
}

export const TEXT_NO_ANSWER = 'Connexion impossible : aucune réponse de l\'appareil.';
export const TEXT_SESSION_CLOSED = 'La session a été fermée.';
export const TEXT_BAD_SESSION_ID = 'Réponse du serveur invalide : identifiant de session incorrect.';
export const TEXT_BAD_CURSOR = 'Réponse du serveur invalide : position de signalisation incorrecte.';
export const TEXT_BAD_CANDIDATE = 'Réponse du serveur invalide : candidat de connexion illisible.';
export const TEXT_BAD_ICE_SERVERS = 'Réponse du serveur invalide : serveurs STUN/TURN inutilisables.';

// What the shell's allowlist takes in a path segment; a session id goes into paths unchanged.
const SESSION_ID = /^[A-Za-z0-9_-]+$/;

// ---- Rendezvous calls ----------------------------------------------------------------------

// The request object: every call of the rendezvous server becomes the shell command
// api_request, so the page never holds the controller key. A failed call fails with the shell's
// text (or the server's own detail text) unchanged.
export function createRequest(invoke) {
  return {
    async api(path, options) {
      return invoke('api_request', { method: options?.method || 'GET', path, body: null });
    },
    async post(path, body) {
      return invoke('api_request', { method: 'POST', path, body: body ?? {} });
    },
  };
}

// ---- Input messages ------------------------------------------------------------------------

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The pointer's place over the element as fractions 0..1 of its box, from its top-left corner.
export function pointerPosition(event, element) {
  const box = element.getBoundingClientRect();
  if (!box.width || !box.height) return { x: 0, y: 0 };
  return {
    x: clamp((event.clientX - box.left) / box.width, 0, 1),
    y: clamp((event.clientY - box.top) / box.height, 0, 1),
  };
}

export function pointerMessage(type, event, element) {
  const { x, y } = pointerPosition(event, element);
  return type === 'move' ? { t: type, x, y } : { t: type, x, y, button: event.button };
}

// Wheel deltas are passed on in the event's own unit, each limited to 400 either way.
export function wheelMessage(event) {
  return { t: 'wheel', dx: clamp(event.deltaX, -400, 400), dy: clamp(event.deltaY, -400, 400) };
}

export function keyMessage(event, down) {
  return { t: 'key', down: Boolean(down), code: event.code, key: event.key };
}

// Text that the input method gave without a key press of its own (a dead key and a letter made
// "ê"): each character is typed on the device, pressed and released, with no physical key.
export function textMessages(text) {
  return [...text].flatMap((key) => [true, false].map((down) => ({ t: 'key', down, code: '', key })));
}

// ---- Frame reassembly ----------------------------------------------------------------------

// Frame numbers are unsigned 32-bit and wrap: a is newer than b when a - b, read as a signed
// 32-bit integer, is positive. Numbers exactly 2^31 apart are neither newer nor older.
export function newer(a, b) {
  const d = (a - b) >>> 0;
  return d >= 1 && d <= 0x7fffffff;
}

function bytesOf(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// Turns the chunks of the "frames" channel back into whole JPEG frames, newest first: at most
// four frames are under assembly, and a completed frame drops every older partial one.
export class FrameAssembler {
  constructor() {
    this.pending = new Map();
    this.shown = null;
    this.completed = 0;
    this.discarded = 0;
    this.refused = 0;
    this.pendingBytes = 0;
  }

  // Takes one binary message; gives the frame's bytes when the message completes one, else
  // nothing.
  push(data) {
    const bytes = bytesOf(data);
    if (!bytes || bytes.length < 8) return undefined;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const number = view.getUint32(0);
    const index = view.getUint16(4);
    const count = view.getUint16(6);
    if (count === 0 || index >= count) return undefined;
    const payload = bytes.subarray(8);
    if (payload.length > MAX_CHUNK_BYTES || count > MAX_CHUNK_COUNT) {
      this.refused += 1;
      return undefined;
    }
    if (this.shown !== null && !newer(number, this.shown)) return undefined;

    let entry = this.pending.get(number);
    if (!entry || entry.count !== count) {
      // The old entry keeps its place in the order; its parts go uncounted.
      if (entry) this.pendingBytes -= entry.bytes;
      entry = { count, parts: new Array(count), have: 0, bytes: 0 };
      this.pending.set(number, entry);
      this.evict();
    }
    if (entry.parts[index] !== undefined) return undefined;
    const held = this.pending.get(number) === entry;
    if (held && this.pendingBytes + payload.length > MAX_PENDING_BYTES) {
      this.refused += 1;
      return undefined;
    }
    entry.parts[index] = payload;
    entry.have += 1;
    entry.bytes += payload.length;
    if (held) this.pendingBytes += payload.length;
    if (entry.have < entry.count) return undefined;

    const frame = new Uint8Array(entry.bytes);
    let at = 0;
    for (const part of entry.parts) {
      frame.set(part, at);
      at += part.length;
    }
    this.shown = number;
    this.completed += 1;
    for (const key of [...this.pending.keys()]) {
      if (!newer(key, number)) {
        this.#forget(key);
        if (key !== number) this.discarded += 1;
      }
    }
    return frame;
  }

  // Trims the frames under assembly to the most allowed, dropping the oldest first.
  evict() {
    while (this.pending.size > MAX_PENDING_FRAMES) {
      let oldest = null;
      for (const key of this.pending.keys()) {
        if (oldest === null || newer(oldest, key)) oldest = key;
      }
      this.#forget(oldest);
      this.discarded += 1;
    }
  }

  #forget(key) {
    this.pendingBytes -= this.pending.get(key).bytes;
    this.pending.delete(key);
  }
}

// Decodes whole frames for drawing, newest first: one decode runs at a time, and a frame that
// arrives meanwhile waits in the one waiting place, taking it from any older frame, which is then
// never decoded. `decode` (bytes -> a picture) should work off the page's main thread; `draw`
// (picture, frame) gets every picture that decoded, in order, and releases it.
export class NewestFrameDecoder {
  constructor(decode, draw) {
    this.decode = decode;
    this.draw = draw;
    this.waiting = null;
    this.running = false;
    this.skipped = 0;
  }

  // Forgets the waiting frame (a new connection starts).
  clear() {
    this.waiting = null;
  }

  push(frame) {
    if (this.waiting) this.skipped += 1;
    this.waiting = frame;
    if (!this.running) this.#run();
  }

  async #run() {
    this.running = true;
    try {
      while (this.waiting) {
        const frame = this.waiting;
        this.waiting = null;
        let picture;
        try {
          picture = await this.decode(frame.bytes);
        } catch {
          continue;
        }
        this.draw(picture, frame);
      }
    } finally {
      this.running = false;
    }
  }
}

// The page's JPEG decoder. Measured in this Chromium on a 1600x900 frame of 327 kB:
// createImageBitmap of a Blob decodes on a thread of the browser's own, and drawing the bitmap
// then takes about a millisecond of the main thread; ImageDecoder decodes faster but gives a
// frame whose drawing converts its colours on the main thread (50 to 90 ms), and decoding in a
// worker only adds the transfer.
export function decodeJpeg(bytes) {
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

// ---- Session -------------------------------------------------------------------------------

// The failure of a negotiation whose signaling view says that the session is over.
function sessionOver() {
  const error = new Error(TEXT_SESSION_CLOSED);
  error.sessionOver = true;
  return error;
}

function defaultSleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function defaultTimer(ms, fire) {
  const id = setTimeout(fire, ms);
  return () => clearTimeout(id);
}

const nothing = () => {};

const encoder = new TextEncoder();

// Whether a text fits in a message of at most `limit` bytes of UTF-8. A UTF-16 unit takes one to
// three bytes, so only the texts in between are measured.
function fits(text, limit) {
  if (text.length * 3 <= limit) return true;
  return text.length <= limit && encoder.encode(text).length <= limit;
}

// The message limit of a peer connection: the agent's, or the connection's own when that is
// smaller.
function messageLimit(pc) {
  const reported = pc?.sctp?.maxMessageSize;
  return typeof reported === 'number' && reported > 0 && reported < CHANNEL_MESSAGE_MAX_BYTES
    ? reported : CHANNEL_MESSAGE_MAX_BYTES;
}

// Sends one text on a channel when it is open and the text fits in one message. A text over the
// limit, or one the channel refuses (closing), is a failed send, reported as false, never thrown
// at the caller.
function trySend(channel, text, limit) {
  if (!channel || channel.readyState !== 'open' || !fits(text, limit)) return false;
  try {
    channel.send(text);
    return true;
  } catch {
    return false;
  }
}

// Opens a session with a device: asks for it (the answer comes once the person at the device
// has accepted), negotiates the peer connection and gives the session handle. Fails with an
// error whose text is for the user; the first negotiation's failure closes the session first.
// Aborting `signal` gives the session up: it is closed, on the server too once its id is known,
// and the opening fails after that.
export async function openSession(options) {
  const {
    deviceId,
    permissions,
    request,
    onState = nothing,
    onFrame = nothing,
    onInfo = nothing,
    onCursor = nothing,
    makePeer = (configuration) => new RTCPeerConnection(configuration),
    sleep = defaultSleep,
    timeoutMs = CONNECT_TIMEOUT_MS,
    now = () => performance.now(),
    timer = defaultTimer,
    silenceMs = SILENCE_LIMIT_MS,
    signal = null,
  } = options;

  let sessionId = null;
  let iceServers = [];
  let peer = null;
  let control = null;
  let pointer = null;
  let pointerEnabled = false;
  let closed = false;
  let generation = 0;
  let reconnects = 0;
  let renegotiating = false;
  let cancelGrace = null;
  let heardAt = 0;
  let cancelSilence = null;

  const stopGrace = () => {
    if (cancelGrace) cancelGrace();
    cancelGrace = null;
  };
  const stopSilence = () => {
    if (cancelSilence) cancelSilence();
    cancelSilence = null;
  };

  const postCandidate = (candidate) => {
    request.post('/signaling/ice', { session_id: sessionId, candidate: JSON.stringify(candidate) })
      .catch(nothing);
  };

  // One negotiation: a fresh peer connection with its three channels, the offer, and the poll of
  // the signaling view until the peer is connected. Gives the negotiation's generation once
  // connected, for `live`; ends quietly with null when the session is closed or a newer
  // negotiation takes over.
  async function negotiate() {
    if (closed) return null;
    generation += 1;
    const mine = generation;
    const current = () => !closed && generation === mine;
    if (peer) peer.close();
    onState('connecting');

    let pc;
    try {
      pc = makePeer({ iceServers });
    } catch {
      // The only thing the peer connection is given is the server's ICE list: the browser refuses
      // a list it cannot use (a bad address, a TURN server without credentials) with a text of its
      // own, in English. The device was never reached.
      throw new Error(TEXT_BAD_ICE_SERVERS);
    }
    peer = pc;
    const assembler = new FrameAssembler();
    const frames = pc.createDataChannel('frames', FRAME_CHANNEL);
    frames.binaryType = 'arraybuffer';
    frames.onmessage = (event) => {
      if (generation !== mine) return;
      heardAt = now();
      const frame = assembler.push(event.data);
      if (frame) onFrame(frame);
    };
    control = pc.createDataChannel('control');
    control.onmessage = (event) => {
      if (generation !== mine) return;
      heardAt = now();
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.t === 'cursor') onCursor(message);
      else onInfo(message);
    };
    pointer = pc.createDataChannel('pointer', POINTER_CHANNEL);

    const queued = [];
    let offerSent = false;
    pc.onicecandidate = (event) => {
      if (!event.candidate) return;
      if (offerSent) postCandidate(event.candidate);
      else queued.push(event.candidate);
    };

    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await request.post('/signaling/offer', { session_id: sessionId, sdp: offer.sdp });
    offerSent = true;
    for (const candidate of queued.splice(0)) postCandidate(candidate);

    const deadline = now() + timeoutMs;
    let next = 0;
    let answered = false;
    const pending = [];
    while (current() && pc.connectionState !== 'connected') {
      if (now() > deadline) throw new Error(TEXT_NO_ANSWER);
      const view = (await request.api(`/sessions/${sessionId}/signaling?after=${next}`)) ?? {};
      if (!current()) return null;
      if (view.state === 'DISCONNECTED') throw sessionOver();
      // A view without a cursor keeps the one we have; one that is no count ends the
      // negotiation rather than reaching a path.
      if (view.next !== undefined && view.next !== null) {
        if (!Number.isSafeInteger(view.next) || view.next < 0) throw new Error(TEXT_BAD_CURSOR);
        next = view.next;
      }
      if (Array.isArray(view.ice)) pending.push(...view.ice);
      if (view.answer && !answered) {
        await pc.setRemoteDescription({ type: 'answer', sdp: view.answer });
        answered = true;
        if (!current()) return null;
      }
      if (answered) {
        for (const text of pending.splice(0)) {
          let candidate;
          try {
            candidate = JSON.parse(text);
          } catch {
            throw new Error(TEXT_BAD_CANDIDATE);
          }
          try {
            await pc.addIceCandidate(candidate);
          } catch {
            // A candidate the peer connection refuses is skipped.
          }
          if (!current()) return null;
        }
      }
      if (pc.connectionState !== 'connected') {
        await sleep(POLL_MS);
      }
    }
    return current() ? mine : null;
  }

  // Publishes "connected" and watches the peer. Runs in the same step as the end of the
  // renegotiation that connected, so no loss of the new peer can find one still marked running.
  function live(mine) {
    if (closed || generation !== mine) return;
    onState('connected');
    watch(peer, control, mine);
    watchSilence(mine);
  }

  // A path can die without the peer connection noticing for a long while (the browser's checks
  // see a path come back that carries nothing), or carry only what goes out: what arrives says
  // whether the session lives. Silent for `silenceMs`, it is renegotiated as a failed peer is.
  function watchSilence(mine) {
    stopSilence();
    heardAt = now();
    const check = () => {
      cancelSilence = null;
      if (closed || generation !== mine) return;
      const quiet = now() - heardAt;
      if (quiet >= silenceMs) reconnect();
      else cancelSilence = timer(silenceMs - quiet, check);
    };
    cancelSilence = timer(silenceMs, check);
  }

  // Watches the connection and its "control" channel. The agent closes its channels when its
  // side of the session ends, which is the first sign of that end the page gets: the server then
  // says whether the session is over. The channel's "closing" comes as soon as the agent starts
  // closing it; "close" only once both sides finished, which never comes when the agent stops
  // its connection before our answer reached it (it waits only so long).
  function watch(pc, channel, mine) {
    const closing = () => {
      if (!closed && generation === mine) reconnect();
    };
    channel.onclosing = closing;
    channel.onclose = closing;
    pc.onconnectionstatechange = () => {
      if (closed || generation !== mine) return;
      stopGrace();
      if (pc.connectionState === 'failed') {
        reconnect();
      } else if (pc.connectionState === 'disconnected') {
        cancelGrace = timer(DISCONNECTED_GRACE_MS, () => {
          cancelGrace = null;
          if (closed || generation !== mine || pc.connectionState === 'connected') return;
          reconnect();
        });
        // A session ended at the device ends here now, not after the grace.
        sessionEnded().then((ended) => {
          if (ended && !closed && generation === mine) end(TEXT_SESSION_CLOSED);
        });
      }
    };
  }

  // Whether the server counts the session as over (the agent said goodbye, or the server closed
  // it). An unanswered question counts as no.
  async function sessionEnded() {
    try {
      const view = await request.api(`/sessions/${sessionId}/signaling?after=0`);
      return view?.state === 'DISCONNECTED';
    } catch {
      return false;
    }
  }

  // Renegotiates after a loss, at most MAX_RECONNECTS times over the whole session, unless the
  // server says that the session is over: it then ends with the reason. The state ("reconnecting",
  // or "lost" once the tries are spent) shows before the server is asked, whose answer may take
  // as long as a request may. One runs at a time: a loss seen again while a renegotiation is
  // under way spends no further try.
  async function reconnect() {
    if (renegotiating) return;
    renegotiating = true;
    stopSilence();
    let connected = null;
    let ended = false;
    try {
      while (!closed) {
        const spent = reconnects >= MAX_RECONNECTS;
        onState(spent ? 'lost' : 'reconnecting');
        ended = await sessionEnded();
        if (ended || closed || spent) break;
        reconnects += 1;
        try {
          await request.post(`/sessions/${sessionId}/reconnect`, {});
          connected = await negotiate();
          break;
        } catch (error) {
          // The server said during the try that the session is over: no need to ask again.
          if (error?.sessionOver === true) {
            ended = true;
            break;
          }
          // The next try starts at once.
        }
      }
    } finally {
      renegotiating = false;
    }
    if (ended) end(TEXT_SESSION_CLOSED);
    else if (connected !== null) live(connected);
  }

  // Stops everything of the session on this side: no handler of it reaches a callback any more.
  function stop() {
    closed = true;
    generation += 1;
    stopGrace();
    stopSilence();
    if (peer) peer.close();
  }

  // The session ended elsewhere (at the device or by the server): "closed" with the reason.
  function end(reason) {
    if (closed) return;
    stop();
    onState('closed', reason);
  }

  async function endOnServer() {
    try {
      await request.api(`/sessions/${sessionId}`, { method: 'DELETE' });
    } catch {
      // The server may have ended the session already.
    }
  }

  // Every call gives the same wait: until the server was told.
  let ending = null;
  function close() {
    if (ending) return ending;
    // Ended elsewhere: the server already knows, and "closed" was published with its reason.
    if (closed) return Promise.resolve();
    ending = (async () => {
      stop();
      if (sessionId !== null) await endOnServer();
      onState('closed');
    })();
    return ending;
  }

  const giveUp = () => close();
  signal?.addEventListener('abort', giveUp);
  try {
    onState('asking');
    const opened = await request.post('/sessions', { device_id: deviceId, permissions });
    if (typeof opened?.session_id !== 'string' || !SESSION_ID.test(opened.session_id)) {
      throw new Error(TEXT_BAD_SESSION_ID);
    }
    sessionId = opened.session_id;
    if (closed) {
      // Given up while it was being asked for.
      await endOnServer();
      throw new Error(TEXT_SESSION_CLOSED);
    }
    try {
      const answer = await request.api(`/ice-servers?session_id=${encodeURIComponent(sessionId)}`);
      if (Array.isArray(answer?.ice_servers)) iceServers = answer.ice_servers;
    } catch {
      // A local network needs no STUN or TURN server.
    }
    let connected;
    try {
      connected = await negotiate();
    } catch (error) {
      await close();
      throw error;
    }
    if (closed) {
      await close();
      throw new Error(TEXT_SESSION_CLOSED);
    }
    live(connected);
  } finally {
    signal?.removeEventListener('abort', giveUp);
  }

  return {
    sessionId,
    // Sends one message to the agent as JSON text: moves on "pointer" when enabled and open,
    // everything else (and a move that cannot take "pointer") on "control". Gives whether the
    // message went out; a message no channel takes, or over the message limit, is dropped.
    sendInput(message) {
      let text;
      try {
        text = JSON.stringify(message);
      } catch {
        return false;
      }
      if (typeof text !== 'string') return false;
      const limit = messageLimit(peer);
      if (message?.t === 'move' && pointerEnabled && trySend(pointer, text, limit)) return true;
      return trySend(control, text, limit);
    },
    // The largest message sendInput sends, in bytes of its JSON text.
    messageLimit() {
      return messageLimit(peer);
    },
    usePointerChannel(flag) {
      pointerEnabled = Boolean(flag);
    },
    close,
  };
}
