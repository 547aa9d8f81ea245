// One 'abort' listener per AbortSignal however many calls wait on it, and
// every waiting call told once when it fires.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { onSignalAbort, offSignalAbort } = require('../lib/signals.cjs');

test('many callbacks on one signal add one listener; abort calls each once, in order', () => {
  const controller = new AbortController();
  const { signal } = controller;
  const called = [];
  for (let i = 0; i < 100; i++) onSignalAbort(signal, () => called.push(i));
  assert.equal(getEventListeners(signal, 'abort').length, 1);
  controller.abort();
  assert.deepEqual(called, Array.from({ length: 100 }, (_, i) => i));
  controller.abort(); // a second abort is no event
  assert.equal(called.length, 100);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
});

test('a callback taken off is not called; the others still are', () => {
  const controller = new AbortController();
  const called = [];
  const first = () => called.push('first');
  const second = () => called.push('second');
  onSignalAbort(controller.signal, first);
  onSignalAbort(controller.signal, second);
  offSignalAbort(controller.signal, first);
  // Taking off what was never put on, or from a signal never watched, is harmless.
  offSignalAbort(controller.signal, () => {});
  offSignalAbort(new AbortController().signal, first);
  controller.abort();
  assert.deepEqual(called, ['second']);
});

test('with every callback taken off, the signal keeps its one listener, and takes new callbacks', () => {
  const controller = new AbortController();
  const called = [];
  const gone = () => called.push('gone');
  onSignalAbort(controller.signal, gone);
  offSignalAbort(controller.signal, gone);
  onSignalAbort(controller.signal, () => called.push('later'));
  assert.equal(getEventListeners(controller.signal, 'abort').length, 1);
  controller.abort();
  assert.deepEqual(called, ['later']);
});

test('signals are watched apart', () => {
  const a = new AbortController();
  const b = new AbortController();
  const called = [];
  onSignalAbort(a.signal, () => called.push('a'));
  onSignalAbort(b.signal, () => called.push('b'));
  a.abort();
  assert.deepEqual(called, ['a']);
  b.abort();
  assert.deepEqual(called, ['a', 'b']);
});
