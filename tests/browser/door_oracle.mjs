// The chat door judged by an outside WebSocket client (the npm package ws):
// the upgrade and its refusals, the channel list, chat blocks in UTF-8 both
// ways with a TCP member in Shift_JIS, and the frame rules on a live door.
//
//   node door_oracle.mjs WEB_PORT CHAT_PORT CHANNEL
//
// CHANNEL must exist, without a password. Prints one line per case and
// "N passed, N failed"; exits 1 on any failure.
import net from 'net';
import http from 'http';
import WebSocket from 'ws';
import { runCases } from './run_cases.mjs';

const [webPort, chatPort, channel] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
if (!webPort || !chatPort || !channel) {
  console.error('usage: node door_oracle.mjs WEB_PORT CHAT_PORT CHANNEL');
  process.exit(2);
}
const url = 'ws://127.0.0.1:' + webPort + '/chat';
const MiB = 1024 * 1024;
const sjisDecoder = new TextDecoder('shift_jis');
// Shift_JIS bytes written out: Node can decode Shift_JIS but not encode it.
const SJIS_HELLO = Buffer.from('82b182f182c982bf82cd', 'hex');  // こんにちは
const LEAD = Buffer.from([0x81, 0x40]);

function withTimeout(promise, what, ms = 5000) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no ' + what + ' within ' + ms + ' ms')), ms); }),
  ]);
}

function parse(text) {
  const m = new Map();
  for (const line of text.split('\n')) {
    const i = line.indexOf(':');
    if (i >= 0) m.set(line.slice(0, i), line.slice(i + 1));
  }
  return m;
}

// A door member: every frame becomes a parsed block in a queue.
class Door {
  static async open(options = {}) {
    const d = new Door();
    d.ws = new WebSocket(url, { perMessageDeflate: false, ...options });
    d.blocks = [];
    d.waiters = [];
    d.ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      d.raw = text;
      const b = parse(text);
      b.raw = text;
      d.blocks.push(b);
      d.waiters.splice(0).forEach((w) => w());
    });
    d.ws.on('error', () => {});
    await withTimeout(new Promise((res, rej) => { d.ws.once('open', res); d.ws.once('unexpected-response', (_, r) => rej(new Error('HTTP ' + r.statusCode))); }), 'open');
    return d;
  }
  send(text) { this.ws.send(text); }
  async next(pred) {
    for (;;) {
      const i = this.blocks.findIndex(pred);
      if (i >= 0) return this.blocks.splice(i, 1)[0];
      await withTimeout(new Promise((res) => this.waiters.push(res)), 'matching block');
    }
  }
  closed() { return withTimeout(new Promise((res) => this.ws.once('close', (code) => res(code))), 'close'); }
}

// A TCP member speaking Shift_JIS with the two lead bytes.
class Tcp {
  static async open() {
    const t = new Tcp();
    t.sock = net.connect(chatPort, '127.0.0.1');
    t.buf = Buffer.alloc(0);
    t.blocks = [];
    t.waiters = [];
    t.sock.on('data', (d) => {
      t.buf = Buffer.concat([t.buf, d]);
      let i;
      while ((i = t.buf.indexOf('\n\n')) >= 0) {
        const raw = t.buf.subarray(0, i);
        t.buf = t.buf.subarray(i + 2);
        const b = new Map();
        for (const line of raw.toString('latin1').split('\n')) {
          const c = line.indexOf(':');
          if (c >= 0) b.set(line.slice(0, c), Buffer.from(line.slice(c + 1), 'latin1'));
        }
        t.blocks.push(b);
      }
      t.waiters.splice(0).forEach((w) => w());
    });
    await withTimeout(new Promise((res, rej) => { t.sock.once('connect', res); t.sock.once('error', rej); }), 'TCP connect');
    t.sock.on('error', () => {});
    return t;
  }
  send(pairs) {
    const parts = [];
    for (const [k, v] of pairs) parts.push(Buffer.from(k + ':'), LEAD, Buffer.isBuffer(v) ? v : Buffer.from(v), Buffer.from('\n'));
    parts.push(Buffer.from('\n'));
    this.sock.write(Buffer.concat(parts));
  }
  async next(pred) {
    for (;;) {
      const i = this.blocks.findIndex(pred);
      if (i >= 0) return this.blocks.splice(i, 1)[0];
      await withTimeout(new Promise((res) => this.waiters.push(res)), 'matching TCP block');
    }
  }
}

async function loggedIn(name) {
  const d = await Door.open();
  d.send('CMD:SRV\nDAT:' + channel + '\n\n');
  const s = await d.next((b) => b.get('CMD') === 'SRV');
  if (s.get('RES') !== 'OK') throw new Error('SRV refused: ' + s.raw);
  d.send('CMD:LOGIN\nUSER:' + name + '\n\n');
  const l = await d.next((b) => b.get('CMD') === 'LOGIN');
  if (l.get('RES') !== 'OK') throw new Error('LOGIN refused: ' + l.raw);
  d.name = l.get('USER');
  await d.next((b) => b.get('CMD') === 'USR' && b.get('MODE') === 'ALL');
  return d;
}

function httpStatus(headers) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: webPort, path: '/chat', headers }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
  }), 'HTTP answer');
}

async function closesWith(code, act) {
  const d = await Door.open();
  const closed = d.closed();
  act(d);
  const got = await closed;
  if (got !== code) throw new Error('closed with ' + got + ', wanted ' + code);
}

