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
  // Every title the quality button shows, from the start of the session on, and the meters'
  // tooltips (latency and the agent's reports), each with its time.
  await page.evaluate(() => {
    const button = document.getElementById('t-quality');
    const meters = document.getElementById('v-stats');
    window.qualityTitles = [];
    window.meterTitles = [];
    new MutationObserver(() => window.qualityTitles.push({ at: performance.now(), title: button.title }))
      .observe(button, { attributes: true, attributeFilter: ['title'] });
    new MutationObserver(() => {
      if (meters.title !== window.meterTitles.at(-1)?.title) window.meterTitles.push({ at: performance.now(), title: meters.title });
    }).observe(meters, { attributes: true, attributeFilter: ['title'] });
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

  const [titles, meters] = await page.evaluate(() => [window.qualityTitles, window.meterTitles]);
  assert.ok(titles.length > 0);
  // A machine so busy that the round trips pass 250 ms, or that the agent drops frames, is a slow
  // link for the page as well: the quality may come down then, never for the screen's few frames.
  const slowBefore = (at) => meters.some((m) => m.at <= at && m.at >= at - 12000
    && (Number(m.title.match(/latence (\d+) ms/)?.[1]) > 250 || /abandonnées/.test(m.title)));
  const lowered = titles.filter(({ title }) => !/ \((Équilibré|Haute qualité)\)$/.test(title));
  assert.deepEqual(lowered.filter(({ at }) => !slowBefore(at)), [],
    [...titles, { at: 0, title: '--- the meters:' }, ...meters].map((m) => `${Math.round(m.at)} ${m.title}`).join('\n'));
  if (lowered.length === 0) {
    assert.deepEqual((await textsShown(page, 'toast')).filter((shown) => shown.includes('Économie')), []);
    assert.equal(await page.evaluate(() => document.getElementById('screen').width), 1280);
  } else {
    t.diagnostic(`lowered while the machine was slow: ${lowered.map(({ at, title }) => `${Math.round(at)} ${title}`).join(', ')}`);
  }
  assert.equal(await text(page, 'v-state'), 'Connecté');
  await click(page, '#disconnect');
  await rig.browser.close();
});
