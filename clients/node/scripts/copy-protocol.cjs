'use strict';
// Before packing: the package ships the helper's protocol description, which
// lives in the repository's docs/, so that the README's link to it works
// for a reader of the installed package.
const fs = require('node:fs');
const path = require('node:path');

const source = path.join(__dirname, '..', '..', '..', 'docs', 'protocol.md');
const target = path.join(__dirname, '..', 'protocol.md');
if (fs.existsSync(source)) fs.copyFileSync(source, target);
else if (!fs.existsSync(target)) {
  console.error(`no ${source} to ship as protocol.md`);
  process.exit(1);
}
