// A WebSocket server (the npm `ws` package) for the WebSocket client's tests and benchmarks.
//
//   node ws-test-server.js [--tls CERT KEY]
//
// Listens on a free loopback port and prints "LISTENING <port>" once ready. What a connection gets
// depends on the request path:
//   /echo        every message comes back as it came (text stays text, binary stays binary)
//   /headers     one text message: the handshake's request headers as JSON
//   /fragmented  a text message in three fragments, then a binary one in two, then "done"
//   /ping        a ping with the payload "are you there"; the pong's payload comes back as the
//                text "pong:<payload>"
//   /close       the text "bye", then a Close frame (1000, "done")
//   /hello       the text "hello" at once (it may share a read with the handshake response)
// A sub-protocol is chosen when offered: "b" when it is among the offered ones, else the first.
// Stops on SIGTERM or when its standard input closes.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node', 'node_modules', 'ws'));

const args = process.argv.slice(2);
const tlsIndex = args.indexOf('--tls');
const server = tlsIndex >= 0
  ? https.createServer({ cert: fs.readFileSync(args[tlsIndex + 1]), key: fs.readFileSync(args[tlsIndex + 2]) })
  : http.createServer();

const wss = new WebSocketServer({
  server,
  maxPayload: 64 * 1024 * 1024,
  handleProtocols: (protocols) => (protocols.has('b') ? 'b' : protocols.values().next().value),
});

wss.on('connection', (ws, request) => {
  ws.on('error', () => {});
  switch (request.url) {
    case '/echo':
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/headers':
      ws.send(JSON.stringify(request.headers));
      break;
    case '/fragmented':
      ws.send('frag', { fin: false });
      ws.send('ment', { fin: false });
      ws.send('ed text', { fin: true });
      ws.send(Buffer.from([0, 1, 2]), { binary: true, fin: false });
      ws.send(Buffer.from([3, 4, 255]), { binary: true, fin: true });
      ws.send('done');
      break;
    case '/ping':
      ws.on('pong', (data) => ws.send('pong:' + data.toString()));
      ws.ping('are you there');
      break;
    case '/close':
      ws.send('bye');
      ws.close(1000, 'done');
      break;
    case '/hello':
      ws.send('hello');
      break;
    default:
      ws.terminate();
  }
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));

function stop() {
  for (const client of wss.clients) client.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
