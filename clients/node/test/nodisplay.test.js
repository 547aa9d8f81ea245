// The client against the real helper on a machine without an X display:
// every command is answered, nothing can be armed, and the client's own
// bookkeeping (ids, local refusals, exits) can be checked end to end.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  DesktopInput,
  DesktopInputError,
  HelperExitedError,
  HelperStartError,
  InvalidOptionError,
  LocalCommandError,
  CallAbortedError,
  MAX_LINE_BYTES,
} from '../index.js';
import { BIN, rejection, runParent } from './support.js';

function envWithDisplay(display) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (display !== undefined) env.DISPLAY = display;
  return env;
}

// No display at all, and a display that names no running server.
const NO_DESKTOP = [
  { name: 'DISPLAY unset', env: envWithDisplay(undefined) },
  { name: 'DISPLAY=:999 (no server)', env: envWithDisplay(':999') },
];

const env = envWithDisplay(undefined);
const SOME_DISPLAY = { id: '0', x: 0, y: 0, width: 1280, height: 800 };

async function withClient(env, fn) {
  const client = new DesktopInput(BIN, { env });
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}

async function assertHelperError(promise, code) {
  const err = await rejection(promise);
  assert.ok(err instanceof DesktopInputError, `expected a DesktopInputError, got ${err}`);
  assert.equal(err.code, code);
  assert.equal(err.response.ok, false);
  assert.equal(err.response.error, code);
  assert.equal(err.response.version, 2);
  return err;
}

function processGone(pid) {
  try {
    // A zombie nobody has reaped yet has finished all the same.
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.startsWith('Z') ?? false;
  } catch {
    if (fs.existsSync('/proc/self/stat')) return true;
  }
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
}

