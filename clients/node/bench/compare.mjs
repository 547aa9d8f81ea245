// The client against lines written by hand, side by side in one run, on a
// private Xvfb server with the real helper:
//   node --expose-gc bench/compare.mjs [path/to/desktop-input]
// Rows: one move at a time (each awaited), moves at 240 Hz, 100,000 moves
// written at once, 100,000 calls that all fail, and the memory a queued
// call takes. Prints a Markdown table.

import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { DesktopInput } from '../index.js';
import { startXvfb } from '../test/xvfb-support.js';

const BIN = path.resolve(process.argv[2] ?? fileURLToPath(new URL('../../../build/desktop-input', import.meta.url)));
if (typeof globalThis.gc !== 'function') throw new Error('run with node --expose-gc');

// The helper driven by hand: lines written as they come, answers matched
// by counting, backpressure by waiting for 'drain'.
class ByHand {
  constructor(env) {
    this.child = spawn(BIN, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.id = 0;
    this.waiting = [];
    this.head = 0;
    this.rest = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      const text = this.rest + chunk;
      let start = 0;
      let nl;
      while ((nl = text.indexOf('\n', start)) >= 0) {
        const line = text.slice(start, nl);
        start = nl + 1;
        const resolve = this.waiting[this.head];
        this.waiting[this.head++] = undefined;
        resolve(line);
      }
      this.rest = text.slice(start);
    });
    this.blocked = false;
    this.outbox = [];
    this.outHead = 0;
    this.child.stdin.on('drain', () => {
      this.blocked = false;
      while (!this.blocked && this.outHead < this.outbox.length) {
        const line = this.outbox[this.outHead];
        this.outbox[this.outHead++] = undefined;
        this.blocked = !this.child.stdin.write(line);
      }
    });
  }

  send(command) {
    const line = `{"id":${++this.id},${command}\n`;
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    if (this.blocked) this.outbox.push(line);
    else this.blocked = !this.child.stdin.write(line);
    return answer;
  }

  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.on('close', resolve));
  }
}

const xvfb = await startXvfb();
const env = { ...process.env, DISPLAY: xvfb.display };
delete env.WAYLAND_DISPLAY;

let position = 0;
const moveBody = (x) => `"op":"input","event":{"type":"move","x":${x},"y":0.5,"position":${++position}}}`;

async function armedPair() {
  const client = new DesktopInput(BIN, { env });
  const { displays } = await client.probe();
  await client.arm(displays[0]);
  const hand = new ByHand(env);
  const probe = JSON.parse(await hand.send('"op":"probe"}'));
  await hand.send(`"op":"arm","display":${JSON.stringify(probe.displays[0])}}`);
  // The by-hand session keeps its own heartbeat, as an application would.
  const beat = setInterval(() => hand.send('"op":"heartbeat"}'), 1000);
  return { client, hand, done: async () => (clearInterval(beat), await Promise.all([client.close(), hand.close()])) };
}

const median = (xs) => [...xs].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))[Math.floor(xs.length / 2)];
const p99 = (xs) => [...xs].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))[Math.floor(xs.length * 0.99)];
const ms = (ns) => (Number(ns) / 1e6).toFixed(3);
const rows = [];

{
  // One at a time, interleaved so that both see the same machine.
  const { client, hand, done } = await armedPair();
  const c = [];
  const h = [];
  for (let i = 0; i < 3000; i++) {
    const x = (i % 100) / 100;
    let t = process.hrtime.bigint();
    await client.move(x, 0.5);
    c.push(process.hrtime.bigint() - t);
    t = process.hrtime.bigint();
    await hand.send(moveBody(x));
    h.push(process.hrtime.bigint() - t);
  }
  rows.push(['one move at a time, round trip p50 / p99 (ms)', `${ms(median(c))} / ${ms(p99(c))}`, `${ms(median(h))} / ${ms(p99(h))}`, (Number(median(c)) / Number(median(h))).toFixed(2)]);
  await done();
}

