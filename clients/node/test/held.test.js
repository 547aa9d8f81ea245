// What the client counts as held, from the presses and releases it queued
// and the answers they got: never less than the helper may hold.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { HeldInput } = require('../lib/held.cjs');

const press = (code) => ({ type: 'key', code, down: true });
const release = (code) => ({ type: 'key', code, down: false });
const buttonDown = (button) => ({ type: 'button', button, down: true, x: 0, y: 0 });
const buttonUp = (button) => ({ type: 'button', button, down: false, x: 0, y: 0 });

// Steps: [method, event, ...arguments]; `answered` takes ok and whether the
// answer shows the helper released everything.
function run(steps) {
  const held = new HeldInput();
  for (const [method, ...args] of steps) held[method](...args);
  return { keys: held.keys.sort(), buttons: held.buttons.sort() };
}

test('held follows presses, releases and their answers', () => {
  const A = press('KeyA');
  const rows = [
    // [what happened, keys held, buttons held]
    [[], [], []],
    // A press counts from when it is queued, before any answer.
    [[['queued', A]], ['KeyA'], []],
    [[['queued', A], ['answered', A, true, false]], ['KeyA'], []],
    // Released with success: gone.
    [[['queued', A], ['answered', A, true, false], ['queued', release('KeyA')], ['answered', release('KeyA'), true, false]], [], []],
    // A release on its way does not count as released yet.
    [[['queued', A], ['answered', A, true, false], ['queued', release('KeyA')]], ['KeyA'], []],
    // A failed release leaves the key down as far as the client knows.
    [[['queued', A], ['answered', A, true, false], ['queued', release('KeyA')], ['answered', release('KeyA'), false, false]], ['KeyA'], []],
    // A press never written is withdrawn.
    [[['queued', A], ['withdrawn', A]], [], []],
    // Refused, and the helper released everything (any failure but input_denied).
    [[['queued', A], ['answered', A, false, true]], [], []],
    // "input_denied": the press may have gone through in part.
    [[['queued', A], ['answered', A, false, false]], ['KeyA'], []],
    // Written, and the helper ended before it answered: it may be down.
    [[['queued', A], ['unknown', A]], ['KeyA'], []],
    // Two presses of one key on their way: one withdrawn, one still counts.
    [[['queued', A], ['queued', A], ['withdrawn', A]], ['KeyA'], []],
    [[['queued', A], ['queued', A], ['withdrawn', A], ['withdrawn', A]], [], []],
    // Everything released clears what was confirmed...
    [[['queued', A], ['answered', A, true, false], ['queued', buttonDown(0)], ['answered', buttonDown(0), true, false], ['releasedAll']], [], []],
    // ...but not presses still on their way, which come after it.
    [[['queued', A], ['releasedAll']], ['KeyA'], []],
    [[['queued', A], ['releasedAll'], ['answered', A, true, false]], ['KeyA'], []],
    // Keys and buttons are apart; a button is named by its number.
    [[['queued', buttonDown(2)], ['queued', press('ShiftLeft')]], ['ShiftLeft'], [2]],
    [[['queued', buttonDown(0)], ['answered', buttonDown(0), true, false], ['queued', buttonUp(0)], ['answered', buttonUp(0), true, false]], [], []],
    // A button release does not release the key of the same name or number.
    [[['queued', buttonDown(1)], ['answered', buttonDown(1), true, false], ['answered', release('1'), true, false]], [], [1]],
    // A withdrawal or answer without a press before it changes nothing.
    [[['withdrawn', A], ['queued', A]], ['KeyA'], []],
    [[['answered', release('KeyB'), true, false], ['unknown', release('KeyB')]], [], []],
    // Moves, wheel turns and texts hold nothing.
    [[['queued', { type: 'move', x: 0, y: 0 }], ['queued', { type: 'text', text: 'a' }], ['answered', { type: 'wheel', x: 0, y: 0, dx: 0, dy: 1 }, true, false]], [], []],
  ];
  for (const [i, [steps, keys, buttons]] of rows.entries()) {
    assert.deepEqual(run(steps), { keys, buttons }, `row ${i}: ${JSON.stringify(steps)}`);
  }
});

test('held lists each key and button once, however many presses are on their way', () => {
  const held = new HeldInput();
  for (let i = 0; i < 1000; i++) {
    held.queued(press('KeyA'));
    held.queued(buttonDown(0));
  }
  held.answered(press('KeyA'), true, false);
  assert.deepEqual(held.keys, ['KeyA']);
  assert.deepEqual(held.buttons, [0]);
  // The helper released everything: 999 presses of each are still to come.
  held.releasedAll();
  assert.deepEqual(held.keys, ['KeyA']);
  for (let i = 0; i < 999; i++) held.withdrawn(press('KeyA'));
  assert.deepEqual(held.keys, []);
  assert.deepEqual(held.buttons, [0]);
});