const cases = [
  ['a plain GET of /chat is routed as before', async () => {
    const s = await httpStatus({});
    if (s === 101) throw new Error('upgraded without asking');
  }],
  ['Origin of another host is refused with 403', async () => {
    try {
      await Door.open({ origin: 'http://elsewhere.example' });
    } catch (e) {
      if (e.message === 'HTTP 403') return;
      throw e;
    }
    throw new Error('upgraded');
  }],
  ['Origin of the page itself is accepted', async () => {
    const d = await Door.open({ origin: 'http://127.0.0.1:' + webPort });
    d.ws.close(1000);
  }],
  ['the channel list names the channel', async () => {
    const d = await Door.open();
    d.send('CMD:LIST\n\n');
    const b = await d.next((x) => x.get('CMD') === 'LIST');
    const n = Number(b.get('LINE'));
    const names = [];
    for (let i = 0; i < n; i++) names.push(b.get('NAME' + i));
    if (!names.includes(channel)) throw new Error('list: ' + b.raw);
    const i = names.indexOf(channel);
    if (!['NEED', 'NONE'].includes(b.get('PASS' + i)) || !/^\d+$/.test(b.get('USERS' + i))) throw new Error(b.raw);
    d.ws.close(1000);
  }],
  ['the channel list is not part of the TCP protocol', async () => {
    const t = await Tcp.open();
    t.send([['CMD', 'LIST']]);
    t.send([['CMD', 'SRV'], ['DAT', 'no such channel']]);
    const b = await t.next(() => true);
    if (b.get('CMD').toString() !== 'SRV') throw new Error('got ' + b.get('CMD'));
    t.sock.destroy();
  }],
  ['Japanese both ways between a door member and a TCP member', async () => {
    const d = await loggedIn('ドア');
    const t = await Tcp.open();
    t.send([['CMD', 'SRV'], ['DAT', channel]]);
    await t.next((b) => b.get('CMD').toString() === 'SRV');
    t.send([['CMD', 'LOGIN'], ['USER', 'tcp']]);
    await t.next((b) => b.get('CMD').toString() === 'LOGIN');
    await d.next((b) => b.get('MODE') === 'ADD' && b.get('USER') === 'tcp');
    d.send('CMD:MSG\nDAT:世界へ、こんにちは\n\n');
    const m = await t.next((b) => b.get('CMD').toString() === 'MSG');
    if (sjisDecoder.decode(m.get('DAT')) !== '世界へ、こんにちは') throw new Error('TCP read ' + m.get('DAT').toString('hex'));
    if (sjisDecoder.decode(m.get('USER')) !== 'ドア') throw new Error('sender ' + m.get('USER').toString('hex'));
    t.send([['CMD', 'MSG'], ['DAT', SJIS_HELLO]]);
    const back = await d.next((b) => b.get('CMD') === 'MSG' && b.get('USER') === 'tcp');
    if (back.get('DAT') !== 'こんにちは') throw new Error('door read ' + back.raw);
    if (!back.raw.endsWith('\n\n')) throw new Error('block not closed by an empty line');
    d.ws.close(1000);
    t.sock.destroy();
  }],
  ['a character Shift_JIS lacks comes back whole', async () => {
    const d = await loggedIn('emoji');
    d.send('CMD:MSG\nDAT:寿司🍣 👩‍👩‍👧\n\n');
    const m = await d.next((b) => b.get('CMD') === 'MSG' && b.get('USER') === d.name);
    if (m.get('DAT') !== '寿司🍣 👩‍👩‍👧') throw new Error(m.raw);
    d.ws.close(1000);
  }],
  ['a fragmented block is joined', async () => {
    const d = await Door.open();
    d.ws.send('CMD:LI', { fin: false });
    d.ws.send('ST\n\n', { fin: true });
    await d.next((b) => b.get('CMD') === 'LIST');
    d.ws.close(1000);
  }],
  ['a long message comes back in one frame (64-bit length)', async () => {
    const d = await loggedIn('long');
    const text = 'あ'.repeat(30000);  // 90,000 bytes of UTF-8
    d.send('CMD:MSG\nDAT:' + text + '\n\n');
    const m = await d.next((b) => b.get('CMD') === 'MSG' && b.get('USER') === d.name);
    if (m.get('DAT') !== text) throw new Error('length ' + (m.get('DAT') || '').length);
    d.ws.close(1000);
  }],
  ['ping is answered with pong', async () => {
    const d = await Door.open();
    const pong = withTimeout(new Promise((res) => d.ws.once('pong', res)), 'pong');
    d.ws.ping('hi');
    if ((await pong).toString() !== 'hi') throw new Error('payload');
    d.ws.close(1000);
  }],
  ['the close handshake is completed', () => closesWith(1000, (d) => d.ws.close(1000, 'bye'))],
  ['binary: 1003', () => closesWith(1003, (d) => d.ws.send(Buffer.from([1]), { binary: true }))],
  ['invalid UTF-8: 1007', () => closesWith(1007, (d) => d.ws.send(Buffer.from([0x43, 0xff]), { binary: false }))],
  ['over 1 MiB: 1009', () => closesWith(1009, (d) => d.ws.send('x'.repeat(MiB + 1)))],
];

await runCases(cases);
