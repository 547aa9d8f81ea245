'use strict';
// The calls made of several commands: a key tap with modifiers, clicks, and
// a text of any length. Each checks everything first, sends its commands
// through the client's own calls, and shares one deadline among them.

const { BUTTON_MAIN } = require('./constants.cjs');
const { CallAbortedError, DesktopInputError, LocalCommandError } = require('./errors.cjs');
const { checkFinite, checkInteger, checkKey, textSteps, withDeadline } = require('./commands.cjs');

// Presses the modifiers in order, taps `code`, and releases the modifiers
// in reverse order. Resolves with the last answer; rejects with the first
// failure. Every name is checked before anything is sent.
function keyTap(client, code, modifiers = [], options = {}) {
  try {
    checkKey('code', code);
    if (!Array.isArray(modifiers)) throw new LocalCommandError('invalid_argument', 'modifiers must be an array');
    modifiers.forEach((m, i) => checkKey(`modifiers[${i}]`, m));
  } catch (err) {
    return Promise.reject(err);
  }
  const opts = withDeadline(options);
  const calls = [
    ...modifiers.map((m) => client.key(m, true, opts)),
    client.key(code, true, opts),
    client.key(code, false, opts),
    ...[...modifiers].reverse().map((m) => client.key(m, false, opts)),
  ];
  return Promise.all(calls).then((answers) => answers[answers.length - 1]);
}

// Presses and releases `button` `count` times (2 for a double click) at
// (x, y), by default where the last pointer event of this client went.
// The pairs go out back to back, well within any double-click interval.
function click(client, lastPoint, button = BUTTON_MAIN, { x, y, count = 1, ...options } = {}) {
  try {
    checkInteger('button', button);
    if (!Number.isSafeInteger(count) || count < 1 || count > 10) {
      throw new LocalCommandError('invalid_argument', `count must be an integer from 1 to 10, got ${String(count)}`);
    }
    if (x === undefined && y === undefined) {
      if (!lastPoint) {
        throw new LocalCommandError('invalid_argument', 'click() needs x and y before any pointer event was sent');
      }
      ({ x, y } = lastPoint);
    }
    checkFinite('x', x);
    checkFinite('y', y);
  } catch (err) {
    return Promise.reject(err);
  }
  const opts = withDeadline(options);
  const calls = [];
  for (let i = 0; i < count; i++) {
    calls.push(client.button(button, true, x, y, opts), client.button(button, false, x, y, opts));
  }
  return Promise.all(calls).then((answers) => answers[answers.length - 1]);
}

// The answers with which the helper refuses an event before posting any of
// it.
const REFUSED_UNPOSTED = new Set(['not_armed', 'invalid_input', 'display_changed']);

// Whether a call's failure says that nothing of it was typed: its line
// never reached the helper, or the helper refused it before posting.
function typedNothing(err) {
  return (
    (err instanceof CallAbortedError && !err.sent) ||
    err instanceof LocalCommandError ||
    (err instanceof DesktopInputError && REFUSED_UNPOSTED.has(err.code))
  );
}

// The steps from `failed` on that the helper may have typed, or may still
// type, without confirming them, as the index just past the last. The
// failing step counts unless its first call typed nothing. The helper
// carries out nothing after a failure it answered, or after it ended; but
// a call given up after its line was written leaves the helper to carry
// out that line and every one written behind it. Those share the failing
// call's deadline and signal, so they settle at once, and each whose first
// call may have typed counts too.
async function unconfirmedEnd(calls, failed, err, first) {
  if (first && typedNothing(err)) return failed;
  if (!(err instanceof CallAbortedError)) return failed + 1;
  let end = failed + 1;
  const later = await Promise.all(calls.slice(failed + 1).map((group) => Promise.allSettled(group)));
  for (const [k, results] of later.entries()) {
    if (results[0].status === 'fulfilled' || !typedNothing(results[0].reason)) end = failed + 2 + k;
  }
  return end;
}

// Types a text of any length as as many text commands as it needs. With
// `keys` true, line breaks (\n, \r\n, \r) go as taps of Enter and tabs as
// taps of Tab; otherwise a text holding them is refused. A NUL is always
// refused. The whole text is checked before anything is sent. Resolves with
// the answers, in order (none for an empty text). Rejects with the first
// failure, whose `typed` ({ length, bytes, text }) is what the helper
// confirmed before it: s.slice(0, length), `bytes` of UTF-8; and whose
// `typed.unconfirmed` (the same shape) is the text right after that which
// the helper may have typed, or may still type, without confirming it.
function typeText(client, s, { keys = false, ...options } = {}) {
  let steps;
  try {
    steps = textSteps(s, keys);
  } catch (err) {
    return Promise.reject(err);
  }
  const opts = withDeadline(options);
  const calls = steps.map((step) =>
    step.text !== undefined ? [client.text(step.text, opts)] : [client.key(step.key, true, opts), client.key(step.key, false, opts)],
  );
  // Every call's failure is read below, in order; the later ones, which
  // follow from the first, are not news.
  for (const group of calls) for (const p of group) p.catch(() => {});
  const span = (from, to) => {
    const text = s.slice(from, to);
    return { length: text.length, bytes: Buffer.byteLength(text, 'utf8'), text };
  };
  return (async () => {
    const answers = [];
    let length = 0;
    for (const [i, group] of calls.entries()) {
      for (const [j, p] of group.entries()) {
        try {
          answers.push(await p);
        } catch (err) {
          if (err !== null && typeof err === 'object') {
            const end = await unconfirmedEnd(calls, i, err, j === 0);
            const unconfirmed = steps.slice(i, end).reduce((n, step) => n + step.source.length, 0);
            err.typed = { ...span(0, length), unconfirmed: span(length, length + unconfirmed) };
          }
          throw err;
        }
      }
      length += steps[i].source.length;
    }
    return answers;
  })();
}

module.exports = { click, keyTap, typeText };
