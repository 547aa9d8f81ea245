// The lines on their way to one helper, against a pipe the test fills and
// empties: ids in the order lines are written, the heartbeat's slot ahead
// of the queue, cancelled calls that never take an id, and lines that grow
// over the limit while they wait.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { CommandStream, tooLong } = require('../lib/command-stream.cjs');
const { MAX_LINE_BYTES } = require('../lib/constants.cjs');
const { LocalCommandError } = require('../lib/errors.cjs');

// A helper's input pipe: it takes every line, and says it is full while
// `full` is set.
class Pipe {
  lines = [];
  full = false;

  write(line) {
    this.lines.push(line);
    return !this.full;
  }

  get ids() {
    return this.lines.map((l) => JSON.parse(l).id);
  }
}

// A call as the client makes it: the line without its id, and its size.
function call(op, { urgent = false, body = `"op":"${op}"}` } = {}) {
  return { op, body, bodyBytes: Buffer.byteLength(body), urgent, cancelled: false, written: false, id: 0 };
}

function setup(nextId = 1) {
  const pipe = new Pipe();
  const refused = [];
  const stream = new CommandStream(pipe, nextId, (c, err) => refused.push([c, err]));
  return { pipe, stream, refused };
}

test('while the pipe takes them, lines go out at once with increasing ids', () => {
  const { pipe, stream } = setup(7);
  const calls = ['probe', 'heartbeat', 'stop'].map((op) => call(op));
  for (const c of calls) stream.push(c);
  assert.deepEqual(pipe.lines, ['{"id":7,"op":"probe"}\n', '{"id":8,"op":"heartbeat"}\n', '{"id":9,"op":"stop"}\n']);
  assert.deepEqual(calls.map((c) => [c.id, c.written]), [[7, true], [8, true], [9, true]]);
  assert.equal(stream.nextId, 10);
  assert.equal(stream.pendingWrites, 0);
  assert.equal(stream.pendingCalls, 3);
  // Answers belong to the calls in the order they were written.
  assert.deepEqual([stream.nextAnswered(), stream.nextAnswered(), stream.nextAnswered()], calls);
  assert.equal(stream.nextAnswered(), undefined);
  assert.equal(stream.pendingCalls, 0);
});

test('a full pipe holds lines back until it drains, and the heartbeat goes first', () => {
  const { pipe, stream } = setup();
  pipe.full = true;
  stream.push(call('probe')); // written; the pipe is full after it
  const queued = ['a', 'b', 'c'].map((op) => call(op));
  for (const c of queued) stream.push(c);
  const beat = call('heartbeat', { urgent: true });
  stream.push(beat);
  // One slot ahead of the queue: a second urgent call waits its turn.
  const secondBeat = call('heartbeat2', { urgent: true });
  stream.push(secondBeat);
  assert.deepEqual(pipe.ids, [1]);
  assert.equal(stream.pendingWrites, 5);
  assert.equal(stream.pendingCalls, 6);
  assert.deepEqual([beat.written, beat.id], [false, 0]);

  // It takes two lines and is full again.
  pipe.lines = [];
  let room = 2;
  pipe.write = function (line) {
    this.lines.push(line);
    return --room > 0;
  };
  stream.flush();
  assert.deepEqual(pipe.lines, ['{"id":2,"op":"heartbeat"}\n', '{"id":3,"op":"a"}\n']);
  assert.equal(stream.pendingWrites, 3);

  room = Infinity;
  stream.flush();
  assert.deepEqual(pipe.ids, [2, 3, 4, 5, 6]);
  assert.deepEqual(JSON.parse(pipe.lines.at(-1)).op, 'heartbeat2');
  assert.equal(stream.pendingWrites, 0);
  // Answers come in the order of the wire, the heartbeat's included.
  const answered = [];
  for (let c = stream.nextAnswered(); c; c = stream.nextAnswered()) answered.push(c.op);
  assert.deepEqual(answered, ['probe', 'heartbeat', 'a', 'b', 'c', 'heartbeat2']);
});

test('a cancelled call is never written and takes no id', () => {
  const { pipe, stream } = setup();
  pipe.full = true;
  stream.push(call('first'));
  const [a, b, c] = ['a', 'b', 'c'].map((op) => call(op));
  stream.push(a);
  stream.push(b);
  stream.push(c);
  stream.cancel(b);
  assert.equal(stream.pendingWrites, 2);
  pipe.full = false;
  stream.flush();
  assert.deepEqual(pipe.lines.map((l) => JSON.parse(l).op), ['first', 'a', 'c']);
  assert.deepEqual([a.id, b.id, c.id], [2, 0, 3]);
  assert.equal(b.written, false);
  assert.equal(stream.pendingWrites, 0);
});

test('the size a line would have, the line feed aside, counts the ids of the lines queued before it', () => {
  const { pipe, stream } = setup(8);
  const body = '"op":"x"}';
  assert.equal(stream.lineBytes(body.length), `{"id":8,${body}`.length);
  pipe.full = true;
  stream.push(call('x')); // id 8
  stream.push(call('x')); // queued: id 9
  // Queued behind it, a line would get id 10.
  assert.equal(stream.lineBytes(body.length), `{"id":10,${body}`.length);
});

test('a queued line that grows over the limit as its id gains a digit is refused, and takes no id', () => {
  const { pipe, stream, refused } = setup(9);
  pipe.full = true;
  stream.push(call('first')); // id 9, written
  // Exactly the limit (the line feed aside) with a one-digit id; it will get 10.
  const [head, tail] = ['"op":"input","event":{"type":"text","text":"', '"}}'];
  const body = head + 'a'.repeat(MAX_LINE_BYTES - '{"id":9,'.length - head.length - tail.length) + tail;
  const big = call('input', { body });
  assert.equal(`{"id":9,${body}`.length, MAX_LINE_BYTES);
  assert.equal(stream.lineBytes(big.bodyBytes), MAX_LINE_BYTES + 1, 'queued, it would be id 10');
  stream.push(big);
  const after = call('after');
  stream.push(after);
  pipe.full = false;
  stream.flush();
  assert.equal(refused.length, 1);
  assert.equal(refused[0][0], big);
  assert.ok(refused[0][1] instanceof LocalCommandError);
  assert.equal(refused[0][1].code, 'line_too_long');
  assert.match(refused[0][1].message, new RegExp(`${MAX_LINE_BYTES + 1} bytes`));
  assert.equal(big.written, false);
  // The next line gets the id the refused one would have had.
  assert.equal(after.id, 10);
  assert.deepEqual(pipe.ids, [9, 10]);
  assert.equal(stream.pendingCalls, 2);
});

test('drain empties the stream: what was written, then what was not, the heartbeat first', () => {
  const { pipe, stream } = setup();
  pipe.full = true;
  const written = call('w');
  stream.push(written);
  const [a, b] = [call('a'), call('b')];
  stream.push(a);
  stream.push(b);
  stream.cancel(a);
  const beat = call('heartbeat', { urgent: true });
  stream.push(beat);
  const drained = stream.drain();
  assert.deepEqual(drained, { written: [written], unwritten: [beat, b] });
  assert.equal(stream.pendingCalls, 0);
  assert.equal(stream.nextAnswered(), undefined);
  assert.deepEqual(stream.drain(), { written: [], unwritten: [] });
});

test('tooLong says how long the line would be', () => {
  const err = tooLong(5000);
  assert.equal(err.code, 'line_too_long');
  assert.match(err.message, /5000 bytes, over the helper's 4095-byte line limit/);
});
