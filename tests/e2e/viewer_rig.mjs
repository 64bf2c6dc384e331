// The whole product on this machine, for the viewer's end-to-end test and for bench-session: the
// stand-in rendezvous server, a stand-alone agent on an X display of its own, and the desktop
// program in control mode, whose page is given the server and pairs the agent by its code; also
// IBus as the program's input method, and pauses of the program as on a loaded machine. Run
// inside support/with-netns (needed for sessions only), support/with-xvfb (the program's display)
// and dbus-run-session; every process started here is stopped when the test ends. The stand-in
// can be stopped (rig.server) and started again on its address (rig.restartServer).
//
// The agent asks its user through "zenity" in PATH: here a stand-in that answers what the test
// chose (rig.answer) and notes each question in rig.asked().
//
// Environment: VZ_PROGRAM, VZ_STANDIN, VZ_AGENT, DISPLAY.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { newHome, track, until, startProgram, connect, startHelper } from './program.mjs';

const KEY = 'e2e-viewer-key';
export const DEVICE_NAME = 'Poste distant';

// Which of these elements are on view: neither they nor a parent carry the hidden attribute.
export const visible = (page, ids) => page.evaluate((list) => list.filter((id) => {
  for (let e = document.getElementById(id); e; e = e.parentElement) if (e.hidden) return false;
  return true;
}), ids);
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
// From this call on, every text the element `id` shows is kept in the page (the toast's, the
// header's state): a notice that the next one replaces at once (an automatic quality change, on a
// busy machine) is still seen.
export const recordTexts = (page, id) => page.evaluate((i) => {
  const element = document.getElementById(i);
  const shown = [];
  window.textsShown = { ...window.textsShown, [i]: shown };
  new MutationObserver(() => shown.push(element.textContent))
    .observe(element, { childList: true, characterData: true, subtree: true });
}, id);
export const textsShown = (page, id) => page.evaluate((i) => window.textsShown?.[i] ?? [], id);
const type = (page, id, value) => page.evaluate(([i, v]) => {
  const field = document.getElementById(i);
  field.value = v;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}, [id, value]);

// A private Xvfb for the agent, of that size, kept with -noreset so that the monitors set on it
// stay; gives its DISPLAY.
async function agentDisplay(t, size) {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp',
    '-noreset', '+extension', 'RANDR'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await child.exited;
    }
  });
  let number = '';
  child.stdio[3].on('data', (d) => { number += d; });
  await until('the agent\'s display', () => number.includes('\n') || child.exitCode !== null);
  assert.match(number, /^\d+\n$/, child.stderrText);
  return `:${number.trim()}`;
}

// The IBus daemon for a program started in `home`, on the test's own session bus (the tests run
// under dbus-run-session), without its panel and configuration programs and with its French
// keyboard engine: a GNOME desktop's input method. It writes its address under home's
// configuration folder, where the program's input method plugin looks for it. Gives the
// environment that makes the program use IBus and log what its plugin does
// (qt.qpa.input.methods), so that a test can tell that the program talked to IBus.
export async function startIBus(t, home) {
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'),
  };
  const daemon = track(spawn('ibus-daemon', ['--panel=disable', '--config=disable', '--emoji-extension=disable'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] }));
  t.after(async () => {
    if (daemon.exitCode === null && daemon.signalCode === null) {
      daemon.kill('SIGTERM');
      await daemon.exited;
    }
  });
  // The engine can be set once the daemon answers on its bus.
  const ibus = (...args) => new Promise((resolve) => {
    execFile('ibus', args, { env }, (error, stdout) => resolve(error ? null : stdout));
  });
  await until('the IBus daemon\'s French engine', async () => {
    assert.equal(daemon.exitCode, null, daemon.stderrText);
    return (await ibus('engine', 'xkb:fr::fra')) !== null;
  });
  return { QT_IM_MODULE: 'ibus', QT_LOGGING_RULES: 'qt.qpa.input.methods=true' };
}

