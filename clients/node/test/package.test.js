// The package as an application receives it: both entries, what `npm pack`
// puts in it, where it looks for the helper, and the pixel helpers.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import * as esm from '../index.js';
import { BIN, HEIGHT, PACKAGE_DIR, WIDTH, hasXvfb, startXvfb } from './support.js';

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

test('npm pack holds the entries, their types, the protocol and the licence, and nothing else', () => {
  // Its prepack step copies the protocol description in.
  const r = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: PACKAGE_DIR, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [pack] = JSON.parse(r.stdout);
  const files = pack.files.map((f) => f.path).sort();
  const lib = ['client', 'command-stream', 'commands', 'compound', 'constants', 'errors', 'heartbeat', 'held', 'helper-process', 'location', 'queue', 'signals'].map((m) => `lib/${m}.cjs`);
  assert.deepEqual(files, ['LICENSE', 'README.md', 'index.cjs', 'index.d.cts', 'index.d.ts', 'index.js', ...lib, 'package.json', 'protocol.md'].sort());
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

test('the package metadata a reader follows, and links that resolve inside the package', () => {
  assert.ok(Array.isArray(manifest.keywords) && manifest.keywords.length > 0);
  assert.equal(typeof manifest.description, 'string');
  // Every relative link of the shipped README names a file the package ships.
  const readme = fs.readFileSync(path.join(PACKAGE_DIR, 'README.md'), 'utf8');
  const links = [...readme.matchAll(/\]\(([^)#\s]+)(#[^)]*)?\)/g)].map((m) => m[1]).filter((l) => !/^[a-z]+:/.test(l));
  assert.ok(links.length > 0);
  for (const link of links) {
    assert.ok(!link.startsWith('..'), `${link} leaves the package`);
    const shipped = manifest.files.some((f) => path.normalize(link) === path.normalize(f) || path.normalize(link).startsWith(path.normalize(f)));
    assert.ok(shipped || ['README.md', 'LICENSE', 'package.json'].includes(path.normalize(link)), `${link} is not in the package`);
  }
});

const BIN_DIR = path.join(PACKAGE_DIR, 'node_modules', '.bin');
const hasPublint = fs.existsSync(path.join(BIN_DIR, 'publint'));

test('publint finds nothing to say, and npm publish --dry-run only asks for a login', { skip: hasPublint ? false : 'run npm ci first' }, () => {
  const lint = spawnSync(path.join(BIN_DIR, 'publint'), ['--strict'], { cwd: PACKAGE_DIR, encoding: 'utf8' });
  assert.equal(lint.status, 0, lint.stdout + lint.stderr);
  assert.match(lint.stdout, /All good!/);
  const publish = spawnSync('npm', ['publish', '--dry-run'], { cwd: PACKAGE_DIR, encoding: 'utf8' });
  assert.equal(publish.status, 0, publish.stderr);
  const warnings = publish.stderr.split('\n').filter((l) => /\b(warn|error)\b/i.test(l) && !/requires you to be logged in/.test(l));
  assert.deepEqual(warnings, []);
});

test("the helper the application names: binDir, then the client's variable over it", () => {
  const { helperPath, HELPER_PATH_VARIABLE } = esm;
  assert.equal(HELPER_PATH_VARIABLE, 'DESKTOP_INPUT_CLIENT_HELPER');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-input-bin-'));
  try {
    fs.mkdirSync(path.join(dir, 'linux-x64'));
    fs.writeFileSync(path.join(dir, 'linux-x64', 'desktop-input'), '');
    const rows = [
      // [options, expected]
      [{ platform: 'linux', arch: 'x64', binDir: dir }, path.join(dir, 'linux-x64', 'desktop-input')],
      [{ platform: 'win32', arch: 'x64', binDir: dir }, path.join(dir, 'win32-x64', 'desktop-input.exe')],
      [{ platform: 'linux', arch: 'x64', binDir: dir, env: { DESKTOP_INPUT_CLIENT_HELPER: '/opt/app/helper' } }, '/opt/app/helper'],
      [{ platform: 'linux', arch: 'x64', binDir: dir, env: { DESKTOP_INPUT_CLIENT_HELPER: '' } }, path.join(dir, 'linux-x64', 'desktop-input')],
      [{ platform: 'aix', env: { DESKTOP_INPUT_CLIENT_HELPER: '/opt/app/helper' } }, '/opt/app/helper'],
      // An Electron archive's unpacked copy, for an app's own bin/ too.
      [{ platform: 'linux', arch: 'x64', binDir: '/app/resources/app.asar/bin' }, '/app/resources/app.asar.unpacked/bin/linux-x64/desktop-input'],
    ];
    for (const [options, expected] of rows) assert.equal(helperPath(options), expected, JSON.stringify(options));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The release helpers scripts/build-node-helpers made (scripts/test passes
// their folder), else this machine's plain build as linux-x64 alone.
// Where this machine has no copy of the macOS SDK, scripts/test says so
// (DESKTOPINPUT_NODE_BIN_WITHOUT_MACOS) and the macOS files are not made.
const RELEASE_BIN = process.env.DESKTOPINPUT_NODE_BIN;
const RELEASE_FILES = [
  ...(process.env.DESKTOPINPUT_NODE_BIN_WITHOUT_MACOS
    ? []
    : ['darwin-arm64/desktop-input', 'darwin-arm64/desktop-input-watcher', 'darwin-x64/desktop-input', 'darwin-x64/desktop-input-watcher']),
  'linux-arm64/desktop-input', 'linux-x64/desktop-input',
  'win32-x64/desktop-input.exe', 'win32-x64/desktop-input-watcher.exe',
];

test('a release tarball with the built helper, installed in a fresh project, finds it by itself; the app may point elsewhere', { timeout: 120000 }, async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-input-release-'));
  let xvfb;
  try {
    const pkg = path.join(tmp, 'pkg');
    for (const f of [...manifest.files, 'README.md', 'LICENSE', 'package.json']) {
      if (f !== 'bin/' && fs.existsSync(path.join(PACKAGE_DIR, f))) fs.cpSync(path.join(PACKAGE_DIR, f), path.join(pkg, f), { recursive: true });
    }
    if (RELEASE_BIN) {
      fs.cpSync(RELEASE_BIN, path.join(pkg, 'bin'), { recursive: true });
    } else {
      const script = path.join(PACKAGE_DIR, '..', '..', 'scripts', 'build-node-helpers');
      const built = spawnSync(script, ['--out', path.join(pkg, 'bin'), '--linux-build', path.dirname(BIN), '--only', 'linux-x64'], { encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
      assert.match(built.stdout, /linux-x64\/desktop-input \(needs GLIBC_2\.\d+[,)]/);
    }
    const pack = spawnSync('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', tmp], { cwd: pkg, encoding: 'utf8' });
    assert.equal(pack.status, 0, pack.stderr);
    const [{ filename, files }] = JSON.parse(pack.stdout);
    for (const helper of RELEASE_BIN ? RELEASE_FILES : ['linux-x64/desktop-input']) {
      assert.ok(files.some((f) => f.path === `bin/${helper}` && (f.mode & 0o111) !== 0), `${helper} is packed, executable`);
    }

    const app = path.join(tmp, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    const install = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--offline', path.join(tmp, filename)], { cwd: app, encoding: 'utf8' });
    assert.equal(install.status, 0, install.stderr);
    fs.writeFileSync(
      path.join(app, 'main.mjs'),
      `import { DesktopInput } from 'desktop-input-client';
       const env = process.env.DISPLAY ? { DISPLAY: process.env.DISPLAY } : {};
       const options = process.argv[2] ? { binDir: process.argv[2], env } : { env };
       const helper = new DesktopInput(undefined, options);
       const answer = await helper.permission();
       const probed = process.env.DISPLAY ? (await helper.probe()).displays : undefined;
       console.log(JSON.stringify({ file: helper.child.spawnfile, ok: answer.ok, ...(probed && { probed }) }));
       await helper.close();`,
    );
    const env = { ...process.env };
    for (const name of ['DESKTOP_INPUT_CLIENT_HELPER', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
    const run = (args, extraEnv = {}) => {
      const r = spawnSync(process.execPath, ['main.mjs', ...args], { cwd: app, env: { ...env, ...extraEnv }, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const installed = path.join(app, 'node_modules', 'desktop-input-client', 'bin', 'linux-x64', 'desktop-input');
    assert.deepEqual(run([]), { file: installed, ok: true });
    // With no path given, the packed helper drives a display.
    if (hasXvfb) {
      xvfb = await startXvfb();
      const { probed, ...rest } = run([], { DISPLAY: xvfb.display });
      assert.deepEqual(rest, { file: installed, ok: true });
      // The screen as the server has it; its id is the server's output number.
      assert.deepEqual(probed.map(({ id, ...d }) => ({ ...d, id: typeof id })), [{ id: 'string', x: 0, y: 0, width: WIDTH, height: HEIGHT }]);
    }
    // The app's own copy, outside node_modules (which npm ci empties).
    const own = path.join(tmp, 'own-bin');
    fs.cpSync(path.join(pkg, 'bin'), own, { recursive: true });
    assert.deepEqual(run([own]), { file: path.join(own, 'linux-x64', 'desktop-input'), ok: true });
    assert.deepEqual(run([own], { DESKTOP_INPUT_CLIENT_HELPER: BIN }), { file: BIN, ok: true });
  } finally {
    xvfb?.server.kill();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
