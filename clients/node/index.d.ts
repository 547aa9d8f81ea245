// Type declarations for the desktop-input Node.js client.

import type { ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';

export declare const PROTOCOL_VERSION: 2;
export declare const MAX_LINE_BYTES: 4095;
export declare const HEARTBEAT_WINDOW_MS: 3000;
export declare const DEFAULT_HEARTBEAT_INTERVAL_MS: 1000;
export declare const BUTTON_MAIN: 0;
export declare const BUTTON_MIDDLE: 1;
export declare const BUTTON_SECONDARY: 2;

export type ErrorCode =
  | 'invalid_operation'
  | 'input_denied'
  | 'display_unavailable'
  | 'display_mismatch'
  | 'permission_required'
  | 'not_armed'
  | 'invalid_input'
  | 'display_changed';

export declare const ERROR_CODES: readonly ErrorCode[];

/** The 82 key names the helper accepts ("KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F12", ...). */
export declare const KEY_NAMES: readonly string[];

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
  error?: ErrorCode;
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
  readonly code: ErrorCode;
  readonly response: Response;
  constructor(response: Response);
}

/** The helper ended before it answered the call. */
export declare class HelperExitedError extends Error {
  readonly name: 'HelperExitedError';
  readonly code: 'helper_exited';
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;
  constructor(exitCode: number | null, signal: NodeJS.Signals | null, cause?: Error);
}

/**
 * The call was refused before anything was written: "line_too_long" when its
 * line would exceed 4095 bytes, "invalid_argument" when an argument has the
 * wrong type (a non-finite number, a fractional button, ...).
 */
export declare class LocalCommandError extends Error {
  readonly name: 'LocalCommandError';
  readonly code: 'line_too_long' | 'invalid_argument';
  constructor(code: 'line_too_long' | 'invalid_argument', message: string);
}

/** The helper wrote a line that is not the answer to the oldest call; the helper is killed. */
export declare class ProtocolError extends Error {
  readonly name: 'ProtocolError';
  readonly code: 'protocol_error';
  constructor(message: string);
}

export interface DesktopInputOptions {
  /** The helper's environment (default process.env). On Linux it needs DISPLAY. */
  env?: NodeJS.ProcessEnv;
  /** How often to send a heartbeat while armed, in ms (default 1000; must be under 3000). */
  heartbeatIntervalMs?: number;
  /** Where the helper's standard error goes (it writes nothing there). Default 'ignore'. */
  stderr?: 'ignore' | 'inherit';
}

export interface DesktopInputEvents {
  /** The helper ended; every pending call has been rejected. */
  exit: [code: number | null, signal: NodeJS.Signals | null];
  /** An "arm" succeeded; the automatic heartbeat runs. */
  arm: [response: Response];
  /** The helper was armed and no longer is: the answer that showed it (a stop, a failure, ...), or null when the helper exited. */
  disarm: [response: Response | null];
  /** An automatic heartbeat failed (normally "not_armed" after the window ran out). */
  heartbeatError: [error: Error];
}

export declare class DesktopInput extends EventEmitter {
  constructor(path: string, options?: DesktopInputOptions);

  /** Resolves when the helper has ended; never rejects. */
  readonly exited: Promise<ExitStatus>;
  readonly pid: number | undefined;
  readonly child: ChildProcess;
  /** Whether the helper is armed as far as its answers so far show. */
  readonly armed: boolean;
  /** Null while the helper runs. */
  readonly exitStatus: ExitStatus | null;

  probe(): Promise<Response>;
  /**
   * prompt true (default): disarm and ask for the Accessibility permission (may prompt).
   * prompt false: read the trust state without prompting or disarming; resolves either way.
   */
  permission(options?: { prompt?: boolean }): Promise<Response>;
  arm(display: Display): Promise<Response>;
  heartbeat(): Promise<Response>;
  move(x: number, y: number): Promise<Response>;
  button(n: 0 | 1 | 2 | number, down: boolean, x: number, y: number): Promise<Response>;
  wheel(dx: number, dy: number, x: number, y: number): Promise<Response>;
  key(code: string, down: boolean): Promise<Response>;
  text(s: string): Promise<Response>;
  release(): Promise<Response>;
  cleanup(keys?: readonly string[], buttons?: readonly number[]): Promise<Response>;
  stop(): Promise<Response>;
  /** Closes the helper's input (it releases everything and exits 0); kills it after timeoutMs. */
  close(options?: { timeoutMs?: number }): Promise<ExitStatus>;
  pauseHeartbeat(): void;
  resumeHeartbeat(): void;

  on<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
  once<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
  off<K extends keyof DesktopInputEvents>(event: K, listener: (...args: DesktopInputEvents[K]) => void): this;
}

export declare function start(path: string, options?: DesktopInputOptions): DesktopInput;
