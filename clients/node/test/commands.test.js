// The checks a command passes before it is written, the splitting of any
// text into text commands, and the options a caller may set.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { seededRandom } from './support.js';

const require = createRequire(import.meta.url);
const commands = require('../lib/commands.cjs');
const { KEY_NAMES, MAX_LINE_BYTES, MAX_TEXT_BYTES } = require('../lib/constants.cjs');
const { LocalCommandError } = require('../lib/errors.cjs');

const { checkBoolean, checkFinite, checkInteger, checkKey, checkString, checkText, splitText, textSteps, callOptions, withDeadline } =
  commands;

// The error code a check throws, or null when it passes.
function refusal(check) {
  try {
    check();
    return null;
  } catch (err) {
    assert.ok(err instanceof LocalCommandError, String(err));
    return err.code;
  }
}

describe('argument checks', () => {
  test('numbers, integers, booleans and strings: only values with a wire form the helper reads', () => {
    const rows = [
      // [check, value, code]
      [checkFinite, 0.5, null],
      [checkFinite, -0, null],
      [checkFinite, Number.MAX_VALUE, null],
      [checkFinite, Number.NaN, 'invalid_argument'], // JSON writes null
      [checkFinite, Infinity, 'invalid_argument'],
      [checkFinite, -Infinity, 'invalid_argument'],
      [checkFinite, '0.5', 'invalid_argument'],
      [checkFinite, 1n, 'invalid_argument'], // JSON cannot write it at all
      [checkFinite, null, 'invalid_argument'],
      [checkInteger, 0, null],
      [checkInteger, -1, null], // the helper judges the range
      [checkInteger, Number.MAX_SAFE_INTEGER, null],
      [checkInteger, 2 ** 53, 'invalid_argument'], // no longer exact
      [checkInteger, 1.5, 'invalid_argument'],
      [checkInteger, '1', 'invalid_argument'],
      [checkInteger, 1n, 'invalid_argument'],
      [checkBoolean, false, null],
      [checkBoolean, 0, 'invalid_argument'],
      [checkBoolean, 'true', 'invalid_argument'],
      [checkBoolean, undefined, 'invalid_argument'],
      [checkString, '', null],
      [checkString, 7, 'invalid_argument'],
      [checkString, null, 'invalid_argument'],
      [checkString, new String('x'), 'invalid_argument'], // an object, written as one
    ];
    for (const [i, [check, value, code]] of rows.entries()) {
      assert.equal(refusal(() => check('field', value)), code, `row ${i}: ${check.name}(${String(value)})`);
    }
  });

  test('a refusal names the argument', () => {
    assert.throws(() => checkFinite('display.width', Number.NaN), /display\.width must be a finite number, got NaN/);
  });

  test('key names: the 82 the helper knows, exactly as written', () => {
    for (const code of KEY_NAMES) assert.equal(refusal(() => checkKey('code', code)), null, code);
    const rows = [
      // [code, error]
      ['keya', 'invalid_key'], // case matters
      ['KeyA ', 'invalid_key'],
      ['Numpad0', 'invalid_key'],
      ['constructor', 'invalid_key'], // no name of an object's own
      ['__proto__', 'invalid_key'],
      ['', 'invalid_key'],
      [65, 'invalid_argument'],
      [undefined, 'invalid_argument'],
    ];
    for (const [code, error] of rows) assert.equal(refusal(() => checkKey('code', code)), error, String(code));
  });

  test('one text command: 1 to 1024 UTF-8 bytes, without NUL, tab, line feed or carriage return', () => {
    const rows = [
      // [text, error]
      ['a', null],
      ['a'.repeat(MAX_TEXT_BYTES), null],
      ['a'.repeat(MAX_TEXT_BYTES + 1), 'invalid_text'],
      ['é'.repeat(512), null], // 2 bytes each
      ['é'.repeat(513), 'invalid_text'],
      ['😀'.repeat(256), null], // 4 bytes, two UTF-16 units each
      ['😀'.repeat(256) + 'a', 'invalid_text'],
      ['\ud800'.repeat(341), null], // a lone surrogate is 3 bytes (U+FFFD)
      ['\ud800'.repeat(342), 'invalid_text'],
      ['', 'invalid_text'],
      ['a\u0000', 'invalid_text'],
      ['a\tb', 'invalid_text'],
      ['a\nb', 'invalid_text'],
      ['a\rb', 'invalid_text'],
      ['\u0001\u001b\u007f\u0085\u2028', null], // other controls and separators travel escaped
      [['a'], 'invalid_argument'],
    ];
    for (const [i, [text, error]] of rows.entries()) assert.equal(refusal(() => checkText(text)), error, `row ${i}`);
  });
});

