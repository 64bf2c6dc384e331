// bench-session (scripts/bench-session runs it): a session of the whole product on this machine
// (viewer_rig.mjs), the agent's 1920x1080 display painted by xscreen with a time stamp in every
// picture, viewed in the program's real window. VZ_BENCH_SCENE chooses what it measures:
//
// "pictures" (the default): at width 1600 and JPEG quality 55 (the balanced preset) with the rate
// raised to the agent's most, 30 frames a second. At the animation frame after each drawing the
// page's canvas is read back: the stamp gives the time from painting to the drawn canvas. Three
// pictures in turn: one that moves like video (a grainy gradient under scrolling rows of shapes),
// a desktop-like one that scrolls wholly, and one that is still but for its stamp. For the first
// two it also counts the frames the agent sent (their numbers have no gaps), received whole and
// drawn, and times each decode and the arrival of each frame's first chunk.
//
// "clock": a still desktop whose stamp changes once a second, as a clock does, watched for the
// measure's length under the quality chosen (scripts/bench-session gives "auto"): which presets
// the page asked for and when, the lowest and the last, and what the agent reported.
//
// "spell": the moving picture at the chosen preset's size and quality, 30 frames a second asked,
// over an emulated link that VZ_LINK_PID slows for 3 s (support/with-link --spell-rate): the
// frames a second received whole before the spell, during it and in each second after it, how
// long after it a second first brought 80 % of the rate before, and the frames the agent reported
// dropped before it and after it.
//
// VZ_BENCH_QUALITY "auto" leaves the quality to the page's automatic choice, at the rates of its
// presets, and the lines then tell when it changed to which preset; VZ_BENCH_WARM_MS and
// VZ_BENCH_MEASURE_MS set the time before and of each measure. Over an emulated link
// (support/with-link; VZ_LINK_STATUS names its counters) each measure also gives what crossed it.
//
// Writes "name value unit" lines to the file VZ_BENCH_OUT. Environment as viewer_rig.mjs, and
// VZ_XSCREEN.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { until, startHelper } from './program.mjs';
import { startWholeProduct } from './viewer_rig.mjs';
import { PRESETS, PRESET_ORDER } from '../../web/tools.js';

const WARM_MS = Number(process.env.VZ_BENCH_WARM_MS ?? 2000);
const MEASURE_MS = Number(process.env.VZ_BENCH_MEASURE_MS ?? 10000);
const QUALITY = process.env.VZ_BENCH_QUALITY ?? 'balanced';
const SCENE = process.env.VZ_BENCH_SCENE ?? 'pictures';
const SPELL_MS = 3000;
const TICKS_PER_S = 100;

