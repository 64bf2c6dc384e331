// End-to-end: the whole product in the program's real window. The desktop program in control
// mode and a stand-alone agent on an X display of its own meet on the stand-in rendezvous server
// (viewer_rig.mjs); the page pairs the agent, is refused once by the agent's user, then views the
// agent's two monitors, drives a test window there with the mouse and the keyboard, changes the
// quality and the screen, shares the clipboard both ways, saves a capture and disconnects. Then
// French words typed in the program's window, through IBus and through Qt's own compose, reach
// the test window as they were typed.
//
// Environment: VZ_PROGRAM, VZ_STANDIN, VZ_AGENT, VZ_XTOOL, VZ_XSCREEN, DISPLAY.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { LIMIT, track, until, invoke, startHelper, newHome } from './program.mjs';
import {
  DEVICE_NAME, startWholeProduct, visible, text, click, recordTexts, textsShown, startIBus, stopNowAndThen,
} from './viewer_rig.mjs';

// The agent's display: two monitors side by side, the first one primary. The test window covers
// the whole display in four quadrants: red, green above; blue, white below.
const SCREEN = '3200x1080';
const MONITORS = ['1920x1080+0+0', '1280x1024+1920+0'];
const REFUSED = 'L\'utilisateur de l\'appareil a refusé la connexion.';
const SENT = 'Texte copié envoyé à l\'appareil';
const TOO_LONG = 'Texte copié trop long pour être envoyé à l\'appareil.';

// The canvas: its size, and the colour at fractions of it as one letter (r, g, b, w, or ? when
// it is none of them).
const canvas = (page, points = []) => page.evaluate((list) => {
  const c = document.getElementById('screen');
  const g = c.getContext('2d');
  const colours = list.map(([x, y]) => {
    const [r, gr, b] = g.getImageData(Math.floor(c.width * x), Math.floor(c.height * y), 1, 1).data;
    const on = [r > 160, gr > 160, b > 160];
    const off = [r < 90, gr < 90, b < 90];
    if (on[0] && off[1] && off[2]) return 'r';
    if (off[0] && on[1] && off[2]) return 'g';
    if (off[0] && off[1] && on[2]) return 'b';
    if (on[0] && on[1] && on[2]) return 'w';
    return '?';
  });
  return { size: `${c.width}x${c.height}`, colours: colours.join('') };
}, points);

// Moves the real pointer over the canvas, to fractions of it.
async function pointerAt(page, x, y) {
  const box = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  await page.mouse.move(box.left + box.width * x, box.top + box.height * y);
}

const chooseItem = (page, label) => page.evaluate((l) => {
  [...document.querySelectorAll('.menu .menu-item')].find((item) => item.textContent.startsWith(l)).click();
}, label);

function hostClipboard(env) {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, ...env } },
      (error, stdout) => resolve(error ? null : stdout));
  });
}

