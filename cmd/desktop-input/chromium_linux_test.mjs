// The built helper typing, clicking and scrolling into Chromium on a private
// Xvfb, driven over pipes as the parent drives it. A page of ours, served
// from 127.0.0.1, reports every key, button and wheel event and the value of
// its textarea back to this script's server.
//
//   node cmd/desktop-input/chromium_linux_test.mjs <helper> [runs]
//
// It also types a 10 KB paste through the Node client's typeText.
//
// Skips (exit 0, with a message) where Chromium, Xvfb or openbox is missing.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import test from 'node:test';
import { start } from '../../clients/node/index.js';

const here = dirname(fileURLToPath(import.meta.url));
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const helperPath = positional[0] ?? process.env.DESKTOPINPUT_BIN;
const textRuns = Number(positional[1] ?? 10);

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}
const missing = ['chromium', 'Xvfb', 'openbox'].filter((c) => !have(c));

// The 82 key names the helper accepts.
const kKeyNames = [
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((c) => `Key${c}`),
  ...'0123456789'.split('').map((c) => `Digit${c}`),
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
  'Enter', 'Escape', 'Backspace', 'Tab', 'Space', 'Delete', 'Insert', 'Home', 'End', 'PageUp',
  'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ShiftLeft', 'ShiftRight',
  'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'Minus', 'Equal',
  'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Backquote', 'Comma',
  'Period', 'Slash',
];

// More distinct characters than the server has spare keycodes (19), none
// on a US layout's keys.
const kManyDistinct =
  'АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяαβγδεζηθικλμνξοπρστυφχψω★♥';
// Prose of our own (internal/desktopinput/testing/prose/), several hundred
// characters each, and characters that come back after the round that
// first lent them a keycode.
const proseDir = join(here, '..', '..', 'internal', 'desktopinput', 'testing', 'prose');
const prose = (name) => readFileSync(join(proseDir, name), 'utf8');
const kTwenty = Array.from({ length: 20 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join('');
const kTexts = [
  ['short', 'héllo wörld 😀 ∑'],
  ['beyond the BMP', '𝒜𝓑😀🎉𐍈 x𝔷'],
  ['more distinct characters than spare keycodes', kManyDistinct],
  ['20 distinct twice', kTwenty + kTwenty],
  ['Chinese prose', prose('zh.txt')],
  ['Japanese prose', prose('ja.txt')],
  ['Russian prose', prose('ru.txt')],
  ['Greek prose', prose('el.txt')],
  ['prose with accents and emoji', prose('mix.txt')],
];
// A 10 KB paste, through the Node client's typeText: the prose over and
// over (the page keeps Enter from the textarea, so no line breaks).
const kPaste = (() => {
  const parts = ['zh.txt', 'ja.txt', 'ru.txt', 'el.txt', 'mix.txt'].map(prose);
  let out = '';
  for (let i = 0; Buffer.byteLength(out) < 10240; ++i) out += parts[i % parts.length] + ' ';
  return out;
})();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How long an event may take to reach the page. Pinned to 2 cores beside a
// busy job the browser and the window manager fall seconds behind at times;
// a wait this long costs time only when the event never comes, and the
// helper gets its heartbeats meanwhile.
const kEventWaitMs = 60000;

// Resolves with the first line `stream` writes.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let got = '';
    stream.on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(got.slice(0, got.indexOf('\n')));
    });
    stream.on('end', () => reject(new Error('ended before a line')));
  });
}

class Helper {
  constructor(path, display) {
    this.proc = spawn(path, [], { env: { ...process.env, DISPLAY: display }, stdio: 'pipe' });
    this.id = 0;
    this.buf = '';
    this.waiting = [];
    this.stderr = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => {
      this.buf += d;
      for (let i; (i = this.buf.indexOf('\n')) >= 0;) {
        const line = this.buf.slice(0, i);
        this.buf = this.buf.slice(i + 1);
        this.waiting.shift()?.(JSON.parse(line));
      }
    });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.lastBeat = 0;
  }
  call(command) {
    const id = ++this.id;
    return new Promise((resolve) => {
      this.waiting.push((r) => {
        assert.equal(r.id, id);
        resolve(r);
      });
      this.proc.stdin.write(JSON.stringify({ id, ...command }) + '\n');
    });
  }
  async ok(command) {
    const r = await this.call(command);
    assert.equal(r.ok, true, `${JSON.stringify(command)} → ${JSON.stringify(r)}`);
    return r;
  }
  async heartbeat() {
    await this.ok({ op: 'heartbeat' });
    this.lastBeat = Date.now();
  }
  input(event) { return this.ok({ op: 'input', event }); }
  key(code, down) { return this.input({ type: 'key', code, down }); }
  async tap(code) {
    await this.key(code, true);
    await this.key(code, false);
  }
  async end() {
    this.proc.stdin.end();
    const code = await new Promise((r) => this.proc.on('exit', r));
    return code;
  }
}

