'use strict';
// What the client has pressed and not seen released, from the lines it sent
// and the answers it got. `keys` and `buttons` may name more than the helper
// holds, never less, so they are safe to pass to cleanup.
//
// A press counts from when it is queued: `confirmed` holds presses the
// helper answered (or may have carried out), `unanswered` counts presses on
// their way, so that a failure, which releases everything the helper held,
// clears the first in O(1) without walking the queue.

class HeldInput {
  #confirmedKeys = new Set();
  #confirmedButtons = new Set();
  #unansweredKeys = new Map();
  #unansweredButtons = new Map();

  get keys() {
    return union(this.#confirmedKeys, this.#unansweredKeys);
  }

  get buttons() {
    return union(this.#confirmedButtons, this.#unansweredButtons);
  }

  // A press or release was queued.
  queued(event) {
    const [, unanswered] = this.#maps(event);
    if (unanswered && event.down) unanswered.set(id(event), (unanswered.get(id(event)) ?? 0) + 1);
  }

  // A queued press never went out (aborted, or the helper ended first).
  withdrawn(event) {
    const [, unanswered] = this.#maps(event);
    if (unanswered && event.down) decrement(unanswered, id(event));
  }

  // A press or release was answered. `released` says the answer shows the
  // helper released everything (a failure other than "input_denied").
  answered(event, ok, released) {
    const [confirmed, unanswered] = this.#maps(event);
    if (!confirmed) return;
    if (event.down) {
      decrement(unanswered, id(event));
      if (ok || !released) confirmed.add(id(event));
    } else if (ok) {
      confirmed.delete(id(event));
    }
  }

  // A written press whose answer will never come: the helper may have
  // carried it out before it ended.
  unknown(event) {
    const [confirmed, unanswered] = this.#maps(event);
    if (!confirmed || !event.down) return;
    decrement(unanswered, id(event));
    confirmed.add(id(event));
  }

  // The helper released everything it held; presses still on their way
  // are not released by that.
  releasedAll() {
    this.#confirmedKeys.clear();
    this.#confirmedButtons.clear();
  }

  #maps(event) {
    if (event.type === 'key') return [this.#confirmedKeys, this.#unansweredKeys];
    if (event.type === 'button') return [this.#confirmedButtons, this.#unansweredButtons];
    return [];
  }
}

function id(event) {
  return event.type === 'key' ? event.code : event.button;
}

function decrement(map, key) {
  const n = map.get(key);
  if (n === undefined) return;
  if (n <= 1) map.delete(key);
  else map.set(key, n - 1);
}

function union(set, map) {
  if (map.size === 0) return [...set];
  const all = new Set(set);
  for (const k of map.keys()) all.add(k);
  return [...all];
}

module.exports = { HeldInput };
