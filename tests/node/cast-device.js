// A cast device for the cast plug-in's tests and benchmarks: castv2's server over TLS on loopback.
//   node cast-device.js CERT KEY
// Prints "LISTENING <port>", "CONNECTED", "DISCONNECTED", and "MESSAGE <namespace> <source>
// <destination> <payload as compact JSON>" per message received. Answers PING with PONG,
// GET_STATUS and LAUNCH with a RECEIVER_STATUS of the same request id; CONNECT gets no answer.
// Lines on standard input act on every connected sender:
//   send <namespace> <JSON text>   sends that payload ("receiver-0" to "sender-0")
//   binary <namespace>             sends a binary payload
//   raw <hex>                      writes the bytes as they are (frames the test builds itself)
//   close                          closes the connections
const fs = require('fs');
const readline = require('readline');
const castv2 = require('castv2');
const { whenCastSchemaLoaded } = require('./cast-schema');

const [certFile, keyFile] = process.argv.slice(2);
const device = new castv2.Server({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });

device.server.on('secureConnection', (socket) => {
  console.log('CONNECTED');
  socket.once('close', () => console.log('DISCONNECTED'));
});

device.on('message', (clientId, source, destination, namespace, data) => {
  const text = Buffer.isBuffer(data) ? '<binary>' : data;
  let payload = null;
  try {
    payload = JSON.parse(text);
  } catch (e) {
    payload = text;
  }
  console.log('MESSAGE ' + namespace + ' ' + source + ' ' + destination + ' ' + JSON.stringify(payload));
  const reply = (ns, object) => device.send(clientId, destination, source, ns, JSON.stringify(object));
  if (payload && payload.type === 'PING') reply(namespace, { type: 'PONG' });
  if (payload && payload.type === 'GET_STATUS') reply(namespace, { type: 'RECEIVER_STATUS', requestId: payload.requestId, status: { volume: { level: 0.5, muted: false } } });
  if (payload && payload.type === 'LAUNCH') {
    reply(namespace, { type: 'RECEIVER_STATUS', requestId: payload.requestId, status: { applications: [{ appId: payload.appId, displayName: 'Default Media Receiver' }] } });
  }
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, ...rest] = line.split(' ');
  for (const clientId of Object.keys(device.clients)) {
    if (command === 'send') device.send(clientId, 'receiver-0', 'sender-0', rest[0], rest.slice(1).join(' '));
    if (command === 'binary') device.send(clientId, 'receiver-0', 'sender-0', rest[0], Buffer.from([1, 2, 3]));
    if (command === 'raw') device.clients[clientId].socket.write(Buffer.from(rest[0], 'hex'));
    if (command === 'close') device.clients[clientId].socket.destroy();
  }
  console.log('DONE ' + command);
});
process.stdin.on('end', () => process.exit(0));

// The port is announced only once a frame can be read.
whenCastSchemaLoaded(() => device.listen(0, '127.0.0.1', () => console.log('LISTENING ' + device.server.address().port)));
