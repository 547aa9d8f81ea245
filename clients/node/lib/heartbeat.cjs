'use strict';
// The automatic heartbeat while the helper is armed: one beat every
// interval, never a second while one is unanswered (more lines would only
// queue behind a slow helper), and none while the application has paused
// it. The timer never keeps the Node process alive by itself. What a beat
// sends, and what its failure means, is the client's.

const { HEARTBEAT_WINDOW_MS } = require('./constants.cjs');
const { InvalidOptionError } = require('./errors.cjs');

const SYSTEM_TIMERS = { setInterval, clearInterval };

class Heartbeat {
  #intervalMs;
  #beat;
  #timers;
  #timer = null;
  #paused = false;
  #inFlight = false;

  // `beat()` sends one heartbeat and returns a promise that settles with its
  // answer, or undefined when nothing can be sent now; its failures are its
  // own to report. `timers` replaces setInterval and clearInterval (tests).
  constructor(intervalMs, beat, timers = SYSTEM_TIMERS) {
    if (!(typeof intervalMs === 'number' && intervalMs > 0 && intervalMs < HEARTBEAT_WINDOW_MS)) {
      throw new InvalidOptionError(`heartbeatIntervalMs must lie between 0 and ${HEARTBEAT_WINDOW_MS} (exclusive), got ${String(intervalMs)}`);
    }
    this.#intervalMs = intervalMs;
    this.#beat = beat;
    this.#timers = timers;
  }

  get paused() {
    return this.#paused;
  }

  get running() {
    return this.#timer !== null;
  }

  // Starts beating unless paused or already beating.
  start() {
    if (this.#paused || this.#timer) return;
    this.#timer = this.#timers.setInterval(() => this.#tick(), this.#intervalMs);
    this.#timer?.unref?.();
  }

  stop() {
    if (this.#timer) this.#timers.clearInterval(this.#timer);
    this.#timer = null;
  }

  // Stops, and keeps start() from beating again until resume().
  pause() {
    this.#paused = true;
    this.stop();
  }

  // Lets start() beat again; it does not start by itself.
  resume() {
    this.#paused = false;
  }

  #tick() {
    if (this.#inFlight) return;
    const answered = this.#beat();
    if (answered === undefined) return;
    this.#inFlight = true;
    const done = () => {
      this.#inFlight = false;
    };
    answered.then(done, done);
  }
}

module.exports = { Heartbeat };
