'use strict';
// Everything a call of the client can reject with. Every error has a `code`.

const { ERROR_CODES } = require('./constants.cjs');

const KNOWN_HELPER_CODES = new Set(ERROR_CODES);

// The helper answered with ok false. `code` is the helper's error code, or
// "unknown" for an answer without one this client knows (the answer itself
// is in `response`).
class DesktopInputError extends Error {
  constructor(response) {
    super(`desktop-input: ${response.error ?? 'unknown error'} (command ${response.id})`);
    this.name = 'DesktopInputError';
    this.code = KNOWN_HELPER_CODES.has(response.error) ? response.error : 'unknown';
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

// The helper could not be started at all (no such file, not executable, ...).
// A kind of HelperExitedError, so that code written for that still catches
// it; `cause` is the system's error (its `code` such as "ENOENT") and `path`
// the helper that was tried.
class HelperStartError extends HelperExitedError {
  constructor(helperPath, cause) {
    super(null, null, cause);
    this.message = `desktop-input helper ${helperPath} could not be started: ${cause?.code ?? cause?.message ?? 'unknown error'}`;
    this.name = 'HelperStartError';
    this.code = 'start_failed';
    this.path = helperPath;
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

// An option of the client that it cannot work with. A RangeError, as the
// client threw before, with a code like every other error of the client.
class InvalidOptionError extends RangeError {
  constructor(message) {
    super(`desktop-input: ${message}`);
    this.name = 'InvalidOptionError';
    this.code = 'invalid_option';
  }
}

module.exports = {
  DesktopInputError,
  HelperExitedError,
  HelperStartError,
  LocalCommandError,
  CallAbortedError,
  ProtocolError,
  InvalidOptionError,
};
