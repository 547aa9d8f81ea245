// The client driving the real helper on a private Xvfb server: arming, the
// automatic heartbeat over a long stretch, the window running out once the
// heartbeat stops, and input that reaches the display.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { CallAbortedError, DesktopInputError, LocalCommandError, toNormalised } from '../index.js';
import { BIN, HEIGHT, WIDTH, hasXvfb, longText, runParent, useXvfb } from './support.js';

// The demo window, built next to the helper (scripts/test builds it); it
// reports clicks and the text typed into it.
const SKETCHPAD = path.join(path.dirname(BIN), 'desktop-input-sketchpad');
const hasSketchpad = fs.existsSync(SKETCHPAD);

const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;
const hasXmodmap = spawnSync('sh', ['-c', 'command -v xmodmap'], { stdio: 'ignore' }).status === 0;


describe('under Xvfb', { skip: hasXvfb ? false : 'Xvfb is not installed' }, () => {
  const xvfb = useXvfb();
  const client = () => xvfb.client();
  const armedClient = () => xvfb.armedClient();

  function pointer() {
    const r = spawnSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const x = Number(/X=(\d+)/.exec(r.stdout)?.[1]);
    const y = Number(/Y=(\d+)/.exec(r.stdout)?.[1]);
    return { x, y };
  }

  test('probe lists the screen; the display record arms as listed', async () => {
    const c = client();
    const probe = await c.probe();
    assert.deepEqual(probe.displays, [{ id: probe.displays[0].id, x: 0, y: 0, width: WIDTH, height: HEIGHT }]);
    assert.equal((await c.permission()).permission, true);
    await c.arm(probe.displays[0]);
    assert.equal(c.armed, true);
    const wrong = { ...probe.displays[0], width: WIDTH + 1 };
    const err = await c.arm(wrong).catch((e) => e);
    assert.ok(err instanceof DesktopInputError);
    assert.equal(err.code, 'display_mismatch');
    assert.equal(c.armed, false);
  });

  test('moves, a click, a wheel turn, keys and text reach the display', async () => {
    const c = await armedClient();
    // Corners and the middle: x maps onto 0..width-1, y onto 0..height-1.
    const points = [
      [0, 0],
      [1, 1],
      [0.25, 0.5],
    ];
    for (const [x, y] of points) {
      const r = await c.move(x, y);
      assert.equal(r.ok, true);
      if (hasXdotool) {
        const p = pointer();
        assert.ok(Math.abs(p.x - x * (WIDTH - 1)) <= 1, `x ${p.x} for ${x}`);
        assert.ok(Math.abs(p.y - y * (HEIGHT - 1)) <= 1, `y ${p.y} for ${y}`);
      }
    }
    await c.button(0, true, 0.25, 0.5);
    await c.move(0.3, 0.5); // a drag while the button is held
    await c.button(0, false, 0.3, 0.5);
    await c.wheel(0, 120, 0.3, 0.5);
    await c.key('ShiftLeft', true);
    await c.key('KeyA', true);
    await c.key('KeyA', false);
    await c.key('ShiftLeft', false);
    await c.text('héllo wörld ✓');
    assert.equal(c.armed, true);
    const disarmed = new Promise((resolve) => c.once('disarm', resolve));
    const stopped = await c.stop();
    assert.equal(c.armed, false);
    assert.equal(await disarmed, stopped);
    // Gives its borrowed keycodes back before later tests type.
    await c.close();
  });

  describe('the heartbeat', { concurrency: true }, () => {
    test('four 1024-byte texts written at once are all typed: the window outlasts the queue', { timeout: 60000 }, async () => {
      const c = await armedClient();
      const beats = [];
      c.on('heartbeatError', (e) => beats.push(e));
      const texts = [0, 1, 2, 3].map(longText);
      for (const t of texts) assert.equal(Buffer.byteLength(t), 1024);
      const started = Date.now();
      const answers = await Promise.all(texts.map((t) => c.text(t)));
      const took = Date.now() - started;
      for (const r of answers) assert.equal(r.ok, true);
      assert.deepEqual(beats, []);
      assert.equal(c.armed, true, `disarmed after ${took} ms`);
      assert.equal((await c.move(0.5, 0.5)).ok, true);
      // A helper gives borrowed keycodes back only a while after their last
      // use; the next test's helper needs them.
      await c.close();
    });

    test('keeps the helper armed across 10 s', { timeout: 30000 }, async () => {
      const c = await armedClient();
      const failures = [];
      c.on('heartbeatError', (e) => failures.push(e));
      await sleep(10000);
      const r = await c.move(0.5, 0.5);
      assert.equal(r.ok, true);
      assert.equal(c.armed, true);
      assert.deepEqual(failures, []);
    });

    test('stops after a failed call has disarmed the helper', { timeout: 30000 }, async () => {
      const c = await armedClient();
      const beats = [];
      c.on('heartbeatError', (e) => beats.push(e));
      const err = await c.move(2, 0).catch((e) => e);
      assert.equal(err.code, 'invalid_input');
      assert.equal(c.armed, false);
      // Were the heartbeat still running, its "not_armed" answers would show.
      await sleep(2500);
      assert.deepEqual(beats, []);
      assert.equal((await c.heartbeat().catch((e) => e)).code, 'not_armed');
    });

    test('once paused, the window runs out and input gets "not_armed"', { timeout: 30000 }, async () => {
      const c = await armedClient();
      const disarmed = new Promise((resolve) => c.once('disarm', resolve));
      c.pauseHeartbeat();
      await sleep(3500);
      const err = await c.move(0.5, 0.5).catch((e) => e);
      assert.ok(err instanceof DesktopInputError, String(err));
      assert.equal(err.code, 'not_armed');
      assert.equal((await disarmed).error, 'not_armed');
      assert.equal(c.armed, false);
      // A new arm starts the heartbeat again.
      c.resumeHeartbeat();
      const probe = await c.probe();
      await c.arm(probe.displays[0]);
      assert.equal(c.armed, true);
    });
  });

  test('an unknown key or a bad text is refused here and the session stays armed', async () => {
    const c = await armedClient();
    for (const code of ['CapsLock', 'F13', 'Numpad0', 'keya']) {
      const err = await c.key(code, true).catch((e) => e);
      assert.ok(err instanceof LocalCommandError, String(err));
      assert.equal(err.code, 'invalid_key');
    }
    assert.equal((await c.text('one\ntwo').catch((e) => e)).code, 'invalid_text');
    assert.equal(c.armed, true);
    assert.equal((await c.heartbeat()).ok, true);
    assert.equal((await c.key('KeyA', true)).ok, true);
    assert.equal((await c.key('KeyA', false)).ok, true);
  });

  test('with the heartbeat paused, a text gets no heartbeat of the client before it', { timeout: 30000 }, async () => {
    const c = await armedClient();
    c.pauseHeartbeat();
    await sleep(2000);
    assert.equal((await c.text('x')).ok, true);
    // 3 s after the arm: had a heartbeat gone before the text, the window
    // would still be open.
    await sleep(1200);
    const err = await c.move(0.5, 0.5).catch((e) => e);
    assert.equal(err.code, 'not_armed');
    await c.close();
  });

  test('a call that times out after it was written leaves the stream in step', { timeout: 30000 }, async () => {
    const c = await armedClient();
    // Twenty characters without a key take one keycode round, about 300 ms.
    const slow = Array.from({ length: 20 }, (_, i) => String.fromCodePoint(0x5000 + i)).join('');
    const err = await c.text(slow, { timeoutMs: 20 }).catch((e) => e);
    assert.ok(err instanceof CallAbortedError, String(err));
    assert.deepEqual([err.code, err.sent], ['timed_out', true]);
    // The text's answer comes later and is dropped; this one gets its own.
    const r = await c.move(0.25, 0.25);
    assert.equal(r.ok, true);
    assert.equal(c.armed, true);
    await c.close();
  });

  describe('a parent that types and exits', { skip: hasXmodmap ? false : 'xmodmap is not installed' }, () => {
    function keymap() {
      const r = spawnSync('xmodmap', ['-pke'], { env: xvfb.env, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout;
    }
    // The parent types characters that borrow keycodes, says so, and leaves
    // at once: through process.exit, or by reaching its end after unref().
    const endings = [
      { name: 'process.exit', setup: '', end: 'process.exit(0);' },
      { name: 'the end of the program after unref()', setup: 'client.unref();', end: '' },
    ];
    for (const { name, setup, end } of endings) {
      test(`leaves the keymap as it was (${name})`, { timeout: 30000 }, async () => {
        const before = keymap();
        const work = `
          const { displays } = await client.probe();
          await client.arm(displays[0]);
          await client.typeText('✓ ☃ ∑ élan');
        `;
        const { code, endedAfterMs: waited } = await runParent({ env: xvfb.env, setup, work, end });
        assert.equal(code, 0);
        // The exit hook waited for the helper, which gave every borrowed
        // keycode back before it ended...
        assert.equal(keymap(), before);
        // ...and no longer: it stops waiting when the helper is gone, well
        // before its 4 s bound.
        assert.ok(waited < 3000, `the parent took ${waited} ms to exit`);
      });
    }
  });

  describe('with the demo window', { skip: hasSketchpad ? false : `no ${SKETCHPAD}` }, () => {
    let pad;
    let win;
    const seen = { presses: 0, doubles: 0, text: '' };

    before(async () => {
      pad = spawn(SKETCHPAD, [], { env: xvfb.env, stdio: ['ignore', 'pipe', 'ignore'] });
      let rest = '';
      win = await new Promise((resolve, reject) => {
        pad.on('exit', (code) => reject(new Error(`sketchpad exited (${code})`)));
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
    });

    after(() => {
      pad?.removeAllListeners('exit');
      pad?.kill('SIGTERM');
    });

    async function waitFor(predicate, what) {
      const deadline = Date.now() + 5000;
      while (!predicate()) {
        if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; saw ${JSON.stringify(seen)}`);
        await sleep(10);
      }
    }

    test('click, keyTap and typeText reach the window', { timeout: 30000 }, async () => {
      const c = await armedClient();
      const display = (await c.probe()).displays[0];
      const { x, y } = toNormalised(display, win.x + 500, win.y + 400);
      await c.move(x, y);
      await c.click(0, { count: 2 });
      await waitFor(() => seen.doubles === 1 && seen.presses === 2, 'a double click');
      await c.click(0, { x, y });
      await waitFor(() => seen.presses === 3, 'a third press');
      assert.equal(seen.doubles, 1);

      await c.keyTap('KeyH', ['ShiftLeft']);
      await c.keyTap('KeyI');
      await waitFor(() => seen.text === 'Hi', '"Hi"');
      // Longer than one text command (1024 bytes would end inside the 256th
      // emoji), with line breaks and a tab as keys (the window shows neither).
      const long = `a${'😀'.repeat(300)}é✓`;
      const answers = await c.typeText(`${long}\n-\r\n-\t!`, { keys: true });
      // Two texts for the long part, Enter, '-', Enter, '-', Tab, '!'.
      assert.equal(answers.length, 2 + 2 + 1 + 2 + 1 + 2 + 1);
      await waitFor(() => seen.text === `Hi${long}--!`, 'the typed text');
      assert.deepEqual(c.held, { keys: [], buttons: [] });
      await c.keyTap('Backspace');
      await waitFor(() => seen.text === `Hi${long}--`, 'a Backspace');
      await c.close();
    });

    test('restart() releases what a killed helper left pressed', { timeout: 30000 }, async () => {
      const c = await armedClient();
      await c.key('ShiftLeft', true);
      await c.key('ControlLeft', true);
      await c.key('ControlLeft', false);
      assert.deepEqual(c.held, { keys: ['ShiftLeft'], buttons: [] });
      c.child.kill('SIGKILL'); // no chance to release: the X server keeps Shift down
      await c.exited;
      assert.deepEqual(c.held, { keys: ['ShiftLeft'], buttons: [] });
      const r = await c.restart();
      assert.equal(r.ok, true);
      assert.deepEqual(c.held, { keys: [], buttons: [] });
      const { displays } = await c.probe();
      await c.arm(displays[0]);
      const typed = seen.text;
      await c.keyTap('KeyB');
      await waitFor(() => seen.text === `${typed}b`, 'a lower-case b');
    });
  });
});
