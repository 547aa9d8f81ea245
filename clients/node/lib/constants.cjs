'use strict';
// What the helper's line protocol fixes: limits, key names, buttons, error
// codes, and the helper's file name on each platform.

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

module.exports = {
  PROTOCOL_VERSION,
  MAX_LINE_BYTES,
  MAX_TEXT_BYTES,
  MAX_CLEANUP_KEYS,
  HEARTBEAT_WINDOW_MS,
  DEFAULT_HEARTBEAT_INTERVAL_MS,
  ERROR_CODES,
  KEY_NAMES,
  BUTTON_MAIN,
  BUTTON_MIDDLE,
  BUTTON_SECONDARY,
  HELPER_FILE_NAMES,
};
