// Plays an HLS playlist with hls.js in headless chromium and prints what the video element did:
//   node hls-play.js <playlist URL> [seconds]   ->   {"currentTime": 2.1, "errors": []}
// The page is driven over the DevTools protocol (npm ws); chromium runs with a profile of its own
// and is killed at the end. Exit status 0 when the video time advanced past one second.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const playlist = process.argv[2];
const seconds = Number(process.argv[3] || 20);
const hlsSource = fs.readFileSync(require.resolve('hls.js/dist/hls.min.js'), 'utf8');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-play-'));
const chromium = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--mute-audio',
  '--autoplay-policy=no-user-gesture-required', '--disable-web-security', '--user-data-dir=' + profile,
  '--remote-debugging-port=0', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });

let finished = false;
function finish(result, code) {
  if (finished) return;
  finished = true;
  process.stdout.write(JSON.stringify(result) + '\n');
  chromium.kill('SIGKILL');
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}
setTimeout(() => finish({ currentTime: 0, errors: ['timed out'] }, 1), (seconds + 15) * 1000);

let stderr = '';
chromium.stderr.on('data', (data) => {
  stderr += data;
  const found = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
  if (found && !this.connected) {
    this.connected = true;
    drive(found[1]).catch((error) => finish({ currentTime: 0, errors: [String(error)] }, 1));
  }
});

async function drive(browserUrl) {
  const socket = new WebSocket(browserUrl);
  await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (text) => {
    const message = JSON.parse(text);
    if (message.id && pending.has(message.id)) {
      pending.get(message.id)(message);
      pending.delete(message.id);
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    socket.send(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }));
  });
  const { result: { targetId } } = await send('Target.createTarget', { url: 'about:blank' });
  const { result: { sessionId } } = await send('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result;
  await evaluate(hlsSource);
  await evaluate(`
    window.playErrors = [];
    const video = document.createElement('video');
    video.muted = true;
    document.body.appendChild(video);
    const hls = new Hls();
    hls.on(Hls.Events.ERROR, (event, data) => { if (data.fatal) window.playErrors.push(data.details); });
    hls.on(Hls.Events.MANIFEST_PARSED, () => video.play());
    hls.loadSource(${JSON.stringify(playlist)});
    hls.attachMedia(video);
    window.playedVideo = video;
  `);
  const started = Date.now();
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    const state = (await evaluate('({ currentTime: window.playedVideo.currentTime, errors: window.playErrors })')).result.value;
    if (state.currentTime > 1 || state.errors.length || Date.now() - started > seconds * 1000) {
      finish(state, state.currentTime > 1 ? 0 : 1);
      return;
    }
  }
}
