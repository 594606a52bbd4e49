// The viewer page: joins a room, shows the host's picture full-screen and, while it
// holds control, turns touches, wheel turns and keys into input events.
import { GestureTracker } from './lib/gestures.js';
import { mapPoint, videoSize } from './lib/geometry.js';
import { describeIceServers, iceListStale, statusUrl, usableIceServers } from './lib/ice.js';
import { SHORTCUTS, TYPING_KEYS, comboEvent, hardwareKeyEvent } from './lib/keys.js';
import { FrameCounter, QUALITY, RateMeter, nextQuality, qualityLevel, statsText } from './lib/quality.js';
import { SerialQueue, Signaling, sdpSessionId, socketUrl } from './lib/signaling.js';

const TOOLBAR_MS = 4000;
const TOOLBAR_ZONE_PX = 90;
const FLASH_MS = 1200;
const BANDWIDTH_MS = 2000;
const REQUEST_AGAIN_MS = 800;
const QUALITY_KEY = 'rd-quality';
const ENTER_CODE = 'Enter the room code shown on the host computer.';

const $ = (id) => document.getElementById(id);
const ui = {
  stage: $('stage'), video: $('video'), statusDot: $('statusDot'), statusText: $('statusText'),
  statsPill: $('statsPill'), controlPill: $('controlPill'), overlay: $('overlay'),
  overlayText: $('overlayText'), overlayError: $('overlayError'), code: $('code'),
  toolbar: $('toolbar'), typePanel: $('typePanel'), typeText: $('typeText'), keysPanel: $('keysPanel'),
  btnControl: $('btnControl'), btnKeys: $('btnKeys'), btnType: $('btnType'), btnQuality: $('btnQuality'),
  qualityLabel: $('qualityLabel'), btnFit: $('btnFit'), btnFull: $('btnFull'), btnLeave: $('btnLeave'),
};

const params = new URLSearchParams(location.search);
const state = {
  room: (params.get('room') ?? '').trim().toUpperCase(),
  token: params.get('token') ?? '',
  pc: null,
  pendingIce: [],
  control: null,
  self: null,
  host: null,
  hasControl: false,
  closed: false,
  quality: 'auto',
  iceServers: [],
  iceFetchedAt: null,
  iceLogged: false,
  frames: new FrameCounter(performance.now()),
  rate: new RateMeter(),
  flashTimer: null,
  toolbarTimer: null,
};

// ---- Overlay and pills ----

function showOverlay(text) {
  ui.overlayText.textContent = text;
  ui.overlayError.classList.add('hidden');
  ui.overlay.classList.remove('hidden');
}

function showJoinError(text) {
  ui.overlayError.textContent = text;
  ui.overlayError.classList.remove('hidden');
}

function setStatus(dot, text) {
  ui.statusDot.className = `dot ${dot}`;
  ui.statusText.textContent = text;
}

function updateControl() {
  state.hasControl = state.self !== null && state.self === state.control;
  ui.btnControl.classList.toggle('active', state.hasControl);
  if (state.flashTimer === null) ui.controlPill.textContent = state.hasControl ? 'you have control' : 'view only';
}

function flash(text) {
  clearTimeout(state.flashTimer);
  ui.controlPill.textContent = text;
  state.flashTimer = setTimeout(() => {
    state.flashTimer = null;
    updateControl();
  }, FLASH_MS);
}

// ---- Signaling ----

const signals = new SerialQueue();
const signaling = new Signaling(socketUrl(location), {
  onConnecting: () => setStatus('warn', 'connecting'),
  async onOpen() {
    setStatus('on', 'connected');
    // Fresh TURN credentials before every hello: a reconnect may come hours later.
    await fetchIceServers();
    sendHello();
  },
  onClose() {
    setStatus('off', 'reconnecting');
    closePeer();
    // The next socket is a new peer: no control until its own "joined" says so.
    state.self = null;
    state.control = null;
    updateControl();
  },
  onMessage: handleMessage,
});

function sendHello() {
  signaling.send({ type: 'hello', role: 'viewer', room: state.room, token: state.token });
}

function sendSignal(data) {
  signaling.send(state.host ? { type: 'signal', to: state.host, data } : { type: 'signal', data });
}

function sendInput(event) {
  if (state.hasControl) signaling.send({ type: 'input', event });
}

