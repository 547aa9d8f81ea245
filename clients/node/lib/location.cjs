'use strict';
// Where the helper is looked for when the caller names no path.

const fs = require('node:fs');
const path = require('node:path');

const { HELPER_FILE_NAMES } = require('./constants.cjs');
const { LocalCommandError } = require('./errors.cjs');

// The client's own variable (the helper reads none): the path of the helper
// to run when no path is passed, for an application that keeps its own copy
// or a developer who points an application at a build.
const HELPER_PATH_VARIABLE = 'DESKTOP_INPUT_CLIENT_HELPER';

const PACKAGE_DIR = path.join(__dirname, '..');

// Looks in `binDir` (default: bin/ of this package) for
// <platform>-<arch>/<name>, then <platform>/<name> (one binary that serves
// every architecture, such as a universal macOS build). Inside an Electron
// archive (app.asar) a program cannot be run, so the path points at the
// unpacked copy (app.asar.unpacked) that the packager writes for files left
// out of it. With `env` given (helperPath() as the client calls it), a
// non-empty DESKTOP_INPUT_CLIENT_HELPER there wins over both.
function helperPath({ platform = process.platform, arch = process.arch, dir, binDir, env } = {}) {
  const fromEnv = env?.[HELPER_PATH_VARIABLE];
  if (typeof fromEnv === 'string' && fromEnv !== '') return path.resolve(fromEnv);
  const name = Object.hasOwn(HELPER_FILE_NAMES, platform) ? HELPER_FILE_NAMES[platform] : undefined;
  if (!name) {
    throw new LocalCommandError('unsupported_platform', `no helper location for platform ${platform}; pass its path`);
  }
  const bin = binDir !== undefined ? path.resolve(binDir) : path.join(dir ?? PACKAGE_DIR, 'bin');
  const base = bin.replace(/([\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
  const candidates = [path.join(base, `${platform}-${arch}`, name), path.join(base, platform, name)];
  return candidates.find((p) => fs.existsSync(p)) ?? candidates[0];
}

module.exports = { helperPath, HELPER_PATH_VARIABLE };
