'use strict';
// DesktopInput: the calls an application makes, each written as one line
// and settled by the helper's answer (the helper answers in order, one line
// per command); when the automatic heartbeat runs, and where it goes; what
// is held; and the helper's runs (close, restart, recovery after a crash).

const { EventEmitter } = require('node:events');

const { BUTTON_MAIN, DEFAULT_HEARTBEAT_INTERVAL_MS, MAX_CLEANUP_KEYS, MAX_LINE_BYTES } = require('./constants.cjs');
const {
  CallAbortedError,
  DesktopInputError,
  HelperExitedError,
  HelperStartError,
  InvalidOptionError,
  LocalCommandError,
  ProtocolError,
} = require('./errors.cjs');
const {
  callOptions,
  checkBoolean,
  checkFinite,
  checkInteger,
  checkKey,
  checkString,
  checkText,
} = require('./commands.cjs');
const { click, keyTap, typeText } = require('./compound.cjs');
const { CommandStream, tooLong } = require('./command-stream.cjs');
const { Heartbeat } = require('./heartbeat.cjs');
const { HeldInput } = require('./held.cjs');
const { HelperProcess } = require('./helper-process.cjs');
const { helperPath } = require('./location.cjs');
const { offSignalAbort, onSignalAbort } = require('./signals.cjs');

// close(): a helper that answers nothing and does not end for this long is
// stuck. Longer than the slowest command (a text, up to about 3 s).
const DEFAULT_CLOSE_TIMEOUT_MS = 5000;

// Ops after which the helper is disarmed whatever the answer was.
const DISARMING_OPS = new Set(['permission', 'cleanup', 'stop']);
// Ops whose success means the helper holds nothing.
const RELEASING_OPS = new Set(['permission', 'cleanup', 'stop', 'release', 'arm']);

const HEARTBEAT = { op: 'heartbeat' };
const asyncDispose = Symbol.asyncDispose ?? Symbol.for('nodejs.asyncDispose');

class DesktopInput extends EventEmitter {
  #path;
  #env;
  #stderr;
  #recover;
  #heartbeat;
  #helper = null; // the current run of the helper
  #position = 0;
  #stream = null; // the lines on their way to the current helper
  #abandoned = false;
  #answeredAny = false;
  #armed = false;
  #armGeneration = 0;
  #armCall = null; // the latest arm queued, until it is answered
  #disarmsSeen = 0; // answers that showed the helper disarmed
  #closing = false; // close() was called: no new calls; stdin ends once the outbox is written
  #closeWatchdog = null;
  #restarting = null; // the restart or recovery under way
  #unref = false;
  #tailText = null; // the last call queued, when it is a text
  #held = new HeldInput();
  #lastPoint = null;

  // Spawns the helper at `path` or, when it is undefined or null, at
  // DESKTOP_INPUT_CLIENT_HELPER of this process's environment, else at
  // helperPath({ binDir }). Options: `env` (the helper's environment,
  // default process.env), `heartbeatIntervalMs` (default 1000, must stay
  // well under 3000), `stderr` ('ignore' or 'inherit'; the helper writes
  // nothing there), `binDir`, and `recover` (default true: a helper that
  // dies is replaced by a new one, sent a cleanup of `held`).
  constructor(helper, options = {}) {
    super();
    this.#heartbeat = new Heartbeat(options.heartbeatIntervalMs ?? DEFAULT_HEARTBEAT_INTERVAL_MS, () => this.#beat());
    const recover = options.recover ?? true;
    if (typeof recover !== 'boolean') throw new InvalidOptionError(`recover must be a boolean, got ${String(recover)}`);
    this.#recover = recover;
    this.#path = helper ?? helperPath({ binDir: options.binDir, env: process.env });
    this.#env = options.env ?? process.env;
    this.#stderr = options.stderr ?? 'ignore';
    this.#spawn();
  }

