'use strict';
// One run of the helper: the child process, its pipes split into lines, and
// the guarantee that it never outlives the Node process. A client starts a
// new one for each helper (restart, recovery); each keeps its own exit
// status and `exited` promise.

const { spawn } = require('node:child_process');
const fs = require('node:fs');

// How long the exit hook waits for the helper to end after closing its input.
// The helper first finishes the command it is running (on X11 a long text
// takes up to about the 3 s heartbeat window), then releases everything; the
// X11 helper gives a borrowed keycode back about 320 ms after its last use.
// 3000 + 320 ms, with room for a busy machine. The wait ends as soon as the
// helper's output closes, so a helper that ends at once costs nothing.
const EXIT_WAIT_MS = 4000;
// After that, a SIGTERM lets the helper release what it holds and exit;
// SIGKILL only if it has not gone after this much longer.
const EXIT_TERM_WAIT_MS = 500;

const liveHelpers = new Set();
let exitHookInstalled = false;

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const helper of liveHelpers) helper.endOnParentExit();
  });
}

class HelperProcess {
  #child;
  #rest = '';
  #refd = true;
  #exitedResolve;

  // `handlers`: onLine(line), onDrain(), onEnd(status) with status
  // { code, signal, error? }.
  constructor(helperPath, { env, stderr }, handlers) {
    this.path = helperPath;
    this.status = null;
    this.inputEnded = false;
    this.exited = new Promise((resolve) => {
      this.#exitedResolve = resolve;
    });
    this.#child = spawn(helperPath, [], { env, stdio: ['pipe', 'pipe', stderr] });
    const child = this.#child;
    installExitHook();
    liveHelpers.add(this);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      let text = this.#rest + chunk;
      let nl;
      while ((nl = text.indexOf('\n')) >= 0 && !this.status) {
        const line = text.slice(0, nl);
        text = text.slice(nl + 1);
        handlers.onLine(line);
      }
      this.#rest = text;
    });
    // A write to a helper that has gone fails with EPIPE; the exit that
    // follows rejects every call, so the stream error itself is not news.
    child.stdin.on('error', () => {});
    child.stdin.on('drain', () => {
      if (!this.status) handlers.onDrain();
    });
    // 'error' also reports a failed kill of a running helper; only a helper
    // that never started (no pid) has ended because of it.
    child.on('error', (err) => {
      if (child.pid === undefined) this.#end({ code: null, signal: null, error: err }, handlers);
    });
    // 'close' comes after the last of stdout was read, so every response the
    // helper wrote has been matched before the remaining calls are rejected.
    child.on('close', (code, signal) => this.#end({ code, signal }, handlers));
  }

  get child() {
    return this.#child;
  }

  get pid() {
    return this.#child.pid;
  }

  #end(status, handlers) {
    if (this.status) return;
    if (status.error === undefined) delete status.error;
    this.status = status;
    liveHelpers.delete(this);
    handlers.onEnd(status);
    this.#exitedResolve(status);
  }

  // Writes one line; false when the pipe is full (wait for onDrain).
  write(line) {
    return this.#child.stdin.write(line);
  }

  endInput() {
    if (this.inputEnded) return;
    this.inputEnded = true;
    this.#child.stdin.end();
  }

  kill(signal) {
    if (this.status) return;
    try {
      this.#child.kill(signal);
    } catch {
      // Already gone.
    }
  }

  // Whether the child and its pipes keep the event loop alive.
  ref(hold) {
    if (this.status || hold === this.#refd) return;
    this.#refd = hold;
    const child = this.#child;
    for (const handle of [child, child.stdin, child.stdout]) {
      if (hold) handle?.ref?.();
      else handle?.unref?.();
    }
  }

  // Runs inside process 'exit', where nothing asynchronous happens any more.
  // Closing the helper's input makes it release everything it holds and
  // exit; it gets EXIT_WAIT_MS for that, then SIGTERM, then SIGKILL.
  endOnParentExit() {
    if (this.status) return;
    const child = this.#child;
    const stdoutFd = child.stdout?._handle?.fd;
    try {
      child.stdin.destroy();
    } catch {
      // Closing is best effort; the signals below still end the helper.
    }
    if (waitForEnd(child, stdoutFd, EXIT_WAIT_MS)) return;
    this.kill('SIGTERM');
    if (waitForEnd(child, stdoutFd, EXIT_TERM_WAIT_MS)) return;
    this.kill('SIGKILL');
  }
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Waits, blocking, until the helper has ended or `ms` have passed. Where its
// output is a file descriptor (POSIX), the end of that output is the sign;
// elsewhere (Windows pipes) whether the process still runs.
function waitForEnd(child, stdoutFd, ms) {
  const deadline = Date.now() + ms;
  const buf = Buffer.alloc(4096);
  while (Date.now() < deadline) {
    if (typeof stdoutFd === 'number' && stdoutFd >= 0) {
      let n;
      try {
        n = fs.readSync(stdoutFd, buf, 0, buf.length, null);
      } catch (err) {
        if (err.code !== 'EAGAIN') return false;
        sleepSync(5);
        continue;
      }
      if (n === 0) return true;
    } else {
      try {
        process.kill(child.pid, 0);
      } catch {
        return true;
      }
      sleepSync(5);
    }
  }
  return false;
}

module.exports = { HelperProcess };
