'use strict';
// One 'abort' listener per AbortSignal, however many calls share it: an
// application passes one signal to every call of a session, and a listener
// per call would cost each call a walk of the signal's listeners (and Node's
// MaxListenersExceededWarning from the eleventh on).

const watched = new WeakMap(); // AbortSignal -> Set of callbacks

function onSignalAbort(signal, callback) {
  let callbacks = watched.get(signal);
  if (!callbacks) {
    callbacks = new Set();
    watched.set(signal, callbacks);
    const set = callbacks;
    signal.addEventListener(
      'abort',
      () => {
        watched.delete(signal);
        for (const cb of set) cb();
      },
      { once: true },
    );
  }
  callbacks.add(callback);
}

// Once no call waits on the signal, its callbacks are gone; the one listener
// stays on the signal (removing it would need the signal to be watched
// again for the next call) and costs nothing when it fires.
function offSignalAbort(signal, callback) {
  watched.get(signal)?.delete(callback);
}

module.exports = { onSignalAbort, offSignalAbort };
