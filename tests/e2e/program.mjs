// What the end-to-end tests of the desktop program share: the programs they start, each with
// its own folders and stopped when its test ends, and the connection to the program's page over
// the Chrome DevTools Protocol of Qt WebEngine.
//
// Environment: VZ_PROGRAM (the program).
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

import { until } from '../support/until.mjs';

export { until };

export const PROGRAM = process.env.VZ_PROGRAM;
export const TITLE = 'VELMORA Zivaze';
// Each test's limit: a hang fails the test instead of stalling the whole run.
export const LIMIT = 120000;

const running = new Set();
const folders = [];

after(async () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function newHome() {
  const home = mkdtempSync(join(tmpdir(), 'vz-e2e-'));
  folders.push(home);
  return home;
}

export function track(child) {
  running.add(child);
  child.stderrText = '';
  child.stderr?.on('data', (d) => { child.stderrText += d; });
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  return child;
}

export async function exitOf(child, ms = 15000) {
  const result = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  assert.ok(result, `the program did not end within ${ms} ms\n${child.stderrText}`);
  return result;
}


// Starts the program with its own configuration folders and remote debugging on a free port. Qt
// WebEngine refuses port 0 for its debugging server, so the port is chosen here; the one used is
// the one the program says it listens on. When another process took the port first, the program
// says nothing and is started again on another one. It is killed when the test ends, whatever
// happened.
export async function startProgram(t, { home = newHome(), args = [], env = {} } = {}) {
  const listening = /Remote debugging server started successfully\..* http:\/\/127\.0\.0\.1:(\d+)/;
  for (let attempt = 1; ; attempt++) {
    const child = track(spawn(PROGRAM, args, {
      env: {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CACHE_HOME: join(home, 'cache'),
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${await freePort()}`,
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    }));
    t.after(async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await child.exited;
      }
    });
    const end = Date.now() + 30000;
    while (!listening.test(child.stderrText) && child.exitCode === null && Date.now() < end) {
      await sleep(50);
    }
    const port = Number(child.stderrText.match(listening)?.[1]);
    if (port) return { child, home, port };
    assert.ok(attempt < 3 && child.exitCode === null,
      `no remote debugging server after ${attempt} starts\n${child.stderrText}`);
    child.kill('SIGKILL');
    await child.exited;
  }
}

// Chromium 102 (Qt WebEngine 6.4) has no Element.checkVisibility; Playwright and these tests use it.
export function checkVisibilityStandIn() {
  if (!Element.prototype.checkVisibility) {
    Element.prototype.checkVisibility = function checkVisibility() {
      if (!this.isConnected || this.getClientRects().length === 0) return false;
      return getComputedStyle(this).visibility !== 'hidden';
    };
  }
}

// Connects over CDP and gives the program's page once window.velmora is there.
export async function connect(port) {
  await until('the remote debugging endpoint', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/json/version`)).ok;
    } catch {
      return false;
    }
  }, 30000);
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const page = await until('the page', () => browser.contexts()[0]?.pages()
    .find((p) => p.url().startsWith('velmora://app/')));
  await page.addInitScript(checkVisibilityStandIn);
  await page.evaluate(checkVisibilityStandIn);
  await until('window.velmora', () => page.evaluate(() => typeof window.velmora === 'object'));
  return { browser, page };
}

export const invoke = (page, name, args) => page.evaluate(
  ([n, a]) => window.velmora.invoke(n, a).then((value) => ({ value }), (error) => ({ error })),
  [name, args]);

// Starts a helper program, with `env` added to this process's environment, and gives its first
// standard output line that matches `pattern`.
export async function startHelper(t, path, args, pattern, env = {}) {
  const child = track(spawn(path, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } }));
  child.stdoutText = '';
  child.stdout.on('data', (d) => { child.stdoutText += d; });
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
  });
  const match = await until(`${pattern} from ${path}`, () => child.stdoutText.match(pattern));
  return { child, match };
}
