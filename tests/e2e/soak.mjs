// soak (scripts/soak runs it): sessions one after another for MINUTES against one stand-alone
// agent (agent_rig.mjs), its display painted wholly 60 times a second by xscreen. Each session
// opens from a fresh browser context, takes frames for a few seconds, moves, clicks, scrolls and
// types on the canvas until the agent reports the cursor where the pointer went, sends a
// clipboard text until the host's clipboard holds it, and closes. Every 10th session the
// controller vanishes instead: the whole browser is killed, and the session it left is then
// deleted through the REST API, as the server ends the session of a controller that is gone (the
// stand-in does not do it by itself). After every 25th session the stand-in restarts on the same
// address and the agent comes back by itself.
//
// The agent's resident memory, file descriptors and threads are read from /proc before each
// session, and at rest (a pause that lets a session's teardown finish) after the first session
// and at the end: file descriptors and threads are counted against the first of those, since the
// first session starts what the agent then keeps (its clipboard thread and X connections,
// GStreamer's clock thread). Prints "name value unit" lines; failures, the counts before each
// session, what the first session keeps and what the end has beyond it go to stderr.
//
// Usage: node soak.mjs MINUTES. Environment as agent_rig.mjs, and VZ_XSCREEN.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { startRig, until } from './agent_rig.mjs';

const minutes = Number(process.argv[2] ?? 30);
const FRAMES_MS = 3000;
const VANISH_EVERY = 10;
const RESTART_EVERY = 25;
const REST_MS = 2000;

const log = (text) => process.stderr.write(`soak: ${text}\n`);

// The agent as /proc shows it: resident memory in kB, and its file descriptors and threads by
// what they are (link targets, thread names).
function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const fds = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      fds.push(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      // Closed meanwhile.
    }
  }
  const threads = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      threads.push(readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim());
    } catch {
      // Ended meanwhile.
    }
  }
  return { at: Date.now(), rssKb: Number(status.match(/^VmRSS:\s+(\d+)/m)[1]), fds, threads };
}

// What `now` holds beyond `before`, as "name ×count" lines; socket and pipe numbers are kept out
// so that one replaced by another does not count.
function extra(before, now) {
  const kind = (name) => name.replace(/^(socket|pipe|anon_inode):\[\d+\]$/, '$1:[…]');
  const counts = new Map();
  for (const name of now) counts.set(kind(name), (counts.get(kind(name)) ?? 0) + 1);
  for (const name of before) counts.set(kind(name), (counts.get(kind(name)) ?? 0) - 1);
  return [...counts].filter(([, n]) => n > 0).map(([name, n]) => `${name} ×${n}`);
}

const rig = await startRig({
  screen: [process.env.VZ_XSCREEN, ['paint', 'full']],
  // This script ends the rig itself on a signal.
  browser: { handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false },
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    log(`${signal}: stopping`);
    rig.close().finally(() => process.exit(130));
  });
}

// The offer of each session: the time the page posted its first one, and the session's id.
let current = null;
const api = rig.api;
rig.api = async (method, path, body) => {
  if (method === 'POST' && path === '/signaling/offer' && current && !current.offerAt) {
    current.offerAt = Date.now();
  }
  const value = await api(method, path, body);
  if (method === 'POST' && path === '/sessions' && current) current.id = value?.session_id;
  return value;
};

const samples = [];
const offerToFrame = [];
const failures = [];
let done = 0;
let warm = null; // the agent at rest after its first session

// The agent's "session terminée" for the session under way.
const ended = () => rig.agent.line(/session terminée/, 'the end of the session at the agent');

async function runSession(n, controller) {
  const { page, openSession } = controller;
  await openSession();
  const firstAt = await until('the first frame', () => page.evaluate(() => window.vz.firstFrameAt));
  offerToFrame.push(firstAt - current.offerAt);
  log(`session ${n}: ${offerToFrame.at(-1)} ms from the offer to the first frame`);

  const framesBefore = await page.evaluate(() => window.vz.frames);
  await sleep(FRAMES_MS);
  const frames = (await page.evaluate(() => window.vz.frames)) - framesBefore;
  if (frames < 1) throw new Error(`no frame in ${FRAMES_MS} ms`);

  // Input on the canvas (960x540 at the page's top left), to a place that differs each time.
  const x = 100 + ((n * 37) % 760);
  const y = 100 + ((n * 23) % 340);
  await page.mouse.click(x, y);
  await page.mouse.wheel(0, 120);
  await page.keyboard.press('KeyA');
  await until('the cursor report', () => page.evaluate(([fx, fy]) => window.vz.cursors.some(
    ([cx, cy]) => Math.abs(cx - fx) < 0.01 && Math.abs(cy - fy) < 0.01), [x / 960, y / 540]));

  const text = `Session ${n} — « é » 中文`;
  await page.evaluate((t) => { window.vz.clipboard = t; }, text);
  await until('the text on the host', async () => (await rig.hostClipboard()) === text);
}

