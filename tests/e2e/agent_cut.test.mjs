// A session judged by what arrives: the peers' UDP path cut while the rendezvous server stays in
// reach, and a session that the server forgot ended by the page. One page in Chromium pinging as
// the viewer does, the stand-in and the stand-alone agent (see agent_rig.mjs); the cut is a
// firewall rule of the test's own network namespace that drops packets as they arrive, a silent
// loss as on a real network.
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { startRig, until } from './agent_rig.mjs';

const LIMIT = 280000;
// Longer than the agent's connection checks take to fail a peer that stopped answering (47 s
// measured), so that the agent's peer fails during the cut unless the session moved on.
const CUT_MS = 50000;

// Drops every UDP packet that arrives: the peers lose their direct path, and may turn to a TCP
// candidate, while the calls to the stand-in go on. Gives the undoing.
function cutUdp() {
  execFileSync('iptables', ['-A', 'INPUT', '-p', 'udp', '-j', 'DROP']);
  return () => execFileSync('iptables', ['-F', 'INPUT']);
}

const sessionEnded = (agent) => agent.out.some((line) => line.startsWith('[agent] session terminée'));

// A new controller in a browser context of its own opens a session and sees its first frame.
async function nextController(rig) {
  const next = await rig.controller();
  try {
    await next.openSession();
    await until('a frame for the next controller', () => next.page.evaluate(() => window.vz.frames > 0));
    await next.page.evaluate(() => window.vz.session.close());
  } finally {
    await next.context.close();
  }
}

test('a cut of the peers\' path: the session comes back or ends on both sides, and the device takes the next controller',
  { timeout: LIMIT }, async (t) => {
    const rig = await startRig();
    try {
      const { page, agent } = rig;
      await rig.openSession();
      await until('frames and pongs', () => page.evaluate(() => window.vz.frames > 0 && window.vz.pongs > 0));

      const cutAt = performance.now();
      const restore = cutUdp();
      try {
        await until('the page seeing the loss', () => page.evaluate(
          () => window.vz.states.at(-1) !== 'connected'), CUT_MS);
        t.diagnostic(`loss seen by the page after ${Math.round(performance.now() - cutAt)} ms`);
        const rest = CUT_MS - (performance.now() - cutAt);
        if (rest > 0) await new Promise((resolve) => { setTimeout(resolve, rest); });
      } finally {
        restore();
      }

      const restoredAt = performance.now();
      const framesThen = await page.evaluate(() => window.vz.frames);
      const outcome = await until('the session back, or over on both sides', async () => {
        const [state, frames] = await page.evaluate(() => [window.vz.states.at(-1), window.vz.frames]);
        if (state === 'connected' && frames > framesThen && !sessionEnded(agent)) return 'back';
        if (['lost', 'closed'].includes(state) && sessionEnded(agent)) return 'over';
        return null;
      }, 150000);
      t.diagnostic(`${outcome} ${Math.round(performance.now() - restoredAt)} ms after the cut ended; ` +
        `page states: ${(await page.evaluate(() => window.vz.states)).join(' ')}`);
      if (outcome === 'back') {
        // Input goes through again, and the page's end frees the device.
        const pongs = await page.evaluate(() => window.vz.pongs);
        await until('a pong over the new connection', () => page.evaluate((n) => window.vz.pongs > n, pongs));
        await page.evaluate(() => window.vz.session.close());
        await until('the end at the agent', () => sessionEnded(agent));
      }
      await nextController(rig);
    } finally {
      await rig.close();
    }
  });

test('a session the server forgot, ended by the page: the device is free within seconds',
  { timeout: LIMIT }, async (t) => {
    const rig = await startRig();
    try {
      const { page, agent } = rig;
      await rig.openSession();
      await until('a frame', () => page.evaluate(() => window.vz.frames > 0));
      // The stand-in starts again with the pairing and without the session; the agent comes back
      // online, and the session goes on between the peers.
      await rig.restartServer();
      await agent.line(/^\[agent\] connecté à /, 'the agent online again', 20000);
      const pongs = await page.evaluate(() => window.vz.pongs);
      await until('the session still alive', () => page.evaluate((n) => window.vz.pongs > n, pongs));

      const closedAt = performance.now();
      await page.evaluate(() => window.vz.session.close());
      await agent.line(/^\[agent\] session terminée : le contrôleur a fermé la connexion$/,
        'the end at the agent');
      t.diagnostic(`device free ${Math.round(performance.now() - closedAt)} ms after the page closed`);
      await nextController(rig);
    } finally {
      await rig.close();
    }
  });
