// Where the helper is looked for when the caller names no path: the edges
// of the client's variable, of platform names, and of the folders given.
// (package.test.js follows the usual cases through the package's entry.)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { helperPath, HELPER_PATH_VARIABLE } = require('../lib/location.cjs');
const { LocalCommandError } = require('../lib/errors.cjs');

test("the client's variable: a relative path is made absolute, and an empty or missing one is no path", () => {
  const dir = '/opt/app/bin';
  const rows = [
    // [variable's value, expected]
    ['helpers/desktop-input', path.resolve('helpers/desktop-input')],
    ['/abs/desktop-input', '/abs/desktop-input'],
    ['', path.join(dir, 'linux-x64', 'desktop-input')],
    [undefined, path.join(dir, 'linux-x64', 'desktop-input')],
  ];
  for (const [value, expected] of rows) {
    const env = value === undefined ? {} : { [HELPER_PATH_VARIABLE]: value };
    assert.equal(helperPath({ platform: 'linux', arch: 'x64', binDir: dir, env }), expected, String(value));
  }
});

test("without `env`, this process's variable is not read", () => {
  const saved = process.env[HELPER_PATH_VARIABLE];
  process.env[HELPER_PATH_VARIABLE] = '/elsewhere/desktop-input';
  try {
    assert.equal(helperPath({ platform: 'linux', arch: 'x64', binDir: '/opt/app/bin' }), '/opt/app/bin/linux-x64/desktop-input');
  } finally {
    if (saved === undefined) delete process.env[HELPER_PATH_VARIABLE];
    else process.env[HELPER_PATH_VARIABLE] = saved;
  }
});

test("a platform with no helper is refused, names of an object's own too", () => {
  for (const platform of ['aix', 'android', 'constructor', 'toString', '__proto__', 'hasOwnProperty', '']) {
    assert.throws(
      () => helperPath({ platform, arch: 'x64', binDir: '/opt/app/bin' }),
      (err) => err instanceof LocalCommandError && err.code === 'unsupported_platform' && /pass its path/.test(err.message),
      platform,
    );
  }
});

test('binDir: a relative one is made absolute; the per-architecture folder wins over the shared one', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-input-location-'));
  try {
    const shared = path.join(tmp, 'win32', 'desktop-input.exe');
    fs.mkdirSync(path.dirname(shared));
    fs.writeFileSync(shared, '');
    const relative = path.relative(process.cwd(), tmp);
    const rows = [
      // [arch, expected]
      ['x64', shared], // only the shared folder holds one
      ['arm64', shared],
    ];
    for (const [arch, expected] of rows) assert.equal(helperPath({ platform: 'win32', arch, binDir: relative }), expected, arch);
    const own = path.join(tmp, 'win32-arm64', 'desktop-input.exe');
    fs.mkdirSync(path.dirname(own));
    fs.writeFileSync(own, '');
    assert.equal(helperPath({ platform: 'win32', arch: 'arm64', binDir: relative }), own);
    assert.equal(helperPath({ platform: 'win32', arch: 'x64', binDir: relative }), shared);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("inside an Electron archive, the unpacked copy's path, once", () => {
  const rows = [
    // [binDir, expected]
    ['/app/resources/app.asar', '/app/resources/app.asar.unpacked/linux-x64/desktop-input'], // the archive itself
    ['/app/resources/app.asar/node_modules/x/bin', '/app/resources/app.asar.unpacked/node_modules/x/bin/linux-x64/desktop-input'],
    ['/app/resources/app.asar.unpacked/bin', '/app/resources/app.asar.unpacked/bin/linux-x64/desktop-input'], // already there
  ];
  for (const [binDir, expected] of rows) assert.equal(helperPath({ platform: 'linux', arch: 'x64', binDir }), expected, binDir);
});
