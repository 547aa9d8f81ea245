'use strict';
// Node.js client for the desktop-input helper: spawns the helper, writes one
// JSON command per line, matches every response line to its command (the
// helper answers in order, one line per command), keeps the heartbeat going
// while the helper is armed, and makes sure the helper never outlives us.
//
// The helper ends its command stream on any line it cannot decode, and on any
// line over 4095 bytes, and a command it refuses disarms it; so everything
// this module writes is built here, field by field, and key names and texts
// are checked here first: a call that would be refused rejects on its own
// and the session goes on.
//
// This file is the implementation for both module systems: index.js
// re-exports it for ES modules, so there is one copy of every class.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

const PROTOCOL_VERSION = 2;
const MAX_LINE_BYTES = 4095;
const MAX_TEXT_BYTES = 1024;
const MAX_CLEANUP_KEYS = 80;
const HEARTBEAT_WINDOW_MS = 3000;
const DEFAULT_HEARTBEAT_INTERVAL_MS = 1000;

const ERROR_CODES = Object.freeze([
  'invalid_operation',
  'input_denied',
  'display_unavailable',
  'display_mismatch',
  'permission_required',
  'not_armed',
  'invalid_input',
  'display_changed',
]);

const KEY_NAMES = Object.freeze([
  ...Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`),
  ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
  ...('Enter Escape Backspace Tab Space Delete Insert Home End PageUp PageDown ' +
    'ArrowUp ArrowDown ArrowLeft ArrowRight ShiftLeft ShiftRight ControlLeft ' +
    'ControlRight AltLeft AltRight MetaLeft MetaRight Minus Equal BracketLeft ' +
    'BracketRight Backslash Semicolon Quote Backquote Comma Period Slash').split(' '),
]);
const KEY_SET = new Set(KEY_NAMES);

const BUTTON_MAIN = 0;
const BUTTON_MIDDLE = 1;
const BUTTON_SECONDARY = 2;

// The helper's file name on each platform it runs on; a platform missing here
// has no default location and needs an explicit path.
const HELPER_FILE_NAMES = Object.freeze({
  darwin: 'desktop-input',
  linux: 'desktop-input',
  win32: 'desktop-input.exe',
});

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
// close(): a helper that answers nothing and does not end for this long is
// stuck. Longer than the slowest command (a text, up to about 3 s).
const DEFAULT_CLOSE_TIMEOUT_MS = 5000;

// The helper answered with ok false. `code` is the helper's error code.
class DesktopInputError extends Error {
  constructor(response) {
    super(`desktop-input: ${response.error ?? 'unknown error'} (command ${response.id})`);
    this.name = 'DesktopInputError';
    this.code = response.error ?? 'unknown';
    this.response = response;
  }
}

// The helper ended before it answered the call.
class HelperExitedError extends Error {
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
// over the helper's limit, an argument has no wire form the helper reads, a
// key name or text the helper would refuse (which would disarm it), or the
// client is closing.
class LocalCommandError extends Error {
  constructor(code, message) {
    super(`desktop-input: ${message}`);
    this.name = 'LocalCommandError';
    this.code = code;
  }
}

// The call's AbortSignal fired or its timeout passed before the answer came.
// `sent` says whether the line had been written: if so, the helper may still
// carry it out, and its answer is then read and dropped.
class CallAbortedError extends Error {
  constructor(code, sent, cause) {
    super(
      `desktop-input: call ${code === 'timed_out' ? 'timed out' : 'aborted'} ${sent ? 'after it was sent' : 'before it was sent'}`,
      cause !== undefined ? { cause } : undefined,
    );
    this.name = 'CallAbortedError';
    this.code = code;
    this.sent = sent;
  }
}

// The helper wrote something that is not a response to the oldest call.
class ProtocolError extends Error {
  constructor(message) {
    super(`desktop-input protocol error: ${message}`);
    this.name = 'ProtocolError';
    this.code = 'protocol_error';
  }
}

// Where the helper is looked for when no path is given: bin/<platform>-<arch>/
// inside this package, then bin/<platform>/ (for one binary that serves every
// architecture, such as a universal macOS build). Inside an Electron archive
// (app.asar) a program cannot be run, so the path points at the unpacked copy
// (app.asar.unpacked) that the packager writes for files left out of it.
function helperPath({ platform = process.platform, arch = process.arch, dir = __dirname } = {}) {
  const name = Object.hasOwn(HELPER_FILE_NAMES, platform) ? HELPER_FILE_NAMES[platform] : undefined;
  if (!name) {
    throw new LocalCommandError('unsupported_platform', `no helper location for platform ${platform}; pass its path`);
  }
  const base = dir.replace(/([\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
  const candidates = [path.join(base, 'bin', `${platform}-${arch}`, name), path.join(base, 'bin', platform, name)];
  return candidates.find((p) => fs.existsSync(p)) ?? candidates[0];
}

// A point in the display space (pixels on X11, points on macOS) as the
// normalised point the helper takes for `display`: 0 at its left or top edge,
// 1 at its right-most or bottom-most pixel. Points off the display come out
// below 0 or above 1, which the helper refuses.
function toNormalised(display, px, py) {
  return {
    x: display.width > 1 ? (px - display.x) / (display.width - 1) : 0,
    y: display.height > 1 ? (py - display.y) / (display.height - 1) : 0,
  };
}

// The inverse: where the helper puts a normalised point (before rounding).
function fromNormalised(display, x, y) {
  return { x: display.x + x * (display.width - 1), y: display.y + y * (display.height - 1) };
}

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

function checkKey(name, code) {
  checkString(name, code);
  if (!KEY_SET.has(code)) {
    throw new LocalCommandError('invalid_key', `${name} ${JSON.stringify(code)} is not a key name the helper knows`);
  }
}

// Characters a text command may not hold; the helper refuses them (tab, line
// feed and carriage return go as keys, see typeText).
const FORBIDDEN_IN_TEXT = /[\u0000\t\n\r]/;

function checkText(s) {
  checkString('text', s);
  const bytes = Buffer.byteLength(s, 'utf8');
  if (bytes < 1 || bytes > MAX_TEXT_BYTES) {
    throw new LocalCommandError('invalid_text', `text must hold 1 to ${MAX_TEXT_BYTES} UTF-8 bytes, got ${bytes}`);
  }
  if (FORBIDDEN_IN_TEXT.test(s)) {
    throw new LocalCommandError('invalid_text', 'text may not hold NUL, tab, line feed or carriage return');
  }
}

// The room a text has in one line once escaped, with the longest id.
const TEXT_LINE_ROOM =
  MAX_LINE_BYTES -
  Buffer.byteLength(JSON.stringify({ id: Number.MAX_SAFE_INTEGER, op: 'input', event: { type: 'text', text: '' } }));

const graphemes = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// Splits a text with no forbidden character into pieces that each make a
// valid text command: at most 1024 UTF-8 bytes and a line within the limit
// once escaped. Pieces end between characters (user-perceived ones where the
// runtime can tell them, else code points), so none is cut in half.
function splitText(s) {
  const units = graphemes ? Array.from(graphemes.segment(s), (g) => g.segment) : Array.from(s);
  const pieces = [];
  let piece = '';
  let bytes = 0;
  let escaped = 0;
  const add = (unit) => {
    const b = Buffer.byteLength(unit, 'utf8');
    const e = Buffer.byteLength(JSON.stringify(unit), 'utf8') - 2;
    if (b > MAX_TEXT_BYTES || e > TEXT_LINE_ROOM) {
      // A single cluster too long for one command: its code points go apart.
      for (const cp of unit) add(cp);
      return;
    }
    if (bytes + b > MAX_TEXT_BYTES || escaped + e > TEXT_LINE_ROOM) {
      pieces.push(piece);
      piece = '';
      bytes = 0;
      escaped = 0;
    }
    piece += unit;
    bytes += b;
    escaped += e;
  };
  for (const unit of units) add(unit);
  if (piece) pieces.push(piece);
  return pieces;
}

// Ops after which the helper is disarmed whatever the answer was.
const DISARMING_OPS = new Set(['permission', 'cleanup', 'stop']);
// Ops whose success means the helper holds nothing.
const RELEASING_OPS = new Set(['permission', 'cleanup', 'stop', 'release', 'arm']);

class DesktopInput extends EventEmitter {
  #path;
  #env;
  #stderr;
  #child = null;
  #nextId = 1;
  #position = 0;
  #pending = []; // calls in the order they were written or queued
  #outbox = []; // calls whose lines wait for stdin to drain
  #blocked = false;
  #stdoutRest = '';
  #exit = null; // { code, signal } once the helper has ended
  #exited;
  #exitedResolve;
  #armed = false;
  #armGeneration = 0;
  #heartbeatTimer = null;
  #heartbeatPaused = false;
  #heartbeatInFlight = false;
  #heartbeatIntervalMs;
  #closing = false; // close() was called: no new calls; stdin ends once the outbox is written
  #inputEnded = false;
  #closeWatchdog = null;
  #unref = false;
  #refd = true;
  #tailText = null; // the last call queued, when it is a text
  #heldKeys = new Set();
  #heldButtons = new Set();
  #lastPoint = null;

  // Spawns the helper at `path` (or, when it is undefined or null, at
  // helperPath()). Options: `env` (the helper's environment, default
  // process.env), `heartbeatIntervalMs` (default 1000, must stay well under
  // 3000), `stderr` ('ignore' or 'inherit'; the helper writes nothing there).
  constructor(helper, options = {}) {
    super();
    this.#heartbeatIntervalMs = options.heartbeatIntervalMs ?? DEFAULT_HEARTBEAT_INTERVAL_MS;
    if (!(this.#heartbeatIntervalMs > 0 && this.#heartbeatIntervalMs < HEARTBEAT_WINDOW_MS)) {
      throw new RangeError('heartbeatIntervalMs must lie between 0 and 3000 (exclusive)');
    }
    this.#path = helper ?? helperPath();
    this.#env = options.env ?? process.env;
    this.#stderr = options.stderr ?? 'ignore';
    this.#spawn();
  }

  #spawn() {
    this.#exit = null;
    this.#exited = new Promise((resolve) => {
      this.#exitedResolve = resolve;
    });
    this.#closing = false;
    this.#inputEnded = false;
    this.#blocked = false;
    this.#stdoutRest = '';
    this.#tailText = null;
    const child = spawn(this.#path, [], { env: this.#env, stdio: ['pipe', 'pipe', this.#stderr] });
    this.#child = child;
    this.#refd = true;
    installExitHook();
    liveClients.add(this);

    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (this.#child === child) this.#onData(chunk);
    });
    // A write to a helper that has gone fails with EPIPE; the exit that
    // follows rejects every call, so the stream error itself is not news.
    child.stdin.on('error', () => {});
    child.stdin.on('drain', () => {
      if (this.#child === child) this.#flush();
    });
    // 'error' also reports a failed kill of a running helper; only a helper
    // that never started (no pid) has ended because of it.
    child.on('error', (err) => {
      if (this.#child === child && child.pid === undefined) this.#finish(null, null, err);
    });
    // 'close' comes after the last of stdout was read, so every response the
    // helper wrote has been matched before the remaining calls are rejected.
    child.on('close', (code, signal) => {
      if (this.#child === child) this.#finish(code, signal, undefined);
    });
    this.#applyRef();
  }

  get pid() {
    return this.#child.pid;
  }

  // The child process, for callers that need the streams or signals.
  get child() {
    return this.#child;
  }

  // Resolves when the current helper has ended; never rejects.
  get exited() {
    return this.#exited;
  }

  // Whether the helper is armed as far as its answers so far show.
  get armed() {
    return this.#armed;
  }

  get exitStatus() {
    return this.#exit;
  }

  // What this client has pressed and not seen released: keys and buttons
  // whose press was sent, without a successful release of that key or of
  // everything since, nor a clean exit of the helper. It may name more than
  // the helper holds, never less, so it is safe to pass to cleanup().
  get held() {
    return { keys: [...this.#heldKeys], buttons: [...this.#heldButtons] };
  }

  // Lets the Node process end while the helper runs and no call is waiting
  // for an answer: the child process and its pipes no longer keep the event
  // loop alive. The exit hook then ends the helper. ref() undoes it.
  unref() {
    this.#unref = true;
    this.#applyRef();
    return this;
  }

  ref() {
    this.#unref = false;
    this.#applyRef();
    return this;
  }

  probe(options) {
    return this.#call({ op: 'probe' }, callOptions(options));
  }

  // With `prompt` true (the default): stops the helper (everything released,
  // disarmed) and asks for the Accessibility permission, which may show the
  // system prompt. With `prompt` false: reads the trust state without a
  // prompt and without disarming, through a heartbeat whose answer (ok or
  // "not_armed") is resolved either way; only `permission` matters then.
  permission({ prompt = true, ...options } = {}) {
    if (prompt) return this.#call({ op: 'permission' }, callOptions(options));
    return this.#call({ op: 'heartbeat' }, { ...callOptions(options), resolveFailure: true });
  }

  // Arms on `display`, a record exactly as probe() listed it.
  arm(display, options) {
    return this.#guard(() => {
      if (display === null || typeof display !== 'object') {
        throw new LocalCommandError('invalid_argument', 'display must be a display record from probe()');
      }
      checkString('display.id', display.id);
      for (const k of ['x', 'y', 'width', 'height']) checkFinite(`display.${k}`, display[k]);
      const { id, x, y, width, height } = display;
      return { op: 'arm', display: { id, x, y, width, height } };
    }, options);
  }

  // Sends one heartbeat now; while armed this happens by itself.
  heartbeat(options) {
    return this.#call({ op: 'heartbeat' }, callOptions(options));
  }

  move(x, y, options) {
    return this.#guard(() => {
      checkFinite('x', x);
      checkFinite('y', y);
      return this.#pointer({ type: 'move', x, y });
    }, options);
  }

  button(n, down, x, y, options) {
    return this.#guard(() => {
      checkInteger('button', n);
      checkBoolean('down', down);
      checkFinite('x', x);
      checkFinite('y', y);
      return this.#pointer({ type: 'button', x, y, button: n, down });
    }, options);
  }

  wheel(dx, dy, x, y, options) {
    return this.#guard(() => {
      checkFinite('dx', dx);
      checkFinite('dy', dy);
      checkFinite('x', x);
      checkFinite('y', y);
      return { op: 'input', event: { type: 'wheel', x, y, dx, dy } };
    }, options);
  }

  key(code, down, options) {
    return this.#guard(() => {
      checkKey('code', code);
      checkBoolean('down', down);
      return { op: 'input', event: { type: 'key', code, down } };
    }, options);
  }

  // One text command: 1 to 1024 UTF-8 bytes without NUL, tab, line feed or
  // carriage return. typeText() takes any text.
  text(s, options) {
    return this.#guard(() => {
      checkText(s);
      return { op: 'input', event: { type: 'text', text: s } };
    }, options);
  }

  // Presses the modifiers in order, taps `code`, and releases the modifiers
  // in reverse order. Resolves with the last answer; rejects with the first
  // failure. Every name is checked before anything is sent.
  keyTap(code, modifiers = [], options = {}) {
    try {
      checkKey('code', code);
      if (!Array.isArray(modifiers)) throw new LocalCommandError('invalid_argument', 'modifiers must be an array');
      modifiers.forEach((m, i) => checkKey(`modifiers[${i}]`, m));
    } catch (err) {
      return Promise.reject(err);
    }
    const opts = withDeadline(options);
    const calls = [
      ...modifiers.map((m) => this.key(m, true, opts)),
      this.key(code, true, opts),
      this.key(code, false, opts),
      ...[...modifiers].reverse().map((m) => this.key(m, false, opts)),
    ];
    return Promise.all(calls).then((answers) => answers[answers.length - 1]);
  }

  // Presses and releases `button` `count` times (2 for a double click) at
  // (x, y), by default where the last pointer event of this client went.
  // The pairs go out back to back, well within any double-click interval.
  click(button = BUTTON_MAIN, { x, y, count = 1, ...options } = {}) {
    try {
      checkInteger('button', button);
      if (!Number.isSafeInteger(count) || count < 1 || count > 10) {
        throw new LocalCommandError('invalid_argument', `count must be an integer from 1 to 10, got ${String(count)}`);
      }
      if (x === undefined && y === undefined) {
        if (!this.#lastPoint) {
          throw new LocalCommandError('invalid_argument', 'click() needs x and y before any pointer event was sent');
        }
        ({ x, y } = this.#lastPoint);
      }
      checkFinite('x', x);
      checkFinite('y', y);
    } catch (err) {
      return Promise.reject(err);
    }
    const opts = withDeadline(options);
    const calls = [];
    for (let i = 0; i < count; i++) {
      calls.push(this.button(button, true, x, y, opts), this.button(button, false, x, y, opts));
    }
    return Promise.all(calls).then((answers) => answers[answers.length - 1]);
  }

  // Types a text of any length as as many text commands as it needs. With
  // `keys` true, line breaks (\n, \r\n, \r) go as taps of Enter and tabs as
  // taps of Tab; otherwise a text holding them is refused. A NUL is always
  // refused. The whole text is checked before anything is sent. Resolves with
  // the answers, in order (none for an empty text).
  typeText(s, { keys = false, ...options } = {}) {
    let steps;
    try {
      checkString('text', s);
      if (s.includes('\u0000')) throw new LocalCommandError('invalid_text', 'text may not hold NUL');
      if (!keys && FORBIDDEN_IN_TEXT.test(s)) {
        throw new LocalCommandError('invalid_text', 'text holds a tab or line break; pass { keys: true } to type them as keys');
      }
      steps = [];
      for (const part of s.split(/(\r\n|\r|\n|\t)/)) {
        if (part === '') continue;
        if (part === '\t') steps.push({ key: 'Tab' });
        else if (part === '\n' || part === '\r' || part === '\r\n') steps.push({ key: 'Enter' });
        else for (const piece of splitText(part)) steps.push({ text: piece });
      }
    } catch (err) {
      return Promise.reject(err);
    }
    const opts = withDeadline(options);
    const calls = [];
    for (const step of steps) {
      if (step.text !== undefined) calls.push(this.text(step.text, opts));
      else calls.push(this.key(step.key, true, opts), this.key(step.key, false, opts));
    }
    return Promise.all(calls);
  }

  // Releases everything the helper holds; an armed helper stays armed.
  release(options) {
    return this.#call({ op: 'release' }, callOptions(options));
  }

  // Releases the listed keys and buttons (for instance what a remote viewer
  // held when it went away) and disarms.
  cleanup(keys = [], buttons = [], options) {
    return this.#guard(() => {
      if (!Array.isArray(keys) || !Array.isArray(buttons)) {
        throw new LocalCommandError('invalid_argument', 'keys and buttons must be arrays');
      }
      keys.forEach((k, i) => checkString(`keys[${i}]`, k));
      buttons.forEach((b, i) => checkInteger(`buttons[${i}]`, b));
      return { op: 'cleanup', keys: [...keys], buttons: [...buttons] };
    }, options);
  }

  // Releases everything and disarms; the helper keeps running.
  stop(options) {
    return this.#call({ op: 'stop' }, callOptions(options));
  }

  // Ends the helper gracefully. Every call made before close() is still
  // written and answered; then the helper's input closes, and it releases
  // everything and exits 0. Calls made after close() reject at once. A
  // helper that neither answers nor ends for `timeoutMs` is stopped with
  // SIGTERM (it releases and exits), then SIGKILL.
  async close({ timeoutMs = DEFAULT_CLOSE_TIMEOUT_MS } = {}) {
    if (this.#exit) return this.#exit;
    const child = this.#child;
    if (!this.#closing) {
      this.#closing = true;
      this.#applyRef();
      if (this.#outbox.length === 0) this.#endInput();
      this.#closeWatchdog = setTimeout(() => {
        if (this.#child !== child || this.#exit) return;
        child.kill('SIGTERM');
        setTimeout(() => {
          if (this.#child === child && !this.#exit) child.kill('SIGKILL');
        }, 1000).unref();
      }, timeoutMs);
    }
    return this.#exited;
  }

  // Closes the helper (if it still runs), starts a fresh one at the same
  // path, and sends it a cleanup of `held`: what the old helper may have
  // left pressed if it was killed before it could release. Resolves with the
  // cleanup's answer.
  async restart({ timeoutMs } = {}) {
    if (!this.#exit) await this.close(timeoutMs === undefined ? undefined : { timeoutMs });
    const keys = [...this.#heldKeys];
    const buttons = [...this.#heldButtons];
    this.#spawn();
    const answers = [];
    // The helper takes at most 80 keys in one cleanup.
    do {
      answers.push(await this.cleanup(keys.splice(0, MAX_CLEANUP_KEYS), answers.length === 0 ? buttons : []));
    } while (keys.length > 0);
    return answers[answers.length - 1];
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

  #pointer(event) {
    event.position = ++this.#position;
    return { op: 'input', event };
  }

  // Runs a command builder; a local refusal becomes a rejected promise.
  #guard(build, options) {
    let command;
    try {
      command = build();
    } catch (err) {
      return Promise.reject(err);
    }
    return this.#call(command, callOptions(options));
  }

  #call(command, { resolveFailure = false, internal = false, signal, timeoutMs, deadline } = {}) {
    if (this.#exit) {
      return Promise.reject(new HelperExitedError(this.#exit.code, this.#exit.signal));
    }
    if (this.#inputEnded || (this.#closing && !internal)) {
      return Promise.reject(new LocalCommandError('closed', 'the client is closing'));
    }
    if (signal?.aborted) return Promise.reject(new CallAbortedError('aborted', false, signal.reason));
    if (timeoutMs !== undefined) deadline = Date.now() + timeoutMs;
    if (deadline !== undefined && Date.now() >= deadline) {
      return Promise.reject(new CallAbortedError('timed_out', false));
    }
    const id = this.#nextId;
    const line = JSON.stringify({ id, ...command }) + '\n';
    const bytes = Buffer.byteLength(line, 'utf8') - 1;
    if (bytes > MAX_LINE_BYTES) {
      return Promise.reject(
        new LocalCommandError('line_too_long', `command would be ${bytes} bytes, over the helper's ${MAX_LINE_BYTES}-byte line limit`),
      );
    }
    // A text keeps the helper busy for a second or more on X11 (up to about
    // the heartbeat window), and the automatic heartbeat, written behind
    // whatever is queued, may come too late. So a heartbeat goes right
    // before each text, which then starts with a fresh window, and right
    // behind a text still in flight when more input follows, which then
    // finds the window restarted the moment the text is done.
    const isText = command.op === 'input' && command.event.type === 'text';
    const behindText = command.op === 'input' && this.#tailText !== null && !this.#tailText.answered;
    if (!internal && (isText || behindText) && !this.#heartbeatPaused && this.#armedOrArming()) {
      this.#tailText = null;
      this.#call({ op: 'heartbeat' }, { internal: true }).catch((err) => this.emit('heartbeatError', err));
      return this.#call(command, { resolveFailure, internal: true, signal, deadline });
    }
    this.#nextId++;
    if (command.op === 'arm' || DISARMING_OPS.has(command.op)) {
      // A heartbeat written after this line would reach a helper that has
      // just been disarmed (or re-armed, which restarts the window anyway).
      // The armed state itself changes when the answer comes.
      this.#armGeneration++;
      this.#stopHeartbeat();
    }
    if (command.op === 'input') this.#noteSent(command.event);
    const call = {
      id,
      op: command.op,
      event: command.event,
      line,
      generation: this.#armGeneration,
      resolveFailure,
      written: false,
      answered: false,
      settled: false,
    };
    this.#tailText = command.op === 'input' && command.event.type === 'text' ? call : null;
    return new Promise((resolve, reject) => {
      let timer = null;
      const onAbort = () => abort(new CallAbortedError('aborted', call.written, signal.reason));
      const done = () => {
        call.settled = true;
        if (timer) clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
      };
      const abort = (err) => {
        if (call.settled) return;
        done();
        if (!call.written) {
          // Never written: it leaves the queue and nothing is sent.
          this.#outbox.splice(this.#outbox.indexOf(call), 1);
          this.#pending.splice(this.#pending.indexOf(call), 1);
          if (this.#tailText === call) this.#tailText = null;
          this.#afterQueueChange();
          this.#applyRef();
        }
        reject(err);
      };
      call.resolve = (value) => {
        if (call.settled) return;
        done();
        resolve(value);
      };
      call.reject = (err) => {
        if (call.settled) return;
        done();
        reject(err);
      };
      if (deadline !== undefined) {
        timer = setTimeout(() => abort(new CallAbortedError('timed_out', call.written)), deadline - Date.now());
      }
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#pending.push(call);
      if (this.#pending.length === 1) this.#applyRef();
      this.#write(call);
    });
  }

  #armedOrArming() {
    return this.#armed || this.#pending.some((c) => c.op === 'arm' && c.generation === this.#armGeneration);
  }

  // Keeps `held` and the last pointer point up to date as lines go out.
  #noteSent(event) {
    if (event.type === 'move' || event.type === 'button') this.#lastPoint = { x: event.x, y: event.y };
    if (event.type === 'key' && event.down) this.#heldKeys.add(event.code);
    if (event.type === 'button' && event.down) this.#heldButtons.add(event.button);
  }

  #write(call) {
    if (this.#blocked) {
      this.#outbox.push(call);
      return;
    }
    call.written = true;
    this.#blocked = !this.#child.stdin.write(call.line);
  }

  #flush() {
    this.#blocked = false;
    while (this.#outbox.length > 0 && !this.#blocked) {
      const call = this.#outbox.shift();
      call.written = true;
      this.#blocked = !this.#child.stdin.write(call.line);
    }
    this.#afterQueueChange();
  }

  #afterQueueChange() {
    if (this.#closing && !this.#inputEnded && this.#outbox.length === 0) this.#endInput();
  }

  #endInput() {
    this.#inputEnded = true;
    this.#stopHeartbeat();
    this.#child.stdin.end();
  }

  // Holds the event loop open while the client is not unref'd, while calls
  // wait for answers, and while closing.
  #applyRef() {
    const child = this.#child;
    if (!child || this.#exit) return;
    const hold = !this.#unref || this.#closing || this.#pending.length > 0;
    if (hold === this.#refd) return;
    this.#refd = hold;
    for (const handle of [child, child.stdin, child.stdout]) {
      if (hold) handle?.ref?.();
      else handle?.unref?.();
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
    if (this.#pending.length === 0) this.#applyRef();
  }

  #onLine(line) {
    this.#closeWatchdog?.refresh();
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
    call.answered = true;
    this.#track(call, response);
    if (response.ok === true || call.resolveFailure) call.resolve(response);
    else call.reject(new DesktopInputError(response));
  }

  // Follows the helper's armed state, and what it holds, from its answers:
  // any failure disarms it and releases everything (a failed release,
  // "input_denied", may leave keys down), and so do "permission", "cleanup"
  // and "stop".
  #track(call, response) {
    const wasArmed = this.#armed;
    if (response.ok !== true || DISARMING_OPS.has(call.op)) {
      this.#armed = false;
      this.#stopHeartbeat();
    } else if (call.op === 'arm' && call.generation === this.#armGeneration) {
      this.#armed = true;
      this.#startHeartbeat();
    }
    if (response.ok === true) {
      if (RELEASING_OPS.has(call.op)) this.#clearHeld();
      else if (call.op === 'input' && call.event.down === false) {
        if (call.event.type === 'key') this.#heldKeys.delete(call.event.code);
        if (call.event.type === 'button') this.#heldButtons.delete(call.event.button);
      }
    } else if (response.error !== 'input_denied') {
      this.#clearHeld();
    }
    if (wasArmed && !this.#armed) this.emit('disarm', response);
    if (!wasArmed && this.#armed) this.emit('arm', response);
  }

  #clearHeld() {
    // A press still on its way is not released by what came before it.
    this.#heldKeys.clear();
    this.#heldButtons.clear();
    for (const c of this.#pending) {
      if (c.op === 'input' && c.event.down === true) {
        if (c.event.type === 'key') this.#heldKeys.add(c.event.code);
        if (c.event.type === 'button') this.#heldButtons.add(c.event.button);
      }
    }
  }

  #startHeartbeat() {
    if (this.#heartbeatPaused || this.#heartbeatTimer || this.#inputEnded) return;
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
    if (this.#heartbeatInFlight || this.#inputEnded) return;
    this.#heartbeatInFlight = true;
    this.#call({ op: 'heartbeat' }, { internal: true })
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
    if (this.#closeWatchdog) clearTimeout(this.#closeWatchdog);
    this.#closeWatchdog = null;
    const wasArmed = this.#armed;
    this.#armed = false;
    this.#rejectAll(() => new HelperExitedError(code, signal, cause));
    // A helper that ended by itself released everything first; one killed
    // by a signal may have left things pressed, which `held` keeps.
    if (signal === null) {
      this.#heldKeys.clear();
      this.#heldButtons.clear();
    }
    if (wasArmed) this.emit('disarm', null);
    this.emit('exit', code, signal);
    this.#exitedResolve(this.#exit);
  }

  // Runs inside process 'exit', where nothing asynchronous happens any more.
  // Closing the helper's input makes it release everything it holds and
  // exit; it gets EXIT_WAIT_MS for that, then SIGTERM, then SIGKILL.
  _endOnParentExit() {
    if (this.#exit) return;
    this.#stopHeartbeat();
    const child = this.#child;
    const stdoutFd = child.stdout?._handle?.fd;
    try {
      child.stdin.destroy();
    } catch {
      // Closing is best effort; the signals below still end the helper.
    }
    const ended = waitForEnd(child, stdoutFd, EXIT_WAIT_MS);
    if (ended) return;
    try {
      child.kill('SIGTERM');
    } catch {
      // Already gone.
    }
    if (waitForEnd(child, stdoutFd, EXIT_TERM_WAIT_MS)) return;
    try {
      child.kill('SIGKILL');
    } catch {
      // Already gone.
    }
  }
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

// What a caller may set of a call's options.
function callOptions(options) {
  if (options === undefined || options === null) return {};
  const { signal, timeoutMs, deadline } = options;
  return { signal, timeoutMs, deadline };
}

// The options of one call of a convenience method, shared by the commands
// it sends: a timeout becomes one deadline for all of them.
function withDeadline({ signal, timeoutMs } = {}) {
  return { signal, deadline: timeoutMs === undefined ? undefined : Date.now() + timeoutMs };
}

// Spawns the helper; see DesktopInput's constructor for the options.
function start(helper, options) {
  return new DesktopInput(helper, options);
}

module.exports = {
  PROTOCOL_VERSION,
  MAX_LINE_BYTES,
  MAX_TEXT_BYTES,
  HEARTBEAT_WINDOW_MS,
  DEFAULT_HEARTBEAT_INTERVAL_MS,
  ERROR_CODES,
  KEY_NAMES,
  BUTTON_MAIN,
  BUTTON_MIDDLE,
  BUTTON_SECONDARY,
  HELPER_FILE_NAMES,
  DesktopInputError,
  HelperExitedError,
  LocalCommandError,
  CallAbortedError,
  ProtocolError,
  DesktopInput,
  start,
  helperPath,
  toNormalised,
  fromNormalised,
};
