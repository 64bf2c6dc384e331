// The agent alone, end to end, on this machine's screen: the stand-in rendezvous server, the
// stand-alone agent paired with it and accepting every request, a test window that covers the
// Xvfb screen in four colours and records the input it gets, and a headless Chromium whose test
// page opens a session through the stand-in's REST API with the product's own session module.
// Run inside support/with-netns and support/with-xvfb. Every process it starts, close() stops.
//
// Environment: VZ_AGENT, VZ_STANDIN, VZ_XTOOL, VZ_CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { until as untilEvery } from '../support/until.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const WEB = join(HERE, '..', '..', 'web');
const ORIGIN = 'https://controller.test';
const KEY = 'cle-de-test-e2e';
export const PERMISSIONS = ['view_screen', 'control_mouse', 'control_keyboard'];

export const until = (what, check, ms = 30000) => untilEvery(what, check, ms, 20);

// A started program with its output kept by line.
function start(path, args, env = {}) {
  const child = spawn(path, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.out = [];
  child.err = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => child.out.push(line));
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  // The first line after those already taken that matches; it and those before it are taken.
  child.taken = 0;
  // A wait that fails tells what the program printed.
  child.line = (pattern, what, ms) => until(what, () => {
    for (let i = child.taken; i < child.out.length; i += 1) {
      const m = child.out[i].match(pattern);
      if (m) {
        child.taken = i + 1;
        return m;
      }
    }
    return null;
  }, ms).catch((error) => {
    error.message += `\n--- ${path} printed:\n${child.out.slice(-40).join('\n')}`
      + `\n--- and on stderr:\n${child.err.slice(-4000)}`;
    throw error;
  });
  return child;
}

async function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

const CONTENT = { html: 'text/html', mjs: 'text/javascript', js: 'text/javascript' };