async function waitUntil(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

for (const { name, env } of NO_DESKTOP) {
  describe(`without a desktop (${name})`, () => {
    test('answers permission false and refuses what needs a desktop', async () => {
      await withClient(env, async (client) => {
        const perm = await client.permission();
        assert.deepEqual(perm, { id: 1, ok: true, version: 2, permission: false });

        const probe = await assertHelperError(client.probe(), 'display_unavailable');
        assert.equal(probe.response.displays, undefined);

        const arm = await assertHelperError(client.arm(SOME_DISPLAY), 'permission_required');
        assert.equal(arm.response.permission, false);
        assert.equal(client.armed, false);

        await assertHelperError(client.heartbeat(), 'not_armed');
        await assertHelperError(client.move(0.5, 0.5), 'not_armed');
        await assertHelperError(client.key('KeyA', true), 'not_armed');

        // Without a prompt the trust state is read without failing the call.
        const quiet = await client.permission({ prompt: false });
        assert.equal(quiet.permission, false);
      });
    });
  });
}

describe('the client against the helper', () => {
  test('cleanup lists are judged by the helper', async () => {
    await withClient(env, async (client) => {
      await client.cleanup([], []);
      const tooMany = Array.from({ length: 81 }, () => 'KeyA');
      await assertHelperError(client.cleanup(tooMany, []), 'invalid_input');
      await assertHelperError(client.cleanup([], [3]), 'invalid_input');
      await assertHelperError(client.cleanup(['NoSuchKey'], []), 'invalid_input');
      // Valid lists, but there is no desktop to post the releases to.
      await assertHelperError(client.cleanup(['KeyA'], [0]), 'input_denied');
    });
  });

  test('matches every response to its call across many concurrent calls', async () => {
    await withClient(env, async (client) => {
      // Each kind of call has an answer of its own, so a mix-up shows.
      const kinds = [
        { call: () => client.permission(), code: null },
        { call: () => client.heartbeat(), code: 'not_armed' },
        { call: () => client.arm(SOME_DISPLAY), code: 'permission_required' },
        { call: () => client.cleanup(['NoSuchKey']), code: 'invalid_input' },
        { call: () => client.cleanup([], []), code: null },
        { call: () => client.text('x'), code: 'not_armed' },
      ];
      const count = 600;
      const calls = Array.from({ length: count }, (_, i) => kinds[i % kinds.length]);
      const results = await Promise.allSettled(calls.map((k) => k.call()));

      results.forEach((result, i) => {
        const expected = calls[i].code;
        const response = result.status === 'fulfilled' ? result.value : result.reason.response;
        assert.ok(response, `call ${i}: ${result.reason}`);
        assert.equal(response.id, i + 1, `call ${i} got the answer to command ${response.id}`);
        if (expected === null) {
          assert.equal(result.status, 'fulfilled', `call ${i}`);
        } else {
          assert.equal(result.status, 'rejected', `call ${i}`);
          assert.equal(result.reason.code, expected, `call ${i}`);
        }
      });
    });
  });

  test('any text travels as one line the helper reads', async () => {
    await withClient(env, async (client) => {
      const texts = [
        'quote " backslash \\ slash /',
        'separators \u2028 \u2029',
        'lone surrogate \ud800 end',
        'héllo wörld ✓ 😀',
        '<script>&amp;</script>',
        'escape \u001b and other controls \u0001\u007f',
      ];
      for (const t of texts) {
        await assertHelperError(client.text(t), 'not_armed');
      }
      // Still the same stream: ids went on without a gap.
      const perm = await client.permission();
      assert.equal(perm.id, texts.length + 1);
    });
  });

  test('key names and texts the helper would refuse are refused locally', async () => {
    await withClient(env, async (client) => {
      // Each would disarm an armed helper with "invalid_input".
      const refused = [
        { call: () => client.key('CapsLock', true), code: 'invalid_key' },
        { call: () => client.key('F13', true), code: 'invalid_key' },
        { call: () => client.key('Numpad0', false), code: 'invalid_key' },
        { call: () => client.key('keyA', true), code: 'invalid_key' }, // case matters
        { call: () => client.key('KeyAA', true), code: 'invalid_key' },
        { call: () => client.key('', true), code: 'invalid_key' },
        { call: () => client.key('Key"\n{', false), code: 'invalid_key' },
        { call: () => client.keyTap('KeyA', ['ShiftLeft', 'Hyper']), code: 'invalid_key' },
        { call: () => client.text(''), code: 'invalid_text' },
        { call: () => client.text('line\nfeed'), code: 'invalid_text' },
        { call: () => client.text('carriage\rreturn'), code: 'invalid_text' },
        { call: () => client.text('tab\there'), code: 'invalid_text' },
        { call: () => client.text('nul\u0000'), code: 'invalid_text' },
        { call: () => client.text('a'.repeat(1025)), code: 'invalid_text' },
        { call: () => client.text('é'.repeat(513)), code: 'invalid_text' }, // 1026 bytes
        { call: () => client.typeText('two\nlines'), code: 'invalid_text' }, // without { keys: true }
        { call: () => client.typeText('ok\tthen nul\u0000', { keys: true }), code: 'invalid_text' },
      ];
      for (const [i, { call, code }] of refused.entries()) {
        const err = await rejection(call());
        assert.ok(err instanceof LocalCommandError, `row ${i}: ${err}`);
        assert.equal(err.code, code, `row ${i}`);
      }
      // At the limits the helper gets them (and answers as disarmed).
      await assertHelperError(client.text('a'.repeat(1024)), 'not_armed');
      await assertHelperError(client.text('é'.repeat(512)), 'not_armed');
      await assertHelperError(client.key('MetaRight', true), 'not_armed');
      // Nothing was written for the refused calls.
      assert.equal((await client.permission()).id, 4);
    });
  });

  test('typeText splits any text into commands the helper reads', async () => {
    await withClient(env, async (client) => {
      const rows = [
        // [text, commands it takes]
        ['a'.repeat(5000), 5], // 4 × 1024 bytes and the rest
        ['é'.repeat(1000), 2], // 2 bytes each: 512 fill a command
        [`a${'😀'.repeat(300)}`, 2], // 1201 bytes; no emoji is cut in two
        ['\u0001'.repeat(1024), 2], // 1024 bytes, but six each on the line
        ['x', 1],
      ];
      let sent = 0;
      for (const [text, commands] of rows) {
        // The helper is disarmed: every command is answered "not_armed"
        // rather than refused here or cut off as too long.
        await assertHelperError(client.typeText(text), 'not_armed');
        const { id } = await client.permission();
        assert.equal(id - sent - 1, commands, `${JSON.stringify(text.slice(0, 8))}…`);
        sent = id;
      }
      assert.deepEqual(await client.typeText(''), []);
    });
  });

  test('a call whose line would exceed the limit is refused locally', async () => {
    await withClient(env, async (client) => {
      const overhead = JSON.stringify({ id: 1, op: 'input', event: { type: 'text', text: '' } }).length;
      const fill = MAX_LINE_BYTES - overhead;
      // A control character is one byte of text but six on the line
      // (\u0001), so a valid text can still make a line too long.
      const controls = Math.floor(fill / 6);
      const rest = fill - controls * 6;

      // Exactly at the limit: the helper reads it (and answers as disarmed).
      await assertHelperError(client.text('\u0001'.repeat(controls) + 'a'.repeat(rest)), 'not_armed');

      // One byte over, counted in UTF-8 bytes rather than characters.
      const over = [
        '\u0001'.repeat(controls) + 'a'.repeat(rest + 1),
        '\u0001'.repeat(controls - 1) + 'é'.repeat(Math.ceil((rest + 7) / 2)),
      ];
      for (const t of over) {
        assert.ok(Buffer.byteLength(t) <= 1024);
        const err = await rejection(client.text(t));
        assert.ok(err instanceof LocalCommandError, String(err));
        assert.equal(err.code, 'line_too_long');
      }
      const keys = Array.from({ length: 400 }, () => 'ControlRight');
      assert.equal((await rejection(client.cleanup(keys, []))).code, 'line_too_long');

      // Nothing was written for the refused calls: the stream is intact and
      // the next id follows the last one sent.
      assert.equal((await client.permission()).id, 2);
    });
  });

  test('every call made before close() is written and answered', async () => {
    const client = new DesktopInput(BIN, { env });
    // Far more than the pipe holds, so most lines still wait in the client
    // when close() is called.
    const count = 2000;
    const calls = Array.from({ length: count }, (_, i) => (i % 2 ? client.move(0.5, 0.5) : client.heartbeat()));
    const closed = client.close();
    const late = await rejection(client.heartbeat());
    assert.ok(late instanceof LocalCommandError, String(late));
    assert.equal(late.code, 'closed');
    const results = await Promise.allSettled(calls);
    results.forEach((result, i) => {
      assert.equal(result.status, 'rejected', `call ${i}`);
      assert.ok(result.reason instanceof DesktopInputError, `call ${i}: ${result.reason}`);
      assert.equal(result.reason.code, 'not_armed', `call ${i}`);
      assert.equal(result.reason.response.id, i + 1, `call ${i}`);
    });
    assert.deepEqual(await closed, { code: 0, signal: null });
  });

  test('a call can be aborted or timed out; a call not yet written is never sent', async () => {
    await withClient(env, async (client) => {
      const early = new AbortController();
      early.abort();
      const before = await rejection(client.heartbeat({ signal: early.signal }));
      assert.ok(before instanceof CallAbortedError, String(before));
      assert.deepEqual([before.code, before.sent], ['aborted', false]);
      const expired = await rejection(client.heartbeat({ timeoutMs: 0 }));
      assert.deepEqual([expired.code, expired.sent], ['timed_out', false]);

      // Enough lines that the last ones wait in the client; abort one of
      // those, and one that has been written.
      const queued = new AbortController();
      const written = new AbortController();
      const calls = Array.from({ length: 1500 }, (_, i) =>
        client.heartbeat({ signal: i === 1 ? written.signal : i === 1499 ? queued.signal : undefined }),
      );
      written.abort();
      queued.abort(new Error('viewer left'));
      const results = await Promise.allSettled(calls);
      assert.equal(results[1].reason.code, 'aborted');
      assert.equal(results[1].reason.sent, true);
      assert.equal(results[1499].reason.code, 'aborted');
      assert.equal(results[1499].reason.sent, false);
      assert.equal(results[1499].reason.cause.message, 'viewer left');
      // Every other call got its own answer; the aborted written one's answer
      // was read and dropped.
      results.forEach((result, i) => {
        if (i === 1 || i === 1499) return;
        assert.equal(result.reason.code, 'not_armed', `call ${i}`);
        assert.equal(result.reason.response.id, i + 1, `call ${i}`);
      });
      // The unsent one never took an id: the next line written follows the
      // last one sent.
      assert.equal((await client.permission()).id, 1500);
    });
  });

  test('arguments without a wire form are refused locally', async () => {
    await withClient(env, async (client) => {
      const bad = [
        () => client.button(1.5, true, 0, 0), // fractional integer field would end the stream
        () => client.button(0, 1, 0, 0), // a number for a boolean
        () => client.move(Number.NaN, 0), // would travel as null, i.e. 0
        () => client.move(0, Infinity),
        () => client.wheel('1', 0, 0, 0),
        () => client.key(65, true),
        () => client.text(undefined),
        () => client.arm({ id: 0, x: 0, y: 0, width: 1, height: 1 }), // display id is text
        () => client.arm(null),
        () => client.cleanup(['KeyA'], [0.5]),
      ];
      for (const call of bad) {
        const err = await rejection(call());
        assert.ok(err instanceof LocalCommandError, String(err));
        assert.equal(err.code, 'invalid_argument');
      }
      assert.equal((await client.permission()).id, 1);
    });
  });

  test('an arm display carries only its five fields', async () => {
    await withClient(env, async (client) => {
      // An extra key would end the helper's stream; the client drops it.
      const display = { ...SOME_DISPLAY, name: 'extra', primary: true };
      await assertHelperError(client.arm(display), 'permission_required');
      assert.equal((await client.permission()).ok, true);
    });
  });

  test('pending calls are rejected when the helper is killed', async () => {
    // Without recovery, calls after the end reject at once.
    const client = new DesktopInput(BIN, { env, recover: false });
    await client.permission();
    const exitEvent = new Promise((resolve) => client.once('exit', (code, signal) => resolve({ code, signal })));
    client.child.kill('SIGKILL');
    const calls = Array.from({ length: 20 }, () => client.heartbeat());
    for (const result of await Promise.allSettled(calls)) {
      assert.equal(result.status, 'rejected');
      assert.ok(result.reason instanceof HelperExitedError, String(result.reason));
      assert.equal(result.reason.signal, 'SIGKILL');
      assert.equal(result.reason.exitCode, null);
    }
    assert.deepEqual(await client.exited, { code: null, signal: 'SIGKILL' });
    assert.deepEqual(await exitEvent, { code: null, signal: 'SIGKILL' });
    assert.equal((await rejection(client.probe())).code, 'helper_exited');
  });

  test('the exit status is reported', async () => {
    // Input closed: the helper ends on its own with status 0.
    const client = new DesktopInput(BIN, { env });
    await client.permission();
    assert.deepEqual(await client.close(), { code: 0, signal: null });
    assert.deepEqual(client.exitStatus, { code: 0, signal: null });

    // Its output closed: the answer cannot be written, and it exits 1.
    const deaf = new DesktopInput(BIN, { env });
    await deaf.permission();
    deaf.child.stdout.destroy();
    const err = await rejection(deaf.permission());
    assert.ok(err instanceof HelperExitedError, String(err));
    assert.equal(err.exitCode, 1);
    assert.deepEqual(await deaf.exited, { code: 1, signal: null });
  });

  test('a helper that cannot be started is reported, not thrown', async () => {
    const client = new DesktopInput(path.join(path.dirname(BIN), 'no-such-helper'), { env });
    const err = await rejection(client.permission());
    // Its own error and code; still a HelperExitedError for older callers.
    assert.ok(err instanceof HelperStartError, String(err));
    assert.ok(err instanceof HelperExitedError);
    assert.equal(err.code, 'start_failed');
    assert.equal(err.cause.code, 'ENOENT');
    assert.equal(err.path, path.join(path.dirname(BIN), 'no-such-helper'));
    assert.match(err.message, /could not be started: ENOENT/);
    const status = await client.exited;
    assert.equal(status.code, null);
    assert.equal(status.error.code, 'ENOENT');
    assert.equal((await rejection(client.probe())).code, 'start_failed');
  });
});

// The desktop-input helpers that are children of this process and still run.
function helperChildren() {
  return fs.readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      const m = /^\d+ \((.*)\) (\S) (\d+)/.exec(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
      return m !== null && m[1].startsWith('desktop-input') && m[2] !== 'Z' && Number(m[3]) === process.pid;
    } catch {
      return false;
    }
  }).map(Number);
}

