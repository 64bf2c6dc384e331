// bench-input: how long a pointer move takes from the page's send to the X server's event, on
// loopback, with the agent alone (agent_rig.mjs). The page sends 200 moves on "pointer", one every
// 10 ms, each to its own pixel; the test window notes when each arrives. Both times are read from
// the wall clock of this machine. Prints "name value unit" lines.
import { startRig, until } from './agent_rig.mjs';

const EVENTS = 200;
const GAP_MS = 10;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const rig = await startRig();
try {
  await rig.openSession();
  await until('the pointer channel', () => rig.page.evaluate(
    () => window.vz.features.includes('pointer')));
  // Pixel (100 + 4 i, 300) for move i: the agent maps x / 1919 and y / 1079 back to them.
  const sent = await rig.page.evaluate(async ([count, gap]) => {
    const times = [];
    for (let i = 0; i < count; i += 1) {
      times.push(performance.timeOrigin + performance.now());
      window.vz.session.sendInput({ t: 'move', x: (100 + 4 * i) / 1919, y: 300 / 1079 });
      await new Promise((resolve) => { setTimeout(resolve, gap); });
    }
    return times;
  }, [EVENTS, GAP_MS]);
  const seen = new Map();
  await until('the last move', () => {
    for (const line of rig.window.out) {
      const m = line.match(/^motion (\d+) 300 ([\d.]+)$/);
      if (m && !seen.has(Number(m[1]))) seen.set(Number(m[1]), Number(m[2]));
    }
    return seen.has(100 + 4 * (EVENTS - 1));
  }, 10000).catch(() => {});
  const latencies = [];
  sent.forEach((t, i) => {
    const at = seen.get(100 + 4 * i);
    if (at !== undefined) latencies.push(at - t);
  });
  latencies.sort((a, b) => a - b);
  console.log(`input_event_to_x_ms_p50 ${percentile(latencies, 50).toFixed(2)} ms`);
  console.log(`input_event_to_x_ms_p95 ${percentile(latencies, 95).toFixed(2)} ms`);
  console.log(`input_events_lost ${EVENTS - latencies.length} events`);
} finally {
  await rig.close();
}
