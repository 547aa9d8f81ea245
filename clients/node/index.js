// Node.js client for the desktop-input helper: spawns the helper, writes one
// JSON command per line, matches every response line to its command (the
// helper answers in order, one line per command), keeps the heartbeat going
// while the helper is armed, and makes sure the helper never outlives us.
//
// The helper ends its command stream on any line it cannot decode, and on any
// line over 4095 bytes, so everything this module writes is built here, field
// by field, and checked locally first: a call that could not be encoded
// rejects on its own and the stream goes on.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';

export const PROTOCOL_VERSION = 2;
export const MAX_LINE_BYTES = 4095;
export const HEARTBEAT_WINDOW_MS = 3000;
export const DEFAULT_HEARTBEAT_INTERVAL_MS = 1000;

export const ERROR_CODES = Object.freeze([
  'invalid_operation',
  'input_denied',
  'display_unavailable',
  'display_mismatch',
  'permission_required',
  'not_armed',
  'invalid_input',
  'display_changed',
]);

export const KEY_NAMES = Object.freeze([
  ...Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`),
  ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
  ...('Enter Escape Backspace Tab Space Delete Insert Home End PageUp PageDown ' +
    'ArrowUp ArrowDown ArrowLeft ArrowRight ShiftLeft ShiftRight ControlLeft ' +
    'ControlRight AltLeft AltRight MetaLeft MetaRight Minus Equal BracketLeft ' +
    'BracketRight Backslash Semicolon Quote Backquote Comma Period Slash').split(' '),
]);

export const BUTTON_MAIN = 0;
export const BUTTON_MIDDLE = 1;
export const BUTTON_SECONDARY = 2;

// The helper answered with ok false. `code` is the helper's error code.
export class DesktopInputError extends Error {
  constructor(response) {
    super(`desktop-input: ${response.error ?? 'unknown error'} (command ${response.id})`);
    this.name = 'DesktopInputError';
    this.code = response.error ?? 'unknown';
    this.response = response;
  }
}

// The helper ended before it answered the call.
export class HelperExitedError extends Error {
  constructor(exitCode, signal, cause) {
    const how = signal ? `signal ${signal}` : `status ${exitCode}`;
    super(`desktop-input helper exited (${how}) before answering`, cause ? { cause } : undefined);
    this.name = 'HelperExitedError';
    this.code = 'helper_exited';
    this.exitCode = exitCode;
    this.signal = signal;
  }
}

// The call was refused here, before anything was written: its line would be
// over the helper's limit, or an argument has no wire form the helper reads.
export class LocalCommandError extends Error {
  constructor(code, message) {
    super(`desktop-input: ${message}`);
    this.name = 'LocalCommandError';
    this.code = code;
  }
}

// The helper wrote something that is not a response to the oldest call.
export class ProtocolError extends Error {
  constructor(message) {
    super(`desktop-input protocol error: ${message}`);
    this.name = 'ProtocolError';
    this.code = 'protocol_error';
  }
}

// Ops after which the helper is disarmed whatever the answer was.
const DISARMING_OPS = new Set(['permission', 'cleanup', 'stop']);

// How long the exit hook lets the helper release what it holds after its
// input closes, before it is killed.
const EXIT_GRACE_MS = 200;

const liveClients = new Set();
let exitHookInstalled = false;

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const client of liveClients) client._endOnParentExit();
  });
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function checkFinite(name, value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    throw new LocalCommandError('invalid_argument', `${name} must be a finite number, got ${String(value)}`);
  }
}

function checkInteger(name, value) {
  if (!Number.isSafeInteger(value)) {
    throw new LocalCommandError('invalid_argument', `${name} must be an integer, got ${String(value)}`);
  }
}

function checkBoolean(name, value) {
  if (typeof value !== 'boolean') {
    throw new LocalCommandError('invalid_argument', `${name} must be a boolean, got ${String(value)}`);
  }
}

function checkString(name, value) {
  if (typeof value !== 'string') {
    throw new LocalCommandError('invalid_argument', `${name} must be a string, got ${typeof value}`);
  }
}

export class DesktopInput extends EventEmitter {
  #child;
  #nextId = 1;
  #position = 0;
  #pending = []; // calls in the order they were written: { id, op, resolve, reject }
  #outbox = []; // lines waiting for stdin to drain
  #blocked = false;
  #stdoutRest = '';
  #exit = null; // { code, signal } once the helper has ended
  #exitedResolve;
  #armed = false;
  #armGeneration = 0;
  #heartbeatTimer = null;
  #heartbeatPaused = false;
  #heartbeatInFlight = false;
  #heartbeatIntervalMs;

  // Spawns the helper at `path`. Options: `env` (the helper's environment,
  // default process.env), `heartbeatIntervalMs` (default 1000, must stay
  // well under 3000), `stderr` ('ignore' or 'inherit'; the helper writes
  // nothing there).
  constructor(path, options = {}) {
    super();
    this.#heartbeatIntervalMs = options.heartbeatIntervalMs ?? DEFAULT_HEARTBEAT_INTERVAL_MS;
    if (!(this.#heartbeatIntervalMs > 0 && this.#heartbeatIntervalMs < HEARTBEAT_WINDOW_MS)) {
      throw new RangeError('heartbeatIntervalMs must lie between 0 and 3000 (exclusive)');
    }
    this.exited = new Promise((resolve) => {
      this.#exitedResolve = resolve;
    });
    this.#child = spawn(path, [], {
      env: options.env ?? process.env,
      stdio: ['pipe', 'pipe', options.stderr ?? 'ignore'],
    });
    installExitHook();
    liveClients.add(this);

    this.#child.stdout.setEncoding('utf8');
    this.#child.stdout.on('data', (chunk) => this.#onData(chunk));
    // A write to a helper that has gone fails with EPIPE; the exit that
    // follows rejects every call, so the stream error itself is not news.
    this.#child.stdin.on('error', () => {});
    this.#child.stdin.on('drain', () => this.#flush());
    // 'error' also reports a failed kill of a running helper; only a helper
    // that never started (no pid) has ended because of it.
    this.#child.on('error', (err) => {
      if (this.#child.pid === undefined) this.#finish(null, null, err);
    });
    // 'close' comes after the last of stdout was read, so every response the
    // helper wrote has been matched before the remaining calls are rejected.
    this.#child.on('close', (code, signal) => this.#finish(code, signal, undefined));
  }

  get pid() {
    return this.#child.pid;
  }

  // The child process, for callers that need the streams or signals.
  get child() {
    return this.#child;
  }

  // Whether the helper is armed as far as its answers so far show.
  get armed() {
    return this.#armed;
  }

  get exitStatus() {
    return this.#exit;
  }

  probe() {
    return this.#call({ op: 'probe' });
  }

  // With `prompt` true (the default): stops the helper (everything released,
  // disarmed) and asks for the Accessibility permission, which may show the
  // system prompt. With `prompt` false: reads the trust state without a
  // prompt and without disarming, through a heartbeat whose answer (ok or
  // "not_armed") is resolved either way; only `permission` matters then.
  permission({ prompt = true } = {}) {
    if (prompt) return this.#call({ op: 'permission' });
    return this.#call({ op: 'heartbeat' }, { resolveFailure: true });
  }

  // Arms on `display`, a record exactly as probe() listed it.
  arm(display) {
    return this.#guard(() => {
      if (display === null || typeof display !== 'object') {
        throw new LocalCommandError('invalid_argument', 'display must be a display record from probe()');
      }
      checkString('display.id', display.id);
      for (const k of ['x', 'y', 'width', 'height']) checkFinite(`display.${k}`, display[k]);
      const { id, x, y, width, height } = display;
      return { op: 'arm', display: { id, x, y, width, height } };
    });
  }

  // Sends one heartbeat now; while armed this happens by itself.
  heartbeat() {
    return this.#call({ op: 'heartbeat' });
  }

  move(x, y) {
    return this.#guard(() => {
      checkFinite('x', x);
      checkFinite('y', y);
      return this.#input({ type: 'move', x, y, position: this.#nextPosition() });
    });
  }

  button(n, down, x, y) {
    return this.#guard(() => {
      checkInteger('button', n);
      checkBoolean('down', down);
      checkFinite('x', x);
      checkFinite('y', y);
      return this.#input({ type: 'button', x, y, position: this.#nextPosition(), button: n, down });
    });
  }

  wheel(dx, dy, x, y) {
    return this.#guard(() => {
      checkFinite('dx', dx);
      checkFinite('dy', dy);
      checkFinite('x', x);
      checkFinite('y', y);
      return this.#input({ type: 'wheel', x, y, dx, dy });
    });
  }

  key(code, down) {
    return this.#guard(() => {
      checkString('code', code);
      checkBoolean('down', down);
      return this.#input({ type: 'key', code, down });
    });
  }

  text(s) {
    return this.#guard(() => {
      checkString('text', s);
      return this.#input({ type: 'text', text: s });
    });
  }

  // Releases everything the helper holds; an armed helper stays armed.
  release() {
    return this.#call({ op: 'release' });
  }

  // Releases the listed keys and buttons (for instance what a remote viewer
  // held when it went away) and disarms.
  cleanup(keys = [], buttons = []) {
    return this.#guard(() => {
      if (!Array.isArray(keys) || !Array.isArray(buttons)) {
        throw new LocalCommandError('invalid_argument', 'keys and buttons must be arrays');
      }
      keys.forEach((k, i) => checkString(`keys[${i}]`, k));
      buttons.forEach((b, i) => checkInteger(`buttons[${i}]`, b));
      return { op: 'cleanup', keys: [...keys], buttons: [...buttons] };
    });
  }

  // Releases everything and disarms; the helper keeps running.
  stop() {
    return this.#call({ op: 'stop' });
  }

  // Ends the helper gracefully: closes its input, so it releases everything
  // and exits 0. Kills it if it has not ended after `timeoutMs`.
  async close({ timeoutMs = 2000 } = {}) {
    this.#stopHeartbeat();
    if (this.#exit) return this.#exit;
    this.#child.stdin.end();
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.#child.kill('SIGKILL');
        resolve();
      }, timeoutMs);
    });
    await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    return this.exited;
  }

  // Stops and restarts the automatic heartbeat, for instance to let the
  // helper's window run out on purpose.
  pauseHeartbeat() {
    this.#heartbeatPaused = true;
    this.#stopHeartbeat();
  }

  resumeHeartbeat() {
    this.#heartbeatPaused = false;
    if (this.#armed) this.#startHeartbeat();
  }

  #nextPosition() {
    return this.#position++ + 1;
  }

  #input(event) {
    return { op: 'input', event };
  }

  // Runs a command builder; a local refusal becomes a rejected promise.
  #guard(build) {
    let command;
    try {
      command = build();
    } catch (err) {
      return Promise.reject(err);
    }
    return this.#call(command);
  }

  #call(command, { resolveFailure = false } = {}) {
    if (this.#exit) {
      return Promise.reject(new HelperExitedError(this.#exit.code, this.#exit.signal));
    }
    const id = this.#nextId;
    const line = JSON.stringify({ id, ...command }) + '\n';
    const bytes = Buffer.byteLength(line, 'utf8') - 1;
    if (bytes > MAX_LINE_BYTES) {
      return Promise.reject(
        new LocalCommandError('line_too_long', `command would be ${bytes} bytes, over the helper's ${MAX_LINE_BYTES}-byte line limit`),
      );
    }
    this.#nextId++;
    if (command.op === 'arm' || DISARMING_OPS.has(command.op)) {
      // A heartbeat written after this line would reach a helper that has
      // just been disarmed (or re-armed, which restarts the window anyway).
      // The armed state itself changes when the answer comes.
      this.#armGeneration++;
      this.#stopHeartbeat();
    }
    const generation = this.#armGeneration;
    return new Promise((resolve, reject) => {
      this.#pending.push({ id, op: command.op, generation, resolveFailure, resolve, reject });
      this.#write(line);
    });
  }

  #write(line) {
    if (this.#blocked) {
      this.#outbox.push(line);
      return;
    }
    this.#blocked = !this.#child.stdin.write(line);
  }

  #flush() {
    this.#blocked = false;
    while (this.#outbox.length > 0 && !this.#blocked) {
      this.#blocked = !this.#child.stdin.write(this.#outbox.shift());
    }
  }

  #onData(chunk) {
    let text = this.#stdoutRest + chunk;
    let nl;
    while ((nl = text.indexOf('\n')) >= 0) {
      const line = text.slice(0, nl);
      text = text.slice(nl + 1);
      this.#onLine(line);
      if (this.#exit) return;
    }
    this.#stdoutRest = text;
  }

  #onLine(line) {
    const call = this.#pending.shift();
    let response;
    try {
      response = JSON.parse(line);
    } catch {
      response = undefined;
    }
    if (!call || response === null || typeof response !== 'object' || response.id !== call.id) {
      const err = new ProtocolError(
        call ? `expected the answer to command ${call.id}, got ${JSON.stringify(line)}` : `unexpected line ${JSON.stringify(line)}`,
      );
      if (call) call.reject(err);
      this.#abandon(err);
      return;
    }
    this.#track(call, response);
    if (response.ok === true || call.resolveFailure) call.resolve(response);
    else call.reject(new DesktopInputError(response));
  }

  // Follows the helper's armed state from its answers: any failure disarms
  // it, and so do "permission", "cleanup" and "stop".
  #track(call, response) {
    const wasArmed = this.#armed;
    if (response.ok !== true || DISARMING_OPS.has(call.op)) {
      this.#armed = false;
      this.#stopHeartbeat();
    } else if (call.op === 'arm' && call.generation === this.#armGeneration) {
      this.#armed = true;
      this.#startHeartbeat();
    }
    if (wasArmed && !this.#armed) this.emit('disarm', response);
    if (!wasArmed && this.#armed) this.emit('arm', response);
  }

  #startHeartbeat() {
    if (this.#heartbeatPaused || this.#heartbeatTimer) return;
    this.#heartbeatTimer = setInterval(() => this.#beat(), this.#heartbeatIntervalMs);
    this.#heartbeatTimer.unref();
  }

  #stopHeartbeat() {
    if (this.#heartbeatTimer) clearInterval(this.#heartbeatTimer);
    this.#heartbeatTimer = null;
  }

  #beat() {
    // One heartbeat in flight is enough: if the helper is slow to answer,
    // more lines would only queue behind it.
    if (this.#heartbeatInFlight) return;
    this.#heartbeatInFlight = true;
    this.#call({ op: 'heartbeat' })
      .catch((err) => this.emit('heartbeatError', err))
      .finally(() => {
        this.#heartbeatInFlight = false;
      });
  }

  // The helper said something we cannot match: nothing after it can be
  // trusted, so the helper is ended and every call rejected.
  #abandon(err) {
    this.#child.kill('SIGKILL');
    this.#rejectAll(() => err);
  }

  #rejectAll(makeError) {
    const pending = this.#pending;
    this.#pending = [];
    this.#outbox = [];
    for (const call of pending) call.reject(makeError());
  }

  #finish(code, signal, cause) {
    if (this.#exit) return;
    this.#exit = { code, signal };
    if (cause) this.#exit.error = cause;
    liveClients.delete(this);
    this.#stopHeartbeat();
    const wasArmed = this.#armed;
    this.#armed = false;
    this.#rejectAll(() => new HelperExitedError(code, signal, cause));
    if (wasArmed) this.emit('disarm', null);
    this.emit('exit', code, signal);
    this.#exitedResolve(this.#exit);
  }

  // Runs inside process 'exit', where nothing asynchronous happens any more.
  // Closing the helper's input makes it release everything it holds and
  // exit; it gets a short grace for that, then it is killed.
  _endOnParentExit() {
    if (this.#exit) return;
    this.#stopHeartbeat();
    const stdoutFd = this.#child.stdout?._handle?.fd;
    try {
      this.#child.stdin.destroy();
    } catch {
      // Closing is best effort; the kill below still ends the helper.
    }
    if (typeof stdoutFd === 'number' && stdoutFd >= 0) {
      const buf = Buffer.alloc(4096);
      const deadline = Date.now() + EXIT_GRACE_MS;
      while (Date.now() < deadline) {
        let n;
        try {
          n = fs.readSync(stdoutFd, buf, 0, buf.length, null);
        } catch (err) {
          if (err.code !== 'EAGAIN') break;
          sleepSync(5);
          continue;
        }
        // End of its output: the helper has finished.
        if (n === 0) return;
      }
    }
    try {
      this.#child.kill('SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

// Spawns the helper; see DesktopInput's constructor for the options.
export function start(path, options) {
  return new DesktopInput(path, options);
}
