// The ES module entry of the desktop-input client. The implementation is
// index.cjs, shared with require(), so both entries hand out the same
// classes (instanceof works across them) and the same exit hook.

import client from './index.cjs';

export const {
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
  HELPER_PATH_VARIABLE,
  DesktopInputError,
  HelperExitedError,
  HelperStartError,
  LocalCommandError,
  CallAbortedError,
  ProtocolError,
  InvalidOptionError,
  DesktopInput,
  start,
  helperPath,
  toNormalised,
  fromNormalised,
} = client;