// In the page, before connecting: the preferences of the run, the frames channel's peer
// connection kept for its statistics, "stream" messages sent at 30 frames a second (at the
// preset's own rate with automatic quality, each one noted), and after each drawing on the
// viewer's canvas the stamp read back (xscreen.cpp has its layout).
function instrument(quality) {
  localStorage.setItem('velmora-remote-quality', quality);
  localStorage.setItem('velmora-remote-clip', '0');
  const bench = {
    stamps: [], draws: 0, received: 0, newest: null, decodes: [], firstChunks: [], peer: null,
    clickedAt: 0, stats: null, lastWhole: null, firsts: new Map(), parts: new Map(),
    shown: null, reading: false, streams: [], pings: new Map(), rtts: [], reports: [], arrivals: [],
  };
  window.bench = bench;
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function create(...args) {
    bench.peer = this;
    const channel = createDataChannel.apply(this, args);
    if (args[0] === 'frames') {
      channel.addEventListener('message', (event) => {
        const view = new DataView(event.data);
        const number = view.getUint32(0);
        const count = view.getUint16(6);
        if (view.getUint16(4) === 0) bench.firsts.set(number, Date.now());
        const have = (bench.parts.get(number) ?? 0) + 1;
        bench.parts.set(number, have);
        if (bench.newest === null || ((number - bench.newest) >>> 0) < 0x80000000) bench.newest = number;
        if (have === count) {
          bench.received += 1;
          bench.arrivals.push(Date.now());
          bench.lastWhole = { number, first: bench.firsts.get(number) };
        }
        for (const key of bench.parts.keys()) {
          if (((number - key) >>> 0) > 64 && ((number - key) >>> 0) < 0x80000000) {
            bench.parts.delete(key);
            bench.firsts.delete(key);
          }
        }
      });
    } else if (args[0] === 'control') {
      channel.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(event.data);
          if (message?.t === 'stats') {
            bench.stats = message;
            bench.reports.push({ ...message, at: Date.now() });
          } else if (message?.t === 'pong' && bench.pings.has(message.id)) {
            bench.rtts.push(Date.now() - bench.pings.get(message.id));
          }
        } catch {
          // Not ours to judge.
        }
      });
    }
    return channel;
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function sendAtFullRate(data) {
    if (typeof data === 'string' && data.startsWith('{"t":"stream"')) {
      const message = JSON.parse(data);
      bench.streams.push({ at: Date.now() - bench.clickedAt, ...message });
      if (quality !== 'auto') return send.call(this, JSON.stringify({ ...message, fps: 30 }));
    } else if (typeof data === 'string' && data.startsWith('{"t":"ping"')) {
      bench.pings.set(JSON.parse(data).id, Date.now());
    }
    return send.call(this, data);
  };
  // Each decode: its time, and the frame it was given (the newest whole one when it started).
  const decoded = new WeakMap();
  const createBitmap = window.createImageBitmap;
  window.createImageBitmap = function timedDecode(...args) {
    const t0 = performance.now();
    const frame = bench.lastWhole;
    return createBitmap.apply(this, args).then((picture) => {
      bench.decodes.push(performance.now() - t0);
      decoded.set(picture, frame);
      return picture;
    });
  };
  // The stamp in the canvas (xscreen.cpp has its layout), or null.
  const readStamp = (context) => {
    const scale = context.canvas.width / 1920;
    const row = context.getImageData(0, Math.floor(44 * scale), Math.ceil(1000 * scale), 1).data;
    let bits = 0n;
    for (let i = 0; i < 40; i += 1) {
      const x = Math.floor((32 + 24 * i + 12) * scale);
      const on = row[4 * x] + row[4 * x + 1] + row[4 * x + 2] > 384;
      bits = (bits << 1n) | (on ? 1n : 0n);
    }
    const ms = Number(bits >> 8n);
    let check = 0xa5;
    for (let i = 0; i < 4; i += 1) check ^= (ms >>> (8 * i)) & 0xff;
    return check === Number(bits & 0xffn) ? ms : null;
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function drawAndRead(...args) {
    const result = drawImage.apply(this, args);
    if (this.canvas.id !== 'screen') return result;
    bench.draws += 1;
    bench.shown = decoded.get(args[0]) ?? null;
    if (!bench.reading) {
      bench.reading = true;
      requestAnimationFrame((time) => {
        bench.reading = false;
        const ms = readStamp(this);
        if (ms === null) return;
        const at = Math.round(performance.timeOrigin + time);
        bench.stamps.push([ms, at]);
        if (bench.shown?.first) bench.firstChunks.push(bench.shown.first - ms);
      });
    }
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

// The emulated link's counters so far (link_emulator.cpp), or null without one.
function linkCounters() {
  if (!process.env.VZ_LINK_STATUS) return null;
  const words = readFileSync(process.env.VZ_LINK_STATUS, 'utf8').trim().split(/\s+/);
  const counters = {};
  for (let i = 0; i + 1 < words.length; i += 2) counters[words[i]] = Number(words[i + 1]);
  return counters;
}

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
    link: linkCounters(),
  };
  const firstNumber = await page.evaluate(() => {
    const { bench } = window;
    bench.stamps = [];
    bench.draws = 0;
    bench.received = 0;
    bench.decodes = [];
    bench.firstChunks = [];
    bench.rtts = [];
    bench.reports = [];
    return bench.newest;
  });
  await sleep(MEASURE_MS);
  const seen = await page.evaluate(() => {
    const { bench } = window;
    return {
      stamps: bench.stamps, draws: bench.draws, received: bench.received, newest: bench.newest,
      decodes: bench.decodes, firstChunks: bench.firstChunks, stats: bench.stats,
      rtts: bench.rtts, reports: bench.reports,
    };
  });
  const seconds = (Date.now() - start.at) / 1000;
  const linkEnd = linkCounters();
  const link = start.link && linkEnd && Object.fromEntries(
    Object.keys(linkEnd).map((k) => [k, linkEnd[k] - (start.link[k] ?? 0)]),
  );
  const wrap = (ms) => ((ms % 2 ** 32) + 2 ** 32) % 2 ** 32;
  const latencies = seen.stamps.map(([ms, at]) => wrap(at - ms)).sort((a, b) => a - b);
  assert.ok(latencies.length > 0, 'no stamp read back from the canvas');
  const sorted = (list) => [...list].sort((a, b) => a - b);
  const firstChunk = percentile(sorted(seen.firstChunks.map(wrap)), 50) ?? 0;
  // The agent's own share before sending: half a capture period of waiting on average, then the
  // capture and the encoding as its last "stats" report gives them.
  const agentMs = 1000 / 30 / 2 + (seen.stats?.capture_ms ?? 0) + (seen.stats?.encode_ms ?? 0);
  return {
    fps: seen.draws / seconds,
    sent: firstNumber === null ? 0 : ((seen.newest - firstNumber) >>> 0),
    received: seen.received,
    drawn: seen.draws,
    decodeMs: percentile(sorted(seen.decodes), 50) ?? 0,
    firstChunkMs: firstChunk,
    queueMs: Math.max(0, firstChunk - agentMs),
    rtt: percentile(sorted(seen.rtts), 50) ?? 0,
    agentFps: seen.reports.length ? seen.reports.reduce((sum, r) => sum + r.fps, 0) / seen.reports.length : 0,
    agentDropped: seen.reports.reduce((sum, r) => sum + r.dropped, 0),
    p50: percentile(latencies, 50),
    p95: percentile(latencies, 95),
    mbPerS: ((await framesBytes(page)) - start.bytes) / seconds / 1e6,
    agentCpu: ((cpuSeconds([rig.agent.pid]) - start.agent) / seconds) * 100,
    pageCpu: ((cpuSeconds(pids) - start.page) / seconds) * 100,
    link: link && {
      mbitPerS: (link.bytes * 8) / seconds / 1e6,
      busyPct: (link.busy_ns / 1e9 / seconds) * 100,
      waitMs: link.packets ? link.wait_ns / link.packets / 1e6 : 0,
      lost: link.lost,
      overflowed: link.overflowed,
    },
  };
}

