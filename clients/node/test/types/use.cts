// Compiled by the type check only: the CommonJS entry, as an Electron main
// process that cannot load ES modules would use it.

import client = require('desktop-input-client');

const helper = new client.DesktopInput(null, { stderr: 'inherit' });
const key: client.KeyCode = 'Digit7';
void helper.keyTap(key, ['AltLeft']).then((r: client.Response) => r.ok);
void helper.exited.then((status: client.ExitStatus) => status.code);
const name: 'desktop-input.exe' = client.HELPER_FILE_NAMES.win32;
console.log(name, client.helperPath({ platform: 'win32', arch: 'x64' }));
async function disposed(): Promise<void> {
  await using scoped = new client.DesktopInput(null, { recover: true });
  scoped.on('recover', (r: client.Response) => r.ok);
}
void disposed();