// The line a text command makes with the longest id a client can give.
function longestLine(text) {
  return Buffer.byteLength(JSON.stringify({ id: Number.MAX_SAFE_INTEGER, op: 'input', event: { type: 'text', text } }));
}

// What every split must be: the text again once joined, pieces that each
// make a valid text command, cut only between user-perceived characters.
function assertSplit(s, pieces, why) {
  assert.equal(pieces.join(''), s, `${why}: joined`);
  const graphemes = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(s)];
  const boundaries = new Set([...graphemes.map((g) => g.index), s.length]);
  let at = 0;
  for (const [i, piece] of pieces.entries()) {
    assert.ok(piece.length > 0, `${why}: piece ${i} is empty`);
    assert.equal(refusal(() => checkText(piece)), null, `${why}: piece ${i}`);
    assert.ok(longestLine(piece) <= MAX_LINE_BYTES, `${why}: piece ${i} makes a ${longestLine(piece)}-byte line`);
    at += piece.length;
    assert.ok(boundaries.has(at), `${why}: piece ${i} ends inside a character`);
    // No piece ends early: the next character would not have fitted.
    if (i + 1 < pieces.length) {
      const next = graphemes.find((g) => g.index === at).segment;
      const longer = piece + next;
      assert.ok(Buffer.byteLength(longer) > MAX_TEXT_BYTES || longestLine(longer) > MAX_LINE_BYTES, `${why}: piece ${i} ends early`);
    }
  }
}

describe('splitting a text', () => {
  test('pieces fill commands and never cut a character', () => {
    const family = '👨‍👩‍👧‍👦'; // 25 bytes, one character
    const rows = [
      // [text, pieces' lengths in UTF-8 bytes]
      ['', []],
      ['x', [1]],
      ['a'.repeat(1024), [1024]],
      ['a'.repeat(1025), [1024, 1]],
      ['é'.repeat(513), [1024, 2]],
      [`a${'😀'.repeat(256)}`, [1021, 4]], // the 256th emoji does not fit whole
      [family.repeat(41), [1000, 25]],
      ['e\u0301'.repeat(400), [1023, 177]], // a letter and its accent stay together
      ['\u0001'.repeat(1024), [670, 354]], // six bytes each on the line
      ['"'.repeat(2100), [1024, 1024, 52]], // two bytes each on the line, within the room
    ];
    for (const [s, bytes] of rows) {
      const pieces = splitText(s);
      assert.deepEqual(pieces.map((p) => Buffer.byteLength(p)), bytes, JSON.stringify(s.slice(0, 6)));
      assertSplit(s, pieces, JSON.stringify(s.slice(0, 6)));
    }
  });

  test('a single character too long for one command goes in code points, never half a one', () => {
    // One letter with 600 accents: 1201 bytes in one user-perceived character.
    const s = `e${'\u0301'.repeat(600)}😀`;
    const pieces = splitText(s);
    assert.equal(pieces.join(''), s);
    // The emoji after it shares the last piece.
    assert.deepEqual(pieces.map((p) => Buffer.byteLength(p)), [1023, 182]);
    for (const piece of pieces) assert.equal(refusal(() => checkText(piece)), null);
  });

  test('random texts split into valid, full pieces', (t) => {
    const random = seededRandom(t);
    const units = ['a', ' ', 'é', '✓', '😀', 'e\u0301', '👨‍👩‍👧', '🇫🇷', '\u0001', '"', '\\', '\u2028', 'ß', '한'];
    for (let round = 0; round < 200; round++) {
      let s = '';
      for (let n = random.below(1500); n > 0; n--) s += random.pick(units);
      assertSplit(s, splitText(s), `round ${round}, seed ${random.seed}`);
    }
  });
});

