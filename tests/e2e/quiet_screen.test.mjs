// End-to-end: automatic quality in the program's real window, over a session on this machine's
// fast loopback link to an agent whose screen is a still desktop but for a clock that changes once
// a second (xscreen paint clock). For a minute the quality stays "balanced" or higher: the few
// frames such a screen needs say nothing of the link.
//
// Environment: VZ_PROGRAM, VZ_STANDIN, VZ_AGENT, VZ_XSCREEN, DISPLAY.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { until, startHelper } from './program.mjs';
import { startWholeProduct, visible, text, click, recordTexts, textsShown } from './viewer_rig.mjs';

const WATCH_MS = 60000;
const TITLE = 'Qualité de l\'image : ';

test('a still screen with a clock keeps automatic quality at balanced or higher for a minute', { timeout: WATCH_MS + 90000 }, async (t) => {
  const rig = await startWholeProduct(t, {
    screen: '1280x800',
    autoAccept: true,
    ready: (env) => startHelper(t, process.env.VZ_XSCREEN, ['paint', 'clock'], /^ready$/m, env),
  });
  const { page } = rig;
  // Every title the quality button shows, from the start of the session on.
  await page.evaluate(() => {
    const button = document.getElementById('t-quality');
    window.qualityTitles = [];
    new MutationObserver(() => window.qualityTitles.push(button.title))
      .observe(button, { attributes: true, attributeFilter: ['title'] });
  });
  await recordTexts(page, 'toast');

  await click(page, '#devices .connect');
  await until('the viewer', async () => (await visible(page, ['viewer'])).length === 1, 30000);
  await until('the picture at full width', () => page.evaluate(
    () => document.getElementById('screen').width === 1280), 30000);
  await until('automatic quality', async () => (await page.evaluate(
    () => document.getElementById('t-quality').title)).startsWith(`${TITLE}auto (`));
  // Twenty samples of automatic quality: economy would have come after three.
  await sleep(WATCH_MS);

  const titles = await page.evaluate(() => window.qualityTitles);
  assert.ok(titles.length > 0);
  assert.deepEqual(titles.filter((title) => !/ \((Équilibré|Haute qualité)\)$/.test(title)), [], titles.join('\n'));
  assert.deepEqual((await textsShown(page, 'toast')).filter((shown) => shown.includes('Économie')), []);
  assert.equal(await page.evaluate(() => document.getElementById('screen').width), 1280);
  assert.equal(await text(page, 'v-state'), 'Connecté');
  await click(page, '#disconnect');
  await rig.browser.close();
});
