'use strict';
// The lines on their way to one helper: written at once while its input
// pipe takes them, queued while it is full, and in flight until answered.
// Ids are given as lines are written, so that they keep increasing on the
// wire when the heartbeat goes ahead of the queue (the urgent slot). Every
// step costs the same however long the queue is.

const { MAX_LINE_BYTES } = require('./constants.cjs');
const { LocalCommandError } = require('./errors.cjs');
const { Fifo } = require('./queue.cjs');

class CommandStream {
  #helper;
  #nextId;
  #onRefused;
  #outbox = new Fifo(); // calls whose lines wait for the pipe (aborted ones stay, marked)
  #unwritten = 0; // calls in the outbox still to be written
  #urgent = null; // a heartbeat that goes before the outbox
  #inflight = new Fifo(); // calls written, in order, whose answers are to come
  #blocked = false;

  // `onRefused(call, err)`: a queued call whose line grew over the limit
  // while it waited (its id gained a digit); it was not written.
  constructor(helper, nextId, onRefused) {
    this.#helper = helper;
    this.#nextId = nextId;
    this.#onRefused = onRefused;
  }

  get nextId() {
    return this.#nextId;
  }

  // Lines still to be written, the urgent one included.
  get pendingWrites() {
    return this.#unwritten + (this.#urgent ? 1 : 0);
  }

  // Calls still to be written or answered.
  get pendingCalls() {
    return this.pendingWrites + this.#inflight.length;
  }

  // The size of a line of `bodyBytes` if it were queued now, with the id it
  // would get were nothing to go ahead of it.
  lineBytes(bodyBytes) {
    return lineBytes(this.#nextId + this.#unwritten, bodyBytes);
  }

  // Writes the call's line, or queues it (`call.urgent`: ahead of the rest).
  push(call) {
    if (!this.#blocked) this.#send(call);
    else if (call.urgent && this.#urgent === null) this.#urgent = call;
    else {
      this.#outbox.push(call);
      this.#unwritten++;
    }
  }

  // A queued call that will not be written after all.
  cancel(call) {
    call.cancelled = true;
    this.#unwritten--;
  }

  // The pipe has room again.
  flush() {
    this.#blocked = false;
    if (this.#urgent) {
      const call = this.#urgent;
      this.#urgent = null;
      this.#send(call);
    }
    while (!this.#blocked && this.#outbox.length > 0) {
      const call = this.#outbox.shift();
      if (call.cancelled) continue;
      this.#unwritten--;
      this.#send(call);
    }
  }

  // The call the next answer belongs to.
  nextAnswered() {
    return this.#inflight.shift();
  }

  // Empties the stream: the calls written and unanswered, and those never
  // written, in order.
  drain() {
    const written = this.#inflight.drain();
    const unwritten = this.#outbox.drain().filter((call) => !call.cancelled);
    if (this.#urgent) unwritten.unshift(this.#urgent);
    this.#urgent = null;
    this.#unwritten = 0;
    return { written, unwritten };
  }

  #send(call) {
    const id = this.#nextId;
    const bytes = lineBytes(id, call.bodyBytes);
    if (bytes > MAX_LINE_BYTES) {
      this.#onRefused(call, tooLong(bytes));
      return;
    }
    this.#nextId++;
    call.id = id;
    call.written = true;
    this.#inflight.push(call);
    this.#blocked = !this.#helper.write(`{"id":${id},${call.body}\n`);
  }
}

function lineBytes(id, bodyBytes) {
  return 7 + String(id).length + bodyBytes; // {"id": N , and the body
}

function tooLong(bytes) {
  return new LocalCommandError('line_too_long', `command would be ${bytes} bytes, over the helper's ${MAX_LINE_BYTES}-byte line limit`);
}

module.exports = { CommandStream, tooLong };
