// Handset peer for the web-service event tests: opens one event stream over TLS with the "ra"
// cookie, sends each given text as one message, reads messages until one of the wanted type has
// come and prints one JSON line: {"messages": [...]}.
//   node event_sender_peer.js <url> <cookie> <wanted type> <message>...
const WebSocket = require('ws');
const [url, cookie, wanted, ...outgoing] = process.argv.slice(2);
const messages = [];

function report(result, status) {
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(status));
}

const ws = new WebSocket(url, ['com.tovrin.eventstream'], { rejectUnauthorized: false, headers: { Cookie: 'ra=' + cookie } });
ws.on('open', () => { for (const text of outgoing) ws.send(text); });
ws.on('message', (data) => {
  const text = data.toString();
  messages.push(text);
  try {
    if (JSON.parse(text).type === Number(wanted)) ws.close(1000);
  } catch (error) { /* kept as received */ }
});
ws.on('close', () => report({ messages }, 0));
ws.on('error', (error) => report({ error: String(error), messages }, 1));
setTimeout(() => report({ timeout: true, messages }, 1), 20000);
