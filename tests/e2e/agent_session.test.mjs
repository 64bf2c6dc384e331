// The agent alone, end to end, on the Xvfb screen: a page in headless Chromium opens a session
// through the stand-in with the product's session module, sees this screen, and its mouse,
// keyboard and clipboard reach it (see agent_rig.mjs for the processes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, until } from './agent_rig.mjs';

const LIMIT = 240000;
// `{"t":"clip","text":""}` around a text: what one data-channel message of 65536 bytes leaves.
const LARGEST_CLIP = 65536 - 22;

const near = (a, b, tolerance = 40) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

test('a page in Chromium sees this screen, and its mouse, keyboard and clipboard reach it',
  { timeout: LIMIT }, async () => {
    const rig = await startRig();
    try {
      const { page, window: xwindow, agent } = rig;
      const info = await rig.openSession();
      assert.deepEqual(info.features, ['ping', 'stream', 'screens', 'clipboard', 'pointer', 'stats']);
      assert.deepEqual(info.permissions, ['control_keyboard', 'control_mouse', 'view_screen']);
      assert.deepEqual([info.width, info.height], [1920, 1080]);

      // The frames drawn into the canvas show the Xvfb screen, which the test window covers in
      // four colours, at the stream's default width: near each edge and on both sides of the
      // colour boundaries, so that a shifted, cropped or wrongly scaled frame shows.
      const colour = (x, y) => (y < 0.5 ? (x < 0.5 ? [255, 0, 0] : [0, 255, 0])
        : (x < 0.5 ? [0, 0, 255] : [255, 255, 255]));
      const stops = [0.02, 0.47, 0.53, 0.98];
      const points = stops.flatMap((x) => stops.map((y) => [x, y]));
      await until('the screen in the canvas', async () => {
        const seen = await page.evaluate((list) => list.map(([x, y]) => window.vz.pixel(x, y)),
          points);
        return points.every(([x, y], i) => near(seen[i], colour(x, y)));
      });
      assert.deepEqual(await page.evaluate(() => {
        const canvas = document.getElementById('screen');
        return [canvas.width, canvas.height];
      }), [1600, 900]);

      // Pointer events on the canvas (960x540 at the page's top left) land on the same place of
      // the screen: a quarter across is pixel 480 of 1920, three quarters down 809 of 1080.
      await page.mouse.move(240, 405);
      await xwindow.line(/^motion 480 809 /, 'the move');
      await page.mouse.down();
      await xwindow.line(/^press 1 480 809 /, 'the left press');
      await page.mouse.up();
      await xwindow.line(/^release 1 480 809 /, 'the left release');
      await page.mouse.click(720, 135, { button: 'right' });
      await xwindow.line(/^press 3 1439 270 /, 'the right press');
      await xwindow.line(/^release 3 1439 270 /, 'the right release');
      await page.mouse.wheel(0, 120);
      await xwindow.line(/^press 5 /, 'a notch down');
      await xwindow.line(/^release 5 /, 'its release');
      // The agent reports where its cursor went.
      await until('the cursor report', () => page.evaluate(() => window.vz.cursors.some(
        ([x, y]) => Math.abs(x - 1439 / 1920) < 1e-3 && Math.abs(y - 270 / 1080) < 1e-3)));

      // Keys: one by its code, then an accented and a non-Latin character, which the US keymap
      // of Xvfb lacks (typed on spare keycodes), as real key events of the page.
      await page.keyboard.press('KeyA');
      await xwindow.line(/^key-press 61 /, 'a');
      await xwindow.line(/^key-release 61 /, 'a released');
      const cdp = await page.context().newCDPSession(page);
      for (const [character, keysym] of [['é', 'e9'], ['中', '1004e2d']]) {
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: character, text: character });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: character });
        await xwindow.line(new RegExp(`^key-press ${keysym} `), character);
        await xwindow.line(new RegExp(`^key-release ${keysym} `), `${character} released`);
      }

      // The clipboard, both ways, up to the largest text one message carries.
      const hostText = 'Copié sur cet ordinateur — 中文 « é »';
      rig.copyOnHost(hostText);
      await until('the host text in the page', () => page.evaluate(
        (t) => window.vz.clipboard === t, hostText));
      const pageText = 'Copié dans la page\nligne 2 — ü';
      await page.evaluate((t) => { window.vz.clipboard = t; }, pageText);
      await until('the page text on the host', async () => (await rig.hostClipboard()) === pageText);

      const largestFromHost = 'h'.repeat(LARGEST_CLIP);
      rig.copyOnHost(largestFromHost);
      await until('the largest host text in the page', () => page.evaluate(
        (n) => window.vz.clipboard?.length === n, LARGEST_CLIP));
      const largestFromPage = 'p'.repeat(LARGEST_CLIP);
      await page.evaluate((t) => { window.vz.clipboard = t; }, largestFromPage);
      await until('the largest page text on the host',
        async () => (await rig.hostClipboard()) === largestFromPage);

      // A text at the clipboard limit of 262144 bytes needs a message of 262166 bytes: no
      // message carries it either way. The page's channel refuses it, and the agent skips it
      // with a log line and goes on.
      const atLimit = 'x'.repeat(262144);
      await page.evaluate((t) => { window.vz.clipboard = t; }, atLimit);
      await until('the refused send', () => page.evaluate(
        () => window.vz.clipsSent.some(([n, taken]) => n === 262144 && !taken)));
      assert.equal(await rig.hostClipboard(), largestFromPage);
      rig.copyOnHost(atLimit);
      await until('the log line', () => agent.err.includes(
        '[session] presse-papiers non envoyé : 262166 octets'));
      rig.copyOnHost('après');
      await until('the next host text', () => page.evaluate(() => window.vz.clipboard === 'après'));

      // A key still held when the page ends the session is released on this PC.
      await page.keyboard.down('ShiftLeft');
      await xwindow.line(/^key-press ffe1 /, 'Shift held');
      await page.evaluate(() => window.vz.session.close());
      await xwindow.line(/^key-release ffe1 /, 'Shift released at the end of the session');
      await until('the end of the session', () => agent.out.some(
        (line) => line.includes('session terminée')));
    } finally {
      await rig.close();
    }
  });
