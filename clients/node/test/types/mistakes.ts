// Compiled by the type check only: each marked line must stay a type error
// (an unused @ts-expect-error fails the check).

import { DesktopInput, type KeyCode, type ClientErrorCode } from 'desktop-input-client';

const helper = new DesktopInput('/path/to/desktop-input');

// @ts-expect-error a misspelt key name
void helper.key('KeyAA', true);
// @ts-expect-error a browser code the helper does not know
void helper.keyTap('CapsLock');
// @ts-expect-error lower case
const lower: KeyCode = 'keyA';
// @ts-expect-error there is no button 7
void helper.button(7, true, 0.5, 0.5);
// @ts-expect-error nor a button 3 to click
void helper.click(3);
// @ts-expect-error a modifier that is no key name
void helper.keyTap('KeyA', ['Shift']);
// @ts-expect-error not an error code of this client
const code: ClientErrorCode = 'timeout';
// @ts-expect-error down is a boolean
void helper.key('KeyA', 1);

// @ts-expect-error a token is text
void helper.permission({ token: 7 });
// @ts-expect-error a token asks, so it needs the prompt
void helper.permission({ prompt: false, token: '' });

console.log(lower, code);

// @ts-expect-error recover is a boolean
new DesktopInput(null, { recover: 'yes' });
// @ts-expect-error binDir is a path
new DesktopInput(null, { binDir: 1 });
