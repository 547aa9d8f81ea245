// Type declarations for the desktop-input Node.js client (both entries:
// index.d.ts re-exports these for ES modules).

/// <reference types="node" />

import type { ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';

export declare const PROTOCOL_VERSION: 2;
export declare const MAX_LINE_BYTES: 4095;
export declare const MAX_TEXT_BYTES: 1024;
export declare const HEARTBEAT_WINDOW_MS: 3000;
export declare const DEFAULT_HEARTBEAT_INTERVAL_MS: 1000;
export declare const BUTTON_MAIN: 0;
export declare const BUTTON_MIDDLE: 1;
export declare const BUTTON_SECONDARY: 2;

type Letter =
  | 'A' | 'B' | 'C' | 'D' | 'E' | 'F' | 'G' | 'H' | 'I' | 'J' | 'K' | 'L' | 'M'
  | 'N' | 'O' | 'P' | 'Q' | 'R' | 'S' | 'T' | 'U' | 'V' | 'W' | 'X' | 'Y' | 'Z';
type DigitChar = '0' | '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9';

/** The 82 key names the helper accepts, as a browser's KeyboardEvent.code names them. */
export type KeyCode =
  | `Key${Letter}`
  | `Digit${DigitChar}`
  | 'F1' | 'F2' | 'F3' | 'F4' | 'F5' | 'F6' | 'F7' | 'F8' | 'F9' | 'F10' | 'F11' | 'F12'
  | 'Enter' | 'Escape' | 'Backspace' | 'Tab' | 'Space' | 'Delete' | 'Insert'
  | 'Home' | 'End' | 'PageUp' | 'PageDown' | 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight'
  | 'ShiftLeft' | 'ShiftRight' | 'ControlLeft' | 'ControlRight' | 'AltLeft' | 'AltRight' | 'MetaLeft' | 'MetaRight'
  | 'Minus' | 'Equal' | 'BracketLeft' | 'BracketRight' | 'Backslash' | 'Semicolon' | 'Quote'
  | 'Backquote' | 'Comma' | 'Period' | 'Slash';

/** 0 main (left), 1 middle, 2 secondary (right). */
export type Button = 0 | 1 | 2;

/** The error codes the helper answers with. */
export type HelperErrorCode =
  | 'invalid_operation'
  | 'input_denied'
  | 'display_unavailable'
  | 'display_mismatch'
  | 'permission_required'
  | 'not_armed'
  | 'invalid_input'
  | 'display_changed';
/** The helper's error codes (the name of earlier versions). */
export type ErrorCode = HelperErrorCode;

/** DesktopInputError's code for an answer whose error this client does not know (see `response.error`). */
export type UnknownErrorCode = 'unknown';

/** Why a call was refused before anything was written. */
export type LocalErrorCode =
  | 'line_too_long'
  | 'invalid_argument'
  | 'invalid_key'
  | 'invalid_text'
  | 'closed'
  | 'unsupported_platform';

export type AbortCode = 'aborted' | 'timed_out';

/** Every `code` a call of this client can reject with. */
export type ClientErrorCode =
  | HelperErrorCode
  | UnknownErrorCode
  | LocalErrorCode
  | AbortCode
  | 'helper_exited'
  | 'start_failed'
  | 'protocol_error';

/** The code of InvalidOptionError, thrown by the constructor for an option it cannot work with. */
export type OptionErrorCode = 'invalid_option';

/** The client's own environment variable: the helper to run when no path is passed. */
export declare const HELPER_PATH_VARIABLE: 'DESKTOP_INPUT_CLIENT_HELPER';

/** A stretch of typeText()'s text: `text`, `length` UTF-16 units of it, `bytes` its UTF-8 size. */
export interface TextSpan {
  length: number;
  bytes: number;
  text: string;
}

/**
 * What typeText() had typed, as the helper confirmed it, when it failed: `text` is `s.slice(0, length)`.
 * `unconfirmed` is the text right after it that the helper may have typed, or may still type, without
 * confirming it (the command that failed, in part or whole; empty when that typed nothing).
 */
export interface TypedText extends TextSpan {
  unconfirmed: TextSpan;
}

export declare const ERROR_CODES: readonly HelperErrorCode[];
export declare const KEY_NAMES: readonly KeyCode[];

/** The helper's file name per platform. */
export declare const HELPER_FILE_NAMES: {
  readonly darwin: 'desktop-input';
  readonly linux: 'desktop-input';
  readonly win32: 'desktop-input.exe';
};

/** One display as "probe" lists it; pass it unchanged to arm(). */
export interface Display {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** One response line, as the helper wrote it. */
export interface Response {
  id: number;
  ok: boolean;
  version: number;
  permission: boolean;
  displays?: Display[];
  error?: HelperErrorCode;
  /**
   * Answer to permission({ token }) only, where the desktop gave one: hand it
   * to the next helper's permission({ token }). It grants input without
   * asking: store it like a password (mode 0600, in the app's own data).
   */
  token?: string;
}

export interface ExitStatus {
  /** Exit status, or null when a signal ended the helper or it never started. */
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the helper could not be started. */
  error?: Error;
}

/** The helper answered with ok false. */
export declare class DesktopInputError extends Error {
  readonly name: 'DesktopInputError';
  readonly code: HelperErrorCode | UnknownErrorCode;
  readonly response: Response;
  /** Set when typeText() failed: what was typed before. */
  typed?: TypedText;
  constructor(response: Response);
}

/** The helper ended before it answered the call. */
export declare class HelperExitedError extends Error {
  readonly name: 'HelperExitedError' | 'HelperStartError';
  readonly code: 'helper_exited' | 'start_failed';
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;
  /** Set when typeText() failed: what was typed before. */
  typed?: TypedText;
  constructor(exitCode: number | null, signal: NodeJS.Signals | null, cause?: Error);
}

/** The helper could not be started (`cause` is the system's error, such as code "ENOENT"). A kind of HelperExitedError. */
export declare class HelperStartError extends HelperExitedError {
  readonly name: 'HelperStartError';
  readonly code: 'start_failed';
  /** The helper that was tried. */
  readonly path: string;
  readonly cause: NodeJS.ErrnoException;
  constructor(path: string, cause: Error);
}

/** An option the client cannot work with (a RangeError, with a code). */
export declare class InvalidOptionError extends RangeError {
  readonly name: 'InvalidOptionError';
  readonly code: OptionErrorCode;
  constructor(message: string);
}

/**
 * The call was refused before anything was written: "line_too_long" when its
 * line would exceed 4095 bytes, "invalid_argument" when an argument has the
 * wrong type (a non-finite number, a fractional button, ...), "invalid_key"
 * for a key name the helper does not know, "invalid_text" for a text it
 * would refuse, "closed" after close(), "unsupported_platform" when no path
 * was given and the platform has no default location.
 */
export declare class LocalCommandError extends Error {
  readonly name: 'LocalCommandError';
  readonly code: LocalErrorCode;
  /** Set when typeText() failed: what was typed before. */
  typed?: TypedText;
  constructor(code: LocalErrorCode, message: string);
}

/** The call's signal fired, or its timeout passed, before the answer came. */
export declare class CallAbortedError extends Error {
  readonly name: 'CallAbortedError';
  readonly code: AbortCode;
  /** Whether the line had been written; if so the helper may still carry it out. */
  readonly sent: boolean;
  /** Set when typeText() failed: what was typed before. */
  typed?: TypedText;
  constructor(code: AbortCode, sent: boolean, cause?: unknown);
}

/** The helper wrote a line that is not the answer to the oldest call; the helper is killed. */
export declare class ProtocolError extends Error {
  readonly name: 'ProtocolError';
  readonly code: 'protocol_error';
  /** Set when typeText() failed: what was typed before. */
  typed?: TypedText;
  constructor(message: string);
}

/** Any error a call of this client rejects with. */
export type DesktopInputCallError =
  | DesktopInputError
  | HelperExitedError
  | HelperStartError
  | LocalCommandError
  | CallAbortedError
  | ProtocolError;

export interface DesktopInputOptions {
  /** The helper's environment (default process.env). On Linux it needs DISPLAY. */
  env?: NodeJS.ProcessEnv;
  /** How often to send a heartbeat while armed, in ms (default 1000; must be under 3000). */
  heartbeatIntervalMs?: number;
  /** Where the helper's standard error goes (it writes nothing there). Default 'ignore'. */
  stderr?: 'ignore' | 'inherit';
  /**
   * Where to look for the helper when no path is passed: <binDir>/<platform>-<arch>/, then <binDir>/<platform>/
   * (default: this package's bin/). DESKTOP_INPUT_CLIENT_HELPER in process.env wins over it.
   */
  binDir?: string;
  /**
   * Replace a helper killed by a signal with a new one and send it a cleanup of `held` (default true).
   * The new helper is not armed; the 'recover' event gives the cleanup's answer.
   */
  recover?: boolean;
}

/** Per-call options: the call rejects with CallAbortedError when either ends first. */
export interface CallOptions {
  signal?: AbortSignal;
  timeoutMs?: number;
}

export interface ClickOptions extends CallOptions {
  /** Default: where this client's last pointer event went. */
  x?: number;
  y?: number;
  /** Presses and releases, 1 to 10 (2 for a double click). Default 1. */
  count?: number;
}

export interface TypeTextOptions extends CallOptions {
  /** Type line breaks as Enter and tabs as Tab taps (otherwise they are refused). */
  keys?: boolean;
}

export interface Held {
  keys: KeyCode[];
  buttons: Button[];
}

export interface DesktopInputEvents {
  /** The helper ended; every pending call has been rejected. */
  exit: [code: number | null, signal: NodeJS.Signals | null];
  /** An "arm" succeeded; the automatic heartbeat runs. */
  arm: [response: Response];
  /** The helper was armed and no longer is: the answer that showed it (a stop, a failure, ...), or null when the helper exited. */
  disarm: [response: Response | null];
  /** A heartbeat the client sent by itself failed (normally "not_armed" after the window ran out). */
  heartbeatError: [error: DesktopInputCallError];
  /** A failure no call waits for: an automatic heartbeat's, or a recovery's. Emitted only while someone listens. */
  error: [error: DesktopInputCallError];
  /** A helper killed by a signal was replaced; the new one answered the cleanup of what was held. */
  recover: [response: Response];
}

export declare class DesktopInput extends EventEmitter implements AsyncDisposable {
  /** `path` undefined or null: helperPath(). */
  constructor(path?: string | null, options?: DesktopInputOptions);

  /** Resolves when the current helper has ended; never rejects. Each helper started (restart, recovery) has its own. */
  readonly exited: Promise<ExitStatus>;
  readonly pid: number | undefined;
  readonly child: ChildProcess;
  /** Whether the helper is armed as far as its answers so far show. */
  readonly armed: boolean;
  /** Null while the helper runs. */
  readonly exitStatus: ExitStatus | null;
  /** Keys and buttons this client pressed and has not seen released (a superset of what the helper holds). */
  readonly held: Held;

  probe(options?: CallOptions): Promise<Response>;
  /**
   * prompt true (default): disarm and ask for the Accessibility permission (may prompt).
   * prompt false: read the trust state without prompting or disarming; resolves either way.
   * token (prompting only): ask for consent the desktop may remember; '' asks the person,
   * any other is the token of an earlier answer. Desktops that remember nothing ignore it.
   */
  permission(options?: CallOptions & { prompt?: true; token?: string }): Promise<Response>;
  permission(options?: CallOptions & { prompt: false }): Promise<Response>;
  arm(display: Display, options?: CallOptions): Promise<Response>;
  heartbeat(options?: CallOptions): Promise<Response>;
  move(x: number, y: number, options?: CallOptions): Promise<Response>;
  button(n: Button, down: boolean, x: number, y: number, options?: CallOptions): Promise<Response>;
  wheel(dx: number, dy: number, x: number, y: number, options?: CallOptions): Promise<Response>;
  key(code: KeyCode, down: boolean, options?: CallOptions): Promise<Response>;
  /** One text command: 1 to 1024 UTF-8 bytes, no NUL, tab, line feed or carriage return. */
  text(s: string, options?: CallOptions): Promise<Response>;
  /** Presses the modifiers, taps `code`, releases the modifiers in reverse order. */
  keyTap(code: KeyCode, modifiers?: readonly KeyCode[], options?: CallOptions): Promise<Response>;
  click(button?: Button, options?: ClickOptions): Promise<Response>;
  /** Any length, split into valid text commands; resolves with every answer in order. */
  typeText(s: string, options?: TypeTextOptions): Promise<Response[]>;
  release(options?: CallOptions): Promise<Response>;
  cleanup(keys?: readonly KeyCode[], buttons?: readonly Button[], options?: CallOptions): Promise<Response>;
  stop(options?: CallOptions): Promise<Response>;
  /** Writes every call made so far, then closes the helper's input (it releases everything and exits 0). */
  close(options?: { timeoutMs?: number }): Promise<ExitStatus>;
  /** Closes the helper, starts a fresh one and sends it a cleanup of `held`; resolves with its answer. A restart under way is joined. */
  restart(options?: { timeoutMs?: number }): Promise<Response>;
  /** Closes the helper: `await using helper = new DesktopInput(...)`. */
  [Symbol.asyncDispose](): Promise<void>;
  /** The helper and its pipes no longer keep the Node process alive while no call waits for an answer. */
  unref(): this;
  ref(): this;
  pauseHeartbeat(): void;
  resumeHeartbeat(): void;

  on<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
  once<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
  off<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
}

export declare function start(path?: string | null, options?: DesktopInputOptions): DesktopInput;

/** Where the helper is looked for when no path is given (see the README). */
export declare function helperPath(options?: {
  platform?: NodeJS.Platform;
  arch?: NodeJS.Architecture;
  /** The package folder whose bin/ is searched (default: this package). */
  dir?: string;
  /** A folder laid out as bin/ is, searched instead. */
  binDir?: string;
  /** An environment whose DESKTOP_INPUT_CLIENT_HELPER, when set, is the answer. */
  env?: NodeJS.ProcessEnv;
}): string;

/** A point in the display space as the normalised point for `display`. */
export declare function toNormalised(display: Display, px: number, py: number): { x: number; y: number };
/** Where the helper puts a normalised point, in the display space (before rounding). */
export declare function fromNormalised(display: Display, x: number, y: number): { x: number; y: number };
