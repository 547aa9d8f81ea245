// The client under load and failure on a private Xvfb server of its own (a
// helper killed mid-text keeps its borrowed keycodes from other tests'
// helpers): a long queue keeps the session armed, a failed text is one
// failure that says what was typed, and background failures reach 'error'.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { DesktopInputError, HelperExitedError } from '../index.js';
import { hasXvfb, longText, useXvfb } from './support.js';

describe('under load and failure', { skip: hasXvfb ? false : 'Xvfb is not installed' }, () => {
  const xvfb = useXvfb();
  const armedClient = () => xvfb.armedClient();

  test('150,000 moves queued at once all arrive: the heartbeat goes ahead of the queue', { timeout: 180000 }, async () => {
    const c = await armedClient();
    const beats = [];
    c.on('heartbeatError', (e) => beats.push(e));
    // More than the helper posts within one 3 s window here; on a slower
    // machine the queue only lasts longer.
    const count = 150000;
    const results = await Promise.allSettled(Array.from({ length: count }, (_, i) => c.move((i % 1000) / 1000, 0.5)));
    const failed = results.filter((r) => r.status === 'rejected');
    assert.equal(failed.length, 0, `${failed.length} failed, the first: ${failed[0]?.reason}`);
    assert.deepEqual(beats, []);
    assert.equal(c.armed, true);
  });

  test('a text that fails is one failure, and says how much was typed', { timeout: 60000 }, async () => {
    const c = await armedClient();
    const beats = [];
    const errors = [];
    c.on('heartbeatError', (e) => beats.push(e));
    c.on('error', (e) => errors.push(e));
    const recovered = new Promise((resolve) => c.once('recover', resolve));
    const s = [0, 1, 2, 3].map(longText).join('');
    // Killed as soon as the first text is answered (a heartbeat goes
    // before each text, so that is the second answer after the arm).
    const child = c.child;
    let answers = 0;
    child.stdout.on('data', (chunk) => {
      answers += chunk.split('\n').filter((l) => l.includes('"ok":true')).length;
      if (answers >= 2) child.kill('SIGKILL');
    });
    const err = await c.typeText(s).catch((e) => e);
    assert.ok(err instanceof HelperExitedError, String(err));
    const { typed } = err;
    assert.ok(typed, 'the rejection carries what was typed');
    assert.equal(typed.text, s.slice(0, typed.length));
    assert.equal(typed.bytes, Buffer.byteLength(typed.text));
    assert.equal(typed.bytes % 1024, 0, 'whole texts were confirmed');
    assert.ok(typed.bytes >= 1024 && typed.bytes < 4096, `typed ${typed.bytes} bytes`);
    // The new helper released what the dead one may have held.
    assert.equal((await recovered).ok, true);
    assert.deepEqual(beats, []);
    assert.deepEqual(errors, []);
  });

  test('a failed text answered by the helper is one failure, not one per queued heartbeat', { timeout: 60000 }, async () => {
    const c = await armedClient();
    const beats = [];
    c.on('heartbeatError', (e) => beats.push(e));
    // The window runs out without the client knowing; the texts behind the
    // first then all fail, each after a heartbeat of the client's own.
    c.pauseHeartbeat();
    await sleep(4500); // the helper's 3 s window runs out, with room for a late timer
    c.resumeHeartbeat();
    const err = await c.typeText('é'.repeat(3000)).catch((e) => e);
    assert.ok(err instanceof DesktopInputError, String(err));
    assert.equal(err.code, 'not_armed');
    assert.deepEqual(err.typed, { length: 0, bytes: 0, text: '' });
    assert.equal(beats.length <= 1, true, `${beats.length} heartbeat failures for one failed text`);
  });

  test("a failing automatic heartbeat is an 'error' event too, once", { timeout: 30000 }, async () => {
    const c = await armedClient();
    const errors = [];
    const beats = [];
    c.on('heartbeatError', (e) => beats.push(e));
    const first = new Promise((resolve) => c.on('error', (e) => resolve(errors.push(e))));
    c.pauseHeartbeat();
    await sleep(4500); // the helper's 3 s window runs out, with room for a late timer
    c.resumeHeartbeat();
    await first;
    assert.equal(errors[0].code, 'not_armed');
    assert.equal(beats[0], errors[0]);
    assert.equal(c.armed, false);
    // Disarmed, the heartbeat stops: no second one.
    assert.equal((await c.heartbeat().catch((e) => e)).code, 'not_armed');
    assert.equal(errors.length, 1);
  });
});
