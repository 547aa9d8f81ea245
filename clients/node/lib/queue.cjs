'use strict';
// A first-in first-out queue whose push and shift cost the same however long
// it is (Array.prototype.shift moves every element, so a queue of 10^5 calls
// drained one by one would cost 10^10 moves).

class Fifo {
  #items = [];
  #head = 0;

  get length() {
    return this.#items.length - this.#head;
  }

  push(item) {
    this.#items.push(item);
  }

  peek() {
    return this.#head < this.#items.length ? this.#items[this.#head] : undefined;
  }

  shift() {
    if (this.#head >= this.#items.length) return undefined;
    const item = this.#items[this.#head];
    this.#items[this.#head++] = undefined;
    // Drop the consumed front once it is half the array: amortised O(1).
    if (this.#head >= 1024 && this.#head * 2 >= this.#items.length) {
      this.#items = this.#items.slice(this.#head);
      this.#head = 0;
    }
    return item;
  }

  // Empties the queue and hands back what it held, in order.
  drain() {
    const items = this.#items.slice(this.#head);
    this.#items = [];
    this.#head = 0;
    return items;
  }
}

module.exports = { Fifo };
