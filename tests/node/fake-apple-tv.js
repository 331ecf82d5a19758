// An Apple TV for the Apple TV plug-in's end-to-end tests, on loopback: varint-framed media-remote
// envelopes (protobufjs over the hub's own .proto files), the device-info probe, pair-setup with
// the PIN (fast-srp-hap, 3072-bit group, SHA-512), pair-verify (tweetnacl X25519 and Ed25519, node's
// HKDF-SHA-512 and ChaCha20-Poly1305) and the sealed session after it.
//   node fake-apple-tv.js PROTO_DIR PERSISTENT PIN [seed=HEX] [paired=CLIENTID,LTPKHEX] [report=PORT] [line]
//     seed     the 32-byte seed of the Apple TV's long-term Ed25519 key (random without it)
//     paired   a pairing known from the start (the hub's pairing id and long-term public key)
//     report   a loopback port to connect to, for benchmarks: one byte when a button's key-down ("H")
//              or key-up ("U") arrives, and "L" for each read on the line port
//     line     also listens as a plain line device ("LINE LISTENING <port>"), which reads and reports
//     nativecrypto  pair-verify's X25519 and Ed25519 through node's own crypto instead of tweetnacl
//              (benchmarks: tweetnacl's plain JavaScript takes tens of milliseconds per exchange)
// Prints "LISTENING <port>", then one line per event: "CONNECTED", "DEVICE INFO", "PAIR M1" ...
// "PAIRED <client pairing id>", "WRONG PIN", "VERIFIED", and "RECEIVED <type> <details>" for every
// sealed message from the hub. Lines on standard input act on the connected hub:
//   nowplaying <title>   sends a SetState with that title, playing at rate 1
//   close                closes the connection
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');
const readline = require('readline');
const protobuf = require('protobufjs');
const nacl = require('tweetnacl');
const { SRP, SrpServer } = require('fast-srp-hap');

const [protoDir, persistent, pin, ...optionArgs] = process.argv.slice(2);
const options = Object.fromEntries(optionArgs.map((arg) => {
  const at = arg.indexOf('=');
  return at < 0 ? [arg, true] : [arg.slice(0, at), arg.slice(at + 1)];
}));
const root = new protobuf.Root();
root.resolvePath = (origin, target) => path.join(protoDir, path.basename(target));
root.loadSync(fs.readdirSync(protoDir).filter((name) => name.endsWith('.proto')), { keepCase: true });
const Envelope = root.lookupType('atv4.MediaRemoteMessage');
const Types = root.lookupEnum('atv4.MediaRemoteMessage.MessageType').values;
const typeName = (value) => root.lookupEnum('atv4.MediaRemoteMessage.MessageType').valuesById[value] || String(value);

const serverID = 'FA:KE:AT:V4:00:01';
const serverLongTerm = nacl.sign.keyPair.fromSeed(options.seed ? Buffer.from(options.seed, 'hex') : crypto.randomBytes(32));
let clientLTPK = null;
let clientID = null;
if (options.paired) {
  const [id, publicKey] = options.paired.split(',');
  clientID = id;
  clientLTPK = Buffer.from(publicKey, 'hex');
}
let connection = null;
const base64url = (bytes) => Buffer.from(bytes).toString('base64url');
const okpKey = (crv, publicKey, seed) => {
  const key = { kty: 'OKP', crv, x: base64url(publicKey) };
  if (seed) key.d = base64url(seed);
  return seed ? crypto.createPrivateKey({ key, format: 'jwk' }) : crypto.createPublicKey({ key, format: 'jwk' });
};
const verifyCrypto = options.nativecrypto ? (() => {
  const serverPrivate = okpKey('Ed25519', serverLongTerm.publicKey, serverLongTerm.secretKey.subarray(0, 32));
  return {
    ephemeral() {
      const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
      return {
        publicKey: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url'),
        agree: (peer) => crypto.diffieHellman({ privateKey, publicKey: okpKey('X25519', peer) }),
      };
    },
    sign: (data) => crypto.sign(null, data, serverPrivate),
    verify: (data, signature, publicKey) => crypto.verify(null, data, okpKey('Ed25519', publicKey), signature),
  };
})() : {
  ephemeral() {
    const pair = nacl.box.keyPair();
    return { publicKey: Buffer.from(pair.publicKey), agree: (peer) => Buffer.from(nacl.scalarMult(pair.secretKey, peer)) };
  },
  sign: (data) => Buffer.from(nacl.sign.detached(data, serverLongTerm.secretKey)),
  verify: (data, signature, publicKey) => nacl.sign.detached.verify(data, signature, publicKey),
};
const reporter = options.report ? net.connect(Number(options.report), '127.0.0.1', function () { this.setNoDelay(true); }) : null;
const report = (what) => reporter && reporter.write(what);

