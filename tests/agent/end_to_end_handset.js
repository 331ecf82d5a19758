// A handset for the end-to-end agent tests, over TLS to the hub on 127.0.0.1 (the hub's own
// certificate is not checked: it is self-signed). Prints one JSON line.
//   node end_to_end_handset.js pair <tls port> <device id>
//       pairs (the hub's first handset is approved at once), confirms and logs in:
//       {"authToken", "cookie"}
//   node end_to_end_handset.js login <tls port> <device id> <auth token>
//       logs in with a token from an earlier pairing: {"status", "cookie"}
//   node end_to_end_handset.js press <tls port> <cookie> <plain port> <press JSON> <event type> <device uuid>
//       opens the event stream; once it is open, presses (POST /api/v1/sendcommands on the plain
//       port, as handsets do) and waits for an event of that type whose params (a Base64 keyed
//       archive, decoded by the test) name that device: {"press": {"status", "body"}, "event":
//       {"type", "params"}}, or with "timeout", "error" or "closed" and the messages seen instead
//   node end_to_end_handset.js syncping <tls port> <cookie>
//       opens the sync stream and sends a ping (7): {"protocol", "version", "reply"} with the
//       hub's first message, or "timeout", "error" or "closed" instead
//   node end_to_end_handset.js sync <tls port> <cookie> <params JSON>
//       opens the sync stream, sends a sync request (3) with those params and waits for the hub's
//       sync response (4): {"reply"}, or "timeout", "error" or "closed" instead
//   node end_to_end_handset.js approve <tls port> <cookie> <ready file>
//       opens the sync stream, creates the ready file once it is open, waits for a pairing request
//       (9) and approves it (POST /api/v1/pairrequest): {"transaction", "status"}
//   node end_to_end_handset.js unpair <tls port> <cookie> <device id>
//       removes a paired device (DELETE /api/v1/pairdevice): {"status"}
//   node end_to_end_handset.js pin <tls port> <cookie> <plain port> <press JSON> <device uuid> <pin>...
//       opens the event stream; once it is open, presses; answers each PIN request (feedback 45)
//       about that device with the next PIN (POST /api/v1/devicepin; after a 400 the next PIN answers
//       the same request): {"press", "answers": [{"request", "status"}]} once every PIN is given, or
//       with "timeout", "error" or "closed" instead
//   node end_to_end_handset.js streams <tls port> <cookie> <ready file>
//       opens the event stream and the sync stream, creates the ready file once both are open and
//       then only listens: once the hub has closed both, {"event": {"closed", "types"}, "sync":
//       {"closed", "types"}} with the types of the messages each received; with "timeout" after 20 s
//   node end_to_end_handset.js fetch <tls port> <cookie> <hash set JSON>
//       fetches the granules under a drifted hash set (GET /api/v1/sync), as a handset that is
//       behind does: {"status", "body"} with the multipart body as text
const http = require('http');
const https = require('https');
const WebSocket = require('ws');

const [mode, port, ...rest] = process.argv.slice(2);

function report(result, status) {
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(status));
}