// The process and every process under it; a process or thread that ends meanwhile has none.
function processTree(pid) {
  const read = (what) => {
    try {
      return what();
    } catch {
      return null;
    }
  };
  const children = (read(() => readdirSync(`/proc/${pid}/task`)) ?? [])
    .flatMap((task) => (read(() => readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8')) ?? '').split(' '))
    .filter(Boolean);
  return [pid, ...children.flatMap((child) => processTree(Number(child)))];
}

// Stops the process and every process under it (the program and its engine's processes) for
// `stopped` ms in every `period` ms, as a loaded machine leaves them unscheduled, until the
// function it gives is called and has let them run again.
export function stopNowAndThen(pid, { stopped = 200, period = 400 } = {}) {
  let on = true;
  const signal = (pids, name) => {
    for (const each of pids) {
      try {
        process.kill(each, name);
      } catch {
        // It ended meanwhile.
      }
    }
  };
  const running = (async () => {
    while (on) {
      await sleep(period - stopped);
      if (!on) break;
      const pids = processTree(pid);
      signal(pids, 'SIGSTOP');
      await sleep(stopped);
      signal(pids, 'SIGCONT');
    }
  })();
  return async () => {
    on = false;
    await running;
  };
}

// Starts everything and gives the page on its device list, the agent paired and online.
// `screen`: the agent's display size; `ready(env)`: what to start on that display before the
// agent (its test window), given the environment that reaches it; `autoAccept`: the agent accepts
// without asking; `program`: the program's home folder and environment (startProgram's options).
export async function startWholeProduct(t, {
  screen = '1920x1080', ready = async () => {}, autoAccept = false, program: options = {},
} = {}) {
  const work = newHome();
  const rig = { work };
  rig.display = await agentDisplay(t, screen);
  rig.env = { DISPLAY: rig.display };
  await ready(rig.env);

  const bin = join(work, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'zenity'), '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$(dirname "$0")/asked"\n'
    + '[ "$(cat "$(dirname "$0")/answer")" = yes ]\n');
  chmodSync(join(bin, 'zenity'), 0o755);
  rig.answer = (value) => writeFileSync(join(bin, 'answer'), value);
  rig.asked = () => (existsSync(join(bin, 'asked')) ? readFileSync(join(bin, 'asked'), 'utf8') : '');
  rig.answer('no');

  const startServer = (address) => startHelper(t, process.env.VZ_STANDIN,
    ['--listen', address, '--api-key', KEY, '--state', join(work, 'state.json')],
    /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const server = await startServer('127.0.0.1:0');
  rig.url = server.match[1];
  rig.server = server.child;
  // After the stand-in was stopped: the stand-in again, on the same address with the same state.
  rig.restartServer = async () => {
    rig.server = (await startServer(new URL(rig.url).host)).child;
  };
  rig.agent = (await startHelper(t, process.env.VZ_AGENT, [
    '--config', join(work, 'agent', 'config.json'), '--server', rig.url, '--api-key', KEY,
    '--name', DEVICE_NAME, '--allow', 'mouse,keyboard', ...(autoAccept ? ['--auto-accept'] : []),
  ], /Code d'appairage : (\d{6})/, {
    ...rig.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'), PATH: `${bin}:${process.env.PATH}`,
    VZ_WEBRTC_LOOPBACK: '1',
  }));
  const code = rig.agent.match[1];
  rig.agent = rig.agent.child;

  // The program's Chromium may use the loopback address for its peer connections: the network
  // namespace of the test has no other.
  const program = await startProgram(t, {
    ...options, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection', ...options.env },
  });
  Object.assign(rig, program, await connect(program.port));
  const { page } = rig;

  await until('the settings screen', async () => (await visible(page, ['settings'])).length === 1);
  await type(page, 'srv', rig.url);
  await type(page, 'key', KEY);
  await click(page, '#save');
  await until('the device list', async () => (await visible(page, ['home', 'settings'])).join() === 'home');
  await type(page, 'code', code);
  await click(page, '#pair-btn');
  await until('the pairing', async () => (await visible(page, ['pair-ok'])).length === 1);
  await until('the agent online', async () => (await page.evaluate(
    () => document.querySelector('#devices .meta')?.textContent ?? '')).startsWith('Disponible'), 30000);
  return rig;
}