// The lines of one picture's measure, under a prefix.
function report(prefix, m) {
  return [
    `${prefix}_fps ${m.fps.toFixed(1)} fps`,
    `${prefix}_frames_sent ${m.sent} frames`, `${prefix}_frames_received ${m.received} frames`,
    `${prefix}_frames_drawn ${m.drawn} frames`,
    `${prefix}_drawn_of_received_pct ${m.received ? ((100 * m.drawn) / m.received).toFixed(0) : 0} %`,
    `${prefix}_first_chunk_ms ${m.firstChunkMs} ms`, `${prefix}_queue_ms ${m.queueMs.toFixed(0)} ms`,
    `${prefix}_decode_ms ${m.decodeMs.toFixed(1)} ms`,
    `${prefix}_latency_p50_ms ${m.p50} ms`, `${prefix}_latency_p95_ms ${m.p95} ms`,
    `${prefix}_mb_per_s ${m.mbPerS.toFixed(2)} MB/s`,
    `${prefix}_ping_rtt_ms ${m.rtt} ms`, `${prefix}_agent_fps ${m.agentFps.toFixed(1)} fps`,
    `${prefix}_agent_dropped ${m.agentDropped} frames`,
    `${prefix}_agent_cpu_pct ${m.agentCpu.toFixed(0)} %`, `${prefix}_page_cpu_pct ${m.pageCpu.toFixed(0)} %`,
    ...(m.link ? [
      `${prefix}_link_mbit_s ${m.link.mbitPerS.toFixed(2)} Mbit/s`, `${prefix}_link_busy_pct ${m.link.busyPct.toFixed(0)} %`,
      `${prefix}_link_queue_wait_ms ${m.link.waitMs.toFixed(1)} ms`, `${prefix}_link_lost ${m.link.lost} packets`,
      `${prefix}_link_overflowed ${m.link.overflowed} packets`,
    ] : []),
  ];
}

// The presets the page asked for from the click on, each time it changed (automatic quality):
// their lines under a prefix, and their levels in order.
async function presetsAsked(page, prefix) {
  const streams = await page.evaluate(() => window.bench.streams);
  const lines = [];
  const levels = [];
  let last = null;
  for (const s of streams) {
    const preset = Object.values(PRESETS).find((p) => p.width === s.width && p.quality === s.quality);
    const name = preset?.id ?? `${s.width}_${s.quality}`;
    if (name !== last) {
      lines.push(`${prefix}quality_${name}_from_ms ${s.at} ms`);
      if (preset) levels.push(PRESET_ORDER.indexOf(preset.id));
    }
    last = name;
  }
  return { lines, levels };
}

