// A WebSocket TV for the pointer-socket tests. Its main socket ("/") answers a request for the
// pointer socket (a "uri" ending in getPointerInputSocket) with a fresh path under /resources/;
// every socket prints what it hears, one line each: "OPEN <path>", "MESSAGE <path> <text as JSON>",
// "CLOSE <path>". A line "close-pointers" on standard input closes every pointer socket; "hold-paths"
// keeps the answers to path requests back (printing "HELD" for each) until "give-paths". Prints
// "LISTENING <port>" first.
const http = require('http');
const { WebSocketServer } = require('ws');

const server = http.createServer();
const wss = new WebSocketServer({ noServer: true });
const pointerSockets = new Set();
let pointers = 0;
let holdPaths = false;
const heldAnswers = [];

server.on('upgrade', (request, socket, head) => {
  wss.handleUpgrade(request, socket, head, (ws) => {
    const path = request.url;
    console.log('OPEN ' + path);
    if (path.startsWith('/resources/')) pointerSockets.add(ws);
    ws.on('message', (data) => {
      const text = data.toString();
      console.log('MESSAGE ' + path + ' ' + JSON.stringify(text));
      if (path !== '/') return;
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (typeof message.uri === 'string' && message.uri.endsWith('getPointerInputSocket')) {
        pointers += 1;
        const socketPath = 'ws://127.0.0.1:' + server.address().port + '/resources/p' + pointers + '/netinput.pointer.sock';
        const answer = () => ws.send(JSON.stringify({ type: 'response', id: message.id, payload: { returnValue: true, socketPath } }));
        if (holdPaths) {
          heldAnswers.push(answer);
          console.log('HELD');
        } else {
          answer();
        }
      }
    });
    ws.on('close', () => {
      pointerSockets.delete(ws);
      console.log('CLOSE ' + path);
    });
  });
});
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));
process.stdin.on('data', (data) => {
  const text = data.toString();
  if (text.includes('close-pointers')) for (const ws of pointerSockets) ws.close();
  if (text.includes('hold-paths')) holdPaths = true;
  if (text.includes('give-paths')) {
    holdPaths = false;
    for (const answer of heldAnswers.splice(0)) answer();
  }
  console.log('DONE ' + text.trim());
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