const handlers = {
  joined(msg) {
    state.self = msg.peer;
    state.host = msg.host ?? null;
    state.control = msg.control ?? null;
    ui.overlay.classList.add('hidden');
    updateControl();
    sendSignal({ kind: 'request' });
  },
  signal(msg) {
    signals.push(() => processSignal(msg.from, msg.data));
  },
  control(msg) {
    state.control = msg.owner ?? null;
    updateControl();
    if (msg.denied) flash('Another viewer is in control');
  },
  'peer-left'(msg) {
    if (msg.role !== 'host') return;
    showOverlay('The host stopped sharing. Waiting for it to come back...');
    closePeer();
  },
  error(msg) {
    showOverlay(String(msg.message ?? msg.code ?? 'error'));
  },
};

function handleMessage(msg) {
  handlers[msg.type]?.(msg);
}

async function fetchIceServers() {
  let list = [];
  try {
    const response = await fetch(statusUrl(state.token), { cache: 'no-store' });
    if (response.ok) list = usableIceServers(await response.json());
  } catch {
    // Unreachable server: no ICE servers, LAN candidates only.
  }
  state.iceServers = list;
  state.iceFetchedAt = Date.now();
  if (!state.iceLogged) {
    console.log(describeIceServers(list));
    state.iceLogged = true;
  }
}

// ---- Peer connection ----

async function makePeer() {
  if (iceListStale(state.iceFetchedAt, Date.now())) await fetchIceServers();
  // No candidate pool: this connection is made when an offer arrives and answers it at
  // once, so a pool gains nothing, and with one Chromium now and then never reports a
  // single local candidate for the answer (the phone then waits for a picture forever).
  const pc = new RTCPeerConnection({ iceServers: state.iceServers });
  state.pc = pc;
  pc.onicecandidate = (e) => {
    if (e.candidate) sendSignal({ kind: 'ice', candidate: e.candidate.toJSON() });
  };
  pc.onicecandidateerror = (e) => console.warn(`ICE candidate error ${e.errorCode} ${e.errorText}`);
  pc.ontrack = (e) => showStream(e.streams[0] ?? new MediaStream([e.track]));
  pc.onconnectionstatechange = () => onConnectionState(pc);
  return pc;
}

function onConnectionState(pc) {
  if (state.pc !== pc) return;
  const connection = pc.connectionState;
  // The overlay of a lost connection goes once the picture flows again.
  if (connection === 'connected' && !state.closed && state.self !== null) ui.overlay.classList.add('hidden');
  if (connection !== 'failed' && connection !== 'disconnected') return;
  showOverlay('Connection lost. Reconnecting...');
  closePeer();
  setTimeout(() => {
    if (!state.closed) sendSignal({ kind: 'request' });
  }, REQUEST_AGAIN_MS);
}

function showStream(stream) {
  if (ui.video.srcObject === stream) return;
  ui.video.srcObject = stream;
  ui.video.play().catch(() => {});
  startFrameCounter();
  applyQuality();
}

function closePeer() {
  state.pendingIce = [];
  const pc = state.pc;
  state.pc = null;
  pc?.close();
  ui.video.srcObject = null;
}

const isOpen = (pc) => pc && pc.signalingState !== 'closed';

// Only the host may send this page a picture: offers from other viewers are ignored.
async function processSignal(from, data) {
  if (!data || typeof data !== 'object') return;
  if (state.host !== null && from !== state.host) return;
  if (data.kind === 'offer') await answerOffer(from, data.sdp);
  else if (data.kind === 'ice' && data.candidate) await addCandidate(data.candidate);
}

async function answerOffer(from, sdp) {
  // An offer from a new host connection (sharing stopped and started again, peers
  // rebuilt) replaces ours, even before ours has noticed that it is dead.
  const current = state.pc?.remoteDescription;
  if (current && sdpSessionId(sdp?.sdp) !== sdpSessionId(current.sdp)) closePeer();
  const pc = isOpen(state.pc) ? state.pc : await makePeer();
  // The host may offer twice on one connection (for the join and for the request):
  // only the first is answered.
  if (pc.signalingState !== 'stable' || pc.remoteDescription) return;
  try {
    await pc.setRemoteDescription(sdp);
    await pc.setLocalDescription(await pc.createAnswer());
    signaling.send({ type: 'signal', to: from, data: { kind: 'answer', sdp: pc.localDescription.toJSON() } });
    const queued = state.pendingIce;
    state.pendingIce = [];
    for (const candidate of queued) await pc.addIceCandidate(candidate).catch(() => {});
  } catch (err) {
    showOverlay(`Handshake failed: ${err.message}`);
  }
}