  #spawn() {
    this.#closing = false;
    this.#abandoned = false;
    this.#answeredAny = false;
    this.#tailText = null;
    this.#armCall = null;
    const helper = new HelperProcess(
      this.#path,
      { env: this.#env, stderr: this.#stderr },
      {
        onLine: (line) => {
          if (this.#helper === helper) this.#onLine(line);
        },
        onDrain: () => {
          if (this.#helper === helper) this.#flush();
        },
        onEnd: (status) => this.#onEnd(helper, status),
      },
    );
    this.#helper = helper;
    this.#stream = new CommandStream(helper, this.#stream?.nextId ?? 1, (call, err) => {
      if (call.event) this.#held.withdrawn(call.event);
      this.#settle(call, false, err);
    });
    this.#applyRef();
  }

  get pid() {
    return this.#helper.pid;
  }

  // The child process of the current helper, for its streams or signals.
  get child() {
    return this.#helper.child;
  }

  // Resolves when the current helper has ended; never rejects. Each helper
  // the client starts has its own: one taken before a restart resolves when
  // that helper ends.
  get exited() {
    return this.#helper.exited;
  }

  // Whether the helper is armed as far as its answers so far show.
  get armed() {
    return this.#armed;
  }

  // The current helper's exit status; null while it runs.
  get exitStatus() {
    return this.#helper.status;
  }

  // What this client has pressed and not seen released: keys and buttons
  // whose press was sent or is on its way, without a successful release of
  // that key or of everything since, nor a clean exit of the helper. It may
  // name more than the helper holds, never less, so it is safe to pass to
  // cleanup().
  get held() {
    return { keys: this.#held.keys, buttons: this.#held.buttons };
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
  // With `token` (a string, prompting only): asks for consent the desktop
  // may remember; '' asks the person, any other is the `token` of an earlier
  // answer. The answer has a `token` where the desktop gave one, to store
  // like a password (it grants input without asking) for the next helper.
  permission({ prompt = true, token, ...options } = {}) {
    if (prompt) {
      return this.#guard(() => {
        if (token === undefined) return { op: 'permission' };
        checkString('token', token);
        return { op: 'permission', token };
      }, options);
    }
    if (token !== undefined) {
      return Promise.reject(new LocalCommandError('invalid_argument', 'token needs prompt'));
    }
    return this.#call(HEARTBEAT, { ...callOptions(options), resolveFailure: true });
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
    return this.#call(HEARTBEAT, callOptions(options));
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
    return keyTap(this, code, modifiers, options);
  }

  // Presses and releases `button` `count` times (2 for a double click) at
  // (x, y), by default where the last pointer event of this client went.
  click(button = BUTTON_MAIN, options = {}) {
    return click(this, this.#lastPoint, button, options);
  }

  // Types a text of any length as as many text commands as it needs; see
  // lib/compound.cjs. Rejects with the first failure, whose `typed` says
  // what the helper confirmed before it, and what beyond that it may have
  // typed or may still type.
  typeText(s, options = {}) {
    return typeText(this, s, options);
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
  // SIGTERM (it releases and exits), then SIGKILL. A restart under way is
  // let finish first; it is the helper it started that is closed.
  async close({ timeoutMs = DEFAULT_CLOSE_TIMEOUT_MS } = {}) {
    while (this.#restarting) {
      try {
        await this.#restarting;
      } catch {
        // Its failure was its caller's; closing goes on.
      }
    }
    return this.#closeHelper(timeoutMs);
  }

  // `await using helper = new DesktopInput(...)` closes it at the end of
  // the scope.
  async [asyncDispose]() {
    await this.close();
  }

  #closeHelper(timeoutMs = DEFAULT_CLOSE_TIMEOUT_MS) {
    const helper = this.#helper;
    if (helper.status) return helper.exited;
    if (!this.#closing) {
      this.#closing = true;
      this.#applyRef();
      if (this.#stream.pendingWrites === 0) this.#endInput();
      this.#closeWatchdog = setTimeout(() => {
        if (helper.status) return;
        helper.kill('SIGTERM');
        setTimeout(() => helper.kill('SIGKILL'), 1000).unref();
      }, timeoutMs);
    }
    return helper.exited;
  }

