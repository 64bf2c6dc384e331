// The controller's side of the agent's end-to-end test: opens a session with the product's own
// session module, as the viewer does, draws each frame into the canvas, turns the canvas's
// pointer, wheel and key events into input messages, and shares a clipboard that the test reads
// and writes, and pings every 2 s once the agent says it answers pings, as the viewer does. The
// test drives it through window.vz; the shell's command bridge is window.invoke, which the test
// provides.
import {
  createRequest, openSession, pointerMessage, wheelMessage, keyMessage,
} from '/web/session.js';
import { ClipboardSync } from '/web/tools.js';

const canvas = document.getElementById('screen');
const context2d = canvas.getContext('2d', { willReadFrequently: true });

const vz = {
  states: [],
  reasons: [], // the reason of each "closed" the session module gave one
  // [label, the connection's state then, 'closing' or 'close'] for each channel that started or
  // finished closing
  channelsClosed: [],
  infos: [],
  cursors: [],
  frames: 0,
  pongs: 0,
  firstFrameAt: null, // wall-clock time of the first frame drawn
  clipboard: null, // the controller's own clipboard
  clipsSent: [], // [text length, whether a channel took it]
  session: null,
  features: [],
};
window.vz = vz;

let drawing = Promise.resolve();
function drawFrame(jpeg) {
  drawing = drawing.then(async () => {
    const bitmap = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    context2d.drawImage(bitmap, 0, 0);
    bitmap.close();
    vz.frames += 1;
    vz.firstFrameAt ??= Date.now();
  }).catch(() => {});
}

// The colour of the drawn frame at fractions x, y of its size.
vz.pixel = (x, y) => {
  const [r, g, b] = context2d.getImageData(Math.floor(x * (canvas.width - 1)),
    Math.floor(y * (canvas.height - 1)), 1, 1).data;
  return [r, g, b];
};

// The first "info" can come before openSession has given the session: the watch looks for it on
// each turn and leaves the clipboard alone until it is there.
let sync = null;
function clipboardWatch() {
  sync = new ClipboardSync(vz.clipboard);
  setInterval(() => {
    if (!vz.session) return;
    const text = sync.changed(vz.clipboard);
    if (text !== null) vz.clipsSent.push([text.length, vz.session.sendInput({ t: 'clip', text })]);
  }, 50);
}

// Pings every 2 s, as the viewer does once the agent announced that it answers them.
let pinging = null;
function startPings() {
  let id = 0;
  pinging ??= setInterval(() => {
    id += 1;
    vz.session?.sendInput({ t: 'ping', id });
  }, 2000);
}

function onInfo(message) {
  if (message.t === 'pong') {
    vz.pongs += 1;
    return;
  }
  if (message.t === 'clip') {
    const text = sync?.received(message.text);
    if (text !== null && text !== undefined) vz.clipboard = text;
    return;
  }
  vz.infos.push(message);
  if (message.t === 'info') {
    vz.features = message.features ?? [];
    vz.session?.usePointerChannel(vz.features.includes('pointer'));
    if (!sync && vz.features.includes('clipboard')) clipboardWatch();
    if (vz.features.includes('ping')) startPings();
  }
}

function wireInput(session) {
  const send = (message) => session.sendInput(message);
  canvas.addEventListener('pointermove', (e) => send(pointerMessage('move', e, canvas)));
  canvas.addEventListener('pointerdown', (e) => {
    canvas.focus();
    send(pointerMessage('down', e, canvas));
  });
  canvas.addEventListener('pointerup', (e) => send(pointerMessage('up', e, canvas)));
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    send(wheelMessage(e));
  }, { passive: false });
  canvas.addEventListener('keydown', (e) => {
    e.preventDefault();
    send(keyMessage(e, true));
  });
  canvas.addEventListener('keyup', (e) => {
    e.preventDefault();
    send(keyMessage(e, false));
  });
}

// Chromium lists this machine's addresses (127.0.0.1 here) only to a page allowed to capture.
async function allowLocalAddresses() {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  stream.getTracks().forEach((t) => t.stop());
}

vz.open = async (deviceId, permissions) => {
  await allowLocalAddresses();
  const session = await openSession({
    deviceId,
    permissions,
    request: createRequest((name, args) => window.invoke(name, args)),
    onState: (state, reason) => {
      vz.states.push(state);
      if (reason !== undefined) vz.reasons.push(reason);
    },
    onFrame: drawFrame,
    onInfo,
    onCursor: (message) => vz.cursors.push([message.x, message.y]),
    makePeer: (configuration) => {
      const peer = new RTCPeerConnection(configuration);
      const create = peer.createDataChannel.bind(peer);
      peer.createDataChannel = (label, options) => {
        const channel = create(label, options);
        for (const type of ['closing', 'close']) {
          channel.addEventListener(type, () => vz.channelsClosed.push([label, peer.connectionState, type]));
        }
        return channel;
      };
      return peer;
    },
  });
  vz.session = session;
  session.usePointerChannel(vz.features.includes('pointer'));
  if (!sync && vz.features.includes('clipboard')) clipboardWatch();
  wireInput(session);
  return session.sessionId;
};
