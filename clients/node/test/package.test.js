// The package as an application receives it: both entries, what `npm pack`
// puts in it, where it looks for the helper, and the pixel helpers.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import * as esm from '../index.js';

const PACKAGE_DIR = fileURLToPath(new URL('..', import.meta.url));
const BIN = process.env.DESKTOPINPUT_BIN
  ? path.resolve(process.env.DESKTOPINPUT_BIN)
  : fileURLToPath(new URL('../../../build/desktop-input', import.meta.url));
const require = createRequire(import.meta.url);
const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));

test('require and import give the same classes, found through the package name', async () => {
  const cjs = require('desktop-input-client');
  assert.equal(cjs, require('../index.cjs'));
  assert.deepEqual(Object.keys(esm).sort(), Object.keys(cjs).sort());
  for (const name of Object.keys(cjs)) assert.equal(esm[name], cjs[name], name);
  const viaName = await import('desktop-input-client');
  assert.equal(viaName.DesktopInput, cjs.DesktopInput);
  assert.equal(cjs.KEY_NAMES.length, 82);
  assert.equal(new Set(cjs.KEY_NAMES).size, 82);
});

test('a CommonJS program drives the helper and leaves nothing behind', () => {
  const script = `
    const { DesktopInput } = require(${JSON.stringify(path.join(PACKAGE_DIR, 'index.cjs'))});
    const helper = new DesktopInput(${JSON.stringify(BIN)}, { env: {} }).unref();
    helper.permission().then((r) => console.log(JSON.stringify(r)));
  `;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 });
  assert.deepEqual(JSON.parse(out), { id: 1, ok: true, version: 2, permission: false });
});

test('npm pack holds the entries, their types and the licence, and nothing else', () => {
  const r = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: PACKAGE_DIR, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [pack] = JSON.parse(r.stdout);
  const files = pack.files.map((f) => f.path).sort();
  const lib = ['client', 'commands', 'constants', 'errors', 'held', 'helper-process', 'location', 'queue', 'signals'].map((m) => `lib/${m}.cjs`);
  assert.deepEqual(files, ['LICENSE', 'README.md', 'index.cjs', 'index.d.cts', 'index.d.ts', 'index.js', ...lib, 'package.json'].sort());
  assert.equal(manifest.private, undefined);
  assert.equal(manifest.license, 'MIT');
  assert.equal(manifest.dependencies, undefined, 'no runtime dependencies');
});

test('the helper is looked for per platform, and outside an Electron archive', () => {
  const { helperPath, HELPER_FILE_NAMES, LocalCommandError } = esm;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-input-client-'));
  try {
    // Nothing installed: the per-architecture location is named.
    assert.equal(helperPath({ platform: 'win32', arch: 'x64', dir }), path.join(dir, 'bin', 'win32-x64', 'desktop-input.exe'));
    assert.equal(helperPath({ platform: 'linux', arch: 'arm64', dir }), path.join(dir, 'bin', 'linux-arm64', 'desktop-input'));
    // One binary for every architecture (a universal macOS build).
    fs.mkdirSync(path.join(dir, 'bin', 'darwin'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'bin', 'darwin', 'desktop-input'), '');
    assert.equal(helperPath({ platform: 'darwin', arch: 'arm64', dir }), path.join(dir, 'bin', 'darwin', 'desktop-input'));
    // ...but a per-architecture one wins.
    fs.mkdirSync(path.join(dir, 'bin', 'darwin-arm64'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'bin', 'darwin-arm64', 'desktop-input'), '');
    assert.equal(helperPath({ platform: 'darwin', arch: 'arm64', dir }), path.join(dir, 'bin', 'darwin-arm64', 'desktop-input'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const packed = path.join('/app', 'resources', 'app.asar', 'node_modules', 'desktop-input-client');
  assert.equal(
    helperPath({ platform: 'linux', arch: 'x64', dir: packed }),
    path.join('/app', 'resources', 'app.asar.unpacked', 'node_modules', 'desktop-input-client', 'bin', 'linux-x64', 'desktop-input'),
  );
  // A folder merely named like the archive is left alone.
  assert.ok(helperPath({ platform: 'linux', dir: '/opt/app.asarx/m' }).startsWith('/opt/app.asarx/m/'));
  assert.deepEqual(Object.keys(HELPER_FILE_NAMES).sort(), ['darwin', 'linux', 'win32']);
  assert.throws(() => helperPath({ platform: 'aix' }), (err) => err instanceof LocalCommandError && err.code === 'unsupported_platform');
});

test('pixel points and normalised points', () => {
  const { toNormalised, fromNormalised } = esm;
  const display = { id: '2', x: 1440, y: -180, width: 1920, height: 1080 };
  const rows = [
    // [px, py] -> [x, y]
    [[1440, -180], [0, 0]], // top-left pixel
    [[3359, 899], [1, 1]], // bottom-right pixel
    [[2399.5, 359.5], [0.5, 0.5]],
    [[1439, 900], [-1 / 1919, 1080 / 1079]], // off the display: outside 0..1
  ];
  for (const [[px, py], [x, y]] of rows) {
    const n = toNormalised(display, px, py);
    assert.ok(Math.abs(n.x - x) < 1e-12 && Math.abs(n.y - y) < 1e-12, `${px},${py} -> ${JSON.stringify(n)}`);
    const back = fromNormalised(display, n.x, n.y);
    assert.ok(Math.abs(back.x - px) < 1e-9 && Math.abs(back.y - py) < 1e-9);
  }
  // A display one pixel wide has only the point 0.
  assert.deepEqual(toNormalised({ id: '1', x: 5, y: 5, width: 1, height: 1 }, 5, 5), { x: 0, y: 0 });
});