  // Closes the helper (if it still runs), starts a fresh one at the same
  // path, and sends it a cleanup of `held`: what the old helper may have
  // left pressed if it was killed before it could release. Resolves with the
  // cleanup's answer. A restart (or a recovery) under way is joined: every
  // caller gets the same new helper and the same answer.
  restart({ timeoutMs } = {}) {
    return this.#restarting ?? this.#beginRestart(timeoutMs);
  }

  #beginRestart(timeoutMs) {
    const restarting = (async () => {
      if (!this.#helper.status) await this.#closeHelper(timeoutMs);
      return this.#startAndClean();
    })();
    this.#restarting = restarting;
    const done = () => {
      if (this.#restarting === restarting) this.#restarting = null;
    };
    restarting.then(done, done);
    return restarting;
  }

  // Starts a new helper and queues the cleanup of `held` at once, so that
  // whatever the application calls next goes behind it.
  #startAndClean() {
    const keys = this.#held.keys;
    const buttons = this.#held.buttons;
    this.#spawn();
    const calls = [];
    // The helper takes at most 80 keys in one cleanup.
    do {
      const command = { op: 'cleanup', keys: keys.splice(0, MAX_CLEANUP_KEYS), buttons: calls.length === 0 ? buttons : [] };
      calls.push(this.#call(command, { internal: true }));
    } while (keys.length > 0);
    return Promise.all(calls).then((answers) => answers[answers.length - 1]);
  }

  // Stops and restarts the automatic heartbeat, for instance to let the
  // helper's window run out on purpose.
  pauseHeartbeat() {
    this.#heartbeat.pause();
  }

  resumeHeartbeat() {
    this.#heartbeat.resume();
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

  #call(command, { resolveFailure = false, internal = false, automatic = false, urgent = false, signal, timeoutMs, deadline } = {}) {
    const helper = this.#helper;
    if (helper.status) return Promise.reject(exitError(helper));
    if (helper.inputEnded || (this.#closing && !internal)) {
      return Promise.reject(new LocalCommandError('closed', 'the client is closing'));
    }
    if (signal?.aborted) return Promise.reject(new CallAbortedError('aborted', false, signal.reason));
    if (timeoutMs !== undefined) deadline = Date.now() + timeoutMs;
    if (deadline !== undefined && Date.now() >= deadline) {
      return Promise.reject(new CallAbortedError('timed_out', false));
    }
    // The line is {"id":N, and the rest; the id is given when it is written,
    // so that ids on the wire keep increasing when a heartbeat goes ahead.
    const body = command === HEARTBEAT ? HEARTBEAT_BODY : JSON.stringify(command).slice(1);
    const bodyBytes = command === HEARTBEAT ? HEARTBEAT_BODY.length : Buffer.byteLength(body, 'utf8');
    const bytes = this.#stream.lineBytes(bodyBytes);
    if (bytes > MAX_LINE_BYTES) return Promise.reject(tooLong(bytes));
    // A text keeps the helper busy for a second or more on X11 (up to about
    // the heartbeat window). So a heartbeat goes right before each text,
    // which then starts with a fresh window, and right behind a text still
    // in flight when more input follows, which then finds the window
    // restarted the moment the text is done.
    const event = command.op === 'input' ? command.event : undefined;
    const isText = event?.type === 'text';
    const behindText = event !== undefined && this.#tailText !== null && !this.#tailText.answered;
    if (!internal && (isText || behindText) && !this.#heartbeat.paused && this.#armedOrArming()) {
      this.#tailText = null;
      this.#call(HEARTBEAT, { internal: true, automatic: true }).catch((err) => this.#backgroundError(err, true));
      return this.#call(command, { resolveFailure, internal: true, signal, deadline });
    }
    if (command.op === 'arm' || DISARMING_OPS.has(command.op)) {
      // A heartbeat written after this line would reach a helper that has
      // just been disarmed (or re-armed, which restarts the window anyway).
      // The armed state itself changes when the answer comes.
      this.#armGeneration++;
      this.#heartbeat.stop();
    }
    if (event?.type === 'move' || event?.type === 'button') this.#lastPoint = { x: event.x, y: event.y };
    const tracked = event?.type === 'key' || event?.type === 'button' ? event : undefined;
    if (tracked) this.#held.queued(tracked);
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const call = {
      id: 0,
      op: command.op,
      body,
      bodyBytes,
      event: tracked,
      generation: this.#armGeneration,
      disarmsSeen: this.#disarmsSeen,
      resolveFailure,
      automatic,
      urgent,
      written: false,
      answered: false,
      settled: false,
      cancelled: false,
      resolve,
      reject,
      signal: undefined,
      timer: null,
      onAbort: null,
    };
    if (command.op === 'arm') this.#armCall = call;
    this.#tailText = isText ? call : null;
    if (deadline !== undefined) {
      call.timer = setTimeout(() => this.#abort(call, new CallAbortedError('timed_out', call.written)), deadline - Date.now());
    }
    if (signal) {
      call.signal = signal;
      call.onAbort = () => this.#abort(call, new CallAbortedError('aborted', call.written, signal.reason));
      onSignalAbort(signal, call.onAbort);
    }
    const idle = this.#stream.pendingCalls === 0;
    this.#stream.push(call);
    if (idle) this.#applyRef();
    return promise;
  }

  #settle(call, ok, value) {
    if (call.settled) return;
    call.settled = true;
    if (call.timer) clearTimeout(call.timer);
    if (call.signal) offSignalAbort(call.signal, call.onAbort);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  #abort(call, err) {
    if (call.settled) return;
    if (!call.written) {
      // Never written: it leaves the queue and nothing is sent.
      this.#stream.cancel(call);
      if (call.event) this.#held.withdrawn(call.event);
      if (this.#tailText === call) this.#tailText = null;
      if (this.#armCall === call) this.#armCall = null;
      this.#afterQueueChange();
    }
    this.#settle(call, false, err);
    this.#applyRef();
  }

  #armedOrArming() {
    return this.#armed || (this.#armCall !== null && this.#armCall.generation === this.#armGeneration);
  }

  #flush() {
    this.#stream.flush();
    this.#afterQueueChange();
  }

  #afterQueueChange() {
    if (this.#closing && !this.#helper.inputEnded && this.#stream.pendingWrites === 0) this.#endInput();
  }

  #endInput() {
    this.#heartbeat.stop();
    this.#helper.endInput();
  }

  // Holds the event loop open while the client is not unref'd, while calls
  // wait for answers, and while closing.
  #applyRef() {
    this.#helper?.ref(!this.#unref || this.#closing || this.#stream.pendingCalls > 0);
  }

