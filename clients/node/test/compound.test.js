// What typeText() reports when one of its commands fails, against a client
// whose every call has a scripted outcome: the text the helper confirmed,
// and the text after it that the helper may have typed or may still type.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { typeText } = require('../lib/compound.cjs');
const { CallAbortedError, DesktopInputError, HelperExitedError } = require('../lib/errors.cjs');

// Outcomes of a call: answered ok, answered with an error code, the helper
// gone, or given up with its line written or not.
const OK = 'ok';
const answered = (code) => () => new DesktopInputError({ id: 1, ok: false, version: 2, error: code, permission: true });
const exited = () => new HelperExitedError(null, 'SIGKILL');
const givenUp = (sent) => () => new CallAbortedError('timed_out', sent);

// A client whose n-th call (text or key, in the order typeText makes them)
// ends as outcomes[n]; calls past the list are answered not_armed.
function scriptedClient(outcomes) {
  let n = 0;
  const call = () => {
    const outcome = outcomes[n++] ?? answered('not_armed');
    return outcome === OK ? Promise.resolve({ ok: true }) : Promise.reject(outcome());
  };
  return { text: call, key: call };
}

// "abc", a tap of Enter (its press, then its release) and "déf": four calls.
const TEXT = 'abc\ndéf';

describe('typeText failures', () => {
  test('typed is what was confirmed; unconfirmed what the failing command, and any written after a timeout, may have typed', async () => {
    const rows = [
      // [outcomes of the four calls, typed text, unconfirmed text]
      // Refused while posting: part of it may be typed; the helper then
      // disarms and types nothing more.
      [[answered('input_denied')], '', 'abc'],
      [[OK, OK, OK, answered('input_denied')], 'abc\n', 'déf'],
      // The release of Enter refused after its press went out.
      [[OK, OK, answered('input_denied')], 'abc', '\n'],
      // Refused before anything of it was posted.
      [[answered('not_armed')], '', ''],
      [[OK, answered('display_changed')], 'abc', ''],
      // Gone while typing it.
      [[OK, exited, exited, exited], 'abc', '\n'],
      // Never written: neither it nor anything after it went out.
      [[givenUp(false), givenUp(false), givenUp(false), givenUp(false)], '', ''],
      // Given up after its line was written: the helper may still carry it
      // out, and every line written behind it.
      [[givenUp(true), givenUp(true), givenUp(true), givenUp(false)], '', 'abc\n'],
      [[givenUp(true), OK, OK, givenUp(true)], '', TEXT],
      // ... or may have carried out before it ended.
      [[givenUp(true), exited, exited, exited], '', TEXT],
      // ... but not what the helper answered it had not posted.
      [[givenUp(true), answered('not_armed'), answered('not_armed'), answered('not_armed')], '', 'abc'],
      [[OK, OK, OK, givenUp(true)], 'abc\n', 'déf'],
    ];
    for (const [outcomes, typed, unconfirmed] of rows) {
      const err = await typeText(scriptedClient(outcomes), TEXT, { keys: true }).then(
        () => assert.fail('resolved'),
        (e) => e,
      );
      const span = (text) => ({ length: text.length, bytes: Buffer.byteLength(text), text });
      assert.deepEqual(err.typed, { ...span(typed), unconfirmed: span(unconfirmed) }, `${outcomes.map((o) => (o === OK ? OK : o().code))}`);
    }
  });

});
