'use strict';
// Node.js client for the desktop-input helper: spawns the helper, writes one
// JSON command per line, matches every response line to its command, keeps
// the heartbeat going while the helper is armed, and makes sure the helper
// never outlives us. The parts live in lib/: the protocol's constants and
// checks, the errors, where the helper is found, one run of the helper
// process, and the client that composes them.
//
// This file is the implementation for both module systems: index.js
// re-exports it for ES modules, so there is one copy of every class.

const constants = require('./lib/constants.cjs');
const errors = require('./lib/errors.cjs');
const { toNormalised, fromNormalised } = require('./lib/commands.cjs');
const { helperPath, HELPER_PATH_VARIABLE } = require('./lib/location.cjs');
const { DesktopInput, start } = require('./lib/client.cjs');

module.exports = {
  PROTOCOL_VERSION: constants.PROTOCOL_VERSION,
  MAX_LINE_BYTES: constants.MAX_LINE_BYTES,
  MAX_TEXT_BYTES: constants.MAX_TEXT_BYTES,
  HEARTBEAT_WINDOW_MS: constants.HEARTBEAT_WINDOW_MS,
  DEFAULT_HEARTBEAT_INTERVAL_MS: constants.DEFAULT_HEARTBEAT_INTERVAL_MS,
  ERROR_CODES: constants.ERROR_CODES,
  KEY_NAMES: constants.KEY_NAMES,
  BUTTON_MAIN: constants.BUTTON_MAIN,
  BUTTON_MIDDLE: constants.BUTTON_MIDDLE,
  BUTTON_SECONDARY: constants.BUTTON_SECONDARY,
  HELPER_FILE_NAMES: constants.HELPER_FILE_NAMES,
  HELPER_PATH_VARIABLE,
  DesktopInputError: errors.DesktopInputError,
  HelperExitedError: errors.HelperExitedError,
  HelperStartError: errors.HelperStartError,
  LocalCommandError: errors.LocalCommandError,
  CallAbortedError: errors.CallAbortedError,
  ProtocolError: errors.ProtocolError,
  InvalidOptionError: errors.InvalidOptionError,
  DesktopInput,
  start,
  helperPath,
  toNormalised,
  fromNormalised,
};