// What the page reported, and waiting for it.
class Page {
  constructor() {
    this.events = [];
    this.listeners = new Set();
    this.batches = 0;
  }
  // The page numbers its batches and sends one again that did not get
  // through; a batch already taken is not taken twice.
  push({ n, events }) {
    if (n !== this.batches) return;
    ++this.batches;
    this.events.push(...events);
    for (const l of this.listeners) l();
  }
  // Resolves with the events from `from` on once `done(events)` holds.
  async until(done, from = 0, timeoutMs = 10000, helper = null) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const seen = this.events.slice(from);
      if (done(seen)) return seen;
      if (Date.now() > deadline) {
        throw new Error(`timed out; saw ${JSON.stringify(seen).slice(0, 2000)}`);
      }
      if (helper && Date.now() - helper.lastBeat > 1000) await helper.heartbeat();
      await new Promise((r) => {
        const l = () => { this.listeners.delete(l); r(); };
        this.listeners.add(l);
        setTimeout(l, 50);
      });
    }
  }
}

test('the helper drives Chromium exactly', { skip: missing.length ? `skipped: ${missing.join(', ')} not installed` : false, timeout: 600000 }, async (t) => {
  assert.ok(helperPath, 'the helper executable as first argument');
  const started = Date.now();
  const tmp = mkdtempSync(join(tmpdir(), 'desktopinput-chromium-'));
  const children = [];
  const page = new Page();
  const html = readFileSync(join(here, 'chromium_linux_test.html'));
  const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/events') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        page.push(JSON.parse(body));
        res.end('ok');
      });
      return;
    }
    if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(async () => {
    for (const c of children.reverse()) {
      c.kill('SIGKILL');
    }
    server.close();
    // The browser may still be writing its profile as it goes.
    await sleep(200);
    rmSync(tmp, { recursive: true, force: true, maxRetries: 5 });
  });

  // A private server, a window manager with no key bindings (a click
  // focuses, as on a desktop), and the
  // browser as an application window over the screen (in kiosk mode it
  // would keep F11 to itself).
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp',
    '-noreset'], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(xvfb);
  const display = ':' + (await firstLine(xvfb.stdout)).trim();
  const env = { ...process.env, DISPLAY: display };
  const rc = join(tmp, 'rc.xml');
  writeFileSync(rc, '<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc">' +
    '<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>' +
    '<keyboard></keyboard><mouse><context name="Client"><mousebind button="Left" action="Press">' +
    '<action name="Focus"/><action name="Raise"/></mousebind></context></mouse><applications><application class="*"><decor>no</decor>' +
    '<position force="yes"><x>0</x><y>0</y></position><maximized>yes</maximized></application>' +
    '</applications></openbox_config>');
  children.push(spawn('openbox', ['--config-file', rc], { env, stdio: 'ignore' }));
  await sleep(300);
  const url = `http://127.0.0.1:${server.address().port}/`;
  children.push(spawn('chromium', ['--no-sandbox', '--no-first-run',
    '--no-default-browser-check', '--disable-gpu', '--disable-dev-shm-usage',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--disable-features=Translate,MediaRouter',
    '--password-store=basic', '--ozone-platform=x11', `--user-data-dir=${join(tmp, 'profile')}`,
    '--window-position=0,0', '--window-size=1280,800', `--app=${url}`], { env, stdio: 'ignore' }));
  // Maximised: the page spans the screen's width and all of its height but
  // the browser's own title bar. Points are checked in screen coordinates.
  const covers = (x) => x.t === 'size' && x.sx === 0 && x.iw === 1280 && x.ih >= 700;
  const size = (await page.until((e) => e.some(covers), 0, 60000)
    .catch((err) => assert.fail(`the page never filled the screen: ${err.message}`)))
    .find(covers);
  const top = 800 - size.ih;

  const helper = new Helper(helperPath, display);
  const { displays } = await helper.ok({ op: 'probe' });
  assert.equal(displays.length, 1);
  const d = displays[0];
  await helper.ok({ op: 'arm', display: d });
  helper.lastBeat = Date.now();
  let position = 0;
  const pixel = (v, extent) => Math.round(v * (extent - 1));
  const click = async (button, x, y) => {
    await helper.input({ type: 'button', button, down: true, x, y, position: ++position });
    await helper.input({ type: 'button', button, down: false, x, y, position: ++position });
  };
  // The textarea (the page's top 200 pixels) has the focus, and the
  // browser's window has the keyboard's.
  await click(0, 0.5, (top + 100) / 799);
  await page.until((e) => e.filter((x) => x.t === 'focus').at(-1)?.has === true, 0, kEventWaitMs,
    helper)
    .catch((err) => assert.fail(`the page never had the focus: ${err.message}`));

  await t.test('every key name arrives as its event.code', async () => {
    for (const code of kKeyNames) {
      const from = page.events.length;
      await helper.tap(code);
      const seen = await page.until((e) => e.some((x) => x.t === 'keyup' && x.code === code),
        from, kEventWaitMs, helper).catch((err) => assert.fail(`${code}: ${err.message}`));
      const downs = seen.filter((x) => x.t === 'keydown');
      assert.deepEqual(downs.map((x) => x.code), [code], `${code}: ${JSON.stringify(seen)}`);
    }
  });

  await t.test('Shift, Control and Alt combinations give the expected key', async () => {
    const cases = [
      [['ShiftLeft'], 'KeyA', 'A'],
      [['ShiftRight'], 'Digit1', '!'],
      [['ShiftLeft'], 'Slash', '?'],
      [['ControlLeft'], 'KeyA', 'a'],
      [['ControlRight', 'ShiftLeft'], 'KeyZ', 'Z'],
      [['AltLeft'], 'KeyX', 'x'],
      [['AltLeft', 'ShiftLeft'], 'Digit2', '@'],
      [[], 'KeyQ', 'q'],
    ];
    for (const [mods, code, key] of cases) {
      const from = page.events.length;
      for (const m of mods) await helper.key(m, true);
      await helper.tap(code);
      for (const m of [...mods].reverse()) await helper.key(m, false);
      const seen = await page.until(
        (e) => e.filter((x) => x.t === 'keyup').length === mods.length + 1, from, kEventWaitMs,
        helper);
      const down = seen.find((x) => x.t === 'keydown' && x.code === code);
      assert.ok(down, JSON.stringify(seen));
      assert.equal(down.key, key, `${mods.join('+')}+${code}`);
      assert.equal(down.shift, mods.some((m) => m.startsWith('Shift')));
      assert.equal(down.ctrl, mods.some((m) => m.startsWith('Control')));
      assert.equal(down.alt, mods.some((m) => m.startsWith('Alt')));
    }
  });

  // Before the texts: every keyboard mapping change a text makes keeps the
  // window manager busy for a while, and the left button goes through it
  // (its binding that focuses on a click holds the pointer until it has
  // seen the press). Pinned to 2 loaded cores it is 20 s or more behind
  // once the texts are done, and a left click waits that long.
  await t.test('clicks and wheels land where they should', async () => {
    const points = [[0.25, 0.5], [0.75, 0.9], [0, 1], [1, 0.3]];
    const waited = [];
    for (const button of [0, 1, 2]) {
      for (const [x, y] of points) {
        const what = `button ${button} at ${x},${y}`;
        const from = page.events.length;
        const t0 = Date.now();
        await click(button, x, y);
        const seen = await page.until((e) => e.some((v) => v.t === 'mouseup'), from, kEventWaitMs,
          helper).catch((err) => assert.fail(`${what}: ${err.message}`));
        waited.push(Date.now() - t0);
        const want = { button, x: pixel(x, d.width), y: pixel(y, d.height) };
        for (const type of ['mousedown', 'mouseup']) {
          const got = seen.find((v) => v.t === type);
          assert.ok(got, `${type} of ${what}: ${JSON.stringify(seen)}`);
          assert.deepEqual({ button: got.button, x: got.x, y: got.y }, want, `${type} of ${what}`);
        }
      }
    }
    // 160 pixels make 3 wheel clicks. The browser delivers wheel events on a
    // path of their own, after later keys at times, and merges those that
    // wait: a wheel is done once its 3 clicks have come, and only then does
    // the next go, so none of its events can be taken for the next one's.
    const wheels = [[0, 160, 0, 1], [0, -160, 0, -1], [160, 0, 1, 0], [-160, 0, -1, 0]];
    for (const [dx, dy, sx, sy] of wheels) {
      const what = `wheel ${dx},${dy}`;
      const from = page.events.length;
      const t0 = Date.now();
      await helper.input({ type: 'wheel', x: 0.5, y: 0.6, dx, dy });
      const clicks = (e) => e.filter((v) => v.t === 'wheel')
        .reduce((n, w) => n + Math.abs(w.cx) + Math.abs(w.cy), 0);
      await page.until((e) => clicks(e) >= 3, from, kEventWaitMs, helper)
        .catch((err) => assert.fail(`${what}: ${err.message}`));
      waited.push(Date.now() - t0);
      const ws = page.events.slice(from).filter((v) => v.t === 'wheel');
      assert.equal(clicks(ws), 3, `${what}: ${JSON.stringify(ws)}`);
      for (const w of ws) {
        const sign = (a, b) => [Math.sign(a), Math.sign(b)];
        assert.deepEqual(sign(w.dx, w.dy), [sx, sy], `${what}: ${JSON.stringify(w)}`);
        assert.deepEqual(sign(w.cx, w.cy), [sx, sy], `${what}: ${JSON.stringify(w)}`);
        assert.deepEqual([w.x, w.y], [pixel(0.5, d.width), pixel(0.6, d.height)], what);
      }
    }
    waited.sort((p, q) => p - q);
    t.diagnostic(`clicks and wheels reached the page in: ` +
      `median ${waited[waited.length >> 1]} ms, max ${waited.at(-1)} ms`);
  });

  await t.test(`texts arrive exactly, ${textRuns} times each`, async () => {
    const timings = {};
    for (let run = 0; run < textRuns; ++run) {
      for (const [name, want] of kTexts) {
        // A few keys first, as a viewer types before pasting; Escape clears.
        let from = page.events.length;
        await helper.tap('KeyK');
        await helper.tap('KeyJ');
        await helper.tap('Escape');
        await page.until((e) => e.some((x) => x.t === 'cleared'), from, kEventWaitMs, helper);
        await helper.heartbeat();
        from = page.events.length;
        const t0 = Date.now();
        await helper.input({ type: 'text', text: want });
        (timings[name] ??= []).push(Date.now() - t0);
        const last = (e) => e.filter((x) => x.t === 'value').at(-1)?.v;
        const seen = await page.until((e) => last(e) === want, from, kEventWaitMs, helper)
          .catch((err) => ({ err }));
        assert.ok(!seen.err, `run ${run}, ${name}: got ${JSON.stringify(last(page.events.slice(from)))}` +
          ` wanted ${JSON.stringify(want)}`);
      }
    }
    for (const [name, ms] of Object.entries(timings)) {
      ms.sort((a, b) => a - b);
      t.diagnostic(`${name}: median ${ms[ms.length >> 1]} ms, max ${ms.at(-1)} ms`);
    }
  });

  await t.test('a 10 KB paste through the Node client arrives exactly', async () => {
    let from = page.events.length;
    await helper.tap('Escape');
    await page.until((e) => e.some((x) => x.t === 'cleared'), from, 60000, helper);
    await helper.ok({ op: 'stop' });
    // The client's own helper, on the same display; the first one is
    // disarmed meanwhile and lends nothing.
    const client = start(helperPath, { env: { ...process.env, DISPLAY: display } });
    try {
      const { displays: listed } = await client.probe();
      await client.arm(listed[0]);
      from = page.events.length;
      const t0 = Date.now();
      const answers = await client.typeText(kPaste);
      t.diagnostic(`10 KB paste: ${Date.now() - t0} ms, ${answers.length} commands`);
      const last = (e) => e.filter((x) => x.t === 'value').at(-1)?.v;
      // On loaded cores the page falls behind the keys, and while keys wait
      // the browser runs the page's input before anything else, so its
      // reports come only once it has caught up: tens of seconds after the
      // last stroke, with the text whole. The bound is for a page that
      // never gets there.
      const seen = await page.until((e) => last(e) === kPaste, from, 120000)
        .catch((err) => ({ err }));
      if (seen.err) {
        const got = Array.from(last(page.events.slice(from)) ?? '');
        const want = Array.from(kPaste);
        let i = 0;
        while (i < got.length && i < want.length && got[i] === want[i]) ++i;
        assert.fail(`${got.length} of ${want.length} characters; the first difference at ${i}: ` +
          `got ${JSON.stringify(got.slice(i, i + 20).join(''))}, ` +
          `wanted ${JSON.stringify(want.slice(i, i + 20).join(''))}`);
      }
      t.diagnostic(`10 KB paste: whole in the page after ${Date.now() - t0} ms`);
    } finally {
      await client.close();
      // The first helper again, for what follows.
      await helper.ok({ op: 'arm', display: d });
      helper.lastBeat = Date.now();
    }
  });

  await helper.ok({ op: 'stop' });
  assert.equal(await helper.end(), 0);
  assert.equal(helper.stderr, '');
  // Nothing is left down: every key that went down came up.
  const balance = new Map();
  for (const e of page.events) {
    if (e.t === 'keydown') balance.set(e.code, (balance.get(e.code) ?? 0) + 1);
    if (e.t === 'keyup') balance.set(e.code, (balance.get(e.code) ?? 0) - 1);
  }
  // Auto-repeat sends extra keydowns for one keyup; a key is left down only
  // when it went down and never came up.
  const lastOf = new Map();
  for (const e of page.events) {
    if (e.t === 'keydown' || e.t === 'keyup') lastOf.set(e.code, e.t);
  }
  assert.deepEqual([...lastOf].filter(([, t]) => t === 'keydown'), [], 'keys left down');
  t.diagnostic(`took ${((Date.now() - started) / 1000).toFixed(1)} s`);
});
