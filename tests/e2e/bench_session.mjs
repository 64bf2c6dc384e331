// bench-session (scripts/bench-session runs it): a session of the whole product on this machine
// (viewer_rig.mjs), the agent's 1920x1080 display painted by xscreen with a time stamp in every
// picture, viewed in the program's real window at width 1600 and JPEG quality 55 (the balanced
// preset) with the rate raised to the agent's most, 30 frames a second. The page's canvas is read
// back right after each drawing: the stamp gives the time from painting to drawing. First a
// picture that changes wholly 60 times a second, then one that is still but for its stamp.
//
// Writes "name value unit" lines to the file VZ_BENCH_OUT. Environment as viewer_rig.mjs, and
// VZ_XSCREEN.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { until, startHelper } from './program.mjs';
import { startWholeProduct } from './viewer_rig.mjs';

const WARM_MS = 2000;
const MEASURE_MS = 10000;
const TICKS_PER_S = 100;

// In the page, before connecting: the preferences of the run, the frames channel's peer
// connection kept for its statistics, "stream" messages sent at 30 frames a second, and after
// each drawing on the viewer's canvas the stamp read back (xscreen.cpp has its layout).
function instrument() {
  localStorage.setItem('velmora-remote-quality', 'balanced');
  localStorage.setItem('velmora-remote-clip', '0');
  const bench = { stamps: [], draws: 0, peer: null, clickedAt: 0 };
  window.bench = bench;
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function create(...args) {
    bench.peer = this;
    return createDataChannel.apply(this, args);
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function sendAtFullRate(data) {
    if (typeof data === 'string' && data.startsWith('{"t":"stream"')) {
      return send.call(this, JSON.stringify({ ...JSON.parse(data), fps: 30 }));
    }
    return send.call(this, data);
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function drawAndRead(...args) {
    const result = drawImage.apply(this, args);
    if (this.canvas.id !== 'screen') return result;
    const at = Date.now();
    bench.draws += 1;
    const scale = this.canvas.width / 1920;
    const row = this.getImageData(0, Math.floor(44 * scale), Math.ceil(1000 * scale), 1).data;
    let bits = 0n;
    for (let i = 0; i < 40; i += 1) {
      const x = Math.floor((32 + 24 * i + 12) * scale);
      const on = row[4 * x] + row[4 * x + 1] + row[4 * x + 2] > 384;
      bits = (bits << 1n) | (on ? 1n : 0n);
    }
    const ms = Number(bits >> 8n);
    let check = 0xa5;
    for (let i = 0; i < 4; i += 1) check ^= (ms >>> (8 * i)) & 0xff;
    if (check === Number(bits & 0xffn)) bench.stamps.push([ms, at]);
    return result;
  };
}

// CPU seconds of these processes so far.
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return ticks / TICKS_PER_S;
}

// A process and all its descendants.
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), Number(readFileSync(`/proc/${name}/stat`, 'utf8').split(') ')[1].split(' ')[1]));
    } catch {
      // Gone.
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

const framesBytes = (page) => page.evaluate(async () => {
  let bytes = 0;
  (await window.bench.peer.getStats()).forEach((s) => {
    if (s.type === 'data-channel' && s.label === 'frames') bytes = s.bytesReceived;
  });
  return bytes;
});

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Frames drawn, their latencies and the CPU and bytes used over one measuring period.
async function measure(rig) {
  const { page } = rig;
  await sleep(WARM_MS);
  const pids = processTree(rig.child.pid);
  const start = {
    at: Date.now(), agent: cpuSeconds([rig.agent.pid]), page: cpuSeconds(pids), bytes: await framesBytes(page),
  };
  await page.evaluate(() => {
    window.bench.stamps = [];
    window.bench.draws = 0;
  });
  await sleep(MEASURE_MS);
  const { stamps, draws } = await page.evaluate(() => ({ stamps: window.bench.stamps, draws: window.bench.draws }));
  const seconds = (Date.now() - start.at) / 1000;
  const latencies = stamps.map(([ms, at]) => ((at - ms) % 2 ** 32 + 2 ** 32) % 2 ** 32).sort((a, b) => a - b);
  assert.ok(latencies.length > 0, 'no stamp read back from the canvas');
  return {
    fps: draws / seconds,
    p50: percentile(latencies, 50),
    p95: percentile(latencies, 95),
    mbPerS: ((await framesBytes(page)) - start.bytes) / seconds / 1e6,
    agentCpu: ((cpuSeconds([rig.agent.pid]) - start.agent) / seconds) * 100,
    pageCpu: ((cpuSeconds(pids) - start.page) / seconds) * 100,
  };
}

test('bench-session', { timeout: 240000 }, async (t) => {
  let painter = null;
  const rig = await startWholeProduct(t, {
    autoAccept: true,
    ready: async (env) => {
      painter = (await startHelper(t, process.env.VZ_XSCREEN, ['paint', 'full'], /^ready$/m, env)).child;
    },
  });
  const { page } = rig;
  await page.evaluate(instrument);
  await page.evaluate(() => {
    window.bench.clickedAt = Date.now();
    document.querySelector('#devices .connect').click();
  });
  const first = await until('the first stamp', () => page.evaluate(
    () => window.bench.stamps[0]?.[1] - window.bench.clickedAt), 30000);
  const lines = [`connect_to_first_frame_ms ${first} ms`];

  const full = await measure(rig);
  lines.push(`fps_full_change ${full.fps.toFixed(1)} fps`, `latency_p50_ms ${full.p50} ms`,
    `latency_p95_ms ${full.p95} ms`, `mb_per_s ${full.mbPerS.toFixed(2)} MB/s`,
    `agent_cpu_pct ${full.agentCpu.toFixed(0)} %`, `page_cpu_pct ${full.pageCpu.toFixed(0)} %`);

  painter.stdin.end();
  await painter.exited;
  await startHelper(t, process.env.VZ_XSCREEN, ['paint', 'still'], /^ready$/m, rig.env);
  const still = await measure(rig);
  lines.push(`still_latency_p50_ms ${still.p50} ms`);

  writeFileSync(process.env.VZ_BENCH_OUT, `${lines.join('\n')}\n`);
  await rig.browser.close();
});
