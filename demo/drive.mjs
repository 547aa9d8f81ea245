// Drives the demo sketchpad through the helper with the Node client: moves,
// a drag that draws, a double click, keys and typed text, then saves a
// screenshot of the display. Checks, from what the sketchpad reports, that
// every piece arrived.
//
//   node demo/drive.mjs <helper> <sketchpad> <screenshot.png>
//
// Uses the X display named by DISPLAY; scripts/demo sets one up.

import { spawn, spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

import { DesktopInput, toNormalised } from '../clients/node/index.js';

const [helperPath, sketchpadPath, screenshotPath] = process.argv.slice(2);
if (!helperPath || !sketchpadPath || !screenshotPath) {
  console.error('usage: node demo/drive.mjs <helper> <sketchpad> <screenshot.png>');
  process.exit(2);
}

const TYPED = 'héllo wörld ✓';
const EXPECTED_TEXT = `${TYPED} OK!`;

function startSketchpad() {
  const pad = spawn(sketchpadPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = { presses: 0, doubles: 0, text: '' };
  let rest = '';
  const ready = new Promise((resolve, reject) => {
    pad.on('error', reject);
    pad.on('exit', (code) => reject(new Error(`sketchpad exited (${code}) before its window was ready`)));
    pad.stdout.setEncoding('utf8');
    pad.stdout.on('data', (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, nl);
        rest = rest.slice(nl + 1);
        const [what, ...args] = line.split(' ');
        if (what === 'ready') {
          const [x, y, width, height] = args.map(Number);
          resolve({ x, y, width, height });
        } else if (what === 'press') seen.presses++;
        else if (what === 'double') seen.doubles++;
        else if (what === 'text') seen.text = line.slice('text '.length);
      }
    });
  });
  return { pad, seen, ready };
}

async function waitFor(predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate() && Date.now() < deadline) await sleep(20);
  return predicate();
}

function screenshot(display, path) {
  const env = { ...process.env, DISPLAY: display };
  const shot = spawnSync('import', ['-window', 'root', path], { env, stdio: 'inherit' });
  if (shot.status === 0) return;
  const viaXwd = spawnSync('sh', ['-c', 'xwd -root -silent | convert xwd:- "png:$0"', path], { env, stdio: 'inherit' });
  if (viaXwd.status !== 0) throw new Error('could not take a screenshot (needs imagemagick, or xwd and convert)');
}

async function main() {
  const { pad, seen, ready } = startSketchpad();
  const win = await ready;
  console.log(`sketchpad at ${win.x},${win.y} (${win.width}x${win.height})`);

  const client = new DesktopInput(helperPath);
  try {
    const probe = await client.probe();
    console.log(`displays: ${JSON.stringify(probe.displays)}`);
    const display =
      probe.displays.find((d) => win.x >= d.x && win.y >= d.y && win.x < d.x + d.width && win.y < d.y + d.height) ??
      probe.displays[0];
    await client.arm(display);
    console.log(`armed on display ${display.id}; heartbeat every second`);

    // Window coordinates to the normalised point on the armed display.
    const at = (wx, wy) => toNormalised(display, win.x + wx, win.y + wy);
    const moveTo = (wx, wy) => {
      const { x, y } = at(wx, wy);
      return client.move(x, y);
    };
    const press = (down, wx, wy) => {
      const { x, y } = at(wx, wy);
      return client.button(0, down, x, y);
    };

    // Glide in from the top-left corner.
    for (let i = 0; i <= 30; i++) {
      await moveTo(40 + i * 6, 60 + i * 4);
      await sleep(8);
    }

    // A drag that draws a wave...
    await press(true, 100, 300);
    for (let i = 0; i <= 160; i++) {
      const x = 100 + i * 3.2;
      await moveTo(x, 300 - 110 * Math.sin(i / 16));
      await sleep(6);
    }
    await press(false, 612, 300 - 110 * Math.sin(10));

    // ...and a check mark.
    await press(true, 720, 300);
    for (let i = 0; i <= 40; i++) {
      await moveTo(720 + i * 2, 300 + i * 2.5);
      await sleep(6);
    }
    for (let i = 0; i <= 80; i++) {
      await moveTo(800 + i * 3, 400 - i * 4.2);
      await sleep(6);
    }
    await press(false, 1040, 64);

    // A double click at one spot.
    await client.click(0, { ...at(900, 470), count: 2 });
    await sleep(100);

    // Typed text: characters that no key carries, then keys with Shift.
    await client.typeText(`${TYPED} `);
    for (const code of ['KeyO', 'KeyK', 'Digit1']) await client.keyTap(code, ['ShiftLeft']);

    await client.stop();
    console.log('stopped: everything released, disarmed');

    const ok = await waitFor(() => seen.text === EXPECTED_TEXT && seen.doubles >= 1, 5000);
    await sleep(300);
    screenshot(process.env.DISPLAY, screenshotPath);
    console.log(`screenshot saved to ${screenshotPath}`);
    console.log(`sketchpad saw ${seen.presses} presses, ${seen.doubles} double click(s), text ${JSON.stringify(seen.text)}`);
    if (!ok) {
      console.error(`expected the text ${JSON.stringify(EXPECTED_TEXT)} and a double click`);
      process.exitCode = 1;
    }
  } finally {
    await client.close();
    pad.kill('SIGTERM');
  }
}

main().catch((err) => {
  console.error(`demo failed: ${err.stack ?? err}`);
  process.exit(1);
});