function varint(value) {
  const bytes = [];
  do {
    let byte = value & 0x7f;
    value = Math.floor(value / 128);
    if (value > 0) byte |= 0x80;
    bytes.push(byte);
  } while (value > 0);
  return Buffer.from(bytes);
}

function tlvEncode(items) {
  const parts = [];
  for (const [type, value] of items) {
    for (let offset = 0; offset < value.length || offset === 0; offset += 255) {
      const chunk = value.subarray(offset, offset + 255);
      parts.push(Buffer.from([type, chunk.length]), chunk);
      if (value.length === 0) break;
    }
  }
  return Buffer.concat(parts);
}

function tlvDecode(buffer) {
  const items = {};
  for (let offset = 0; offset + 2 <= buffer.length;) {
    const type = buffer[offset];
    const length = buffer[offset + 1];
    const value = buffer.subarray(offset + 2, offset + 2 + length);
    items[type] = items[type] ? Buffer.concat([items[type], value]) : value;
    offset += 2 + length;
  }
  return items;
}

// The SRP session key and proofs as the hub computes them: S, A, B and the salt hashed in their
// shortest big-endian form. fast-srp-hap hashes them padded to the group's length, which differs
// whenever one of them begins with a zero byte (about one pairing in a hundred).
const shortForm = (bytes) => {
  let start = 0;
  while (start < bytes.length - 1 && bytes[start] === 0) ++start;
  return bytes.subarray(start);
};
const sha512 = (...parts) => parts.reduce((hash, part) => hash.update(part), crypto.createHash('sha512')).digest();
function shortFormProofs(server, A) {
  const params = SRP.params.hap;
  const K = sha512(shortForm(server._S));
  const hashN = sha512(params.N.toBuffer(true));
  const hashG = sha512(params.g.toBuffer(true));
  for (let i = 0; i < hashN.length; ++i) hashN[i] ^= hashG[i];
  const M1 = sha512(hashN, sha512(server._I), shortForm(server._s), shortForm(A), shortForm(server._B), K);
  return { K, M1, M2: sha512(shortForm(A), M1, K) };
}
const hkdf = (key, salt, info) => Buffer.from(crypto.hkdfSync('sha512', key, Buffer.from(salt), Buffer.from(info), 32));

function seal(key, nonce, plain) {
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  return Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
}

