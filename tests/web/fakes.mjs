// Fakes for the page's session module: a peer connection with its data channels, the shell's
// command bridge in front of a scripted rendezvous server, a clock, a sleep and timers. All of
// them answer through promises only, so a test advances by awaiting, never by waiting for time.

// The largest message the agent takes. The channels of the program's engine (Qt WebEngine 6.4)
// send a larger one without a word, then fail to deliver it and close themselves; so does the
// fake, which keeps such a message in `lost`.
export const AGENT_MESSAGE_MAX_BYTES = 65536;

export class FakeChannel {
  constructor(label, options) {
    this.label = label;
    this.options = options;
    this.readyState = 'connecting';
    this.sent = [];
    this.lost = [];
    this.refuse = false;
    this.onmessage = null;
    this.onclose = null;
  }

  send(text) {
    if (this.refuse) throw new TypeError('message too large');
    if (new TextEncoder().encode(text).length <= AGENT_MESSAGE_MAX_BYTES) {
      this.sent.push(text);
      return;
    }
    this.lost.push(text);
    setImmediate(() => {
      if (this.readyState !== 'open') return;
      this.closingFromPeer();
      this.closeFromPeer();
    });
  }

  deliver(data) {
    this.onmessage?.({ data });
  }

  // The peer starts closing the channel and goes no further (it stopped its connection).
  closingFromPeer() {
    this.readyState = 'closing';
    this.onclosing?.({});
  }

  // The other side closed the channel.
  closeFromPeer() {
    this.readyState = 'closed';
    this.onclose?.({});
  }
}

export class FakePeer {
  constructor(configuration, { connectOnAnswer = true } = {}) {
    this.configuration = configuration;
    this.connectOnAnswer = connectOnAnswer;
    this.connectionState = 'new';
    // What the connection says of its SCTP transport: `maxMessageSize` when a test sets it.
    this.sctp = null;
    this.channels = [];
    this.remote = null;
    this.added = [];
    this.closed = false;
    this.onicecandidate = null;
    this.onconnectionstatechange = null;
    this.offers = 0;
  }

  channel(label) {
    return this.channels.find((c) => c.label === label);
  }

  createDataChannel(label, options) {
    const channel = new FakeChannel(label, options);
    this.channels.push(channel);
    return channel;
  }

  async createOffer() {
    this.offers += 1;
    return { type: 'offer', sdp: `offer-sdp-${this.offers}` };
  }

  async setLocalDescription(description) {
    this.local = description;
  }

  async setRemoteDescription(description) {
    this.remote = description;
    if (this.connectOnAnswer) this.connectionState = 'connected';
  }

  async addIceCandidate(candidate) {
    if (candidate.candidate === 'refused') throw new Error('refused');
    this.added.push(candidate);
  }

  gather(candidate) {
    this.onicecandidate?.({ candidate });
  }

  setState(state) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }

  close() {
    this.closed = true;
    this.connectionState = 'closed';
    for (const channel of this.channels) channel.readyState = 'closed';
  }
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The shell's bridge in front of a rendezvous server: each call is recorded and answered by the
// route "METHOD /path" (the query left out), given the call's arguments and how many calls of that
// route came before. A route that throws fails the call with that value, as the shell does.
export function fakeShell(routes = {}) {
  const calls = [];
  const counts = new Map();
  const all = {
    'POST /sessions': () => ({ session_id: 's1' }),
    'GET /ice-servers': () => ({ ice_servers: [{ urls: 'stun:stun.test:3478' }] }),
    'POST /signaling/offer': () => null,
    'POST /signaling/ice': () => null,
    'GET /sessions/s1/signaling': (args, n) => ({ next: n + 1, ice: [], answer: 'answer-sdp' }),
    'POST /sessions/s1/reconnect': () => null,
    'DELETE /sessions/s1': () => null,
    ...routes,
  };
  async function invoke(name, args) {
    if (name !== 'api_request') throw new Error(`unexpected command ${name}`);
    calls.push(args);
    const key = `${args.method} ${args.path.split('?')[0]}`;
    const route = all[key];
    if (!route) throw new Error(`no route for ${key}`);
    const n = counts.get(key) ?? 0;
    counts.set(key, n + 1);
    return route(args, n);
  }
  // "METHOD path" of every call, queries included, in order.
  const log = () => calls.map((c) => `${c.method} ${c.path}`);
  const count = (method, path) => calls.filter((c) => c.method === method && c.path === path).length;
  return { invoke, calls, log, count };
}

// Clock, sleep and timers under the test's control: a sleep moves the clock on at once; a timer
// fires only when the test fires it.
export function fakeTime() {
  const time = {
    t: 0,
    sleeps: [],
    timers: [],
    now: () => time.t,
    sleep: async (ms) => {
      time.sleeps.push(ms);
      time.t += ms;
    },
    timer: (ms, fire) => {
      const entry = { ms, fire, live: true };
      time.timers.push(entry);
      return () => {
        entry.live = false;
      };
    },
    live: () => time.timers.filter((e) => e.live),
    fire: () => {
      for (const entry of time.live()) {
        entry.live = false;
        entry.fire();
      }
    },
  };
  return time;
}

// The published states, with a way to wait for the n-th publication of one of them; `reasons`
// holds [state, reason] for each state published with a reason.
export function stateLog() {
  const states = [];
  const reasons = [];
  const waiting = [];
  const seen = (name) => states.filter((s) => s === name).length;
  return {
    states,
    reasons,
    onState(state, reason) {
      states.push(state);
      if (reason !== undefined) reasons.push([state, reason]);
      for (const w of waiting.splice(0)) {
        if (seen(w.name) >= w.times) w.resolve();
        else waiting.push(w);
      }
    },
    reached(name, times = 1) {
      if (seen(name) >= times) return Promise.resolve();
      const d = deferred();
      waiting.push({ name, times, resolve: d.resolve });
      return d.promise;
    },
  };
}
