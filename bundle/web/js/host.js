// The host page: captures this desktop's screen, opens a room on the signaling server
// and sends the picture to each viewer over its own peer connection, within the
// encoder limits that viewer asked for.
import { encodingLimits, qualityLevel } from './lib/quality.js';
import { preferCodecs, senderTuning, startPacing, tuneTrack } from './lib/encoding.js';
import { describeIceServers, iceListStale, sameIceUrls, statusUrl, usableIceServers } from './lib/ice.js';
import { SerialQueue, Signaling, socketUrl } from './lib/signaling.js';
import {
  captureText, chooseBaseUrl, controlText, inputState, prependLog, viewerLink, viewersText,
} from './lib/share.js';

const STATUS_INTERVAL_MS = 15000;
const DROPPING_STATES = new Set(['failed', 'closed', 'disconnected']);
const TOKEN_MESSAGE = 'The access token is missing or wrong. Reopen this page from the URL printed in the terminal.';

const $ = (id) => document.getElementById(id);
const ui = {
  share: $('share'), stop: $('stop'), statusDot: $('statusDot'), statusText: $('statusText'),
  error: $('error'), roomCard: $('roomCard'), roomCode: $('roomCode'), qr: $('qr'), link: $('link'),
  viewersDot: $('viewersDot'), viewersText: $('viewersText'), inputDot: $('inputDot'),
  inputText: $('inputText'), controlPill: $('controlPill'), capture: $('capture'), log: $('log'),
};

const state = {
  room: null,
  token: new URLSearchParams(location.search).get('token') ?? '',
  stream: null,
  peers: new Map(), // viewer id -> RTCPeerConnection
  offerQueues: new Map(), // viewer id -> SerialQueue
  quality: new Map(), // viewer id -> level
  knownViewers: new Set(), // viewers of the current room, by id
  viewers: 0,
  control: null,
  shareUrls: [],
  link: '',
  iceServers: [],
  iceFetchedAt: null,
  iceLogged: false,
};

function log(text) {
  ui.log.textContent = prependLog(ui.log.textContent, new Date().toLocaleTimeString(), text);
}

function setDot(dot, kind) {
  dot.className = kind ? `dot ${kind}` : 'dot';
}

function showError(text) {
  ui.error.textContent = text;
  ui.error.classList.remove('hidden');
}

// ---- Signaling ----

const signals = new SerialQueue();
const signaling = new Signaling(socketUrl(location), {
  onConnecting() {
    setDot(ui.statusDot, 'warn');
    ui.statusText.textContent = 'connecting';
  },
  onOpen() {
    setDot(ui.statusDot, 'on');
    ui.statusText.textContent = 'connected';
    signaling.send({ type: 'hello', role: 'host', token: state.token });
  },
  onClose() {
    setDot(ui.statusDot, 'off');
    ui.statusText.textContent = 'reconnecting';
    closeAllPeers();
  },
  onError: () => log('websocket error'),
  onMessage: handleMessage,
});

function sendSignal(to, data) {
  signaling.send({ type: 'signal', to, data });
}

const handlers = {
  room(msg) {
    state.room = msg.room;
    state.control = msg.control ?? null;
    state.viewers = msg.viewers ?? 0;
    state.knownViewers.clear();
    showRoom();
    updatePills();
    log(`room ${msg.room} open`);
  },
  'viewer-joined'(msg) {
    state.viewers = msg.viewers;
    state.control = msg.control ?? null;
    state.knownViewers.add(msg.peer);
    log(`viewer ${msg.peer} joined (${msg.viewers} total)`);
    updatePills();
    if (state.stream) offerTo(msg.peer);
  },
  'peer-left'(msg) {
    state.viewers = msg.viewers;
    state.control = msg.control ?? null;
    state.knownViewers.delete(msg.peer);
    dropPeer(msg.peer);
    log(`${msg.role} ${msg.peer} left`);
    updatePills();
  },
  signal(msg) {
    signals.push(() => processSignal(msg.from, msg.data));
  },
  control(msg) {
    state.control = msg.owner ?? null;
    updatePills();
    log(state.control === null ? 'control released' : `control granted to ${state.control}`);
  },
  error(msg) {
    log(`error: ${msg.code} - ${msg.message}`);
    if (msg.code === 'bad-token') showError(TOKEN_MESSAGE);
  },
};

function handleMessage(msg) {
  handlers[msg.type]?.(msg);
}

// ---- Capture ----