function open(key, nonce, sealed) {
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

const labelNonce = (label) => Buffer.concat([Buffer.alloc(4), Buffer.from(label)]);
function counterNonce(counter) {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64LE(BigInt(counter), 4);
  return nonce;
}

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buffered = Buffer.alloc(0);
    this.cipher = null;
  }

  send(message) {
    let payload = Buffer.from(Envelope.encode(Envelope.fromObject(message)).finish());
    if (this.cipher) payload = seal(this.cipher.writeKey, counterNonce(this.cipher.writeCounter++), payload);
    this.socket.write(Buffer.concat([varint(payload.length), payload]));
  }

  sendPairing(items) {
    this.send({ type: Types.CryptoPairing, error_code: 0, crypto_pairing_message: { pairing_data: tlvEncode(items), status: 0 } });
  }

  receive(chunk) {
    this.buffered = Buffer.concat([this.buffered, chunk]);
    for (;;) {
      let length = 0;
      let shift = 0;
      let position = 0;
      for (;;) {
        if (position >= this.buffered.length) return;
        const byte = this.buffered[position++];
        length += (byte & 0x7f) * 2 ** shift;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
      if (this.buffered.length < position + length) return;
      let payload = this.buffered.subarray(position, position + length);
      this.buffered = this.buffered.subarray(position + length);
      if (this.cipher) payload = open(this.cipher.readKey, counterNonce(this.cipher.readCounter++), payload);
      this.handle(Envelope.toObject(Envelope.decode(payload), { defaults: false, bytes: Buffer }));
    }
  }

  handle(message) {
    if (this.cipher) return this.handleSealed(message);
    if (message.type === Types.DeviceInfo) {
      console.log('DEVICE INFO');
      this.send({
        type: Types.DeviceInfo, identifier: message.identifier, error_code: 0,
        device_info_message: {
          unique_identifier: persistent, name: 'Fake Apple TV', system_build_version: '17K795', application_bundle_identifier: 'com.apple.mediaremoted',
          protocol_version: 1, last_supported_message_type: 70,
        },
      });
      return;
    }
    if (message.type !== Types.CryptoPairing) return console.log('UNEXPECTED ' + typeName(message.type));
    const pairing = message.crypto_pairing_message;
    const tlv = tlvDecode(Buffer.from(pairing.pairing_data));
    const sequence = tlv[6][0];
    if (pairing.operation === 3) return this.verify(sequence, tlv);
    return this.pair(sequence, tlv);
  }

  pair(sequence, tlv) {
    console.log('PAIR M' + sequence);
    if (sequence === 1) {
      // x hashes the salt in its shortest form on the hub's side, padded here: keep them equal.
      do this.salt = crypto.randomBytes(16); while (this.salt[0] === 0);
      this.srp = new SrpServer(SRP.params.hap, this.salt, Buffer.from('Pair-Setup'), Buffer.from(pin), crypto.randomBytes(32));
      this.sendPairing([[6, Buffer.from([2])], [2, this.salt], [3, this.srp.computeB()]]);
    } else if (sequence === 3) {
      this.srp.setA(tlv[3]);
      const proofs = shortFormProofs(this.srp, tlv[3]);
      if (tlv[4].length !== proofs.M1.length || !crypto.timingSafeEqual(tlv[4], proofs.M1)) {
        console.log('WRONG PIN');
        return this.sendPairing([[6, Buffer.from([4])], [7, Buffer.from([2])]]);
      }
      this.K = proofs.K;
      this.sendPairing([[6, Buffer.from([4])], [4, proofs.M2]]);
    } else if (sequence === 5) {
      const key = hkdf(this.K, 'Pair-Setup-Encrypt-Salt', 'Pair-Setup-Encrypt-Info');
      const inner = tlvDecode(open(key, labelNonce('PS-Msg05'), tlv[5]));
      const x = hkdf(this.K, 'Pair-Setup-Controller-Sign-Salt', 'Pair-Setup-Controller-Sign-Info');
      if (!nacl.sign.detached.verify(Buffer.concat([x, inner[1], inner[3]]), inner[10], inner[3])) {
        console.log('BAD CLIENT SIGNATURE');
        return this.sendPairing([[6, Buffer.from([6])], [7, Buffer.from([2])]]);
      }
      clientLTPK = inner[3];
      clientID = inner[1].toString();
      const serverX = hkdf(this.K, 'Pair-Setup-Accessory-Sign-Salt', 'Pair-Setup-Accessory-Sign-Info');
      const serverPublic = Buffer.from(serverLongTerm.publicKey);
      const signature = Buffer.from(nacl.sign.detached(Buffer.concat([serverX, Buffer.from(serverID), serverPublic]), serverLongTerm.secretKey));
      const sealed = seal(key, labelNonce('PS-Msg06'), tlvEncode([[1, Buffer.from(serverID)], [3, serverPublic], [10, signature]]));
      this.sendPairing([[5, sealed], [6, Buffer.from([6])]]);
      console.log('PAIRED ' + clientID);
    }
  }

  verify(sequence, tlv) {
    console.log('VERIFY M' + sequence);
    if (sequence === 1) {
      if (!clientLTPK) return this.sendPairing([[6, Buffer.from([2])], [7, Buffer.from([2])]]);
      this.clientEphemeral = tlv[3];
      const ephemeral = verifyCrypto.ephemeral();
      this.serverEphemeral = ephemeral.publicKey;
      this.shared = ephemeral.agree(this.clientEphemeral);
      const signature = verifyCrypto.sign(Buffer.concat([this.serverEphemeral, Buffer.from(serverID), this.clientEphemeral]));
      const key = hkdf(this.shared, 'Pair-Verify-Encrypt-Salt', 'Pair-Verify-Encrypt-Info');
      const sealed = seal(key, labelNonce('PV-Msg02'), tlvEncode([[1, Buffer.from(serverID)], [10, signature]]));
      this.sendPairing([[6, Buffer.from([2])], [3, this.serverEphemeral], [5, sealed]]);
    } else if (sequence === 3) {
      const key = hkdf(this.shared, 'Pair-Verify-Encrypt-Salt', 'Pair-Verify-Encrypt-Info');
      const inner = tlvDecode(open(key, labelNonce('PV-Msg03'), tlv[5]));
      const info = Buffer.concat([this.clientEphemeral, inner[1], this.serverEphemeral]);
      if (inner[1].toString() !== clientID || !verifyCrypto.verify(info, inner[10], clientLTPK)) {
        console.log('BAD VERIFY');
        return this.sendPairing([[6, Buffer.from([4])], [7, Buffer.from([2])]]);
      }
      this.sendPairing([[6, Buffer.from([4])]]);
      // The hub reads with the read key, so this side writes with it.
      this.cipher = {
        writeKey: hkdf(this.shared, 'MediaRemote-Salt', 'MediaRemote-Read-Encryption-Key'),
        readKey: hkdf(this.shared, 'MediaRemote-Salt', 'MediaRemote-Write-Encryption-Key'),
        writeCounter: 0,
        readCounter: 0,
      };
      console.log('VERIFIED');
    }
  }

  handleSealed(message) {
    let details = '';
    if (message.type === Types.SendHIDEvent) {
      const record = Buffer.from(message.send_hid_event_message.hid_event_data);
      details = 'page=' + record.readUInt16LE(44) + ' usage=0x' + record.readUInt16LE(46).toString(16) + ' down=' + record[48];
      report(record[48] === 1 ? 'H' : 'U');
    } else if (message.type === Types.TextInput) {
      details = 'text=' + message.text_input_message.text;
    } else if (message.type === Types.SendCommand) {
      details = 'command=' + message.send_command_message.command;
    } else if (message.type === Types.SendVirtualTouchEvent) {
      const touch = message.send_virtual_touch_event_message;
      details = 'device=' + String(touch.virtual_device_id) + ' x=' + touch.event.x + ' y=' + touch.event.y + ' phase=' + touch.event.phase;
    }
    console.log('RECEIVED ' + typeName(message.type) + (details ? ' ' + details : ''));
  }
}

const server = net.createServer((socket) => {
  console.log('CONNECTED');
  socket.setNoDelay(true);
  connection = new Session(socket);
  const session = connection;
  socket.on('data', (chunk) => {
    try {
      session.receive(chunk);
    } catch (e) {
      console.log('ERROR ' + e.message);
      socket.destroy();
    }
  });
  socket.on('close', () => console.log('DISCONNECTED'));
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));

if (options.line) {
  const lineServer = net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.on('data', () => report('L'));
    socket.on('error', () => {});
  });
  lineServer.listen(0, '127.0.0.1', () => console.log('LINE LISTENING ' + lineServer.address().port));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, ...rest] = line.split(' ');
  if (!connection) return console.log('NO CONNECTION');
  if (command === 'nowplaying') {
    connection.send({
      type: Types.SetState, error_code: 0,
      set_state_message: {
        now_playing_info: {
          title: rest.join(' '), artist: 'Fake Artist', duration: 300, elapsed_time: 12, playback_rate: 1,
          timestamp: Date.now() / 1000 - 978307200,
        },
        playback_state: 1,
      },
    });
    console.log('SENT nowplaying');
  } else if (command === 'close') {
    connection.socket.destroy();
    console.log('SENT close');
  }
});