test('pairing, a refusal, then viewing and driving the agent\'s screens', { timeout: LIMIT * 2 }, async (t) => {
  let testWindow = null;
  const rig = await startWholeProduct(t, {
    screen: SCREEN,
    ready: async (env) => {
      await startHelper(t, process.env.VZ_XSCREEN, ['monitors', ...MONITORS], /^ready$/m, env);
      testWindow = (await startHelper(t, process.env.VZ_XTOOL, ['record'], /^ready$/m, env)).child;
    },
  });
  const { page } = rig;
  // The test window's pointer events of a kind ("motion", "press 1", "release 1") as [x, y]; the
  // page's pointer lands within a pixel or two of where it aimed.
  const recorded = (kind) => testWindow.stdoutText.split('\n').filter((line) => line.startsWith(`${kind} `))
    .map((line) => line.slice(kind.length + 1).split(' ').slice(0, 2).map(Number));
  const near = (kind, x, y) => recorded(kind).filter(([a, b]) => Math.abs(a - x) <= 3 && Math.abs(b - y) <= 3);
  // The keysyms (hex) of the test window's key events of a kind, in order.
  const keys = (kind) => testWindow.stdoutText.split('\n').filter((line) => line.startsWith(`${kind} `))
    .map((line) => line.split(' ')[1]);

  // The agent's user says no: the page shows the agent's reason above the list.
  await click(page, '#devices .connect');
  await until('the refusal', async () => (await text(page, 'list-err')) === REFUSED, 30000);
  // One question, in a dialog that shows the prompt as plain text, with French buttons.
  assert.match(rig.asked(), /^--question --no-markup --ok-label=Oui --cancel-label=Non --title \S[^]* --text \S[^]*\n\nAutoriser \?\n$/);
  assert.equal(rig.asked().split('--question').length, 2);
  assert.equal(await page.evaluate(() => document.querySelector('#devices .connect').disabled), false);

  // Then yes: the viewer, with the primary monitor at the balanced width.
  rig.answer('yes');
  await click(page, '#devices .connect');
  await until('the viewer', async () => (await visible(page, ['viewer'])).length === 1, 30000);
  assert.equal(await text(page, 'list-err'), '');
  assert.equal(await text(page, 'v-name'), DEVICE_NAME);
  await until('the state', async () => (await text(page, 'v-state')) === 'Connecté');
  await until('the size', async () => (await text(page, 'v-size')) === '1920×1080');
  await until('the first frame', async () => (await canvas(page)).size === '1600x900', 30000);
  // The test window as the agent's screen shows it: red and green at the top, the green
  // quadrant beginning at x 1600 of 1920; blue and white below.
  await until('the test window in the picture', async () => (await canvas(page,
    [[0.25, 0.25], [0.95, 0.25], [0.25, 0.75], [0.95, 0.75]])).colours === 'rgbw');
  assert.deepEqual(await visible(page, ['t-quality', 't-screens', 't-shortcuts', 't-clip', 't-shot', 't-full']),
    ['t-quality', 't-screens', 't-shortcuts', 't-clip', 't-shot', 't-full']);

  // The mouse: a move, then a click, land where the page pointed on the primary monitor.
  await pointerAt(page, 0.5, 0.5);
  await until('the move', () => near('motion', 960, 540).length > 0);
  await page.mouse.down();
  await page.mouse.up();
  await until('the click', () => near('release 1', 960, 540).length === 1);
  assert.equal(near('press 1', 960, 540).length, 1);
  // The keyboard: the canvas has the focus since the click; a word typed there arrives whole
  // and in order.
  await page.keyboard.type('zivaze');
  await until('the word', () => keys('key-release').length === 6);
  assert.deepEqual(keys('key-press'), ['7a', '69', '76', '61', '7a', '65']);
  assert.deepEqual(keys('key-release'), ['7a', '69', '76', '61', '7a', '65']);

  // Quality "Économie": 1024 pixels wide.
  await click(page, '#t-quality');
  await chooseItem(page, 'Économie');
  await until('the economy width', async () => (await canvas(page)).size === '1024x576', 30000);

  // The second monitor: its size in the header, its part of the test window in the picture, and
  // the pointer lands on it.
  await click(page, '#t-screens');
  await chooseItem(page, 'Écran 2');
  await until('the second screen', async () => (await text(page, 'v-size')) === '1280×1024', 30000);
  await until('its picture', async () => {
    const shown = await canvas(page, [[0.5, 0.25], [0.5, 0.75]]);
    return shown.size.startsWith('1024x') && shown.colours === 'gw';
  }, 30000);
  await pointerAt(page, 0.5, 0.75);
  await until('the move on the second screen', () => near('motion', 2560, 768).length > 0);

  // The clipboard, from this PC to the device and back.
  const env = { DISPLAY: rig.display };
  assert.deepEqual(await invoke(page, 'clipboard_write', { text: 'copié sur le contrôleur' }), { value: null });
  await until('the text on the device', async () => (await hostClipboard(env)) === 'copié sur le contrôleur', 15000);
  const xclip = track(spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], {
    env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'pipe'],
  }));
  t.after(() => xclip.kill('SIGKILL'));
  await recordTexts(page, 'toast');
  xclip.stdin.end('copié sur l\'appareil');
  await until('the text here', async () => (await invoke(page, 'clipboard_read')).value === 'copié sur l\'appareil', 15000);
  await until('its notice', async () => (await textsShown(page, 'toast')).includes('Texte copié reçu de l\'appareil'));

  // The largest text one message carries ({"t":"clip","text":""} is 22 of its 65536 bytes) goes
  // out; one byte more, or a text over what the program reads (300 KB, put there by xclip since
  // the program writes none that long), only gives a notice, and the session goes on without a
  // renegotiation. The next text goes out again. Each notice is looked for after the toast was
  // emptied: the same text shown again changes nothing in the page.
  await recordTexts(page, 'v-state');
  const copied = async (what, copy, notice) => {
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    const before = (await textsShown(page, 'toast')).length;
    await copy();
    await until(what, async () => (await textsShown(page, 'toast')).slice(before).includes(notice));
  };
  const write = (value) => async () => assert.deepEqual(await invoke(page, 'clipboard_write', { text: value }), { value: null });
  const largest = 'a'.repeat(65514);
  await copied('the notice of the largest text', write(largest), SENT);
  await until('the largest text on the device', async () => (await hostClipboard(env)) === largest, 15000);
  await copied('the notice of a text too long', write('b'.repeat(65515)), TOO_LONG);
  await copied('the notice of a text far too long', async () => {
    const xclipHere = track(spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'pipe'] }));
    t.after(() => xclipHere.kill('SIGKILL'));
    xclipHere.stdin.end('c'.repeat(300 * 1024));
  }, TOO_LONG);
  assert.equal(await hostClipboard(env), largest);
  const next = 'après les textes trop longs';
  await copied('the notice of the next text', write(next), SENT);
  await until('the next text on the device', async () => (await hostClipboard(env)) === next, 15000);
  assert.equal(await text(page, 'v-state'), 'Connecté');
  assert.deepEqual((await textsShown(page, 'v-state')).filter((state) => state !== 'Connecté'), []);

  // A capture: a PNG of the picture's size in the Pictures folder, as the notice says.
  const size = (await canvas(page)).size;
  await click(page, '#t-shot');
  const notice = await until('the capture', async () => {
    for (const shown of await textsShown(page, 'toast')) {
      const match = shown.match(/^Capture enregistrée : (.+)$/);
      if (match) return match;
    }
    return null;
  });
  const pictures = join(rig.home, 'Pictures');
  assert.equal(notice[1].startsWith(pictures), true, notice[1]);
  assert.equal(readdirSync(pictures).filter((f) => /^VELMORA-Zivaze-Poste_distant-\d{8}-\d{6}\.png$/.test(f)).length, 1);
  const png = readFileSync(notice[1]);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, size);

  // Full screen and back.
  await click(page, '#t-full');
  await until('full screen', () => page.evaluate(() => document.body.classList.contains('fullscreen')));
  await click(page, '#t-full');
  await until('the window again', () => page.evaluate(() => !document.body.classList.contains('fullscreen')));

  // Disconnecting with a key held down: the viewer closes, the list comes back, and the key does
  // not stay down on the device.
  await page.focus('#screen');
  await page.keyboard.down('ShiftLeft');
  await until('the held key', () => keys('key-press').includes('ffe1'));
  await click(page, '#disconnect');
  await until('the device list', async () => (await visible(page, ['home', 'viewer'])).join() === 'home');
  await until('the held key released', () => keys('key-release').includes('ffe1'));
  await until('the agent available', async () => (await page.evaluate(
    () => document.querySelector('#devices .meta')?.textContent ?? '')).startsWith('Disponible'), 30000);
  // "Se connecter" comes back once the server has answered the session's end.
  await until('the connect button', () => page.evaluate(() => document.querySelector('#devices .connect').disabled === false));
  await rig.browser.close();
});

