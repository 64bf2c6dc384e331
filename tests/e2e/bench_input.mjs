// bench-input: how long an input event takes from the page's send to the X server's event, on
// loopback, with the agent alone (agent_rig.mjs). The page sends 200 pointer moves on "pointer",
// each to its own pixel, then 200 key presses with their releases on "control", one event every
// 10 ms; the test window notes when each arrives. Both times are read from the wall clock of this
// machine. Prints "name value unit" lines.
import { startRig, until } from './agent_rig.mjs';

const EVENTS = 200;
const GAP_MS = 10;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Sends the page's messages one every GAP_MS, taking the wall-clock time of each send.
function sendAll(page, messages) {
  return page.evaluate(async ([list, gap]) => {
    const times = [];
    for (const message of list) {
      times.push(performance.timeOrigin + performance.now());
      window.vz.session.sendInput(message);
      await new Promise((resolve) => { setTimeout(resolve, gap); });
    }
    return times;
  }, [messages, GAP_MS]);
}

// The times at which the test window saw the event of each send, in order: `arrival(line)` gives
// the index of the send a line of the window answers, or -1.
async function arrivals(window, count, arrival) {
  const seen = new Map();
  let read = window.taken;
  await until('the last event', () => {
    for (; read < window.out.length; read += 1) {
      const line = window.out[read];
      const i = arrival(line);
      if (i >= 0 && !seen.has(i)) seen.set(i, Number(line.split(' ').pop()));
    }
    return seen.size === count;
  }, 10000).catch(() => {});
  window.taken = read;
  return seen;
}

function report(name, sent, seen) {
  const latencies = sent.flatMap((t, i) => (seen.has(i) ? [seen.get(i) - t] : []));
  latencies.sort((a, b) => a - b);
  if (latencies.length > 0) {
    console.log(`${name}_p50 ${percentile(latencies, 50).toFixed(2)} ms`);
    console.log(`${name}_p95 ${percentile(latencies, 95).toFixed(2)} ms`);
  }
  console.log(`${name}_lost ${sent.length - latencies.length} events`);
}

const rig = await startRig();
try {
  await rig.openSession();
  await until('the pointer channel', () => rig.page.evaluate(
    () => window.vz.features.includes('pointer')));

  // Move i goes to pixel (100 + 4 i, 300): the agent maps x / 1919 and y / 1079 back to it.
  const moves = Array.from({ length: EVENTS },
    (_, i) => ({ t: 'move', x: (100 + 4 * i) / 1919, y: 300 / 1079 }));
  const movesSent = await sendAll(rig.page, moves);
  report('input_event_to_x_ms', movesSent, await arrivals(rig.window, EVENTS, (line) => {
    const m = line.match(/^motion (\d+) 300 /);
    const i = m ? (Number(m[1]) - 100) / 4 : -1;
    return Number.isInteger(i) && i < EVENTS ? i : -1;
  }));

  // Key "a", pressed and released in turn: send 2 k is a press, 2 k + 1 a release.
  const keys = Array.from({ length: 2 * EVENTS },
    (_, i) => ({ t: 'key', down: i % 2 === 0, code: 'KeyA', key: 'a' }));
  const keysSent = await sendAll(rig.page, keys);
  let pressed = 0;
  let released = 0;
  report('key_event_to_x_ms', keysSent, await arrivals(rig.window, 2 * EVENTS, (line) => {
    if (line.startsWith('key-press 61 ')) return 2 * pressed++;
    if (line.startsWith('key-release 61 ')) return 2 * released++ + 1;
    return -1;
  }));
} finally {
  await rig.close();
}
