// Plays HLS playlists with hls.js in headless chromium, each in a video element of its own in one
// page (a page in the background would be throttled), all at once, and
// prints what each video element did, one JSON line per playlist, in argument order:
//   node hls-play.js <seconds> [--until <media seconds>] <playlist URL>...
//     -> {"url": "...", "currentTime": 2.1, "errors": [], "playingAfter": 950, "buffered": [[0, 3]], "log": [...]}
// "playingAfter" is the milliseconds from loadSource to the first "playing" event (null if none);
// "log" lists, with milliseconds since loadSource, the playlists and fragments hls.js loaded and
// buffered (per elementary stream: start and end PTS), its errors, fatal or not, and each time
// the video waited. The page is driven over the DevTools protocol (npm ws); chromium runs with a
// profile of its own and is killed at the end. Exit status 0 when every video's time advanced past
// one second (or the --until time) without a fatal error.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const seconds = Number(process.argv[2]);
const until = process.argv[3] === '--until' ? Number(process.argv[4]) : 1;
const playlists = process.argv.slice(process.argv[3] === '--until' ? 5 : 3);
if (!(seconds > 0) || playlists.length === 0) {
  process.stderr.write('usage: node hls-play.js <seconds> <playlist URL>...\n');
  process.exit(2);
}
const hlsSource = fs.readFileSync(require.resolve('hls.js/dist/hls.min.js'), 'utf8');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-play-'));
const chromium = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--mute-audio',
  '--autoplay-policy=no-user-gesture-required', '--disable-web-security', '--user-data-dir=' + profile,
  '--remote-debugging-port=0', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
let chromiumExited = false;
chromium.on('exit', () => { chromiumExited = true; });

let finished = false;
function finish(results, code) {
  if (finished) return;
  finished = true;
  for (const result of results) process.stdout.write(JSON.stringify(result) + '\n');
  // Chromium's own children too (its process group): left behind, they keep writing to the
  // profile and hold the pipes of whoever waits for this program's output.
  try { process.kill(-chromium.pid, 'SIGKILL'); } catch (error) { chromium.kill('SIGKILL'); }
  const removeProfile = () => {
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    process.exit(code);
  };
  if (chromiumExited) removeProfile();
  else {
    chromium.on('exit', removeProfile);
    setTimeout(removeProfile, 2000);
  }
}
const failAll = (error) => finish(playlists.map((url) => ({ url, currentTime: 0, errors: [error] })), 1);
setTimeout(() => failAll('timed out'), (seconds + 30) * 1000);

let stderr = '';
let connected = false;
chromium.stderr.on('data', (data) => {
  stderr += data;
  const found = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
  if (found && !connected) {
    connected = true;
    drive(found[1]).catch((error) => failAll(String(error)));
  }
});

// Runs in the page: plays one playlist and keeps what happened in window.players[index].
function playerScript(playlist, index) {
  return `(() => {
    const played = { errors: [], log: [], playingAfter: null };
    const started = performance.now();
    const note = (text) => played.log.push(Math.round(performance.now() - started) + ' ' + text);
    const video = document.createElement('video');
    video.muted = true;
    document.body.appendChild(video);
    const hls = new Hls();
    const range = (stream) => stream ? stream.startPTS.toFixed(3) + '-' + stream.endPTS.toFixed(3) : 'none';
    hls.on(Hls.Events.ERROR, (event, data) => {
      note('error ' + data.details + (data.fatal ? ' (fatal)' : ''));
      if (data.fatal) played.errors.push(data.details);
    });
    hls.on(Hls.Events.MANIFEST_PARSED, () => { note('manifest'); video.play(); });
    hls.on(Hls.Events.LEVEL_LOADED, (event, data) => note('playlist ' + data.details.fragments.map((fragment) =>
      fragment.sn + ':' + fragment.start.toFixed(3) + '+' + fragment.duration.toFixed(3)).join(' ') +
      (data.details.live ? ' live' : ' ended') + ' target ' + data.details.targetduration));
    hls.on(Hls.Events.FRAG_LOADED, (event, data) => note('loaded ' + data.frag.sn));
    hls.on(Hls.Events.FRAG_BUFFERED, (event, data) => note('buffered ' + data.frag.sn + ' video ' +
      range(data.frag.elementaryStreams.video) + ' audio ' + range(data.frag.elementaryStreams.audio)));
    video.addEventListener('playing', () => {
      note('playing');
      if (played.playingAfter === null) played.playingAfter = Math.round(performance.now() - started);
    });
    video.addEventListener('waiting', () => note('waiting at ' + video.currentTime.toFixed(3)));
    played.video = video;
    window.players = window.players || [];
    window.players[${index}] = played;
    hls.loadSource(${JSON.stringify(playlist)});
    hls.attachMedia(video);
  })()`;
}

const stateExpression = `window.players.map((played) => ({ currentTime: played.video.currentTime, errors: played.errors,
  playingAfter: played.playingAfter, log: played.log,
  buffered: Array.from({ length: played.video.buffered.length },
    (unused, i) => [played.video.buffered.start(i), played.video.buffered.end(i)]) }))`;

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
  // Started together, so no player waits for another's chunks.
  await evaluate(playlists.map(playerScript).join(';'));
  const started = Date.now();
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    const states = (await evaluate(stateExpression)).result.value;
    const results = playlists.map((url, index) => ({ url, ...states[index] }));
    const played = (result) => result.currentTime > until && result.errors.length === 0;
    const over = (result) => played(result) || result.errors.length > 0;
    if (results.every(over) || Date.now() - started > seconds * 1000) {
      finish(results, results.every(played) ? 0 : 1);
      return;
    }
  }
}