  #onLine(line) {
    if (this.#abandoned) return;
    this.#closeWatchdog?.refresh();
    const call = this.#stream.nextAnswered();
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
      if (call) this.#settle(call, false, err);
      this.#abandon(err);
      return;
    }
    this.#answeredAny = true;
    call.answered = true;
    // An automatic heartbeat refused after an answer that already showed the
    // helper disarmed says nothing new: the failure before it was reported.
    const foreseen = call.automatic && response.ok !== true && this.#disarmsSeen > call.disarmsSeen;
    this.#track(call, response);
    if (response.ok === true || call.resolveFailure || foreseen) this.#settle(call, true, response);
    else this.#settle(call, false, new DesktopInputError(response));
    if (this.#stream.pendingCalls === 0) this.#applyRef();
  }

  // Follows the helper's armed state, and what it holds, from its answers:
  // any failure disarms it and releases everything (a failed release,
  // "input_denied", may leave keys down), and so do "permission", "cleanup"
  // and "stop".
  #track(call, response) {
    const wasArmed = this.#armed;
    const ok = response.ok === true;
    if (this.#armCall === call) this.#armCall = null;
    if (!ok || DISARMING_OPS.has(call.op)) {
      this.#armed = false;
      this.#disarmsSeen++;
      this.#heartbeat.stop();
    } else if (call.op === 'arm' && call.generation === this.#armGeneration) {
      this.#armed = true;
      this.#startHeartbeat();
    }
    const releasedAll = ok ? RELEASING_OPS.has(call.op) : response.error !== 'input_denied';
    if (call.event) this.#held.answered(call.event, ok, releasedAll);
    if (releasedAll) this.#held.releasedAll();
    if (wasArmed && !this.#armed) this.emit('disarm', response);
    if (!wasArmed && this.#armed) this.emit('arm', response);
  }

  #startHeartbeat() {
    if (!this.#helper.inputEnded) this.#heartbeat.start();
  }

  // One automatic heartbeat. It goes ahead of input the client has not
  // written yet, so a long queue cannot starve it.
  #beat() {
    if (this.#helper.inputEnded) return undefined;
    return this.#call(HEARTBEAT, { internal: true, automatic: true, urgent: true }).catch((err) => this.#backgroundError(err, true));
  }

  // A failure no call of the application waits for: an automatic heartbeat
  // ('heartbeatError', as before), or a recovery. It goes to 'error' too,
  // where someone listens: an 'error' nobody hears would throw, and a
  // background failure must not end the application relaying input.
  #backgroundError(err, heartbeat) {
    if (heartbeat) this.emit('heartbeatError', err);
    if (this.listenerCount('error') > 0) this.emit('error', err);
  }

  // The helper said something we cannot match: nothing after it can be
  // trusted, so the helper is ended and every call rejected.
  #abandon(err) {
    this.#abandoned = true;
    this.#helper.kill('SIGKILL');
    this.#rejectAll(() => err);
  }

