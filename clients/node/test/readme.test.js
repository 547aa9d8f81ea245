// Every program the README prints, run as printed against the real helper on
// a private Xvfb server: only the helper's path is replaced. TypeScript ones
// are type-checked strictly (nodenext and bundler resolution) and run.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { BIN, PACKAGE_DIR, hasXvfb, useXvfb } from './support.js';
const TSC = path.join(PACKAGE_DIR, 'node_modules', '.bin', 'tsc');
const PLACEHOLDER = '/path/to/desktop-input';
// What the TypeScript example is compiled with to run on Node, as the README
// tells a reader to compile it.
const NODE_TSC = ['--strict', '--module', 'nodenext', '--target', 'es2022'];

// The README's fenced programs, by language.
const EXTENSIONS = { js: '.mjs', cjs: '.cjs', ts: '.ts' };
const examples = [...fs.readFileSync(path.join(PACKAGE_DIR, 'README.md'), 'utf8').matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)]
  .filter(([, lang]) => Object.hasOwn(EXTENSIONS, lang))
  .map(([, lang, code], i) => ({ lang, code, name: `example-${i}${EXTENSIONS[lang]}` }));

test('the README names the compile options its TypeScript example runs on Node with', () => {
  const readme = fs.readFileSync(path.join(PACKAGE_DIR, 'README.md'), 'utf8').replace(/\s+/g, ' ');
  assert.ok(readme.includes(`\`tsc ${NODE_TSC.join(' ')}\``), NODE_TSC.join(' '));
});

test('the README holds an example for ES modules, CommonJS and TypeScript, each naming the helper', () => {
  assert.deepEqual([...new Set(examples.map((e) => e.lang))].sort(), ['cjs', 'js', 'ts']);
  for (const { code, name } of examples) assert.ok(code.includes(`'${PLACEHOLDER}'`), name);
});

describe('the README examples run as printed', { skip: hasXvfb ? false : 'Xvfb is not installed' }, () => {
  const xvfb = useXvfb();
  let dir;

  before(() => {
    // Inside the package, so that 'desktop-input-client' resolves to it
    // as it does for an application that installed it.
    dir = fs.mkdtempSync(path.join(PACKAGE_DIR, '.readme-'));
  });

  after(() => {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const example of examples) {
    test(`${example.name} (${example.lang})`, { timeout: 90000 }, () => {
      const file = path.join(dir, example.name);
      fs.writeFileSync(file, example.code.replaceAll(`'${PLACEHOLDER}'`, JSON.stringify(BIN)));
      let run = file;
      if (example.lang !== 'ts' && fs.existsSync(TSC)) {
        // The JavaScript ones pass the same strict check as TypeScript.
        for (const resolution of [['--module', 'nodenext'], ['--module', 'preserve', '--moduleResolution', 'bundler']]) {
          const checked = spawnSync(TSC, ['--noEmit', '--strict', '--allowJs', '--checkJs', '--target', 'es2022', ...resolution, file], { encoding: 'utf8' });
          assert.equal(checked.status, 0, checked.stdout + checked.stderr);
        }
      }
      if (example.lang === 'ts') {
        if (!fs.existsSync(TSC)) return assert.fail(`no ${TSC}: run npm ci first`);
        const bundler = spawnSync(TSC, ['--noEmit', '--strict', '--module', 'preserve', '--moduleResolution', 'bundler', '--target', 'es2022', file], { encoding: 'utf8' });
        assert.equal(bundler.status, 0, bundler.stdout + bundler.stderr);
        const out = path.join(dir, `${path.basename(file, '.ts')}-out`);
        const nodenext = spawnSync(TSC, [...NODE_TSC, '--rootDir', dir, '--outDir', out, file], { encoding: 'utf8' });
        assert.equal(nodenext.status, 0, nodenext.stdout + nodenext.stderr);
        run = path.join(out, `${path.basename(file, '.ts')}.js`);
      }
      const r = spawnSync(process.execPath, [run], { cwd: dir, env: xvfb.env, encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 0, `exit ${r.status} ${r.signal ?? ''}\n${r.stdout}\n${r.stderr}`);
      assert.equal(r.stderr, '');
      if (example.lang === 'js') {
        // What its comments say it prints.
        assert.match(r.stdout, /^invalid_input$/m);
        assert.match(r.stdout, /^disarmed invalid_input$/m);
        assert.match(r.stdout, /^helper ended 0 null$/m);
      }
    });
  }
});