function request(method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: Number(port), method, path, headers, rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function json(body) {
  return { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
}

// The JSON of the part named "response" of a multipart reply.
function responsePart(reply) {
  const match = /boundary=([^;]+)/.exec(reply.headers['content-type'] || '');
  if (!match) throw new Error('not multipart: ' + reply.body.toString());
  for (const part of reply.body.toString('latin1').split('--' + match[1])) {
    const split = part.indexOf('\r\n\r\n');
    if (split < 0 || !/name="response"/.test(part.slice(0, split))) continue;
    return JSON.parse(part.slice(split + 4).replace(/\r\n$/, ''));
  }
  throw new Error('no response part');
}

function cookieOf(reply) {
  for (const line of [].concat(reply.headers['set-cookie'] || [])) {
    const match = /(?:^|;\s*)ra=([^;]+)/.exec(line);
    if (match) return match[1];
  }
  return null;
}

async function login(deviceId, authToken) {
  const body = JSON.stringify({ device_id: deviceId, auth_token: authToken });
  const reply = await request('POST', '/api/v1/login', json(body), body);
  return { status: reply.status, cookie: cookieOf(reply) };
}

async function pair(deviceId) {
  const boundary = 'handset-boundary';
  const part = JSON.stringify({ device_id: deviceId, device_name: 'End-to-end handset' });
  const body = `--${boundary}\r\nContent-Disposition: form-data; name="request"\r\nContent-Type: application/json\r\n\r\n` +
    `${part}\r\n--${boundary}--\r\n`;
  const paired = await request('POST', '/api/v2/pairdevice',
    { 'Content-Type': 'multipart/form-data; boundary=' + boundary, 'Content-Length': Buffer.byteLength(body) }, body);
  if (paired.status !== 200) throw new Error('pairdevice ' + paired.status + ': ' + paired.body.toString());
  const approved = responsePart(paired);
  if (approved.pairing_status !== 'approved') throw new Error('not approved: ' + JSON.stringify(approved));
  const confirmBody = JSON.stringify({ device_id: deviceId, pairing_token: approved.pairing_token });
  const confirmed = await request('POST', '/api/v2/pairconfirm', json(confirmBody), confirmBody);
  if (confirmed.status !== 200) throw new Error('pairconfirm ' + confirmed.status + ': ' + confirmed.body.toString());
  const session = await login(deviceId, approved.auth_token);
  if (session.status !== 200 || !session.cookie) throw new Error('login ' + session.status);
  return { authToken: approved.auth_token, cookie: session.cookie };
}

function press(plainPort, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: Number(plainPort), method: 'POST', path: '/api/v1/sendcommands',
      headers: json(body) }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function pressAndListen(cookie, plainPort, pressBody, type, deviceUuid) {
  const seen = [];
  const result = { press: null };
  const ws = new WebSocket(`wss://127.0.0.1:${port}/api/v1/stream`, ['com.tovrin.eventstream'],
    { rejectUnauthorized: false, headers: { Cookie: 'ra=' + cookie } });
  ws.on('open', () => {
    press(plainPort, pressBody).then((reply) => { result.press = reply; }, (error) => { result.press = { error: String(error) }; });
  });
  ws.on('message', (data) => {
    seen.push(data.toString());
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch (error) {
      return;
    }
    const archive = typeof message.params === 'string' ? Buffer.from(message.params, 'base64') : Buffer.alloc(0);
    if (message.type === Number(type) && archive.includes(Buffer.from(deviceUuid))) {
      result.event = message;
      // The press's reply may still be on its way.
      const done = () => (result.press ? report(result, 0) : setTimeout(done, 10));
      done();
    }
  });
  ws.on('error', (error) => report(Object.assign(result, { error: String(error), seen }), 1));
  ws.on('close', () => report(Object.assign(result, { closed: true, seen }), 1));
  setTimeout(() => report(Object.assign(result, { timeout: true, seen }), 1), 20000);
}

function syncPing(cookie) {
  const result = {};
  const ws = new WebSocket(`wss://127.0.0.1:${port}/api/v1/syncstream`, ['com.tovrin.synceventstream'], {
    rejectUnauthorized: false,
    headers: { Cookie: 'ra=' + cookie, 'X-Tovrin-SyncEventStream-Version': '1.5',
      'X-Tovrin-SyncEventStream-UserAgent': 'end-to-end handset' },
  });
  ws.on('upgrade', (res) => { result.version = res.headers['x-tovrin-synceventstream-version']; });
  ws.on('open', () => {
    result.protocol = ws.protocol;
    ws.send(JSON.stringify({ type: 7, params: {} }));
  });
  ws.on('message', (data) => {
    try {
      result.reply = JSON.parse(data.toString());
    } catch (error) {
      result.reply = data.toString();
    }
    report(result, 0);
  });
  ws.on('error', (error) => report(Object.assign(result, { error: String(error) }), 1));
  ws.on('close', () => report(Object.assign(result, { closed: true }), 1));
  setTimeout(() => report(Object.assign(result, { timeout: true }), 1), 20000);
}

function syncRequest(cookie, params) {
  const result = {};
  const ws = new WebSocket(`wss://127.0.0.1:${port}/api/v1/syncstream`, ['com.tovrin.synceventstream'], {
    rejectUnauthorized: false,
    headers: { Cookie: 'ra=' + cookie, 'X-Tovrin-SyncEventStream-Version': '1.5',
      'X-Tovrin-SyncEventStream-UserAgent': 'end-to-end handset' },
  });
  ws.on('open', () => ws.send(JSON.stringify({ type: 3, params: JSON.parse(params) })));
  ws.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch (error) {
      return;
    }
    if (message.type !== 4) return;
    result.reply = message;
    report(result, 0);
  });
  ws.on('error', (error) => report(Object.assign(result, { error: String(error) }), 1));
  ws.on('close', () => report(Object.assign(result, { closed: true }), 1));
  setTimeout(() => report(Object.assign(result, { timeout: true }), 1), 20000);
}

