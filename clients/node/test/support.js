// What the client's tests share: where the package and the helper under
// test are, a private Xvfb server with clients on it, a parent program that
// drives the helper and leaves, and a seeded random source for property
// tests.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { DesktopInput } from '../index.js';

export const PACKAGE_DIR = fileURLToPath(new URL('..', import.meta.url));

// The helper the tests drive: DESKTOPINPUT_BIN (scripts/test passes the
// plain build's), else that build in this checkout.
export const BIN = process.env.DESKTOPINPUT_BIN
  ? path.resolve(process.env.DESKTOPINPUT_BIN)
  : fileURLToPath(new URL('../../../build/desktop-input', import.meta.url));

// The client's ES module entry, for programs the tests run in a process of
// their own.
export const CLIENT_URL = pathToFileURL(path.join(PACKAGE_DIR, 'index.js')).href;

export const hasXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;

export const WIDTH = 1280;
export const HEIGHT = 800;

// Starts Xvfb on a free display number, which it reports on the pipe at fd 3.
export function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-noreset', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 30 s')), 30000);
    server.on('error', reject);
    server.on('exit', (code, signal) => reject(new Error(`Xvfb exited early (${code ?? signal})`)));
    server.stdio[3].setEncoding('utf8');
    server.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ server, display: `:${out.trim()}` });
      }
    });
  });
}

// For the tests of the describe() it is called in: a private Xvfb server
// from before the first to after the last, an environment for the helper
// that names it alone, and clients on it that are closed at the end.
export function useXvfb() {
  const clients = [];
  let server;
  const session = {
    display: undefined,
    env: undefined,
    // The server's process, to stop and resume.
    serverPid: undefined,
    client(options = {}) {
      const c = new DesktopInput(BIN, { env: session.env, ...options });
      clients.push(c);
      return c;
    },
    // A client armed on the server's one screen.
    async armedClient(options) {
      const c = session.client(options);
      const probe = await c.probe();
      assert.equal(probe.permission, true);
      assert.equal(probe.displays?.length, 1, JSON.stringify(probe));
      await c.arm(probe.displays[0]);
      assert.equal(c.armed, true);
      return c;
    },
  };
  before(async () => {
    ({ server, display: session.display } = await startXvfb());
    session.serverPid = server.pid;
    session.env = { ...process.env, DISPLAY: session.display };
    delete session.env.WAYLAND_DISPLAY;
  });
  after(async () => {
    await Promise.all(clients.map((c) => c.close()));
    server?.kill('SIGTERM');
  });
  return session;
}

// Runs a parent program in a Node process of its own: it starts a client
// of the helper in `env` (as `client`), runs `setup`, then `work`, prints
// the helper's pid, and once that is out runs `end`. Resolves when the
// parent has ended, with its exit code, its output, and how long it took
// to end after its output began.
export async function runParent({ env, setup = '', work, end = '' }) {
  const script = `
    import { DesktopInput } from ${JSON.stringify(CLIENT_URL)};
    const client = new DesktopInput(${JSON.stringify(BIN)}, { env: ${JSON.stringify(env)} });
    ${setup}
    ${work}
    process.stdout.write(client.pid + '\\n', () => { ${end} });
  `;
  const parent = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  let outputAt = 0;
  parent.stdout.setEncoding('utf8');
  parent.stdout.on('data', (chunk) => {
    outputAt ||= Date.now();
    out += chunk;
  });
  const code = await new Promise((resolve) => parent.on('close', resolve));
  const pid = Number.parseInt(out, 10);
  assert.ok(pid > 0, `parent printed ${JSON.stringify(out)}`);
  return { code, pid, endedAfterMs: Date.now() - outputAt };
}

// Resolves to the error a promise rejects with; fails when it resolves.
export async function rejection(promise) {
  try {
    const value = await promise;
    assert.fail(`expected a rejection, got ${JSON.stringify(value)}`);
  } catch (err) {
    if (err instanceof assert.AssertionError) throw err;
    return err;
  }
}

// Distinct characters, so that typing them borrows keycodes in rounds and
// each 1024-byte text keeps the helper busy for a while.
export function longText(seed) {
  let t = '';
  for (let i = 0; Buffer.byteLength(t) + 3 <= 1024; i++) t += String.fromCodePoint(0x4e00 + seed * 400 + i);
  return t + 'a'.repeat(1024 - Buffer.byteLength(t));
}

// A random source for property tests: the seed is TEST_SEED when set, else
// fresh, and printed through the test's diagnostics so that a failure can
// be run again with the same inputs.
export function seededRandom(t) {
  const seed = process.env.TEST_SEED ? Number(process.env.TEST_SEED) >>> 0 : (Math.random() * 2 ** 32) >>> 0;
  t.diagnostic(`seed ${seed} (TEST_SEED=${seed} repeats it)`);
  // mulberry32: small, fast, and good enough to pick test inputs.
  let a = seed;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let r = Math.imul(a ^ (a >>> 15), 1 | a);
    r = (r + Math.imul(r ^ (r >>> 7), 61 | r)) ^ r;
    return ((r ^ (r >>> 14)) >>> 0) / 2 ** 32;
  };
  return {
    seed,
    // An integer from 0 to n - 1.
    below: (n) => Math.floor(next() * n),
    pick: (items) => items[Math.floor(next() * items.length)],
  };
}
