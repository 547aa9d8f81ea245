// The client under load and failure on a private Xvfb server of its own (a
// helper killed mid-text keeps its borrowed keycodes from other tests'
// helpers): a long queue keeps the session armed, a failed text is one
// failure that says what was typed and what may still be, and background
// failures reach 'error'.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import { CallAbortedError, DesktopInputError, HelperExitedError } from '../index.js';
import { hasXvfb, longText, useXvfb } from './support.js';

// Resolves once every thread of process `pid` is stopped (state T).
async function stopped(pid) {
  const states = () =>
    fs.readdirSync(`/proc/${pid}/task`).map((tid) => {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    });
  while (!states().every((s) => s === 'T')) await sleep(5);
}

describe('under load and failure', { skip: hasXvfb ? false : 'Xvfb is not installed' }, () => {
  const xvfb = useXvfb();
  const armedClient = () => xvfb.armedClient();

  test('150,000 moves queued at once all arrive, in order: the heartbeat goes ahead of the queue', { timeout: 180000 }, async () => {
    const c = xvfb.client();
    const { displays } = await c.probe();
    const beats = [];
    c.on('heartbeatError', (e) => beats.push(e));
    // Queuing takes the event loop for a while (about 300 ms here, far longer
    // on a starved machine), and no heartbeat can leave meanwhile. So the
    // helper is stopped before the arm is queued and let go once the moves
    // are queued behind it: its window starts after the queue is complete,
    // however long that took, and only the heartbeat keeps it open.
    process.kill(c.pid, 'SIGSTOP');
    await stopped(c.pid);
    const armed = c.arm(displays[0]);
    // About 2 s of posting for the helper here unloaded; under load the
    // queue outlasts its 3 s window.
    const count = 150000;
    const moves = Array.from({ length: count }, (_, i) => c.move((i % 1000) / 1000, 0.5));
    process.kill(c.pid, 'SIGCONT');
    const arm = await armed;
    const results = await Promise.allSettled(moves);
    const failed = results.filter((r) => r.status === 'rejected');
    assert.equal(failed.length, 0, `${failed.length} failed, the first: ${failed[0]?.reason}`);
    // Answered in the order queued, behind the arm (heartbeats may go
    // between).
    let previous = arm.id;
    for (const [i, r] of results.entries()) {
      assert.ok(r.value.id > previous, `move ${i} answered as ${r.value.id} after ${previous}`);
      previous = r.value.id;
    }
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
    // The text in flight when the helper was killed: one whole command.
    assert.equal(typed.unconfirmed.text, s.slice(typed.length, typed.length + typed.unconfirmed.length));
    assert.equal(typed.unconfirmed.bytes, 1024);
    // The new helper released what the dead one may have held.
    assert.equal((await recovered).ok, true);
    assert.deepEqual(beats, []);
    assert.deepEqual(errors, []);
  });

  test('a text refused by a stopped server: typed is what was confirmed, unconfirmed the text refused', { timeout: 60000 }, async () => {
    const c = await armedClient();
    const s = [0, 1, 2, 3].map(longText).join('');
    // The server stopped as soon as the first text is answered (a heartbeat
    // goes before each text, so that is the second answer after the arm):
    // the second text, still typing, is refused.
    const child = c.child;
    let answers = 0;
    let stopped = false;
    child.stdout.on('data', (chunk) => {
      answers += chunk.split('\n').filter((l) => l.includes('"ok":true')).length;
      if (answers >= 2 && !stopped) stopped = process.kill(xvfb.serverPid, 'SIGSTOP');
    });
    let err;
    try {
      err = await c.typeText(s).catch((e) => e);
    } finally {
      process.kill(xvfb.serverPid, 'SIGCONT');
    }
    assert.ok(err instanceof DesktopInputError, String(err));
    assert.equal(err.code, 'input_denied');
    const first = longText(0);
    const second = longText(1);
    assert.deepEqual(err.typed, {
      length: first.length,
      bytes: 1024,
      text: first,
      unconfirmed: { length: second.length, bytes: 1024, text: second },
    });
  });

  test('a text given up after its lines were written: all of them may still be typed', { timeout: 60000 }, async () => {
    const c = await armedClient();
    const s = [0, 1].map(longText).join('');
    // The first text alone takes longer than that: its rounds of borrowed
    // keycodes each wait for the keymap to settle.
    const err = await c.typeText(s, { timeoutMs: 300 }).catch((e) => e);
    assert.ok(err instanceof CallAbortedError, String(err));
    assert.equal(err.sent, true);
    assert.deepEqual(err.typed, { length: 0, bytes: 0, text: '', unconfirmed: { length: s.length, bytes: 2048, text: s } });
    await c.close();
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
    assert.deepEqual(err.typed, { length: 0, bytes: 0, text: '', unconfirmed: { length: 0, bytes: 0, text: '' } });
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
