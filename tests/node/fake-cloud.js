// A fake of the hub's cloud service for the cloud tests, on loopback over TLS with the tests' own
// certificate: the REST API (login, registration, the agent registry, homes and their users, with
// multipart uploads read by busboy) and the persistent connection (npm ws) at /api/v1/remote/socket.
//
//   node fake-cloud.js --cert server.pem --key server.key
// Prints "LISTENING <port>", then one line per request: "REQUEST " and {method, path, cookie, body}
// (the test reads what the hub sent), and per socket event: "SOCKET OPEN", "SOCKET MESSAGE <text>",
// "SOCKET CLOSE".
//
// Standard input takes one JSON command per line:
//   {"user": {"email", "password", "auth_token", "customer_id", "first_name", "last_name"}}
//   {"script": {"method", "path", "status", "body", "headers", "times", "drop"}}   the next `times`
//       requests to that route get this answer (drop: the connection closes without one)
//   {}                           nothing: its acknowledgement shows every earlier line was printed
//   {"send": "<text>"}           a text message to every open socket
//   {"closeSockets": true}       closes every open socket
//   {"silent": true}             stops answering socket pings (the hub's keep-alive must notice)
//   {"garbage": true}            every socket opened from now on gets bytes that are no frame first
//   {"burst": n, "text": "<frame>"}  sends the frame n times to every open socket and prints
//       "BURST FINISHED <ms>" once n answers came back (quiet: answers are counted, not printed)
// The fake ends when its standard input closes.
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const busboy = require('busboy');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const users = new Map();        // email -> user
const sessions = new Map();     // cookie value -> email
const scripts = [];
const configs = new Map();      // uuid -> {metadata, files: {name: Buffer}, users: []}
const registry = new Map();     // home uuid -> {ip, port}
let sessionCounter = 0;

function newSession(email) {
  const value = 'session-' + (++sessionCounter);
  sessions.set(value, email);
  return value;
}

function sessionOf(request) {
  const cookie = request.headers.cookie || '';
  const match = /(?:^|;\s*)a=([^;]+)/.exec(cookie);
  return match && sessions.has(match[1]) ? sessions.get(match[1]) : null;
}

function answer(response, status, body, headers) {
  const text = body === undefined ? '' : (typeof body === 'string' ? body : JSON.stringify(body));
  response.writeHead(status, Object.assign({ 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) }, headers || {}));
  response.end(text);
}

function takeScript(method, path) {
  const index = scripts.findIndex((s) => s.method === method && s.path === path && s.times > 0);
  if (index < 0) return null;
  const script = scripts[index];
  script.times -= 1;
  if (script.times === 0) scripts.splice(index, 1);
  return script;
}

function loginAnswer(response, user) {
  const session = newSession(user.email);
  answer(response, 200, {
    first_name: user.first_name, last_name: user.last_name, customer_id: user.customer_id, auth_token: user.auth_token,
  }, { 'Set-Cookie': ['other=1; Path=/', 'a=' + session + '; Path=/; Secure; HttpOnly'] });
}

function route(request, response, body, parts) {
  const path = request.url;
  const method = request.method;
  const json = (() => { try { return body.length ? JSON.parse(body.toString()) : null; } catch (e) { return null; } })();
  console.log('REQUEST ' + JSON.stringify({ method, path, cookie: request.headers.cookie || null, body: json, parts: parts.map((p) => ({ name: p.name, filename: p.filename, length: p.data.length })) }));

  const script = takeScript(method, path);
  if (script) {
    if (script.drop) { request.socket.destroy(); return; }
    answer(response, script.status || 200, script.body, script.headers);
    return;
  }

  if (method === 'POST' && path === '/api/v1/auth/login') {
    const user = json && users.get(json.email);
    if (!user) return answer(response, 401, { statusCode: 401, message: 'Unknown user' });
    if (json.auth_token !== undefined ? json.auth_token !== user.auth_token : json.password !== user.password)
      return answer(response, 401, { statusCode: 401, message: 'Bad credentials' });
    return loginAnswer(response, user);
  }
  if (method === 'POST' && path === '/api/v1/auth/register') {
    if (!json || !json.email || users.has(json.email)) return answer(response, 409, { statusCode: 409, message: 'Exists' });
    const user = Object.assign({}, json, { customer_id: 'c-' + (users.size + 1), auth_token: 'token-' + json.email });
    users.set(json.email, user);
    const session = newSession(user.email);
    return answer(response, 200, { customer_id: user.customer_id, auth_token: user.auth_token },
      { 'Set-Cookie': 'a=' + session + '; Path=/; Secure' });
  }

  const email = sessionOf(request);
  if (!email) return answer(response, 401, { statusCode: 401, message: 'Not signed in' });

  let match = /^\/api\/v1\/registry\/home\/([^/]+)\/agent$/.exec(path);
  if (match) {
    if (method === 'PUT' || method === 'POST') { registry.set(match[1], json); return answer(response, 200, {}); }
    const entry = registry.get(match[1]);
    return entry ? answer(response, 200, entry) : answer(response, 404, { statusCode: 404, message: 'Not registered' });
  }
  match = /^\/api\/v1\/remote\/agent\/([^/]+)$/.exec(path);
  if (match && method === 'GET') {
    const entry = registry.get(match[1]);
    return entry ? answer(response, 200, Object.assign({}, entry, { auth_token: 'token-for-' + email }))
      : answer(response, 200, { statusCode: 404, message: 'Unknown config' });
  }
  // --- Homes and their users ---
  if (path.startsWith('/api/v1/config/')) return routeHomes(request, response, method, path, json, parts, email);
  answer(response, 404, { statusCode: 404, message: 'No such route' });
}

