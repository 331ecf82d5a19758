// Sync-stream peer for the web-service tests: opens the streams of a plan over TLS with the "ra"
// cookie, sends each stream's frames once it is open, waits on each for that many messages
// (0: close at once after sending), or until a message of the type "until" or one holding the text
// "untilText" arrives, and prints one JSON line:
//   {"streams": [{"status", "body", "protocol", "version", "messages": [...], "closeCode", "error"}, ...]}
// "status" is 101 for an accepted upgrade, else the refusing reply's status with its body.
//   node sync_stream_peer.js <url> <cookie> '<plan>'
//   plan: [{"protocols": [...], "headers": {...}, "localAddress": "127.0.0.2", "send": ["..."], "wait": 1,
//           "until": 99, "untilText": "Name 5"}, ...]
// Prints "OPEN <index>" on stderr as each stream opens.
const WebSocket = require('ws');
const [url, cookie, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const streams = plan.map(() => ({ status: null, body: null, protocol: null, version: null, messages: [], done: false }));

function report(result, status) {
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(status));
}

function finish(stream) {
  stream.done = true;
  if (streams.every((s) => s.done)) report({ streams }, 0);
}

plan.forEach((entry, index) => {
  const stream = streams[index];
  const headers = Object.assign({ Cookie: 'ra=' + cookie }, entry.headers || {});
  const options = { rejectUnauthorized: false, headers };
  if (entry.localAddress) options.localAddress = entry.localAddress;
  const ws = new WebSocket(url, entry.protocols || [], options);
  ws.on('upgrade', (response) => {
    stream.status = response.statusCode;
    stream.version = response.headers['x-tovrin-synceventstream-version'] || null;
  });
  ws.on('unexpected-response', (request, response) => {
    stream.status = response.statusCode;
    let body = '';
    response.on('data', (chunk) => { body += chunk.toString(); });
    response.on('end', () => { stream.body = body; finish(stream); });
  });
  ws.on('open', () => {
    stream.protocol = ws.protocol;
    console.error('OPEN ' + index);
    for (const frame of entry.send || []) ws.send(frame);
    if (!entry.wait && !entry.until && !entry.untilText) ws.close(1000);
  });
  ws.on('message', (data, isBinary) => {
    stream.messages.push(isBinary ? { binary: data.toString('hex') } : data.toString());
    let type = null;
    try { type = JSON.parse(data.toString()).type; } catch (error) { /* counted, not typed */ }
    if (stream.messages.length === entry.wait || (entry.until && type === entry.until) ||
        (entry.untilText && data.toString().includes(entry.untilText))) {
      ws.close(1000);
    }
  });
  ws.on('close', (code) => {
    stream.closeCode = code;
    if (!stream.done) finish(stream);
  });
  ws.on('error', (error) => {
    stream.error = String(error);
    if (stream.status === null) finish(stream);
  });
});
setTimeout(() => report({ timeout: true, streams }, 1), 20000);
