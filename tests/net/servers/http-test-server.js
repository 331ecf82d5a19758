// A byte-exact HTTP/1.1 server for the HTTP client's tests: well-formed, odd and broken replies,
// written straight to the socket so that every byte and every pause is the test's choice.
//
//   node http-test-server.js [--tls CERT KEY]
//
// Listens on a free loopback port (IPv6 and IPv4 when it can, IPv4 otherwise) and prints
// "LISTENING <port>" once ready. Stops on SIGTERM or when its standard input closes.
'use strict';

const fs = require('fs');
const net = require('net');
const tls = require('tls');
const zlib = require('zlib');

const args = process.argv.slice(2);
const tlsIndex = args.indexOf('--tls');
const tlsOptions = tlsIndex >= 0 ? { cert: fs.readFileSync(args[tlsIndex + 1]), key: fs.readFileSync(args[tlsIndex + 2]) } : null;

const counts = new Map(); // key -> requests seen
const sockets = new Set();

function count(key) {
  const seen = (counts.get(key) || 0) + 1;
  counts.set(key, seen);
  return seen;
}

// Writes the pieces with a pause before each, then calls done.
function drip(socket, pieces, pause, done) {
  let index = 0;
  const next = () => {
    if (socket.destroyed) return;
    if (index === pieces.length) {
      if (done) done();
      return;
    }
    socket.write(pieces[index++]);
    setTimeout(next, pause);
  };
  next();
}

// Writes the head, then 64 KiB blocks (as chunks when `chunked`) for as long as the peer reads.
function endless(socket, head, chunked) {
  const block = Buffer.alloc(64 * 1024, 'x');
  const piece = chunked ? Buffer.concat([Buffer.from('10000\r\n'), block, Buffer.from('\r\n')]) : block;
  socket.write(head);
  const pump = () => {
    while (!socket.destroyed && socket.write(piece)) {}
  };
  socket.on('drain', pump);
  socket.on('error', () => {});
  pump();
}

function reply(socket, status, headers, body) {
  const bodyBuffer = Buffer.isBuffer(body) ? body : Buffer.from(body || '');
  let head = `HTTP/1.1 ${status}\r\n`;
  for (const [name, value] of headers) head += `${name}: ${value}\r\n`;
  head += '\r\n';
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), bodyBuffer]));
}

function replyWithLength(socket, status, headers, body) {
  const bodyBuffer = Buffer.isBuffer(body) ? body : Buffer.from(body || '');
  reply(socket, status, [...headers, ['Content-Length', String(bodyBuffer.length)]], bodyBuffer);
}