// French words as a French keyboard types them, keysym by keysym: a dead key (circumflex, or
// diaeresis with Shift) before the letter it accents, and after the space bar it gives the accent
// alone.
const FRENCH = 'être hôtel août Noël maïs pâte ^e';
const FRENCH_KEYS = ('dead_circumflex e t r e space h dead_circumflex o t e l space a o dead_circumflex u t space '
  + 'N o dead_diaeresis e l space m a dead_diaeresis i s space p dead_circumflex a t e space dead_circumflex space e')
  .split(' ');
// Words typed as a person types them, keys overlapping, while the program is stopped now and
// then; each run draws other times.
const WORDS = 'château hôtel août être ';
const WORDS_KEYS = [...WORDS].flatMap((c) => ({
  â: ['dead_circumflex', 'a'], ô: ['dead_circumflex', 'o'], û: ['dead_circumflex', 'u'], ê: ['dead_circumflex', 'e'],
  ' ': ['space'],
})[c] ?? [c]);
const RUNS = 3;

// Sets the keyboard layout of a display. The X server compiles the keymap with xkbcomp, which
// now and then fails on a loaded machine ("Error loading new keyboard description"): it is asked
// again.
const setLayout = (layout, display = process.env.DISPLAY) => until(`the ${layout} layout on ${display}`, () => {
  try {
    execFileSync('setxkbmap', ['-display', display, layout], { stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
});

// The program's window with the input methods of Linux desktops: IBus (GNOME's), and Qt's own
// compose where no other is set. The program's display has the French layout; the device has the
// French, then the US layout.
for (const inputMethod of ['compose', 'ibus']) {
  test(`a French keyboard through ${inputMethod}: the device gets the accented letters in their place, on a French and on a US layout`, { timeout: LIMIT * 2 }, async (t) => {
    let testWindow = null;
    const home = newHome();
    const rig = await startWholeProduct(t, {
      autoAccept: true,
      ready: async (env) => {
        testWindow = (await startHelper(t, process.env.VZ_XTOOL, ['record'], /^ready$/m, env)).child;
      },
      program: { home, env: inputMethod === 'ibus' ? await startIBus(t, home) : {} },
    });
    const { page } = rig;
    const xtool = (...args) => new Promise((resolve, reject) => {
      execFile(process.env.VZ_XTOOL, args, (error) => (error ? reject(error) : resolve()));
    });
    await setLayout('fr');
    t.after(() => setLayout('us'));

    await click(page, '#devices .connect');
    await until('the first frame', () => page.evaluate(() => document.getElementById('screen').width > 16), 30000);
    await recordTexts(page, 'toast');
    // Every key that goes up in the page, modifiers left out.
    await page.evaluate(() => {
      window.keysUp = 0;
      document.addEventListener('keyup', (event) => {
        if (!['Shift', 'AltGraph', 'Control', 'Alt'].includes(event.key)) window.keysUp += 1;
      });
    });
    // A click on the canvas gives the keyboard to the page, and puts the pointer over the window,
    // which gets the keys (there is no window manager; the window is at the top left of the
    // display).
    const [x, y] = await page.evaluate(() => {
      const box = document.getElementById('screen').getBoundingClientRect();
      return [box.left + box.width / 2, box.top + box.height / 2].map(Math.round);
    });
    await xtool('click', String(x), String(y), '1');
    await until('the keyboard in the page', () => page.evaluate(() => document.activeElement.id === 'keys'));

    // The text the test window read, as applications read it.
    const typed = () => testWindow.stdoutText.split('\n').filter((line) => line.startsWith('text '))
      .map((line) => Buffer.from(line.split(' ')[1], 'hex').toString()).join('');
    let all = '';
    const typing = async (what, text, type) => {
      const start = typed().length;
      await type();
      await until(what, () => typed().length - start >= text.length);
      assert.equal(typed().slice(start), text, what);
      all += text;
    };
    for (const layout of ['fr', 'us']) {
      await setLayout(layout, rig.display);
      // Each keystroke once the page has had the one before, as a hand on a keyboard types.
      await typing(`the words on the ${layout} layout`, FRENCH, async () => {
        for (const keysym of FRENCH_KEYS) {
          const before = await page.evaluate(() => window.keysUp);
          await xtool('key', keysym);
          await until(`the page's ${keysym}`, () => page.evaluate((n) => window.keysUp > n, before));
        }
      });
      // Presses 40-110 ms apart, each released 30-80 ms after its press, while the program is
      // stopped for 200 ms in every 400 ms.
      for (let run = 1; run <= RUNS; run += 1) {
        await typing(`the words typed fast on the ${layout} layout, run ${run}`, WORDS, async () => {
          const resume = stopNowAndThen(rig.child.pid);
          try {
            const seed = String(layout === 'fr' ? run : RUNS + run);
            await xtool('type', '40', '110', '30', '80', seed, ...WORDS_KEYS);
          } finally {
            await resume();
          }
        });
      }
    }
    // No key was refused: the dead keys never went out on their own; and nothing came twice.
    assert.deepEqual((await textsShown(page, 'toast')).filter((shown) => shown.startsWith('L\'appareil a refusé')), []);
    assert.equal(typed(), all);
    // The keys went through IBus, not through a fallback.
    if (inputMethod === 'ibus') assert.match(rig.child.stderrText, /qt\.qpa\.input\.methods: filterEventFinished/);
    await rig.browser.close();
  });
}
