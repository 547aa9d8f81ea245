// The client against the real helper on a machine without an X display:
// every command is answered, nothing can be armed, and the client's own
// bookkeeping (ids, local refusals, exits) can be checked end to end.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import {
  DesktopInput,
  DesktopInputError,
  HelperExitedError,
  LocalCommandError,
  MAX_LINE_BYTES,
} from '../index.js';

const BIN = process.env.DESKTOPINPUT_BIN
  ? path.resolve(process.env.DESKTOPINPUT_BIN)
  : fileURLToPath(new URL('../../../build/desktop-input', import.meta.url));
const CLIENT_URL = pathToFileURL(fileURLToPath(new URL('../index.js', import.meta.url))).href;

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

// Resolves to the error a promise rejects with; fails when it resolves.
async function rejection(promise) {
  try {
    const value = await promise;
    assert.fail(`expected a rejection, got ${JSON.stringify(value)}`);
  } catch (err) {
    if (err instanceof assert.AssertionError) throw err;
    return err;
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
        'line\nfeed', // the helper refuses it, but it must arrive escaped
        'carriage\rreturn\r\n',
        'nul\u0000tab\t',
        'quote " backslash \\ slash /',
        'separators \u2028 \u2029',
        'lone surrogate \ud800 end',
        'héllo wörld ✓ 😀',
        '<script>&amp;</script>',
      ];
      for (const t of texts) {
        await assertHelperError(client.text(t), 'not_armed');
      }
      await assertHelperError(client.key('Key"\n{', false), 'not_armed');
      // Still the same stream: ids went on without a gap.
      const perm = await client.permission();
      assert.equal(perm.id, texts.length + 2);
    });
  });

  test('a call whose line would exceed the limit is refused locally', async () => {
    await withClient(env, async (client) => {
      const overhead = JSON.stringify({ id: 1, op: 'input', event: { type: 'text', text: '' } }).length;
      const fill = MAX_LINE_BYTES - overhead;

      // Exactly at the limit: the helper reads it (and answers as disarmed).
      await assertHelperError(client.text('a'.repeat(fill)), 'not_armed');

      // One byte over, counted in UTF-8 bytes rather than characters.
      for (const t of ['a'.repeat(fill + 1), 'é'.repeat(Math.ceil((fill + 1) / 2))]) {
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
    const client = new DesktopInput(BIN, { env });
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
    assert.ok(err instanceof HelperExitedError, String(err));
    const status = await client.exited;
    assert.equal(status.code, null);
    assert.equal(status.error.code, 'ENOENT');
  });
});

describe('the helper does not outlive its parent', () => {
  // The parent prints the helper's pid once the helper has answered, then
  // leaves the way the row says.
  const endings = [
    { name: 'process.exit', end: 'process.exit(0);' },
    { name: 'SIGKILL (no exit hooks run)', end: "process.kill(process.pid, 'SIGKILL');" },
  ];
  for (const { name, end } of endings) {
    test(`parent ends by ${name}`, async () => {
      const script = `
        import { DesktopInput } from ${JSON.stringify(CLIENT_URL)};
        const client = new DesktopInput(${JSON.stringify(BIN)}, { env: ${JSON.stringify(env)} });
        await client.permission();
        process.stdout.write(client.pid + '\\n', () => { ${end} });
      `;
      const parent = spawn(process.execPath, ['--input-type=module', '-e', script], {
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let out = '';
      parent.stdout.setEncoding('utf8');
      parent.stdout.on('data', (chunk) => {
        out += chunk;
      });
      await new Promise((resolve) => parent.on('close', resolve));
      const pid = Number.parseInt(out, 10);
      assert.ok(pid > 0, `parent printed ${JSON.stringify(out)}`);
      await waitUntil(() => processGone(pid), 5000, `helper ${pid} to end`);
    });
  }
});
