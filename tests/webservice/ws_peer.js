// WebSocket peer for the web-service tests: echo, a fragmented message, ping and close.
// Prints one JSON line with what it saw.
const WebSocket = require('ws');
const url = process.argv[2];
const seen = { messages: [], pong: false, closeCode: null };
const ws = new WebSocket(url, { rejectUnauthorized: false });
ws.on('open', () => {
  ws.send('hello');
  ws.send('ab', { fin: false });
  ws.send('cd', { fin: true });
  ws.ping('p');
});
ws.on('pong', () => { seen.pong = true; });
ws.on('message', (data) => {
  seen.messages.push(data.toString());
  if (seen.messages.length === 2) ws.close(4001, 'bye');
});
ws.on('close', (code) => { seen.closeCode = code; console.log(JSON.stringify(seen)); process.exit(0); });
ws.on('error', (error) => { console.log(JSON.stringify({ error: String(error) })); process.exit(1); });
setTimeout(() => { console.log(JSON.stringify({ timeout: seen })); process.exit(1); }, 10000);