async function addCandidate(candidate) {
  const pc = state.pc;
  if (!isOpen(pc) || !pc.remoteDescription) {
    state.pendingIce.push(candidate);
    return;
  }
  // Candidates of an earlier negotiation fail here; they are stale, not errors.
  await pc.addIceCandidate(candidate).catch(() => {});
}

// ---- Quality, frame rate and bandwidth ----

function applyQuality() {
  const limits = QUALITY[state.quality];
  ui.video.style.maxWidth = `${limits.width}px`;
  ui.video.style.maxHeight = `${limits.height}px`;
  if (state.host) sendSignal({ kind: 'quality', level: state.quality });
}

function setQuality(level, silent = false) {
  state.quality = qualityLevel(level);
  try {
    localStorage.setItem(QUALITY_KEY, state.quality);
  } catch {
    // Private mode or storage full: the level lasts for this page only.
  }
  const { label } = QUALITY[state.quality];
  ui.qualityLabel.textContent = label;
  ui.btnQuality.classList.toggle('active', state.quality !== 'auto');
  applyQuality();
  if (!silent) flash(`quality: ${label}`);
}

function storedQuality() {
  try {
    return params.get('q') ?? localStorage.getItem(QUALITY_KEY) ?? 'auto';
  } catch {
    return params.get('q') ?? 'auto';
  }
}

function startFrameCounter() {
  state.frames.restart(performance.now());
  if (!('requestVideoFrameCallback' in HTMLVideoElement.prototype)) return;
  const video = ui.video;
  const stream = video.srcObject;
  let presented = null;
  const onFrame = (now, metadata) => {
    if (video.srcObject !== stream) return;
    const frames = presented === null ? 1 : Math.max(0, metadata.presentedFrames - presented);
    presented = metadata.presentedFrames;
    const fps = state.frames.frame(performance.now(), frames);
    if (fps !== null) ui.statsPill.textContent = statsText(fps, state.rate.kbps);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

async function sampleBandwidth() {
  const pc = state.pc;
  if (!pc) return;
  let bytes = 0;
  try {
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && (s.kind ?? s.mediaType) === 'video') bytes += s.bytesReceived ?? 0;
    });
  } catch {
    return;
  }
  const now = performance.now();
  if (state.rate.sample(bytes, now) !== null) ui.statsPill.textContent = statsText(state.frames.current(now), state.rate.kbps);
}

// ---- Toolbar and panels ----

function showToolbar() {
  ui.toolbar.classList.remove('hidden-bar');
  clearTimeout(state.toolbarTimer);
  state.toolbarTimer = setTimeout(hideToolbar, TOOLBAR_MS);
}

function hideToolbar() {
  if (gestures.active || ui.keysPanel.classList.contains('open')) {
    showToolbar();
    return;
  }
  ui.toolbar.classList.add('hidden-bar');
}

function setPanel(panel, button, open) {
  panel.classList.toggle('open', open);
  button.classList.toggle('active', open);
}

function toggleTyping() {
  const open = !ui.typePanel.classList.contains('open');
  setPanel(ui.keysPanel, ui.btnKeys, false);
  setPanel(ui.typePanel, ui.btnType, open);
  if (open) ui.typeText.focus();
}

function toggleShortcuts() {
  const open = !ui.keysPanel.classList.contains('open');
  setPanel(ui.typePanel, ui.btnType, false);
  setPanel(ui.keysPanel, ui.btnKeys, open);
  if (open) showToolbar();
}

function sendTypedText() {
  const text = ui.typeText.value;
  if (text) sendInput({ type: 'text', text });
  ui.typeText.value = '';
}

function keyButton(label, onPress) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn';
  button.textContent = label;
  button.addEventListener('click', onPress);
  return button;
}

function buildPanels() {
  const typeKeys = $('typeKeys');
  for (const [key, label] of TYPING_KEYS) {
    typeKeys.append(keyButton(label, () => sendInput({ type: 'key', action: 'click', key })));
  }
  const hide = keyButton('Hide', () => setPanel(ui.typePanel, ui.btnType, false));
  hide.classList.add('ghost');
  typeKeys.append(hide);

  const shortcutKeys = $('shortcutKeys');
  for (const shortcut of SHORTCUTS) {
    shortcutKeys.append(keyButton(shortcut.label, () => {
      if (!state.hasControl) {
        flash('take control first');
        return;
      }
      sendInput(comboEvent(shortcut));
      flash(shortcut.label);
    }));
  }
}

function toggleFit() {
  const cover = ui.stage.classList.toggle('cover');
  ui.btnFit.classList.toggle('active', cover);
}

