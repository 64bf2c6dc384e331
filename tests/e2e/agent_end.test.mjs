// Every way of ending a session at the agent reaches the controller's page: the page's session
// closes by itself, with its reason, while the agent (when it lives on) is ready for the next
// session. One page in Chromium, the stand-in and the stand-alone agent (see agent_rig.mjs);
// the agent is started again, on its console or with its local page, as a case needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, until } from './agent_rig.mjs';
import { TEXT_SESSION_CLOSED } from '../../web/session.js';

const LIMIT = 280000;
const STOPPED_HERE = 'session coupée par l\'utilisateur de cet appareil';

// Each case: the agent's user interface, what ends the session, the agent's log line for it, and
// whether the agent itself ends with it.
const CASES = [
  { name: 'the console\'s "stop"', ui: 'console', end: (rig) => rig.agent.stdin.write('stop\n'), log: STOPPED_HERE },
  { name: 'the local page\'s stop', ui: 'web', end: (rig) => rig.localPage('POST', '/api/stop'), log: STOPPED_HERE },
  {
    name: 'the server closes the session',
    ui: 'console',
    end: (rig, id) => rig.api('DELETE', `/sessions/${id}`),
    log: 'session terminée',
  },
  { name: 'the console\'s "quit"', ui: 'console', end: (rig) => rig.agent.stdin.write('quit\n'), log: STOPPED_HERE, ends: true },
  { name: 'the local page\'s quit', ui: 'web', end: (rig) => rig.localPage('POST', '/api/quit'), log: STOPPED_HERE, ends: true },
  { name: 'SIGTERM', ui: 'console', end: (rig) => rig.agent.kill('SIGTERM'), log: STOPPED_HERE, ends: true },
];

test('each way of ending a session at the agent closes the page\'s session with its reason',
  { timeout: LIMIT }, async (t) => {
    const rig = await startRig();
    try {
      const { page } = rig;
      for (const c of CASES) {
        await t.test(c.name, async () => {
          if (rig.agent.exitCode !== null || rig.agent.signalCode !== null || rig.agent.ui !== c.ui) {
            if (rig.agent.exitCode === null && rig.agent.signalCode === null) {
              rig.agent.stdin.write('quit\n');
              await rig.agent.exited;
            }
            await rig.startAgent({ ui: c.ui });
          }
          await page.evaluate(() => {
            window.vz.states = [];
            window.vz.reasons = [];
            window.vz.infos = [];
            window.vz.channelsClosed = [];
          });
          await rig.openSession();
          const id = await page.evaluate(() => window.vz.session.sessionId);

          const ending = performance.now();
          await c.end(rig, id);
          await until('the page\'s session closed', () => page.evaluate(
            () => window.vz.states.includes('closed')));
          // How long the end took to reach the page, for the record; the product's own bound is
          // not asserted here (a busy machine).
          t.diagnostic(`${c.name}: ${Math.round(performance.now() - ending)} ms`);
          assert.deepEqual(await page.evaluate(() => window.vz.reasons), [TEXT_SESSION_CLOSED]);
          // The agent closed its channels with the page while the connection still stood: the
          // page did not have to wait for the connection to time out.
          assert.ok((await page.evaluate(() => window.vz.channelsClosed)).some(
            ([label, state]) => label === 'control' && state === 'connected'));
          assert.equal(await page.evaluate(() => window.vz.states.at(-1)), 'closed');
          await rig.agent.line(new RegExp(`^\\[agent\\] ${c.log}$`), c.log);
          const session = await rig.api('GET', `/sessions/${id}/signaling?after=0`);
          assert.equal(session.state, 'DISCONNECTED');
          if (c.ends) {
            assert.equal(await rig.agent.exited, 0);
          }
        });
      }
    } finally {
      await rig.close();
    }
  });