describe('restarts and recovery', { skip: fs.existsSync('/proc/self/stat') ? false : 'needs /proc', timeout: 60000 }, () => {
  test('a restart from an exit listener: every helper keeps its own exit, and close() waits for the new one', async () => {
    const client = new DesktopInput(BIN, { env, recover: false });
    await client.permission();
    const exits = [];
    client.on('exit', (code, signal) => exits.push({ code, signal }));
    const first = client.exited;
    const firstPid = client.pid;
    const restarted = new Promise((resolve) => client.once('exit', () => resolve(client.restart())));
    client.child.kill('SIGKILL');
    assert.equal((await restarted).ok, true);
    assert.deepEqual(await first, { code: null, signal: 'SIGKILL' });
    assert.notEqual(client.pid, firstPid);
    assert.equal(client.exitStatus, null);

    const second = client.exited;
    let secondEnded = false;
    second.then(() => {
      secondEnded = true;
    });
    assert.equal((await client.permission()).ok, true);
    assert.equal(secondEnded, false, 'the running helper has not ended');
    assert.deepEqual(helperChildren(), [client.pid]);

    // A later restart ends the helper it replaces, with its exit event.
    await client.restart();
    assert.deepEqual(await second, { code: 0, signal: null });
    assert.deepEqual(exits, [
      { code: null, signal: 'SIGKILL' },
      { code: 0, signal: null },
    ]);
    assert.deepEqual(await client.close(), { code: 0, signal: null });
    assert.deepEqual(helperChildren(), []);
  });

  test('concurrent restarts join one: one new helper, one answer', async () => {
    const client = new DesktopInput(BIN, { env });
    await client.permission();
    const oldExit = client.exited;
    const [a, b, c] = await Promise.all([client.restart(), client.restart(), client.restart()]);
    assert.equal(a.ok, true);
    assert.equal(a, b);
    assert.equal(b, c);
    assert.deepEqual(await oldExit, { code: 0, signal: null });
    assert.deepEqual(helperChildren(), [client.pid]);
    await client.restart();
    assert.deepEqual(helperChildren(), [client.pid]);
    await client.close();
    assert.deepEqual(helperChildren(), []);
  });

  test('a killed helper is replaced by default; a restart from the exit listener joins the recovery', async () => {
    const client = new DesktopInput(BIN, { env });
    await client.permission();
    const old = client.exited;
    const recovered = new Promise((resolve) => client.once('recover', resolve));
    const joined = new Promise((resolve) => client.once('exit', () => resolve(client.restart())));
    client.child.kill('SIGKILL');
    const response = await recovered;
    assert.equal(response.ok, true);
    assert.equal(await joined, response);
    assert.deepEqual(await old, { code: null, signal: 'SIGKILL' });
    assert.deepEqual(helperChildren(), [client.pid]);
    assert.equal((await client.permission()).ok, true);
    await client.close();
  });

  test('a recovery that cannot start a helper is an error event, once', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-input-recover-'));
    const copy = path.join(dir, 'desktop-input');
    fs.copyFileSync(BIN, copy);
    fs.chmodSync(copy, 0o755);
    try {
      const client = new DesktopInput(copy, { env });
      await client.permission();
      const errors = [];
      const failed = new Promise((resolve) => client.on('error', (err) => resolve(errors.push(err))));
      fs.rmSync(copy);
      client.child.kill('SIGKILL');
      await failed;
      assert.equal(errors.length, 1);
      assert.ok(errors[0] instanceof HelperStartError, String(errors[0]));
      assert.equal(errors[0].code, 'start_failed');
      assert.equal(errors[0].cause.code, 'ENOENT');
      assert.equal((await client.exited).error.code, 'ENOENT');
      // No second attempt for a helper that never answered.
      assert.deepEqual(helperChildren(), []);
      assert.equal(errors.length, 1);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('await using: disposal closes the helper', async () => {
    const client = new DesktopInput(BIN, { env });
    await client.permission();
    assert.equal(typeof client[Symbol.asyncDispose], 'function');
    await client[Symbol.asyncDispose]();
    assert.deepEqual(client.exitStatus, { code: 0, signal: null });
  });
});

describe('options and errors', () => {
  test('options the client cannot work with throw an InvalidOptionError with a code', () => {
    const rows = [
      { heartbeatIntervalMs: 0 },
      { heartbeatIntervalMs: -5 },
      { heartbeatIntervalMs: 3000 },
      { heartbeatIntervalMs: Number.NaN },
      { heartbeatIntervalMs: Infinity },
      { heartbeatIntervalMs: '1000' },
      { recover: 'yes' },
      { recover: 1 },
    ];
    for (const options of rows) {
      assert.throws(
        () => new DesktopInput(BIN, { env, ...options }),
        (err) => err instanceof InvalidOptionError && err instanceof RangeError && err.code === 'invalid_option',
        JSON.stringify(options),
      );
    }
    assert.deepEqual(helperChildren(), [], 'nothing was started');
  });

  test("an answer's error code is one of the declared ones, or 'unknown'", () => {
    const rows = [
      // [error in the answer, code]
      ['not_armed', 'not_armed'],
      ['display_changed', 'display_changed'],
      ['some_newer_code', 'unknown'],
      [undefined, 'unknown'],
    ];
    for (const [error, code] of rows) {
      const response = { id: 7, ok: false, version: 2, permission: true, ...(error === undefined ? {} : { error }) };
      const err = new DesktopInputError(response);
      assert.equal(err.code, code, String(error));
      assert.equal(err.response, response);
    }
  });

  test('held never keeps a press that was aborted before it was written', async () => {
    await withClient(env, async (client) => {
      // Enough lines ahead of it that the press waits in the client.
      const ahead = Array.from({ length: 1500 }, () => client.heartbeat());
      const controller = new AbortController();
      const press = client.key('KeyQ', true, { signal: controller.signal });
      const tap = client.keyTap('KeyW', [], { signal: controller.signal });
      assert.deepEqual(client.held.keys.sort(), ['KeyQ', 'KeyW'], 'on their way');
      controller.abort();
      const err = await rejection(press);
      assert.deepEqual([err.code, err.sent], ['aborted', false]);
      await rejection(tap);
      assert.deepEqual(client.held, { keys: [], buttons: [] });
      await Promise.allSettled(ahead);
      assert.deepEqual(client.held, { keys: [], buttons: [] });
    });
  });

  test('calls sharing one AbortSignal add one listener to it, and all of them abort', async () => {
    const warnings = [];
    const onWarning = (w) => warnings.push(w);
    process.on('warning', onWarning);
    try {
      await withClient(env, async (client) => {
        const controller = new AbortController();
        const { signal } = controller;
        const calls = Array.from({ length: 3000 }, () => client.heartbeat({ signal }));
        calls.push(client.typeText('one\ntwo\nthree\nfour\nfive\nsix', { keys: true, signal }));
        assert.equal(getEventListeners(signal, 'abort').length, 1);
        controller.abort();
        const results = await Promise.allSettled(calls);
        let sent = 0;
        for (const [i, r] of results.entries()) {
          if (r.status === 'fulfilled') assert.fail(`call ${i} resolved`);
          if (r.reason instanceof CallAbortedError) {
            sent += i < 3000 && r.reason.sent ? 1 : 0;
          } else {
            assert.equal(r.reason.code, 'not_armed', `call ${i}: ${r.reason}`);
          }
        }
        assert.ok(results.slice(0, 3000).some((r) => r.reason instanceof CallAbortedError && !r.reason.sent), 'some were never sent');
        assert.ok(sent < 3000);
        // Calls after it with a fresh signal work as before.
        assert.equal((await client.permission({ signal: new AbortController().signal })).ok, true);
      });
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(warnings.filter((w) => w.name === 'MaxListenersExceededWarning'), []);
    } finally {
      process.off('warning', onWarning);
    }
  });
});

describe('the helper does not outlive its parent', () => {
  // The parent prints the helper's pid once the helper has answered, then
  // leaves the way the row says.
  const endings = [
    { name: 'process.exit', setup: '', end: 'process.exit(0);' },
    { name: 'SIGKILL (no exit hooks run)', setup: '', end: "process.kill(process.pid, 'SIGKILL');" },
    // Without unref() this parent would never end: the child and its pipes
    // would keep its event loop alive.
    { name: 'reaching the end of the program after unref()', setup: 'client.unref();', end: '' },
  ];
  for (const { name, setup, end } of endings) {
    test(`parent ends by ${name}`, { timeout: 15000 }, async () => {
      const { pid } = await runParent({ env, setup, work: 'await client.permission();', end });
      await waitUntil(() => processGone(pid), 5000, `helper ${pid} to end`);
    });
  }
});
