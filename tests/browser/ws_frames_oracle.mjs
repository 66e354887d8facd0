// An outside WebSocket client (the npm package ws) as oracle of our framing:
// it checks the accept key and every server frame itself, and sends frames
// the way browsers do (masked, every length form, fragments).
//
//   node ws_frames_oracle.mjs URL
//
// The peer at URL echoes each text message as one text frame. Prints one
// line per case and "N passed, N failed"; exits 1 on any failure.
import WebSocket from 'ws';
import { runCases } from './run_cases.mjs';

const url = process.argv[2];
if (!url) {
  console.error('usage: node ws_frames_oracle.mjs ws://127.0.0.1:PORT/chat');
  process.exit(2);
}
const MiB = 1024 * 1024;

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 4 * MiB });
    const timer = setTimeout(() => reject(new Error('no open within 5 s')), 5000);
    ws.once('open', () => { clearTimeout(timer); resolve(ws); });
    ws.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

function next(ws, event) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no ' + event + ' within 5 s')), 5000);
    ws.once(event, (...args) => { clearTimeout(timer); resolve(args); });
  });
}

async function echo(text, send) {
  const ws = await open();
  const reply = next(ws, 'message');
  send ? send(ws) : ws.send(text);
  const [data, isBinary] = await reply;
  ws.close(1000);
  if (isBinary) throw new Error('binary reply');
  const got = data.toString('utf8');
  if (got !== text) throw new Error('echo differs: ' + got.length + ' chars, wanted ' + text.length);
}

// The peer must close with the code; ws completes the close handshake.
async function closesWith(code, send) {
  const ws = await open();
  ws.on('error', () => {});
  const closed = next(ws, 'close');
  send(ws);
  const [got] = await closed;
  if (got !== code) throw new Error('closed with ' + got + ', wanted ' + code);
}

const cases = [
  ['handshake and a short text', () => echo('hello')],
  ['Japanese text', () => echo('こんにちは、世界')],
  ['7-bit length at its top (125)', () => echo('a'.repeat(125))],
  ['16-bit length (126)', () => echo('b'.repeat(126))],
  ['16-bit length at its top (65535)', () => echo('c'.repeat(65535))],
  ['64-bit length (65536)', () => echo('d'.repeat(65536))],
  ['exactly the message bound', () => echo('e'.repeat(MiB))],
  ['fragments joined', () => echo('CMD:MSG', (ws) => {
    ws.send('CMD:', { fin: false });
    ws.send('MS', { fin: false });
    ws.send('G', { fin: true });
  })],
  ['ping answered with the same payload', async () => {
    const ws = await open();
    const pong = next(ws, 'pong');
    ws.ping('are you there');
    const [data] = await pong;
    ws.close(1000);
    if (data.toString() !== 'are you there') throw new Error('pong payload ' + data);
  }],
  ['close handshake echoes the code', async () => {
    const ws = await open();
    const closed = next(ws, 'close');
    ws.close(1000, 'bye');
    const [code] = await closed;
    if (code !== 1000) throw new Error('closed with ' + code);
  }],
  ['binary message: 1003', () => closesWith(1003, (ws) => ws.send(Buffer.from([1, 2, 3]), { binary: true }))],
  ['invalid UTF-8: 1007', () => closesWith(1007, (ws) => ws.send(Buffer.from([0x61, 0xff]), { binary: false }))],
  ['message over the bound: 1009', () => closesWith(1009, (ws) => ws.send('f'.repeat(MiB + 1)))],
  ['fragments over the bound: 1009', () => closesWith(1009, (ws) => {
    ws.send('g'.repeat(MiB / 2 + 1), { fin: false });
    ws.send('g'.repeat(MiB / 2), { fin: true });
  })],
];

await runCases(cases);