  // `quiet`: the client's own heartbeats end silently; the 'exit' event is
  // the news, not one failure per heartbeat that was queued.
  #rejectAll(makeError, quiet = false) {
    const { written, unwritten } = this.#stream.drain();
    for (const call of written) {
      if (call.event && !call.answered) this.#held.unknown(call.event);
      if (quiet && call.automatic) this.#settle(call, true, undefined);
      else this.#settle(call, false, makeError());
    }
    for (const call of unwritten) {
      if (call.event) this.#held.withdrawn(call.event);
      if (quiet && call.automatic) this.#settle(call, true, undefined);
      else this.#settle(call, false, makeError());
    }
  }

  #onEnd(helper, status) {
    const current = this.#helper === helper;
    if (current) {
      this.#heartbeat.stop();
      if (this.#closeWatchdog) clearTimeout(this.#closeWatchdog);
      this.#closeWatchdog = null;
      const wasArmed = this.#armed;
      this.#armed = false;
      this.#rejectAll(() => exitError(helper), true);
      // A helper that ended by itself released everything first; one killed
      // by a signal may have left things pressed, which `held` keeps.
      if (status.signal === null && status.error === undefined) this.#held.releasedAll();
      if (wasArmed) this.emit('disarm', null);
      // A helper killed by a signal (a crash, the OOM killer, a kill) may
      // have left keys down that only a new helper can release; one that
      // exited by itself released everything first. Not one that never
      // answered: a new one would most likely die alike.
      const killed = status.signal !== null;
      if (this.#recover && killed && !this.#closing && this.#answeredAny && !this.#restarting) this.#recoverNow();
    }
    this.emit('exit', status.code, status.signal);
  }

  #recoverNow() {
    const recovering = this.#beginRestart();
    recovering.then(
      (response) => this.emit('recover', response),
      (err) => this.#backgroundError(err, false),
    );
  }
}

const HEARTBEAT_BODY = '"op":"heartbeat"}';

function exitError(helper) {
  const { code, signal, error } = helper.status;
  return error ? new HelperStartError(helper.path, error) : new HelperExitedError(code, signal);
}

// Spawns the helper; see DesktopInput's constructor for the options.
function start(helper, options) {
  return new DesktopInput(helper, options);
}

module.exports = { DesktopInput, start };
