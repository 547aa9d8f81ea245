// The client driving the real helper on a private Xvfb server: arming, the
// automatic heartbeat over a long stretch, the window running out once the
// heartbeat stops, and input that reaches the display.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { DesktopInput, DesktopInputError } from '../index.js';

const BIN = process.env.DESKTOPINPUT_BIN
  ? path.resolve(process.env.DESKTOPINPUT_BIN)
  : fileURLToPath(new URL('../../../build/desktop-input', import.meta.url));

const hasXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;
const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;

const WIDTH = 1280;
const HEIGHT = 800;

// Starts Xvfb on a free display number, which it reports on the pipe at fd 3.
function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-noreset', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 15 s')), 15000);
    server.on('error', reject);
    server.on('exit', (code, signal) => reject(new Error(`Xvfb exited early (${code ?? signal})`)));
    server.stdio[3].setEncoding('utf8');
    server.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ server, display: `:${out.trim()}` });
      }
    });
  });
}

describe('under Xvfb', { skip: hasXvfb ? false : 'Xvfb is not installed' }, () => {
  let xvfb;
  let env;
  const clients = [];

  before(async () => {
    xvfb = await startXvfb();
    env = { ...process.env, DISPLAY: xvfb.display };
    delete env.WAYLAND_DISPLAY;
  });

  after(async () => {
    await Promise.all(clients.map((c) => c.close()));
    xvfb?.server.kill('SIGTERM');
  });

  function client() {
    const c = new DesktopInput(BIN, { env });
    clients.push(c);
    return c;
  }

  async function armedClient() {
    const c = client();
    const probe = await c.probe();
    assert.equal(probe.permission, true);
    assert.equal(probe.displays?.length, 1, JSON.stringify(probe));
    await c.arm(probe.displays[0]);
    assert.equal(c.armed, true);
    return c;
  }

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
  });

  describe('the heartbeat', { concurrency: true }, () => {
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
});
