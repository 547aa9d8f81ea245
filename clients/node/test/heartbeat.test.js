// The automatic heartbeat on a fake clock: when it beats, that one beat at
// most is unanswered, pausing, and the interval it accepts.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Heartbeat } = require('../lib/heartbeat.cjs');
const { HEARTBEAT_WINDOW_MS } = require('../lib/constants.cjs');
const { InvalidOptionError } = require('../lib/errors.cjs');

// setInterval and clearInterval on a clock that moves only when told.
class FakeTimers {
  now = 0;
  #timers = new Set();

  setInterval = (fn, ms) => {
    const timer = { fn, ms, due: this.now + ms, unrefd: false, unref: () => (timer.unrefd = true) };
    this.#timers.add(timer);
    return timer;
  };

  clearInterval = (timer) => {
    this.#timers.delete(timer);
  };

  get active() {
    return [...this.#timers];
  }

  // Runs every timer due within `ms`, in time order. As in the event loop,
  // what promises have settled runs first, and before every next timer.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settled();
      const next = [...this.#timers].sort((a, b) => a.due - b.due)[0];
      if (!next || next.due > end) break;
      this.now = next.due;
      next.due += next.ms;
      next.fn();
    }
    this.now = end;
    await settled();
  }
}

function settled() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A beat that records when it was sent and is answered when the test says.
function recorder(timers) {
  const beats = [];
  const beat = () => {
    let answer;
    let fail;
    const promise = new Promise((resolve, reject) => {
      answer = resolve;
      fail = reject;
    });
    beats.push({ at: timers.now, answer, fail });
    return promise;
  };
  return { beats, beat };
}

describe('the heartbeat', () => {
  test('beats once an interval from start() until stop(), on a timer that keeps nothing alive', async () => {
    const timers = new FakeTimers();
    const { beats, beat } = recorder(timers);
    const heartbeat = new Heartbeat(1000, () => {
      const p = beat();
      beats.at(-1).answer();
      return p;
    }, timers);
    await timers.advance(5000);
    assert.deepEqual(beats, [], 'nothing before start()');
    heartbeat.start();
    heartbeat.start(); // a second start adds no second timer
    assert.equal(timers.active.length, 1);
    assert.equal(timers.active[0].unrefd, true);
    assert.equal(heartbeat.running, true);
    await timers.advance(3500);
    assert.deepEqual(beats.map((b) => b.at), [6000, 7000, 8000]);
    heartbeat.stop();
    assert.equal(heartbeat.running, false);
    assert.deepEqual(timers.active, []);
    await timers.advance(5000);
    assert.equal(beats.length, 3);
  });

  test('never has two beats unanswered: a slow answer skips the ticks while it waits', async () => {
    const timers = new FakeTimers();
    const { beats, beat } = recorder(timers);
    const heartbeat = new Heartbeat(500, beat, timers);
    heartbeat.start();
    await timers.advance(2000);
    assert.deepEqual(beats.map((b) => b.at), [500]);
    beats[0].answer();
    await timers.advance(1000);
    assert.deepEqual(beats.map((b) => b.at), [500, 2500]);
    // A failed beat is answered too: the next tick beats again.
    beats[1].fail(new Error('not_armed'));
    await timers.advance(500);
    assert.deepEqual(beats.map((b) => b.at), [500, 2500, 3500]);
  });

  test('a tick with nothing to send leaves no beat waiting', async () => {
    const timers = new FakeTimers();
    let calls = 0;
    const heartbeat = new Heartbeat(1000, () => {
      calls++;
      return undefined;
    }, timers);
    heartbeat.start();
    await timers.advance(3000);
    assert.equal(calls, 3);
  });

  test('paused, start() does nothing until resume(); resume() alone does not start', async () => {
    const timers = new FakeTimers();
    const { beats, beat } = recorder(timers);
    const heartbeat = new Heartbeat(1000, beat, timers);
    heartbeat.start();
    heartbeat.pause();
    assert.equal(heartbeat.paused, true);
    assert.deepEqual(timers.active, []);
    heartbeat.start();
    await timers.advance(3000);
    assert.deepEqual(beats, []);
    heartbeat.resume();
    assert.equal(heartbeat.paused, false);
    await timers.advance(3000);
    assert.deepEqual(beats, []);
    heartbeat.start();
    await timers.advance(1000);
    assert.deepEqual(beats.map((b) => b.at), [7000]);
  });

  test('stop() while a beat is unanswered: after a new start() the next tick waits for it', async () => {
    const timers = new FakeTimers();
    const { beats, beat } = recorder(timers);
    const heartbeat = new Heartbeat(1000, beat, timers);
    heartbeat.start();
    await timers.advance(1000);
    heartbeat.stop();
    heartbeat.start();
    await timers.advance(2000);
    assert.equal(beats.length, 1);
    beats[0].answer();
    await timers.advance(1000);
    assert.equal(beats.length, 2);
  });

  test('the interval must lie strictly between 0 and the helper window', () => {
    const rows = [
      // [interval, accepted]
      [1, true],
      [HEARTBEAT_WINDOW_MS - 1, true],
      [0.5, true], // fractions are timer delays too
      [0, false],
      [-5, false],
      [HEARTBEAT_WINDOW_MS, false], // the window would run out between beats
      [Number.NaN, false],
      [Infinity, false],
      ['1000', false],
      [undefined, false],
    ];
    for (const [interval, accepted] of rows) {
      const make = () => new Heartbeat(interval, () => undefined, new FakeTimers());
      if (accepted) assert.doesNotThrow(make, String(interval));
      else assert.throws(make, (err) => err instanceof InvalidOptionError && err.code === 'invalid_option', String(interval));
    }
  });
});