// The still desktop with a clock: what automatic quality keeps.
async function clockScene(rig) {
  const watched = await measure(rig);
  const { lines, levels } = await presetsAsked(rig.page, 'clock_');
  const reports = await rig.page.evaluate(() => window.bench.reports);
  const idle = reports.filter((r) => r.idle).length;
  return [
    ...lines,
    `clock_level_lowest ${Math.min(...levels)} level`, `clock_level_last ${levels.at(-1)} level`,
    `clock_agent_fps ${watched.agentFps.toFixed(1)} fps`,
    `clock_agent_idle_pct ${reports.length ? ((100 * idle) / reports.length).toFixed(0) : 0} %`,
    `clock_agent_dropped ${watched.agentDropped} frames`, `clock_ping_rtt_ms ${watched.rtt} ms`,
    `clock_latency_p50_ms ${watched.p50} ms`,
    ...(watched.link ? [`clock_link_mbit_s ${watched.link.mbitPerS.toFixed(2)} Mbit/s`] : []),
  ];
}

// The slow spell: frames a second before, during and after it.
async function spellScene(rig) {
  const pid = Number(process.env.VZ_LINK_PID);
  assert.ok(pid > 0, 'the spell needs an emulated link with --spell-rate (VZ_LINK_PID)');
  await sleep(WARM_MS);
  const start = Date.now();
  await sleep(SPELL_MS);
  process.kill(pid, 'SIGUSR1');
  const slow = Date.now();
  await sleep(SPELL_MS);
  process.kill(pid, 'SIGUSR2');
  const fast = Date.now();
  await sleep(MEASURE_MS);
  const { arrivals, reports } = await rig.page.evaluate(
    () => ({ arrivals: window.bench.arrivals, reports: window.bench.reports }));
  const count = (from, to) => arrivals.filter((at) => at >= from && at < to).length;
  const dropped = (from, to) => reports.filter((r) => r.at >= from && r.at < to)
    .reduce((sum, r) => sum + r.dropped, 0);
  const before = count(start, slow) / ((slow - start) / 1000);
  const lines = [
    `spell_fps_before ${before.toFixed(1)} fps`,
    `spell_fps_during ${(count(slow, fast) / ((fast - slow) / 1000)).toFixed(1)} fps`,
  ];
  for (let s = 1; s * 1000 <= MEASURE_MS; s += 1) {
    lines.push(`spell_fps_after_${s}s ${count(fast + (s - 1) * 1000, fast + s * 1000)} fps`);
  }
  let back = null;
  for (let at = fast; at + 1000 <= fast + MEASURE_MS && back === null; at += 100) {
    if (count(at, at + 1000) >= 0.8 * before) back = at + 1000 - fast;
  }
  lines.push(`spell_back_to_80pct_ms ${back ?? -1} ms`,
    `spell_agent_dropped_before ${dropped(start, slow)} frames`,
    `spell_agent_dropped_after ${dropped(fast + 4000, fast + MEASURE_MS)} frames`);
  return lines;
}

test('bench-session', { timeout: 300000 }, async (t) => {
  let painter = null;
  const paint = async (picture, env) => {
    if (painter) {
      painter.stdin.end();
      await painter.exited;
    }
    painter = (await startHelper(t, process.env.VZ_XSCREEN, ['paint', picture], /^ready$/m, env)).child;
  };
  const rig = await startWholeProduct(t, {
    autoAccept: true,
    ready: (env) => paint(SCENE === 'clock' ? 'clock' : 'motion', env),
  });
  const { page } = rig;
  await page.evaluate(instrument, QUALITY);
  await page.evaluate(() => {
    window.bench.clickedAt = Date.now();
    document.querySelector('#devices .connect').click();
  });
  const first = await until('the first stamp', () => page.evaluate(
    () => window.bench.stamps[0]?.[1] - window.bench.clickedAt), 30000);
  const lines = [`connect_to_first_frame_ms ${first} ms`];

  if (SCENE === 'clock') {
    lines.push(...await clockScene(rig));
  } else if (SCENE === 'spell') {
    lines.push(...await spellScene(rig));
  } else {
    lines.push(...report('motion', await measure(rig)));
    await paint('full', rig.env);
    lines.push(...report('desktop', await measure(rig)));
    await paint('still', rig.env);
    const still = await measure(rig);
    lines.push(`still_fps ${still.fps.toFixed(1)} fps`, `still_latency_p50_ms ${still.p50} ms`,
      `still_latency_p95_ms ${still.p95} ms`);
    lines.push(...(await presetsAsked(page, '')).lines);
  }

  writeFileSync(process.env.VZ_BENCH_OUT, `${lines.join('\n')}\n`);
  painter.stdin.end();
  await painter.exited;
  await rig.browser.close();
});