// The processes of the rig, started in turn. `screen` is the program (path and arguments) that
// covers the Xvfb screen and prints "ready" once it is shown, by default the recording test
// window; `browser` adds to playwright's launch options.
export async function startRig({ screen = [process.env.VZ_XTOOL, ['record']], browser = {} } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'vz-agent-e2e-'));
  const rig = { work, children: [], xclips: [] };
  // One REST call to the stand-in as the shell makes it: the JSON answer, or an error with the
  // server's detail text.
  rig.api = async (method, path, body) => {
    const answer = await fetch(`${rig.url}/api/remote${path}`, {
      method,
      headers: { 'x-api-key': KEY, 'content-type': 'application/json' },
      body: method === 'GET' || method === 'DELETE' ? undefined : JSON.stringify(body ?? {}),
    });
    const text = await answer.text();
    const value = text ? JSON.parse(text) : null;
    if (!answer.ok) throw new Error(value?.detail ?? `HTTP ${answer.status}`);
    return value;
  };
  rig.close = async () => {
    await rig.browser?.close().catch(() => {});
    for (const child of [...rig.children, ...rig.xclips]) await stop(child);
    rmSync(work, { recursive: true, force: true });
  };
  // The stand-in on `listen`; its state file keeps the pairing from one start to the next.
  const startServer = async (listen) => {
    rig.server = start(process.env.VZ_STANDIN,
      ['--listen', listen, '--api-key', KEY, '--state', join(work, 'state.json')]);
    rig.children.push(rig.server);
    rig.url = (await rig.server.line(/listening on (\S+)/, 'the stand-in'))[1];
  };
  // Stops the stand-in and starts it again on the same address.
  rig.restartServer = async () => {
    const old = rig.server;
    await stop(old);
    rig.children = rig.children.filter((child) => child !== old);
    await startServer(new URL(rig.url).host);
  };
  // Headless Chromium, as the controller's browser (again after it was closed or killed).
  rig.launchBrowser = async () => {
    rig.browser = await chromium.launch({
      executablePath: process.env.VZ_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
        '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
      ...browser,
    });
  };
  // A fresh browser context with the test page loaded: { context, page, openSession }.
  // openSession opens the session from the page and gives the agent's first "info" once the page
  // is connected.
  rig.controller = async () => {
    const context = await rig.browser.newContext();
    await context.grantPermissions(['microphone'], { origin: ORIGIN });
    await context.route(`${ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      const file = path === '/' ? join(HERE, 'agent_page.html')
        : path.startsWith('/web/') ? join(WEB, path.slice(5)) : join(HERE, path.slice(1));
      try {
        route.fulfill({ status: 200, contentType: CONTENT[file.split('.').pop()], body: readFileSync(file) });
      } catch {
        route.fulfill({ status: 404, body: '' });
      }
    });
    const page = await context.newPage();
    // The shell's command bridge: api_request goes to the stand-in with the controller key.
    await page.exposeFunction('invoke', async (name, args) => {
      assert.equal(name, 'api_request');
      return rig.api(args.method, args.path, args.body);
    });
    await page.goto(`${ORIGIN}/`);
    await until('the test page', () => page.evaluate(() => typeof window.vz === 'object'));
    const openSession = async (deviceId = rig.deviceId) => {
      await page.evaluate(([id, permissions]) => window.vz.open(id, permissions),
        [deviceId, PERMISSIONS]);
      await until('the page connected', () => page.evaluate(
        () => window.vz.states.includes('connected')), 60000);
      return until('the info message', () => page.evaluate(
        () => window.vz.infos.find((m) => m.t === 'info')));
    };
    return { context, page, openSession };
  };
  try {
    // The screen's window first: the stream shows it, the input lands in it.
    rig.window = start(...screen);
    rig.children.push(rig.window);
    await rig.window.line(/^ready$/, 'the test window');

    await startServer('127.0.0.1:0');

    // The agent, on its console (ui 'console') or with its local page (ui 'web'); started again
    // on the same configuration it comes back as the same paired device. With the local page,
    // rig.localPage(method, path) makes one call of the page's API. Another `name` is another
    // device, with a configuration of its own; agent.deviceId is its device's id.
    rig.startAgent = async ({ ui = 'console', name = 'Poste de test' } = {}) => {
      const folder = name === 'Poste de test' ? 'agent' : `agent-${name.replace(/\W/g, '_')}`;
      const agent = start(process.env.VZ_AGENT, [
        '--config', join(work, folder, 'config.json'), '--server', rig.url, '--api-key', KEY,
        '--name', name, '--allow', 'mouse,keyboard', '--auto-accept', '--ui', ui,
      ], { HOME: work, XDG_CONFIG_HOME: join(work, folder === 'agent' ? 'config' : `${folder}-config`), VZ_WEBRTC_LOOPBACK: '1' });
      rig.children.push(agent);
      rig.agent = agent;
      agent.ui = ui;
      if (ui === 'web') {
        const address = new URL((await agent.line(/Fenêtre de l'agent : (\S+)/, 'the page address'))[1]);
        rig.localPage = (method, path) => fetch(`${address.origin}${path}`,
          { method, headers: { 'x-token': address.searchParams.get('t') } });
      }
      // The stand-in lists a device from its registration on, paired or not.
      const device = async () => (await rig.api('GET', '/devices')).devices
        .find((d) => d.name === name && d.paired)?.device_id;
      if (!await device()) {
        const code = (await agent.line(/Code d'appairage : (\d{6})/, 'a pairing code'))[1];
        await rig.api('POST', '/pair', { code });
      }
      await agent.line(/^\[agent\] connecté à /, 'the agent online').catch((error) => {
        error.message += `\n--- the stand-in printed:\n${rig.server.out.slice(-20).join('\n')}`
          + `\n${rig.server.err.slice(-2000)}`;
        throw error;
      });
      agent.deviceId = await device();
      assert.ok(agent.deviceId, 'the paired device is listed');
      rig.deviceId ??= agent.deviceId;
      return agent;
    };
    await rig.startAgent();

    await rig.launchBrowser();
    const first = await rig.controller();
    rig.context = first.context;
    rig.page = first.page;
    rig.openSession = first.openSession;

    // The host clipboard, through xclip: a copy stays served until another owner takes over.
    rig.copyOnHost = (text) => {
      const xclip = start('xclip', ['-selection', 'clipboard', '-i', '-quiet']);
      rig.xclips.push(xclip);
      xclip.stdin.end(text);
    };
    rig.hostClipboard = () => new Promise((resolve) => {
      execFile('xclip', ['-selection', 'clipboard', '-o'], { maxBuffer: 1 << 22 },
        (error, stdout) => resolve(error ? null : stdout));
    });
    return rig;
  } catch (error) {
    await rig.close();
    throw error;
  }
}