{
  // 240 Hz for 5 s each: the latency of every move, none awaited by the next.
  const { client, hand, done } = await armedPair();
  const run = async (send) => {
    const lat = [];
    const pending = [];
    const start = process.hrtime.bigint();
    for (let i = 0; i < 1200; i++) {
      const due = start + BigInt(Math.round((i * 1e9) / 240));
      while (process.hrtime.bigint() < due) await new Promise((resolve) => setImmediate(resolve));
      const t = process.hrtime.bigint();
      pending.push(send((i % 100) / 100).then(() => lat.push(process.hrtime.bigint() - t)));
    }
    await Promise.all(pending);
    return lat;
  };
  const c = await run((x) => client.move(x, 0.5));
  const h = await run((x) => hand.send(moveBody(x)));
  rows.push(['240 Hz moves, latency p50 / p99 (ms)', `${ms(median(c))} / ${ms(p99(c))}`, `${ms(median(h))} / ${ms(p99(h))}`, (Number(median(c)) / Number(median(h))).toFixed(2)]);
  await done();
}

{
  // Pipelined: 100,000 moves written at once.
  const { client, hand, done } = await armedPair();
  const n = 100000;
  let t = process.hrtime.bigint();
  const cr = await Promise.allSettled(Array.from({ length: n }, (_, i) => client.move((i % 100) / 100, 0.5)));
  const c = process.hrtime.bigint() - t;
  t = process.hrtime.bigint();
  const hr = await Promise.all(Array.from({ length: n }, (_, i) => hand.send(moveBody((i % 100) / 100))));
  const h = process.hrtime.bigint() - t;
  const cOk = cr.filter((r) => r.status === 'fulfilled').length;
  const hOk = hr.filter((l) => l.includes('"ok":true')).length;
  rows.push([`100,000 moves written at once: total (ms), succeeded`, `${ms(c)}, ${cOk}`, `${ms(h)}, ${hOk}`, (Number(c) / Number(h)).toFixed(2)]);
  await done();
}

{
  // 100,000 calls that all fail (the helper is not armed).
  const client = new DesktopInput(BIN, { env });
  const hand = new ByHand(env);
  await client.permission({ prompt: false });
  await hand.send('"op":"heartbeat"}');
  const n = 100000;
  let t = process.hrtime.bigint();
  await Promise.allSettled(Array.from({ length: n }, (_, i) => client.move((i % 100) / 100, 0.5)));
  const c = process.hrtime.bigint() - t;
  t = process.hrtime.bigint();
  await Promise.all(Array.from({ length: n }, (_, i) => hand.send(moveBody((i % 100) / 100))));
  const h = process.hrtime.bigint() - t;
  rows.push(['100,000 failing calls drained (ms)', ms(c), ms(h), (Number(c) / Number(h)).toFixed(2)]);
  await Promise.all([client.close(), hand.close()]);
}

{
  // Memory per queued call: the helper is stopped (SIGSTOP), so every call
  // stays queued; heap and buffers after a full collection.
  const used = () => {
    globalThis.gc();
    globalThis.gc();
    const m = process.memoryUsage();
    return m.heapUsed + m.external + m.arrayBuffers;
  };
  const n = 100000;
  const client = new DesktopInput(BIN, { env });
  await client.permission({ prompt: false });
  client.child.kill('SIGSTOP');
  let before = used();
  const calls = Array.from({ length: n }, (_, i) => client.move((i % 100) / 100, 0.5));
  const c = (used() - before) / n;
  const hand = new ByHand(env);
  await hand.send('"op":"heartbeat"}');
  hand.child.kill('SIGSTOP');
  before = used();
  const answers = Array.from({ length: n }, (_, i) => hand.send(moveBody((i % 100) / 100)));
  const h = (used() - before) / n;
  rows.push(['memory per queued move (bytes)', c.toFixed(0), h.toFixed(0), (c / h).toFixed(2)]);
  for (const p of calls) p.catch(() => {});
  client.child.kill('SIGCONT');
  hand.child.kill('SIGCONT');
  await Promise.allSettled(calls);
  await Promise.all(answers);
  await Promise.all([client.close(), hand.close()]);
}

xvfb.server.kill('SIGTERM');
console.log('| measure | client | by hand | client / by hand |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