// --- Homes and their users (configs: uuid -> {name, description, location, deleted, files, order, users}) ---
// Users: customer id -> {email, can_read, can_write, is_owner, is_pending}. The uploader owns a new home.
function homeUsersOf(config) {
  return Object.entries(config.users).map(([customer_id, u]) => {
    const user = [...users.values()].find((known) => known.customer_id === customer_id) || {};
    return {
      user: { customer_id, email: u.email, first_name: user.first_name || '', last_name: user.last_name || '' },
      permission: { can_read: u.can_read ? 1 : 0, can_write: u.can_write ? 1 : 0, is_owner: u.is_owner ? 1 : 0, is_pending: u.is_pending ? 1 : 0 },
    };
  });
}

function homeMetadata(config, customerId) {
  const own = config.users[customerId] || {};
  const owner = homeUsersOf(config).find((entry) => entry.permission.is_owner);
  return {
    config: { uuid: config.uuid, name: config.name, description: config.description, location: config.location },
    permissions: { can_read: own.can_read ? 1 : 0, can_write: own.can_write ? 1 : 0, is_owner: own.is_owner ? 1 : 0, is_pending: 0 },
    owner: owner ? owner.user : undefined,
  };
}

function homePermissionsFrom(json) {
  return { can_read: !!(json && json.can_read), can_write: !!(json && json.can_write), is_owner: !!(json && json.is_owner) };
}

// The files of a home as a multipart reply: JSON documents and images as attachments.
function homeFilesReply(response, config, wanted) {
  const boundary = 'fake-cloud-boundary-5c1d';
  const chunks = [];
  const names = wanted && wanted.length ? wanted.map((w) => w.toLowerCase()) : null;
  for (const name of config.order) {
    if (names && !names.includes(name.toLowerCase())) continue;
    chunks.push(Buffer.from('--' + boundary + '\r\nContent-Disposition: attachment; filename="' + name + '"\r\n'
      + 'Content-Type: application/octet-stream\r\n\r\n'));
    chunks.push(config.files[name]);
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from('--' + boundary + '--\r\n'));
  const body = Buffer.concat(chunks);
  response.writeHead(200, { 'Content-Type': 'multipart/form-data; boundary=' + boundary, 'Content-Length': body.length });
  response.end(body);
}

