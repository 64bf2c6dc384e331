// The agent's peer connection (rtc-answerer) in front of a real Chromium RTCPeerConnection that
// opens the session as the controller page does. Runs inside support/with-netns: Chromium lists
// 127.0.0.1 only for an origin holding media permission, hence the routed https page and the
// fake microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const LIMIT_MS = 10_000;

// The answerer's output lines, with a wait for the first one that matches.
function startAnswerer() {
  const child = spawn(process.env.VZ_ANSWERER, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, VZ_WEBRTC_LOOPBACK: '1' },
  });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    const line = JSON.parse(text);
    lines.push(line);
    for (const w of [...waiters]) {
      if (w.match(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    lines,
    exited,
    send: (message) => child.stdin.write(`${JSON.stringify(message)}\n`),
    next(match, what) {
      const seen = lines.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${what} within ${LIMIT_MS} ms`)), LIMIT_MS);
        waiters.push({ match, resolve: (line) => { clearTimeout(timer); resolve(line); } });
      });
    },
    kill: () => child.kill('SIGKILL'),
  };
}

function launchChromium() {
  return chromium.launch({
    executablePath: process.env.VZ_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
}

// A page of its own connected to a fresh answerer, as the controller page connects: both sides
// connected, the three channels open. `mapAnswer` may change the answer's SDP text before
// Chromium takes it. The caller kills the answerer.
async function connect(browser, agent, mapAnswer = (sdp) => sdp) {
  const context = await browser.newContext();
  await context.grantPermissions(['microphone'], { origin: 'https://controller.test' });
  const page = await context.newPage();
  await page.route('https://controller.test/**', (route) => route.fulfill({
    status: 200, contentType: 'text/html', body: '<!doctype html><title>controller</title>',
  }));
  await page.goto('https://controller.test/');
  await page.exposeFunction('toAgent', (message) => agent.send(message));

  // The page's channels, in its order and with its options; its candidates as JSON texts.
  await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    window.received = [];
    pc.createDataChannel('frames', { ordered: false, maxPacketLifeTime: 300 });
    window.control = pc.createDataChannel('control');
    pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
    window.control.onmessage = (e) => window.received.push(e.data);
    pc.onicecandidate = (e) => {
      if (e.candidate) window.toAgent({ candidate: JSON.stringify(e.candidate.toJSON()) });
    };
    await pc.setLocalDescription(await pc.createOffer());
    window.toAgent({ offer: pc.localDescription.sdp });
  });
  const { answer } = await agent.next((l) => l.answer || l.error, 'answer');
  assert.ok(answer, 'the agent answered');
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }),
    mapAnswer(answer));

  // The agent's candidates, exactly as it queues them for the server, go into Chromium.
  let forwarded = 0;
  const forward = async () => {
    const ice = agent.lines.filter((l) => l.ice).slice(forwarded);
    forwarded += ice.length;
    for (const { ice: text } of ice) {
      await page.evaluate((t) => window.pc.addIceCandidate(JSON.parse(t)), text);
    }
  };
  await agent.next((l) => l.ice, 'agent candidate');
  await forward();
  for (const label of ['frames', 'control', 'pointer']) {
    await agent.next((l) => l.open === label, `${label} open`);
  }
  await forward();
  await agent.next((l) => l.state === 'connected', 'connected');
  return page;
}

test('Chromium opens the three channels, talks, and its close is seen at once', async () => {
  const browser = await launchChromium();
  const agent = startAnswerer();
  try {
    const page = await connect(browser, agent);
    await page.evaluate(() => window.control.send('{"t":"ping","id":1}'));
    const got = await agent.next((l) => l.message, 'message');
    assert.deepEqual(got.message, { label: 'control', text: '{"t":"ping","id":1}' });
    agent.send({ send: { label: 'control', text: 'pong é' } });
    await page.waitForFunction(() => window.received.length > 0, null, { timeout: LIMIT_MS });
    assert.deepEqual(await page.evaluate(() => window.received), ['pong é']);

    // The page closes: webrtcbin would stay "connected"; the agent reports "disconnected".
    const closedAt = Date.now();
    await page.evaluate(() => window.pc.close());
    await agent.next((l) => l.state === 'disconnected', 'disconnected');
    console.log(`disconnected seen after ${Date.now() - closedAt} ms`);

    agent.send({ close: true });
    await agent.next((l) => l.closed, 'closed');
    assert.equal(await agent.exited, 0);
  } finally {
    agent.kill();
    await browser.close();
  }
});

// The agent takes and sends messages of at most 65536 bytes (kMaxChannelMessage), and declares it
// in its answer. Why no more: Chromium caps a message at 262144 bytes, less than a "clip" message
// carrying a 262144-byte text, and webrtcbin's receiver hands a message over about 66 KB to the
// data channel in several pieces.
test('One message carries 65536 bytes between Chromium and webrtcbin, and no more', async () => {
  const declare = (size) => (sdp) => sdp.replace(/(a=sctp-port:\d+\r\n)/,
    `$1a=max-message-size:${size}\r\n`);
  const send = (page, size) => page.evaluate((n) => {
    try {
      window.control.send('m'.repeat(n));
      return true;
    } catch {
      return false;
    }
  }, size);
  const lengths = (agent) => agent.lines.filter((l) => l.message).map((l) => l.message.text.length);
  const browser = await launchChromium();
  const agents = [startAnswerer(), startAnswerer()];
  try {
    // As the agent declares it: 65536 bytes cross whole both ways; Chromium refuses one more.
    const [agent, large] = agents;
    const page = await connect(browser, agent, declare(65536));
    assert.equal(await page.evaluate(() => window.pc.sctp.maxMessageSize), 65536);
    assert.equal(await send(page, 65536), true);
    await agent.next((l) => l.message, 'message');
    assert.deepEqual(lengths(agent), [65536]);
    agent.send({ send: { label: 'control', text: 'a'.repeat(65536) } });
    await page.waitForFunction(() => window.received.length > 0, null, { timeout: LIMIT_MS });
    assert.deepEqual(await page.evaluate(() => window.received.map((t) => t.length)), [65536]);
    assert.equal(await send(page, 65537), false);

    // Declared larger: Chromium still stops at 262144, and what it sends beyond about 66 KB
    // reaches the agent in pieces.
    const largePage = await connect(browser, large, declare(1048576));
    assert.equal(await largePage.evaluate(() => window.pc.sctp.maxMessageSize), 262144);
    const clip = JSON.stringify({ t: 'clip', text: 'c'.repeat(262144) });
    assert.equal(await send(largePage, clip.length), false);
    assert.equal(await send(largePage, 70000), true);
    await large.next(() => lengths(large).reduce((a, b) => a + b, 0) === 70000, 'all pieces');
    assert.ok(lengths(large).length > 1, `pieces: ${lengths(large)}`);
  } finally {
    agents.forEach((a) => a.kill());
    await browser.close();
  }
});
