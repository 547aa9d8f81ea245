// The first-in first-out queue the client keeps its calls in, against an
// array doing the same, across the compaction of its consumed front.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { seededRandom } from './support.js';

const require = createRequire(import.meta.url);
const { Fifo } = require('../lib/queue.cjs');

test('an empty queue has nothing to peek at, shift or drain', () => {
  const q = new Fifo();
  assert.equal(q.length, 0);
  assert.equal(q.peek(), undefined);
  assert.equal(q.shift(), undefined);
  assert.deepEqual(q.drain(), []);
  // Shifting an empty queue did not move its front past what comes next.
  q.push('a');
  assert.equal(q.length, 1);
  assert.equal(q.peek(), 'a');
  assert.equal(q.shift(), 'a');
});

test('holds falsy items as items', () => {
  const q = new Fifo();
  for (const item of [0, '', null, false]) q.push(item);
  assert.equal(q.length, 4);
  assert.deepEqual([q.shift(), q.shift(), q.shift(), q.shift()], [0, '', null, false]);
  assert.equal(q.length, 0);
});

test('keeps order across the compaction of its consumed front', () => {
  // Compaction starts once 1024 items are consumed and they are half of
  // what it holds: run past it several times while pushing between shifts.
  const q = new Fifo();
  let pushed = 0;
  let shifted = 0;
  for (let round = 0; round < 6; round++) {
    for (let i = 0; i < 1500; i++) q.push(pushed++);
    for (let i = 0; i < 1400; i++) assert.equal(q.shift(), shifted++);
    assert.equal(q.length, pushed - shifted);
    assert.equal(q.peek(), shifted);
  }
  const rest = q.drain();
  assert.deepEqual(rest, Array.from({ length: pushed - shifted }, (_, i) => shifted + i));
  assert.equal(q.length, 0);
  q.push('after');
  assert.deepEqual(q.drain(), ['after']);
});

test('random pushes, shifts and drains match an array', (t) => {
  const random = seededRandom(t);
  const q = new Fifo();
  const model = [];
  let next = 0;
  for (let step = 0; step < 50000; step++) {
    const r = random.below(1000);
    if (r < 550) {
      // Runs of pushes and of shifts, so that the queue grows long and
      // empties again.
      for (let n = random.below(40); n >= 0; n--) {
        q.push(next);
        model.push(next++);
      }
    } else if (r < 999) {
      for (let n = random.below(40); n >= 0; n--) assert.equal(q.shift(), model.shift(), `step ${step}, seed ${random.seed}`);
    } else {
      assert.deepEqual(q.drain(), model.splice(0), `step ${step}, seed ${random.seed}`);
    }
    assert.equal(q.length, model.length, `step ${step}, seed ${random.seed}`);
    assert.equal(q.peek(), model[0], `step ${step}, seed ${random.seed}`);
  }
});
