'use strict';
// The checks a command passes before it is written, and the splitting of a
// text of any length into text commands. The helper ends its command stream
// on any line it cannot decode, and on any line over 4095 bytes, and a
// command it refuses disarms it; so every argument is checked here first,
// and a call that would be refused rejects on its own.

const { KEY_NAMES, MAX_LINE_BYTES, MAX_TEXT_BYTES } = require('./constants.cjs');
const { LocalCommandError } = require('./errors.cjs');

const KEY_SET = new Set(KEY_NAMES);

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

// The steps typeText takes for `s`: texts, and with `keys` Enter and Tab
// taps for line breaks and tabs. Each step keeps the part of `s` it types.
function textSteps(s, keys) {
  checkString('text', s);
  if (s.includes('\u0000')) throw new LocalCommandError('invalid_text', 'text may not hold NUL');
  if (!keys && FORBIDDEN_IN_TEXT.test(s)) {
    throw new LocalCommandError('invalid_text', 'text holds a tab or line break; pass { keys: true } to type them as keys');
  }
  const steps = [];
  for (const part of s.split(/(\r\n|\r|\n|\t)/)) {
    if (part === '') continue;
    if (part === '\t') steps.push({ key: 'Tab', source: part });
    else if (part === '\n' || part === '\r' || part === '\r\n') steps.push({ key: 'Enter', source: part });
    else for (const piece of splitText(part)) steps.push({ text: piece, source: piece });
  }
  return steps;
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

module.exports = {
  checkFinite,
  checkInteger,
  checkBoolean,
  checkString,
  checkKey,
  checkText,
  splitText,
  textSteps,
  toNormalised,
  fromNormalised,
  callOptions,
  withDeadline,
};
