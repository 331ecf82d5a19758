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
    else if (mode === 'fetch') report(await fetchGranules(rest[0], rest[1]), 0);
    else report({ error: 'unknown mode ' + mode }, 2);
  } catch (error) {
    report({ error: String(error) }, 1);
  }
})();
