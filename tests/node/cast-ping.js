// npm castv2's own client measuring the PING round trip to a cast device (the reference of the
// cast benchmark): connects over TLS, sends CONNECT, then COUNT PINGs one after another, each
// after the PONG of the one before.
//   node cast-ping.js PORT COUNT     prints "ROUNDTRIP <mean microseconds>" and exits
const castv2 = require('castv2');
const { whenCastSchemaLoaded } = require('./cast-schema');

const [port, count] = process.argv.slice(2).map(Number);
const client = new castv2.Client();
whenCastSchemaLoaded(() => client.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
  const connection = client.createChannel('sender-0', 'receiver-0', 'urn:x-cast:com.google.cast.tp.connection', 'JSON');
  const heartbeat = client.createChannel('sender-0', 'receiver-0', 'urn:x-cast:com.google.cast.tp.heartbeat', 'JSON');
  connection.send({ type: 'CONNECT' });
  let sent = 0;
  let started = 0n;
  let total = 0n;
  const ping = () => {
    started = process.hrtime.bigint();
    heartbeat.send({ type: 'PING' });
  };
  heartbeat.on('message', (message) => {
    if (message.type !== 'PONG') return;
    total += process.hrtime.bigint() - started;
    if (++sent < count) return ping();
    console.log('ROUNDTRIP ' + Number(total / BigInt(count)) / 1000);
    client.close();
  });
  ping();
}));