async function startSharing() {
  ui.error.classList.add('hidden');
  if (!navigator.mediaDevices?.getDisplayMedia) {
    showError('This browser does not support getDisplayMedia(). Use Chrome, Edge or Firefox on the desktop.');
    return;
  }
  ui.share.disabled = true; // one prompt at a time
  let stream;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia({
      video: { frameRate: { ideal: 30, max: 60 }, width: { ideal: 1920 }, height: { ideal: 1080 } },
      audio: false,
      preferCurrentTab: false,
      surfaceSwitching: 'include',
    });
  } catch (err) {
    ui.share.disabled = false;
    if (err?.name === 'NotAllowedError') log('capture cancelled by the user');
    else showError(`Screen capture failed: ${err?.message ?? err}`);
    return;
  }
  useStream(stream);
}

function useStream(stream) {
  state.stream = stream;
  const [track] = stream.getVideoTracks();
  if (track) {
    tuneTrack(track); // encoding tuning (lib/encoding.js)
    state.stopPacing = startPacing(track, () => state.peers.values(), () => state.quality.values()); // capture pacing (lib/encoding.js)
    ui.capture.textContent = captureText(track.getSettings(), track.label);
    track.addEventListener('ended', () => {
      log('capture ended by the user');
      stopSharing();
    });
  }
  ui.share.disabled = true;
  ui.stop.disabled = false;
  log('screen capture started');
  offerToRoom();
}

// Viewers of this room get the stream now. A viewer that lost its connection when
// sharing stopped has no peer connection left, so it is offered one as well.
function offerToRoom() {
  const ids = new Set([...state.peers.keys(), ...state.knownViewers]);
  if (ids.size === 0 && state.viewers > 0) log('waiting for viewers to reconnect');
  for (const id of ids) offerTo(id);
}

function stopSharing() {
  if (state.stream) for (const track of state.stream.getTracks()) track.stop();
  state.stopPacing?.(); // capture pacing (lib/encoding.js)
  state.stream = null;
  closeAllPeers();
  ui.share.disabled = false;
  ui.stop.disabled = true;
  ui.capture.textContent = '';
  log('screen capture stopped');
}

// ---- Peer connections ----

const isClosed = (pc) => !pc || pc.signalingState === 'closed';

async function peerFor(id) {
  if (!isClosed(state.peers.get(id))) return state.peers.get(id);
  if (iceListStale(state.iceFetchedAt, Date.now())) await refreshStatus();
  if (!isClosed(state.peers.get(id))) return state.peers.get(id);
  const pc = new RTCPeerConnection({ iceServers: state.iceServers, iceCandidatePoolSize: 2 });
  state.peers.set(id, pc);
  pc.onicecandidate = (e) => {
    if (e.candidate) sendSignal(id, { kind: 'ice', candidate: e.candidate.toJSON() });
  };
  pc.onicecandidateerror = (e) => log(`peer ${id}: ICE candidate error ${e.errorCode} ${e.errorText}`);
  pc.onconnectionstatechange = () => {
    log(`peer ${id}: ${pc.connectionState}`);
    if (DROPPING_STATES.has(pc.connectionState) && state.peers.get(id) === pc) dropPeer(id);
  };
  return pc;
}

function dropPeer(id) {
  const pc = state.peers.get(id);
  state.peers.delete(id);
  state.offerQueues.delete(id);
  state.quality.delete(id);
  pc?.close();
}

function closeAllPeers() {
  for (const id of [...state.peers.keys()]) dropPeer(id);
}

// Offers to one viewer run one after another, so a request and a "viewer-joined"
// arriving together make one offer, not two that collide.
function offerTo(id) {
  if (!state.offerQueues.has(id)) state.offerQueues.set(id, new SerialQueue((err) => log(`offer to ${id} failed: ${err.message}`)));
  return state.offerQueues.get(id).push(() => negotiate(id));
}

async function negotiate(id) {
  const stream = state.stream;
  if (!stream) return;
  const pc = await peerFor(id);
  const sending = new Set(pc.getSenders().map((s) => s.track).filter(Boolean));
  let added = false;
  for (const track of stream.getTracks()) {
    if (sending.has(track)) continue;
    const sender = pc.addTrack(track, stream);
    if (track.kind === 'video') preferCodecs(pc, sender); // encoding tuning (lib/encoding.js)
    added = true;
  }
  if (pc.signalingState !== 'stable') return;
  if (!added && pc.connectionState === 'connected') return;
  try {
    await pc.setLocalDescription(await pc.createOffer());
    applyQuality(id);
    sendSignal(id, { kind: 'offer', sdp: pc.localDescription.toJSON() });
    log(`offer sent to ${id}`);
  } catch (err) {
    log(`offer to ${id} failed: ${err.message}`);
    dropPeer(id);
  }
}

