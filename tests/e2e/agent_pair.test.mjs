// Two agents on one display (the desktop program's and a stand-alone one may run side by side),
// each in a session with a controller of its own, keys read by the test window: the X server
// never repeats a key that either holds, a dead one's keys are let go while the live one keeps
// its own, and once both sessions have ended the keyboard is as it was. Two stand-alone agents,
// two pages in Chromium and the stand-in (see agent_rig.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startRig, until } from './agent_rig.mjs';

const LIMIT = 280000;
// Longer than the X server's delay before it repeats a key (660 ms on Xvfb), so that a key held
// this long would repeat if the server's repeat were on.
const HOLD_MS = 1200;

// The display's keyboard as the X server has it: { repeat, down, records, keymap }.
function keyboard() {
  const text = execFileSync(process.env.VZ_XTOOL, ['keyboard']).toString().trim();
  const [, repeat, down, records, keymap] =
    text.match(/^repeat (on|off) down (\S+) records (\d+) keymap (\w+)$/);
  return { repeat, down, records: Number(records), keymap };
}

const KEYS = {
  Shift: { code: 'ShiftLeft', keysym: 'ffe1' },
  a: { code: 'KeyA', keysym: '61' },
  b: { code: 'KeyB', keysym: '62' },
  q: { code: 'KeyQ', keysym: '71' },
  w: { code: 'KeyW', keysym: '77' },
  x: { code: 'KeyX', keysym: '78' },
};

test('two agents on one display: no key repeats, a dead agent\'s keys are let go, and the keyboard ends as it was',
  { timeout: LIMIT }, async (t) => {
    const rig = await startRig();
    try {
      const xwindow = rig.window;
      const before = keyboard();
      assert.deepEqual([before.repeat, before.down, before.records], ['on', '-', 0]);
      const agentA = rig.agent;
      let agentB = await rig.startAgent({ name: 'Poste B' });
      const controllerA = { page: rig.page, openSession: rig.openSession };
      const controllerB = await rig.controller();
      await controllerA.openSession(agentA.deviceId);
      await controllerB.openSession(agentB.deviceId);

      // A controller's key, pressed or released, as the page sends it; each waits for the window.
      const key = async (controller, name, down) => {
        await controller.page.evaluate((m) => window.vz.session.sendInput(m),
          { t: 'key', down, code: KEYS[name].code, key: name });
        await xwindow.line(new RegExp(`^key-${down ? 'press' : 'release'} ${KEYS[name].keysym} `),
          `${name} ${down ? 'pressed' : 'released'}`);
      };
      // Holds a key for HOLD_MS and lets go: how many presses the window got for it.
      const hold = async (controller, name) => {
        const from = xwindow.out.length;
        await key(controller, name, true);
        assert.equal(keyboard().repeat, 'off', `the repeat while ${name} is held`);
        await new Promise((resolve) => { setTimeout(resolve, HOLD_MS); });
        await key(controller, name, false);
        return xwindow.out.slice(from).filter((l) => l.startsWith(`key-press ${KEYS[name].keysym} `)).length;
      };

      await t.test('two live agents: the one that turned the repeat off lets go first', async () => {
        await key(controllerA, 'Shift', true);
        await key(controllerB, 'q', true);
        await key(controllerA, 'Shift', false);
        assert.equal(await hold(controllerB, 'w'), 1);
        await key(controllerB, 'q', false);
        assert.equal(keyboard().repeat, 'on');
      });

      await t.test('a dead agent under a live one: its keys go, the live one\'s keys never repeat', async () => {
        await key(controllerB, 'x', true);
        await key(controllerA, 'a', true);
        agentB.kill('SIGKILL');
        await agentB.exited;
        // Another agent starts on the display, which lets go of what the dead one held.
        agentB = await rig.startAgent({ name: 'Poste B' });
        await until('the dead agent\'s x let go', () => keyboard().down.split(',').length === 1);
        assert.equal(keyboard().repeat, 'off', 'the live agent holds a');
        assert.equal(await hold(controllerA, 'b'), 1);
        await key(controllerA, 'a', false);
        assert.equal(keyboard().repeat, 'on');
      });

      await t.test('both sessions over: the keyboard as it was before either agent typed', async () => {
        await controllerA.page.evaluate(() => window.vz.session.close());
        await controllerB.page.evaluate(() => window.vz.session?.close());
        let after = null;
        await until('the keyboard as it was', () => {
          after = keyboard();
          return JSON.stringify(after) === JSON.stringify(before);
        }).catch(() => assert.deepEqual(after, before));
      });
    } finally {
      await rig.close();
    }
  });