function approvePairing(cookie, readyFile) {
  const ws = new WebSocket(`wss://127.0.0.1:${port}/api/v1/syncstream`, ['com.tovrin.synceventstream'], {
    rejectUnauthorized: false,
    headers: { Cookie: 'ra=' + cookie, 'X-Tovrin-SyncEventStream-Version': '1.5',
      'X-Tovrin-SyncEventStream-UserAgent': 'end-to-end handset' },
  });
  ws.on('open', () => require('fs').writeFileSync(readyFile, 'open\n'));
  ws.on('message', async (data) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch (error) {
      return;
    }
    if (message.type !== 9 || !message.params || !message.params.pairing_transaction) return;
    const transaction = message.params.pairing_transaction;
    const body = JSON.stringify({ pairing_transaction: transaction, approved: 'yes' });
    const decided = await request('POST', '/api/v1/pairrequest', Object.assign(json(body), { Cookie: 'ra=' + cookie }), body);
    report({ transaction, status: decided.status }, 0);
  });
  ws.on('error', (error) => report({ error: String(error) }, 1));
  ws.on('close', () => report({ closed: true }, 1));
  setTimeout(() => report({ timeout: true }, 1), 25000);
}

// A binary property list (bplist00) as plain values; a UID is {uid: n}.
function parseBinaryPlist(buffer) {
  const trailer = buffer.subarray(buffer.length - 32);
  const offsetSize = trailer[6];
  const refSize = trailer[7];
  const count = Number(trailer.readBigUInt64BE(8));
  const top = Number(trailer.readBigUInt64BE(16));
  const table = Number(trailer.readBigUInt64BE(24));
  const uint = (at, size) => {
    let value = 0;
    for (let i = 0; i < size; ++i) value = value * 256 + buffer[at + i];
    return value;
  };
  const offsets = Array.from({ length: count }, (_, i) => uint(table + i * offsetSize, offsetSize));
  const object = (ref) => {
    let at = offsets[ref] + 1;
    const marker = buffer[at - 1];
    const info = marker & 0x0f;
    const length = () => {
      if (info !== 0x0f) return info;
      const size = 1 << (buffer[at] & 0x0f);
      const value = uint(at + 1, size);
      at += 1 + size;
      return value;
    };
    switch (marker >> 4) {
      case 0x0: return info === 0x9 ? true : info === 0x8 ? false : null;
      case 0x1: return (1 << info) === 8 ? Number(buffer.readBigInt64BE(at)) : uint(at, 1 << info);
      case 0x2: return info === 2 ? buffer.readFloatBE(at) : buffer.readDoubleBE(at);
      case 0x3: return buffer.readDoubleBE(at);
      case 0x4: { const n = length(); return Buffer.from(buffer.subarray(at, at + n)); }
      case 0x5: { const n = length(); return buffer.toString('latin1', at, at + n); }
      case 0x6: { const n = length(); return Buffer.from(buffer.subarray(at, at + 2 * n)).swap16().toString('utf16le'); }
      case 0x8: return { uid: uint(at, info + 1) };
      case 0xa: { const n = length(); return Array.from({ length: n }, (_, i) => object(uint(at + i * refSize, refSize))); }
      case 0xd: {
        const n = length();
        const dictionary = {};
        for (let i = 0; i < n; ++i) dictionary[object(uint(at + i * refSize, refSize))] = object(uint(at + (n + i) * refSize, refSize));
        return dictionary;
      }
      default: throw new Error('property list marker ' + marker);
    }
  };
  return object(top);
}

// An event's params (a Base64 keyed archive) as plain values.
function unarchive(text) {
  const archive = parseBinaryPlist(Buffer.from(text, 'base64'));
  const objects = archive.$objects;
  const resolve = (ref) => {
    const item = ref && ref.uid !== undefined ? objects[ref.uid] : ref;
    if (item === '$null') return null;
    if (!item || typeof item !== 'object' || Buffer.isBuffer(item) || Array.isArray(item)) return item;
    if (item['NS.keys']) return Object.fromEntries(item['NS.keys'].map((key, i) => [resolve(key), resolve(item['NS.objects'][i])]));
    if (item['NS.objects']) return item['NS.objects'].map(resolve);
    if ('NS.string' in item) return item['NS.string'];
    return item['NS.data'] !== undefined ? item['NS.data'] : item;
  };
  return resolve(archive.$top.root);
}

