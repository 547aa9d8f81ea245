// Compiled by the type check only (npm run check-types): the ES module
// entry as an application uses it, with strict types throughout.

import {
  DesktopInput,
  DesktopInputError,
  LocalCommandError,
  CallAbortedError,
  KEY_NAMES,
  helperPath,
  toNormalised,
  type ClientErrorCode,
  type Display,
  type KeyCode,
  type Button,
  type Response,
} from 'desktop-input-client';

const helper = new DesktopInput(helperPath(), { env: process.env, heartbeatIntervalMs: 1000 });
const fromDefault: DesktopInput = new DesktopInput();
fromDefault.unref().ref();

helper.on('disarm', (response: Response | null) => console.log(response?.error));
helper.on('exit', (code: number | null, signal: NodeJS.Signals | null) => console.log(code, signal));
helper.on('heartbeatError', (err) => {
  const code: ClientErrorCode = err.code;
  console.log(code);
});

async function session(): Promise<void> {
  // Consent the desktop may remember: the token of the answer, when there
  // is one, goes to the next helper.
  const { token } = await helper.permission({ token: '' });
  const stored: string | undefined = token;
  if (stored !== undefined) await helper.permission({ token: stored, timeoutMs: 60000 });
  const { displays } = await helper.probe();
  const display: Display | undefined = displays?.[0];
  if (!display) return;
  await helper.arm(display);
  const { x, y } = toNormalised(display, display.x + 100, display.y + 50);
  await helper.move(x, y);
  const button: Button = 2;
  await helper.button(button, true, x, y);
  await helper.button(button, false, x, y);
  await helper.click(0, { count: 2 });
  await helper.key('ShiftLeft', true);
  await helper.key('ShiftLeft', false);
  await helper.keyTap('KeyC', ['ControlLeft']);
  const answers: Response[] = await helper.typeText('héllo\nwörld', { keys: true, timeoutMs: 5000 });
  console.log(answers.length);
  await helper.text('✓', { signal: AbortSignal.timeout(1000) });
  await helper.wheel(0, 120, x, y);
  const held: KeyCode[] = helper.held.keys;
  await helper.cleanup(held, helper.held.buttons);
  await helper.restart();
  await helper.close({ timeoutMs: 2000 });
}

// A code relayed from a browser is a string; narrow it before sending.
function isKey(code: string): code is KeyCode {
  return (KEY_NAMES as readonly string[]).includes(code);
}

session().catch((err: unknown) => {
  if (err instanceof DesktopInputError) console.log(err.response.id, err.code);
  else if (err instanceof LocalCommandError) console.log(err.code);
  else if (err instanceof CallAbortedError) console.log(err.sent);
});
const relayed: string = 'KeyQ';
if (isKey(relayed)) void helper.key(relayed, true);

// Disposal, recovery, the newer errors and events.
import {
  HelperExitedError,
  HelperStartError,
  InvalidOptionError,
  HELPER_PATH_VARIABLE,
  type TextSpan,
  type TypedText,
  type HelperErrorCode,
} from 'desktop-input-client';

async function scoped(): Promise<void> {
  await using scopedHelper = new DesktopInput(null, { binDir: '/opt/app/bin', recover: false });
  scopedHelper.on('error', (err) => console.log(err.code));
  scopedHelper.on('recover', (response: Response) => console.log(response.ok));
  try {
    await scopedHelper.typeText('x');
  } catch (err) {
    if (err instanceof HelperStartError) console.log(err.path, err.cause.code);
    else if (err instanceof HelperExitedError) console.log(err.exitCode);
    else if (err instanceof DesktopInputError) {
      const typed: TypedText | undefined = err.typed;
      const code: HelperErrorCode | 'unknown' = err.code;
      const maybe: TextSpan | undefined = typed?.unconfirmed;
      console.log(typed?.length, maybe?.text, code);
    }
  }
}
const unknownCode: ClientErrorCode = 'unknown';
const startCode: ClientErrorCode = 'start_failed';
const variable: 'DESKTOP_INPUT_CLIENT_HELPER' = HELPER_PATH_VARIABLE;
try {
  new DesktopInput(null, { heartbeatIntervalMs: 0 });
} catch (err) {
  if (err instanceof InvalidOptionError) console.log(err.code satisfies 'invalid_option');
}
void scoped();
console.log(unknownCode, startCode, variable);