// setParameters can take a while to settle (until the encoder's next frame, on a still
// screen): it is not awaited, so one slow viewer never holds up the signal queue.
function applyQuality(id) {
  const level = state.quality.get(id) ?? 'auto';
  const pc = state.peers.get(id);
  for (const sender of pc?.getSenders() ?? []) {
    if (sender.track?.kind !== 'video') continue;
    const { width, height } = sender.track.getSettings();
    const params = sender.getParameters();
    if (!params.encodings?.length) params.encodings = [{}];
    Object.assign(params.encodings[0], encodingLimits(width, height, level));
    Object.assign(params, senderTuning()); // encoding tuning (lib/encoding.js)
    sender.setParameters(params).catch((err) => log(`quality for ${id} failed: ${err.message}`));
  }
  log(`viewer ${id} quality: ${level}`);
}

// Every payload of every viewer passes through one queue, in order of arrival.
async function processSignal(from, data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return;
  try {
    await processPayload(from, data);
  } catch (err) {
    log(`signal from ${from} failed: ${err.message}`);
  }
}

async function processPayload(from, data) {
  if (data.kind === 'request') {
    // A viewer asks again after losing its connection: ours, whose handshake was
    // complete, is of no use any more even if it has not noticed yet. (On joining, the
    // request finds at most an offer still waiting for its answer, which is kept.)
    const pc = state.peers.get(from);
    if (pc?.signalingState === 'stable' && pc.remoteDescription) dropPeer(from);
    return offerTo(from);
  }
  if (data.kind === 'quality') {
    state.quality.set(from, qualityLevel(data.level));
    applyQuality(from);
    return undefined;
  }
  let pc = state.peers.get(from);
  if (isClosed(pc)) {
    if (data.kind !== 'offer') return;
    pc = await peerFor(from);
  }
  if (data.kind === 'answer') {
    if (pc.signalingState === 'have-local-offer') await pc.setRemoteDescription(data.sdp);
  } else if (data.kind === 'offer') {
    if (pc.signalingState !== 'stable') return;
    await pc.setRemoteDescription(data.sdp);
    await pc.setLocalDescription(await pc.createAnswer());
    sendSignal(from, { kind: 'answer', sdp: pc.localDescription.toJSON() });
  } else if (data.kind === 'ice' && data.candidate) {
    if (pc.remoteDescription) await pc.addIceCandidate(data.candidate);
  }
}

// ---- Room, status and pills ----

function showRoom() {
  ui.roomCard.classList.remove('hidden');
  ui.roomCode.textContent = state.room;
  state.link = viewerLink(chooseBaseUrl(state.shareUrls, location.origin), state.room, state.token);
  ui.link.textContent = state.link;
  const src = `/api/qr.svg?url=${encodeURIComponent(state.link)}`;
  if (ui.qr.getAttribute('src') !== src) ui.qr.src = src;
  ui.qr.classList.remove('hidden');
}

function updatePills() {
  setDot(ui.viewersDot, state.viewers > 0 ? 'on' : '');
  ui.viewersText.textContent = viewersText(state.viewers);
  ui.controlPill.textContent = controlText(state.control);
}

function applyIceServers(status) {
  const list = usableIceServers(status);
  if (!state.iceLogged) {
    log(describeIceServers(list));
    state.iceLogged = true;
  }
  const changed = !sameIceUrls(list, state.iceServers);
  state.iceServers = list;
  state.iceFetchedAt = Date.now();
  if (changed && state.peers.size > 0) {
    log('ICE configuration changed, rebuilding peers');
    closeAllPeers();
  }
}

async function refreshStatus() {
  try {
    const response = await fetch(statusUrl(state.token), { cache: 'no-store' });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const status = await response.json();
    state.shareUrls = Array.isArray(status.urls) ? status.urls : [];
    applyIceServers(status);
    if (state.room) showRoom();
    const input = inputState(status);
    setDot(ui.inputDot, input.dot);
    ui.inputText.textContent = input.text;
  } catch (err) {
    log(`status request failed: ${err.message}`);
  }
}

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    log('copied to clipboard');
  } catch {
    log('clipboard unavailable');
  }
}

// ---- Start ----

if (!window.isSecureContext) $('secureWarning').classList.remove('hidden');
ui.share.addEventListener('click', startSharing);
ui.stop.addEventListener('click', stopSharing);
$('copyLink').addEventListener('click', () => copy(state.link));
$('copyCode').addEventListener('click', () => copy(state.room ?? ''));
window.addEventListener('pagehide', () => {
  signaling.close();
  if (state.stream) stopSharing();
});
// A page brought back from the back-forward cache has neither socket nor capture.
window.addEventListener('pageshow', (event) => {
  if (event.persisted) location.reload();
});
signaling.connect();
refreshStatus();
setInterval(refreshStatus, STATUS_INTERVAL_MS);