function toggleFullscreen() {
  const request = document.fullscreenElement
    ? document.exitFullscreen?.()
    : document.documentElement.requestFullscreen?.();
  request?.catch(() => {});
}

function leave() {
  state.closed = true;
  closePeer();
  signaling.close();
  showOverlay('Disconnected.');
}

function joinByHand() {
  if (state.closed) return;
  const code = ui.code.value.trim().toUpperCase();
  if (code.length < 4) {
    showJoinError('Enter the 6 character room code.');
    return;
  }
  state.room = code;
  ui.overlayError.classList.add('hidden');
  if (state.self !== null) {
    // A socket that joined a room cannot say hello again: start a new one.
    closePeer();
    state.self = state.host = state.control = null;
    updateControl();
    signaling.restart();
  } else if (signaling.open) {
    sendHello();
  } else if (!signaling.socket) {
    signaling.connect();
  }
}

// ---- Input ----

const gestures = new GestureTracker({
  send: sendInput,
  flash,
  map: (x, y) => mapPoint(ui.video.getBoundingClientRect(), videoSize(ui.video.videoWidth, ui.video.videoHeight),
    x, y, ui.stage.classList.contains('cover')),
  onTap(point) {
    if (ui.toolbar.classList.contains('hidden-bar') || point.y >= window.innerHeight - TOOLBAR_ZONE_PX) showToolbar();
  },
});

const points = (list) => Array.from(list, (t) => ({ x: t.clientX, y: t.clientY }));

function isTextField(target) {
  return target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement || target?.isContentEditable === true;
}

function onKey(action, event) {
  if (!state.hasControl) return;
  const input = hardwareKeyEvent(action, {
    key: event.key, ctrlKey: event.ctrlKey, altKey: event.altKey, metaKey: event.metaKey,
    fromTextField: isTextField(event.target),
  });
  if (!input) return;
  if (action === 'down') event.preventDefault();
  sendInput(input);
}

function attachInput() {
  const video = ui.video;
  video.addEventListener('touchstart', (e) => gestures.touchStart(points(e.touches)), { passive: true });
  video.addEventListener('touchmove', (e) => {
    e.preventDefault();
    gestures.touchMove(points(e.touches));
  }, { passive: false });
  const end = (e) => gestures.touchEnd(points(e.touches), points(e.changedTouches));
  video.addEventListener('touchend', end, { passive: true });
  video.addEventListener('touchcancel', end, { passive: true });
  video.addEventListener('wheel', (e) => {
    e.preventDefault();
    gestures.wheel(e.deltaX, e.deltaY, e.deltaMode);
  }, { passive: false });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('keydown', (e) => onKey('down', e));
  document.addEventListener('keyup', (e) => onKey('up', e));
}

function attachButtons() {
  ui.toolbar.addEventListener('pointerdown', showToolbar);
  ui.btnControl.addEventListener('click', () => {
    signaling.send({ type: 'control', action: state.hasControl ? 'release' : 'request' });
  });
  ui.btnKeys.addEventListener('click', toggleShortcuts);
  ui.btnType.addEventListener('click', toggleTyping);
  ui.btnQuality.addEventListener('click', () => setQuality(nextQuality(state.quality)));
  ui.btnFit.addEventListener('click', toggleFit);
  ui.btnFull.addEventListener('click', toggleFullscreen);
  ui.btnLeave.addEventListener('click', leave);
  $('keysHide').addEventListener('click', () => setPanel(ui.keysPanel, ui.btnKeys, false));
  $('typeSend').addEventListener('click', sendTypedText);
  ui.typeText.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    sendTypedText();
  });
  ui.code.addEventListener('input', () => {
    const upper = ui.code.value.toUpperCase();
    if (upper !== ui.code.value) ui.code.value = upper;
  });
  $('joinForm').addEventListener('submit', (e) => {
    e.preventDefault();
    joinByHand();
  });
}

function watchVisibility() {
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      ui.video.pause();
      return;
    }
    ui.video.play().catch(() => {});
    state.rate.restart();
  });
}

// ---- Start ----

attachInput();
attachButtons();
showToolbar();
buildPanels();
setQuality(storedQuality(), true);
watchVisibility();
setInterval(sampleBandwidth, BANDWIDTH_MS);
if (state.room) {
  ui.code.value = state.room;
  signaling.connect();
} else {
  showOverlay(ENTER_CODE);
  fetchIceServers();
}
if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js').catch(() => {});