const routes = {
  // The request as received, as JSON: method, target, header lines in order, body (Base64), SNI.
  '/echo': (request, socket) => {
    const body = JSON.stringify({
      method: request.method,
      target: request.target,
      headers: request.headers,
      body: request.body.toString('base64'),
      servername: socket.servername || null,
    });
    replyWithLength(socket, '200 OK', [['Content-Type', 'application/json']], body);
  },
  '/hello': (request, socket) => replyWithLength(socket, '200 OK', [['Content-Type', 'text/plain']], 'hello'),
  // The head arrives in pieces split inside a line and between CR and LF; the socket stays open.
  '/split-head': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nConte', 'nt-Length: 5\r\nX-A', ': 1\r', '\n', '\r', '\nhel', 'lo'], 20),
  // Chunk boundaries inside size lines, between CR and LF, and inside data; the socket stays open.
  '/chunked-odd': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n', '5', '\r', '\nhel', 'lo\r', '\n1',
      '0;ext=1\r\n0123456789abcdef\r\n0\r', '\n\r\n'], 20),
  '/chunked-trailers': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n', '\r\n'], 20),
  // A chunked body whose data ends like the last chunk does: only the framing tells.
  '/chunked-lookalike': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabc0\r\n\r\n', '2\r\nzz\r\n0\r\n\r\n'], 50),
  '/chunked-cut': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n'], 20, () => socket.end()),
  '/chunked-bad': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n'], 20),
  '/chunked-and-length': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'], 20),
  '/short-close': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789'], 20, () => socket.end()),
  '/never-ends': (request, socket) => drip(socket, ['HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc'], 20),
  // A byte every 20 ms for ever: the attempt's timer must still fire.
  '/drip': (request, socket) => {
    socket.write('HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n');
    const timer = setInterval(() => (socket.destroyed ? clearInterval(timer) : socket.write('x')), 20);
  },
  '/close-delimited': (request, socket) =>
    drip(socket, ['HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst ', 'second'], 20, () => socket.end()),
  '/no-bytes': (request, socket) => socket.end(),
  '/garbage': (request, socket) => socket.end(Buffer.from([0x00, 0x01, 0xff, 0x47, 0x0d, 0x0a, 0x0d, 0x0a, 0x41])),
  '/not-http': (request, socket) => socket.end('HELLO WORLD 200\r\nContent-Length: 0\r\n\r\n'),
  '/huge-head': (request, socket) => {
    socket.write('HTTP/1.1 200 OK\r\n');
    const line = `X-Filler: ${'a'.repeat(1000)}\r\n`;
    for (let i = 0; i < 100; i++) socket.write(line);
  },
  '/gzip-raw': (request, socket) =>
    replyWithLength(socket, '200 OK', [['Content-Type', 'text/plain']], zlib.gzipSync(Buffer.from('inflated body '.repeat(50)))),
  '/gzip-truncated': (request, socket) => {
    const packed = zlib.gzipSync(Buffer.from('inflated body '.repeat(50)));
    replyWithLength(socket, '200 OK', [], packed.subarray(0, packed.length - 12));
  },
  // Hostile replies for the size caps: an announced length far past any cap, bodies that never
  // end (stopped when the client goes), a gzip bomb, and a head whose bare-LF end comes before a
  // CRLF blank line inside its body.
  '/huge-length': (request, socket) => socket.write('HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\nabc'),
  '/endless-length': (request, socket) => endless(socket, 'HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n', false),
  '/endless-close': (request, socket) => endless(socket, 'HTTP/1.1 200 OK\r\n\r\n', false),
  '/endless-chunked': (request, socket) => endless(socket, 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n', true),
  '/huge-chunk': (request, socket) =>
    socket.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nabc'),
  '/gzip-bomb': (request, socket) =>
    replyWithLength(socket, '200 OK', [['Content-Encoding', 'gzip']], zlib.gzipSync(Buffer.alloc(8 * 1024 * 1024))),
  '/bare-lf-crlf-body': (request, socket) =>
    socket.end('HTTP/1.1 200 OK\nX-A: 1\n\nbody\r\n\r\nmore'),
  '/status-204': (request, socket) => socket.write('HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n'),
  '/status-304': (request, socket) => socket.write('HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n'),
  '/interim': (request, socket) =>
    drip(socket, ['HTTP/1.1 100 Continue\r\n\r\n', 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'], 20),
  '/conflicting-length': (request, socket) =>
    socket.end('HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!'),
  '/no-reason': (request, socket) => socket.write('HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok'),
  '/bare-lf': (request, socket) => socket.write('HTTP/1.1 200 OK\nContent-Length: 2\nX-A: 1\n\nok'),
  '/duplicate-headers': (request, socket) =>
    replyWithLength(socket, '200 OK', [['X-Dup', 'first'], ['X-Dup', 'second'], ['set-cookie', 'a=1; Path=/'],
      ['Set-Cookie', 'b=2, c=3']], 'ok'),
  // A field name is a token: one with spaces in it makes the head malformed.
  '/field-name-with-spaces': (request, socket) =>
    socket.end('HTTP/1.1 200 OK\r\nJunk line without colon: \r\nContent-Length: 2\r\n\r\nok'),
  '/longer-than-length': (request, socket) => socket.end('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA'),
  '/set-cookie': (request, socket) =>
    replyWithLength(socket, '200 OK', [['Set-Cookie', 'session=RESPONSECOOKIE1234; Path=/']],
      '{"access_token": "RESPONSETOKEN5678", "name": "visible"}'),
  '/redirect': (request, socket) => replyWithLength(socket, '302 Found', [['Location', '/hello']], ''),
  // Connections for ?key=K that arrive while fewer than ?failures=N have been seen close at once.
  '/flaky': (request, socket, query) => {
    const seen = count(query.get('key'));
    if (seen <= Number(query.get('failures') || 0)) {
      socket.destroy();
      return;
    }
    replyWithLength(socket, '200 OK', [], `ok after ${seen}`);
  },
  '/count': (request, socket, query) => replyWithLength(socket, '200 OK', [], String(counts.get(query.get('key')) || 0)),
  '/delay': (request, socket, query) =>
    setTimeout(() => replyWithLength(socket, '200 OK', [], `waited ${query.get('ms')}`), Number(query.get('ms') || 0)),
  '/status': (request, socket, query) => replyWithLength(socket, `${query.get('code')} Status`, [], query.get('body') || ''),
};

function handle(request, socket) {
  const url = new URL(request.target, 'http://test');
  const query = url.searchParams;
  if (query.get('key') && url.pathname !== '/count' && url.pathname !== '/flaky') count(query.get('key'));
  if (request.method === 'HEAD') {
    socket.write('HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n');
    return;
  }
  const route = routes[url.pathname];
  if (route) {
    route(request, socket, query);
  } else {
    replyWithLength(socket, '404 Not Found', [], 'not found');
  }
}

function onConnection(socket) {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => {});
  let buffer = Buffer.alloc(0);
  let request = null;
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
    if (!request) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
      const [method, target] = lines[0].split(' ');
      const headers = lines.slice(1).map((line) => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon), line.slice(colon + 1).trim()];
      });
      const lengthHeader = headers.find(([name]) => name.toLowerCase() === 'content-length');
      request = { method, target, headers, length: lengthHeader ? Number(lengthHeader[1]) : 0 };
      buffer = buffer.subarray(end + 4);
    }
    if (buffer.length >= request.length && !request.handled) {
      request.handled = true;
      request.body = buffer.subarray(0, request.length);
      handle(request, socket);
    }
  });
}

const server = tlsOptions ? tls.createServer(tlsOptions, onConnection) : net.createServer(onConnection);
if (tlsOptions) server.on('tlsClientError', () => {});

function ready() {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
}

server.once('error', () => server.listen({ host: '127.0.0.1', port: 0 }, ready));
server.listen({ host: '::', port: 0, ipv6Only: false }, ready);

function stop() {
  for (const socket of sockets) socket.destroy();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
