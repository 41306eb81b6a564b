// The yamux-js side of the interoperability run against our yamux.
//
//   node interop.js client <port>   dials 127.0.0.1:<port> (we are the server)
//   node interop.js server          listens on 127.0.0.1, prints "port <n>" (we dial)
//
// Runs the same script as yamux_interop_test.cpp, step by step, and exits 0
// only when every check held. Both sides open streams, send more than one
// window (256 KiB) in one write each way, half-close and reset.
'use strict';

const net = require('net');
const {Client, Server} = require('yamux-js');
const {Header} = require('yamux-js/lib/header');

const KiB = 1024;

function fail(msg) {
  process.stderr.write(`interop.js: FAIL: ${msg}\n`);
  process.exit(1);
}

function log(msg) {
  process.stderr.write(`interop.js: ${msg}\n`);
}

// Byte i of a test pattern; the same function is in the C++ test.
function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed + Math.floor(i / 977)) & 0xff;
  return b;
}

function xor(buf, k) {
  const out = Buffer.alloc(buf.length);
  for (let i = 0; i < buf.length; i++) out[i] = buf[i] ^ k;
  return out;
}

// Buffers what a stream delivers; readExactly waits for n bytes.
function reader(stream) {
  let chunks = [];
  let have = 0;
  let waiter = null;
  stream.on('data', (d) => {
    chunks.push(d);
    have += d.length;
    if (waiter) waiter();
  });
  return {
    readExactly(n, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out reading ${what}: ${have}/${n}`)), 20000);
        const check = () => {
          if (have < n) return;
          clearTimeout(timer);
          waiter = null;
          const all = Buffer.concat(chunks);
          chunks = [all.subarray(n)];
          have -= n;
          resolve(all.subarray(0, n));
        };
        waiter = check;
        check();
      });
    },
  };
}

// yamux-js hands its session one chunk at a time and expects each frame to
// arrive whole within a chunk, so the socket's bytes are cut into whole
// frames before they reach it. The frames themselves are untouched.
function frameFeeder(session) {
  let pending = Buffer.alloc(0);
  return (data) => {
    pending = Buffer.concat([pending, data]);
    for (;;) {
      if (pending.length < 12) return;
      const type = pending[1];
      const len = pending.readUInt32BE(8);
      const total = 12 + (type === 0 ? len : 0);
      if (pending.length < total) return;
      session.write(pending.subarray(0, total));
      pending = pending.subarray(total);
    }
  };
}

function eq(a, b, what) {
  if (!a.equals(b)) fail(`${what}: content differs (${a.length} vs ${b.length} bytes)`);
}

async function run(session, socket, incoming) {
  const nextStream = () => incoming.next();
  // yamux-js sends FIN at once on close(), even while a write still waits
  // for window credit, so close only after the write completed.
  const writeThenClose = (stream, data) => stream.write(data, () => stream.close());

  // Our ping is answered.
  session.ping();
  await new Promise((resolve) => setTimeout(resolve, 100));
  if (session.pings.size !== 0) fail('ping not answered');

  // Step 1: we open A and send 600 KiB in one write, then half-close; the
  // other side answers with the same bytes xor 0x5a.
  const a = session.open();
  const ar = reader(a);
  const up = pattern(600 * KiB, 1);
  writeThenClose(a, up);
  eq(await ar.readExactly(up.length, 'A'), xor(up, 0x5a), 'stream A answer');
  log('A: 600 KiB each way');

  // Step 2: the other side opens B and sends 1 MiB; we send it back xor 0x33
  // in one write and half-close.
  const b = await nextStream();
  const br = reader(b.stream);
  const down = await br.readExactly(1024 * KiB, 'B');
  eq(down, pattern(1024 * KiB, 2), 'stream B data');
  writeThenClose(b.stream, xor(down, 0x33));
  log('B: 1 MiB each way');

  // Step 3: the other side opens C, we answer, it resets C and opens D.
  const c = await nextStream();
  const cr = reader(c.stream);
  eq(await cr.readExactly(8, 'C'), Buffer.from('reset me'), 'stream C data');
  c.stream.write(Buffer.from('ok'));
  const d = await nextStream();
  const dr = reader(d.stream);
  eq(await dr.readExactly(11, 'D'), Buffer.from('after reset'), 'stream D data');
  // The reset arrived before D: writing on C fails now.
  const resetSeen = await new Promise((resolve) => {
    c.stream.once('error', (e) => resolve(e.message));
    c.stream.write(Buffer.from('x'));
    setTimeout(() => resolve(null), 2000);
  });
  if (!resetSeen || !/reset/i.test(resetSeen)) fail(`write on reset stream C: ${resetSeen}`);
  writeThenClose(d.stream, Buffer.from('reset seen'));
  log(`C: reset by the other side (${resetSeen})`);

  // Step 4: we open E, send a byte and reset it ourselves.
  const e = session.open();
  e.write(Buffer.from('E'));
  session.send(new Header(0, 1, 8, e.ID(), 0));  // WindowUpdate with RST
  session.closeStream(e.ID());

  // Step 5: the other side opens F once it saw the reset; we answer and it
  // closes the session.
  const f = await nextStream();
  const fr = reader(f.stream);
  eq(await fr.readExactly(6, 'F'), Buffer.from('F done'), 'stream F data');
  f.stream.write(Buffer.from('bye'));
  log('E: reset by us; F: done');

  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the other side did not close')), 20000);
    socket.on('close', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  if (!session.remoteGoAway) fail('no GoAway before the connection closed');
  log('closed with GoAway');
}

// Streams the other side opens, in order.
function incomingQueue() {
  const items = [];
  const waiters = [];
  return {
    push(stream) {
      const item = {stream};
      if (waiters.length) waiters.shift()(item);
      else items.push(item);
    },
    next() {
      if (items.length) return Promise.resolve(items.shift());
      return new Promise((resolve) => waiters.push(resolve));
    },
  };
}

function attach(session, socket) {
  session.on('data', (d) => socket.write(d));
  socket.on('data', frameFeeder(session));
  session.on('error', (e) => log(`session error: ${e.message}`));
  socket.on('error', (e) => log(`socket error: ${e.message}`));
}

const config = {enableKeepAlive: false, logger: (...a) => log(a.join(' '))};
const [mode, portArg] = process.argv.slice(2);

if (mode === 'client') {
  const incoming = incomingQueue();
  const socket = net.connect(Number(portArg), '127.0.0.1', () => {
    const session = new Client(config);
    session.onStream = (s) => incoming.push(s);
    attach(session, socket);
    run(session, socket, incoming).then(() => process.exit(0), (e) => fail(e.message));
  });
  socket.on('error', (e) => fail(`connect: ${e.message}`));
} else if (mode === 'server') {
  const listener = net.createServer((socket) => {
    listener.close();
    const incoming = incomingQueue();
    const session = new Server((s) => incoming.push(s), config);
    attach(session, socket);
    run(session, socket, incoming).then(() => process.exit(0), (e) => fail(e.message));
  });
  listener.listen(0, '127.0.0.1', () => {
    process.stdout.write(`port ${listener.address().port}\n`);
  });
} else {
  fail('usage: node interop.js client <port> | server');
}
