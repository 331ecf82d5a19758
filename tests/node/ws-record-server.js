// A WebSocket server for the command-controller tests: prints "LISTENING <port>", then one line
// per opening request ("UPGRADE" and its headers as JSON) and per message ("MESSAGE" and its text),
// and answers each message with "ok:" and its text.
const http = require('http');
const { WebSocketServer } = require('ws');

const server = http.createServer();
const wss = new WebSocketServer({ server });
server.on('upgrade', (request) => {
  console.log('UPGRADE ' + JSON.stringify({ url: request.url, headers: request.headers }));
});
wss.on('connection', (socket) => {
  socket.on('message', (data) => {
    console.log('MESSAGE ' + data.toString());
    socket.send('ok:' + data.toString());
  });
});
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