function routeHomes(request, response, method, path, json, parts, email) {
  const customerId = users.get(email) ? users.get(email).customer_id : email;
  if (method === 'GET' && path === '/api/v1/config/configs') {
    const list = [...configs.values()].filter((c) => !c.deleted && c.users[customerId]).map((c) => homeMetadata(c, customerId));
    return answer(response, 200, { configs: list });
  }
  let match = /^\/api\/v1\/config\/update\/([^/]+)$/.exec(path);
  if (match && method === 'POST') {
    const config = configs.get(match[1]);
    if (!config || config.deleted) return answer(response, 404, { statusCode: 404, message: 'Config not found' });
    if (json.config_name !== undefined) config.name = json.config_name;
    if (json.config_description !== undefined) config.description = json.config_description;
    if (json.location !== undefined) config.location = json.location;
    return answer(response, 200, homeMetadata(config, customerId));
  }
  match = /^\/api\/v1\/config\/config\/([^/]+)(?:\/(users|user)(?:\/([^/]+))?)?$/.exec(path);
  if (!match) return answer(response, 404, { statusCode: 404, message: 'No such route' });
  const uuid = match[1];
  const config = configs.get(uuid);
  if (match[2]) {
    if (!config || config.deleted || !config.users[customerId]) return answer(response, 404, { statusCode: 404, message: 'Config not found' });
    if (match[2] === 'users' && method === 'GET') return answer(response, 200, { users: homeUsersOf(config) });
    if (match[2] === 'user' && !match[3] && method === 'PUT') {
      const invited = users.get(json.email);
      const id = invited ? invited.customer_id : 'pending-' + json.email;
      config.users[id] = Object.assign({ email: json.email, is_pending: !invited }, homePermissionsFrom(json));
      return answer(response, 200, { users: homeUsersOf(config) });
    }
    const target = match[3] && decodeURIComponent(match[3]);
    if (!target || !config.users[target]) return answer(response, 404, { statusCode: 404, message: 'User not found' });
    if (method === 'POST') {
      Object.assign(config.users[target], homePermissionsFrom(json));
      return answer(response, 200, { users: homeUsersOf(config) });
    }
    if (method === 'DELETE') {
      if (config.users[target].is_owner) return answer(response, 400, { statusCode: 400, message: 'Unable to delete owner' });
      delete config.users[target];
      return answer(response, 200, { users: homeUsersOf(config) });
    }
    return answer(response, 404, { statusCode: 404, message: 'No such route' });
  }
  if (method === 'GET') {
    if (!config) return answer(response, 404, {});
    if (config.deleted) return answer(response, 409, {});
    return answer(response, config.users[customerId] ? 200 : 401, {});
  }
  if (method === 'POST') {
    if (!config || config.deleted) return answer(response, 200, { statusCode: 404, message: 'Config not found' });
    return homeFilesReply(response, config, json && json.files);
  }
  if (method === 'PUT') {
    const fields = parts.find((p) => p.name === 'request');
    const requestFields = fields ? JSON.parse(fields.data.toString()) : {};
    if (config && config.deleted && !requestFields.restore) return answer(response, 409, { statusCode: 409, message: 'Config deleted' });
    const files = {};
    const order = [];
    for (const part of parts) if (part.filename) { files[part.filename] = part.data; order.push(part.filename); }
    const home = config || { uuid, users: { [customerId]: { email, can_read: true, can_write: true, is_owner: true } } };
    Object.assign(home, { name: requestFields.config_name, description: requestFields.config_description || null,
      location: requestFields.location || null, deleted: false, files, order });
    configs.set(uuid, home);
    return answer(response, 200, {});
  }
  if (method === 'DELETE') {
    if (!config || config.deleted) return answer(response, 404, { statusCode: 404, message: 'Config not found' });
    config.deleted = true;
    return answer(response, 200, {});
  }
  return answer(response, 404, { statusCode: 404, message: 'No such route' });
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (request, response) => {
  const type = request.headers['content-type'] || '';
  if (type.startsWith('multipart/form-data')) {
    const parts = [];
    const reader = busboy({ headers: request.headers });
    reader.on('file', (name, stream, info) => {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => parts.push({ name, filename: info.filename, data: Buffer.concat(chunks) }));
    });
    reader.on('field', (name, value) => parts.push({ name, filename: null, data: Buffer.from(value) }));
    reader.on('close', () => route(request, response, Buffer.alloc(0), parts));
    reader.on('error', () => answer(response, 400, { statusCode: 400, message: 'Bad multipart body' }));
    request.pipe(reader);
    return;
  }
  const chunks = [];
  request.on('data', (c) => chunks.push(c));
  request.on('end', () => route(request, response, Buffer.concat(chunks), []));
});

const sockets = new Set();
let silent = false;
let garbage = false;
let burst = null;
const wss = new WebSocketServer({ noServer: true, autoPong: false });
server.on('upgrade', (request, socket, head) => {
  const email = sessionOf(request);
  console.log('REQUEST ' + JSON.stringify({ method: 'GET', path: request.url, cookie: request.headers.cookie || null, body: null, parts: [] }));
  if (request.url !== '/api/v1/remote/socket' || !email) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => {
    sockets.add(ws);
    console.log('SOCKET OPEN');
    // A reserved opcode with every reserved bit set: no WebSocket reader takes it.
    if (garbage) socket.write(Buffer.from([0xff, 0x03, 0x41, 0x42, 0x43]));
    ws.on('message', (data) => {
      if (burst) {
        if (++burst.answers === burst.count) { console.log('BURST FINISHED ' + (Date.now() - burst.start)); burst = null; }
        return;
      }
      console.log('SOCKET MESSAGE ' + data.toString());
    });
    ws.on('ping', (data) => { if (!silent) ws.pong(data); });
    ws.on('close', () => { sockets.delete(ws); console.log('SOCKET CLOSE'); });
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try { command = JSON.parse(line); } catch (e) { console.log('BAD COMMAND ' + line); return; }
  if (command.user) users.set(command.user.email, command.user);
  if (command.script) scripts.push(Object.assign({ times: 1 }, command.script));
  if (command.send !== undefined) for (const ws of sockets) ws.send(command.send);
  if (command.closeSockets) for (const ws of sockets) ws.close();
  if (command.silent !== undefined) silent = !!command.silent;
  if (command.garbage !== undefined) garbage = !!command.garbage;
  if (command.burst) {
    burst = { count: command.burst, answers: 0, start: Date.now() };
    for (const ws of sockets) for (let i = 0; i < command.burst; ++i) ws.send(command.text);
  }
  console.log('DONE ' + line.length);
});
process.stdin.on('end', () => process.exit(0));
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));
