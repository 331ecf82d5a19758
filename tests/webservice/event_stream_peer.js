// Event-stream peer for the web-service tests: opens one stream per entry of the wait list over
// TLS with the "ra" cookie, waits on each for that many messages (0: close at once after opening)
// and prints one JSON line: {"streams": [{"protocol", "version", "messages": [...]}, ...]}.
//   node event_stream_peer.js <url> <cookie> <wait list "2,0"> [protocols "a,b"] [version]
const WebSocket = require('ws');
const [url, cookie, waitList, protocolList, version] = process.argv.slice(2);
const waits = waitList.split(',').map(Number);
const protocols = (protocolList || 'com.tovrin.eventstream').split(',');
const streams = waits.map(() => ({ protocol: null, version: null, messages: [], done: false }));

// Exits once the line is written: a pipe takes large writes asynchronously.
function report(result, status) {
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(status));
}

function finish() {
  if (streams.every((s) => s.done)) report({ streams }, 0);
}

waits.forEach((wait, index) => {
  const stream = streams[index];
  const headers = { Cookie: 'ra=' + cookie };
  if (version) headers['X-Tovrin-EventStream-Version'] = version;
  const ws = new WebSocket(url, protocols, { rejectUnauthorized: false, headers });
  ws.on('upgrade', (response) => { stream.version = response.headers['x-tovrin-eventstream-version'] || null; });
  ws.on('open', () => {
    stream.protocol = ws.protocol;
    console.error('OPEN ' + index);
    if (wait === 0) ws.close(1000);
  });
  ws.on('message', (data, isBinary) => {
    stream.messages.push(isBinary ? { binary: data.toString('hex') } : data.toString());
    if (stream.messages.length === wait) ws.close(1000);
  });
  ws.on('close', () => { stream.done = true; finish(); });
  ws.on('error', (error) => { stream.error = String(error); });
});
setTimeout(() => report({ timeout: true, streams }, 1), 20000);