describe('the steps of typeText', () => {
  test('line breaks and tabs become key taps; the rest texts, each with the part of the text it types', () => {
    const rows = [
      // [text, steps]
      ['', []],
      ['ab', [{ text: 'ab', source: 'ab' }]],
      ['a\nb', [{ text: 'a', source: 'a' }, { key: 'Enter', source: '\n' }, { text: 'b', source: 'b' }]],
      ['\r\n', [{ key: 'Enter', source: '\r\n' }]], // one line break, one Enter
      ['\n\r', [{ key: 'Enter', source: '\n' }, { key: 'Enter', source: '\r' }]],
      ['\r\r\n', [{ key: 'Enter', source: '\r' }, { key: 'Enter', source: '\r\n' }]],
      ['\t\t', [{ key: 'Tab', source: '\t' }, { key: 'Tab', source: '\t' }]],
      ['x\r\ny\tz', [{ text: 'x', source: 'x' }, { key: 'Enter', source: '\r\n' }, { text: 'y', source: 'y' }, { key: 'Tab', source: '\t' }, { text: 'z', source: 'z' }]],
    ];
    for (const [s, steps] of rows) {
      assert.deepEqual(textSteps(s, true), steps, JSON.stringify(s));
      assert.equal(steps.map((step) => step.source).join(''), s);
    }
  });

  test('a long text between line breaks goes as several texts', () => {
    const s = `${'a'.repeat(1500)}\n${'b'.repeat(10)}`;
    assert.deepEqual(
      textSteps(s, true).map((step) => [step.key ?? step.text.length]),
      [[1024], [476], ['Enter'], [10]],
    );
  });

  test('refused before anything is typed: a NUL always, a tab or line break without keys', () => {
    const rows = [
      // [text, keys, error]
      ['a\u0000b', true, 'invalid_text'],
      ['a\u0000b', false, 'invalid_text'],
      ['a\nb', false, 'invalid_text'],
      ['a\tb', false, 'invalid_text'],
      ['a\rb', false, 'invalid_text'],
      ['ab', false, null],
      [42, true, 'invalid_argument'],
    ];
    for (const [s, keys, error] of rows) assert.equal(refusal(() => textSteps(s, keys)), error, `${JSON.stringify(s)} keys ${keys}`);
  });
});

describe('call options', () => {
  test("a caller sets only signal, timeoutMs and deadline, never the client's own", () => {
    const { signal } = new AbortController();
    assert.deepEqual(callOptions(undefined), {});
    assert.deepEqual(callOptions(null), {});
    assert.deepEqual(callOptions({ signal, timeoutMs: 5, deadline: 9, internal: true, urgent: true, resolveFailure: true, automatic: true }), {
      signal,
      timeoutMs: 5,
      deadline: 9,
    });
  });

  test('the calls of one convenience call share one deadline', () => {
    const { signal } = new AbortController();
    assert.deepEqual(withDeadline(), { signal: undefined, deadline: undefined });
    assert.deepEqual(withDeadline({ signal }), { signal, deadline: undefined });
    const before = Date.now();
    const { deadline } = withDeadline({ timeoutMs: 250 });
    const after = Date.now();
    assert.ok(deadline >= before + 250 && deadline <= after + 250, `deadline ${deadline - before} ms on`);
  });
});