// The controller vanishes: all of Chromium's processes are killed at once (playwright starts the
// browser, a child of this process, in a process group of its own), then a new browser starts
// for the next session.
async function vanish() {
  const { browser } = rig;
  const gone = new Promise((resolve) => { browser.on('disconnected', resolve); });
  const pid = readdirSync('/proc').find((name) => {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      return stat.includes('(chromium) ') && Number(stat.split(') ')[1].split(' ')[1]) === process.pid;
    } catch {
      return false;
    }
  });
  if (!pid) throw new Error('no Chromium process to kill');
  process.kill(-Number(pid), 'SIGKILL');
  await gone;
  await rig.launchBrowser();
}

try {
  await rig.context.close();
  const start = Date.now();
  const end = start + minutes * 60000;
  // RSS growth is counted from the first five minutes on, or from the first fifth of a shorter run.
  const settledAt = start + Math.min(5 * 60000, (minutes * 60000) / 5);
  for (let n = 1; Date.now() < end; n += 1) {
    const before = sample(rig.agent.pid);
    samples.push(before);
    log(`before session ${n}: agent ${before.rssKb} kB, ${before.fds.length} fds, ${before.threads.length} threads`);
    current = { n };
    const outFrom = rig.agent.out.length;
    rig.agent.taken = outFrom;
    const errFrom = rig.agent.err.length;
    let controller = null;
    try {
      controller = await rig.controller();
      await runSession(n, controller);
      if (n % VANISH_EVERY === 0) {
        await vanish();
        controller = null;
        // The agent keeps sending to the dead peer for a while before the session is ended.
        await sleep(FRAMES_MS);
        await rig.api('DELETE', `/sessions/${current.id}`);
      } else {
        await controller.page.evaluate(() => window.vz.session.close());
      }
      await ended();
      done += 1;
    } catch (error) {
      failures.push(n);
      log(`session ${n} failed: ${error.message}`);
      const said = [...rig.agent.out.slice(outFrom), ...rig.agent.err.slice(errFrom).split('\n')];
      for (const line of said.filter(Boolean)) log(`  agent: ${line}`);
      if (current.id) await rig.api('DELETE', `/sessions/${current.id}`).catch(() => {});
      await ended().catch(() => log(`session ${n}: the agent did not end it`));
    } finally {
      await controller?.context.close().catch(() => {});
    }
    if (n % RESTART_EVERY === 0) {
      rig.agent.taken = rig.agent.out.length;
      await rig.restartServer();
      await rig.agent.line(/^\[agent\] connecté à /, 'the agent back online', 120000)
        .catch((error) => log(`after the restart of session ${n}: ${error.message}`));
    }
    if (n === 1) {
      await sleep(REST_MS);
      warm = sample(rig.agent.pid);
      for (const line of extra(samples[0].fds, warm.fds)) log(`the first session keeps the fd ${line}`);
      for (const line of extra(samples[0].threads, warm.threads)) log(`the first session keeps the thread ${line}`);
    }
  }
  await sleep(REST_MS);
  const first = warm ?? samples[0];
  const last = sample(rig.agent.pid);
  const settled = samples.find((s) => s.at >= settledAt) ?? last;
  console.log(`sessions_done ${done} sessions`);
  console.log(`sessions_failed ${failures.length} sessions`);
  console.log(`agent_rss_growth_pct ${(((last.rssKb - settled.rssKb) / settled.rssKb) * 100).toFixed(1)} %`);
  console.log(`agent_fd_growth ${last.fds.length - first.fds.length} fds`);
  console.log(`agent_thread_growth ${last.threads.length - first.threads.length} threads`);
  console.log(`offer_to_frame_max_ms ${offerToFrame.length ? Math.max(...offerToFrame) : 'none'} ms`);
  log(`agent RSS ${samples[0].rssKb} kB at the start, ${settled.rssKb} kB at ${((settled.at - start) / 1000).toFixed(0)} s, ${last.rssKb} kB at the end`);
  for (const line of extra(first.fds, last.fds)) log(`fd added: ${line}`);
  for (const line of extra(first.threads, last.threads)) log(`thread added: ${line}`);
  if (failures.length) log(`failed sessions: ${failures.join(' ')}`);
} finally {
  await rig.close();
}