function answerPINRequests(cookie, plainPort, pressBody, deviceUuid, pins) {
  const seen = [];
  const result = { press: null, answers: [] };
  const ws = new WebSocket(`wss://127.0.0.1:${port}/api/v1/stream`, ['com.tovrin.eventstream'],
    { rejectUnauthorized: false, headers: { Cookie: 'ra=' + cookie } });
  ws.on('open', () => {
    press(plainPort, pressBody).then((reply) => { result.press = reply; }, (error) => { result.press = { error: String(error) }; });
  });
  ws.on('message', async (data) => {
    seen.push(data.toString());
    let params;
    try {
      const message = JSON.parse(data.toString());
      if (message.type !== 6) return;
      params = unarchive(message.params);
    } catch (error) {
      return;
    }
    if (params.type !== 45 || params.device_uuid !== deviceUuid || result.answers.length >= pins.length) return;
    const pinRequest = params.params && params.params.pin_request;
    // A PIN the device refuses by its form (400) is not handed to it: the next one answers the
    // same request at once, as the device will not ask again.
    for (let status = 400; status === 400 && result.answers.length < pins.length;) {
      const body = JSON.stringify({ pin_request: pinRequest, pin: pins[result.answers.length] });
      const entry = { request: pinRequest, status: null };
      result.answers.push(entry);
      const answered = await request('POST', '/api/v1/devicepin', Object.assign(json(body), { Cookie: 'ra=' + cookie }), body);
      status = entry.status = answered.status;
    }
    if (result.answers.length === pins.length) report(result, 0);
  });
  ws.on('error', (error) => report(Object.assign(result, { error: String(error), seen }), 1));
  ws.on('close', () => report(Object.assign(result, { closed: true, seen }), 1));
  setTimeout(() => report(Object.assign(result, { timeout: true, seen }), 1), 90000);
}

function listenOnStreams(cookie, readyFile) {
  const result = { event: { closed: false, types: [] }, sync: { closed: false, types: [] } };
  const open = new Set();
  const streams = {
    event: new WebSocket(`wss://127.0.0.1:${port}/api/v1/stream`, ['com.tovrin.eventstream'],
      { rejectUnauthorized: false, headers: { Cookie: 'ra=' + cookie } }),
    sync: new WebSocket(`wss://127.0.0.1:${port}/api/v1/syncstream`, ['com.tovrin.synceventstream'], {
      rejectUnauthorized: false,
      headers: { Cookie: 'ra=' + cookie, 'X-Tovrin-SyncEventStream-Version': '1.5',
        'X-Tovrin-SyncEventStream-UserAgent': 'end-to-end handset' },
    }),
  };
  for (const [name, ws] of Object.entries(streams)) {
    ws.on('open', () => {
      open.add(name);
      if (open.size === 2) require('fs').writeFileSync(readyFile, 'open\n');
    });
    ws.on('message', (data) => {
      try {
        result[name].types.push(JSON.parse(data.toString()).type);
      } catch (error) {
        result[name].types.push(null);
      }
    });
    ws.on('error', (error) => { result[name].error = String(error); });
    ws.on('close', () => {
      result[name].closed = true;
      if (result.event.closed && result.sync.closed) report(result, 0);
    });
  }
  setTimeout(() => report(Object.assign(result, { timeout: true }), 1), 20000);
}

async function fetchGranules(cookie, hashSet) {
  const body = JSON.stringify({ hash_set: JSON.parse(hashSet) });
  const reply = await request('GET', '/api/v1/sync', Object.assign(json(body), { Cookie: 'ra=' + cookie }), body);
  return { status: reply.status, body: reply.body.toString() };
}

async function unpair(cookie, deviceId) {
  const reply = await request('DELETE', '/api/v1/pairdevice?device_id=' + encodeURIComponent(deviceId), { Cookie: 'ra=' + cookie });
  return { status: reply.status };
}

(async () => {
  try {
    if (mode === 'pair') report(await pair(rest[0]), 0);
    else if (mode === 'login') report(await login(rest[0], rest[1]), 0);
    else if (mode === 'press') pressAndListen(rest[0], rest[1], rest[2], rest[3], rest[4]);
    else if (mode === 'syncping') syncPing(rest[0]);
    else if (mode === 'sync') syncRequest(rest[0], rest[1]);
    else if (mode === 'approve') approvePairing(rest[0], rest[1]);
    else if (mode === 'unpair') report(await unpair(rest[0], rest[1]), 0);
    else if (mode === 'pin') answerPINRequests(rest[0], rest[1], rest[2], rest[3], rest.slice(4));
    else if (mode === 'fetch') report(await fetchGranules(rest[0], rest[1]), 0);
    else if (mode === 'streams') listenOnStreams(rest[0], rest[1]);
    else report({ error: 'unknown mode ' + mode }, 2);
  } catch (error) {
    report({ error: String(error) }, 1);
  }
})();
