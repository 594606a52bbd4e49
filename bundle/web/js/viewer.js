// The viewer page's UI: shows the session's state (viewer-core.js), the picture with
// its zoom and pan, and turns touches, wheel turns and keys into input events while
// this phone holds control.
import { ViewerSession } from './viewer-core.js';
import { GestureTracker } from './lib/gestures.js';
import { View, toScreen, videoSize } from './lib/geometry.js';
import { MODIFIERS, MODIFIER_LABELS, SHORTCUTS, TYPING_KEYS, comboEvent, hardwareKeyEvent, latchedKeyEvent } from './lib/keys.js';
import { FrameCounter, QUALITY, RateMeter, nextQuality, qualityLevel, statsText } from './lib/quality.js';
import { socketUrl } from './lib/signaling.js';
import { wellFormedCode, wellFormedPin } from './lib/protocol.js';
import { enableOffline } from './lib/install.js';

const FLASH_MS = 1200;
const HUD_QUIET_MS = 4000;
const BANDWIDTH_MS = 2000;
const TRACKPAD_SPEED = 1.6;
const QUALITY_KEY = 'rd-quality';
const NAME_KEY = 'rd-name';
const ENTER_CODE = 'Enter the room code and PIN shown on the host computer.';

const $ = (id) => document.getElementById(id);
const ui = {
  hud: document.querySelector('.hud'), stage: $('stage'), video: $('video'), cursor: $('cursor'), notice: $('notice'),
  statusDot: $('statusDot'),
  statusText: $('statusText'), statsPill: $('statsPill'), controlPill: $('controlPill'), overlay: $('overlay'),
  overlayText: $('overlayText'), overlayError: $('overlayError'), code: $('code'), pin: $('pin'), name: $('name'),
  toolbar: $('toolbar'), typePanel: $('typePanel'), typeText: $('typeText'), keysPanel: $('keysPanel'),
  btnMenu: $('btnMenu'), btnControl: $('btnControl'), btnMode: $('btnMode'), btnKeys: $('btnKeys'),
  btnType: $('btnType'), btnQuality: $('btnQuality'), qualityLabel: $('qualityLabel'), btnFit: $('btnFit'),
  btnFull: $('btnFull'), btnLeave: $('btnLeave'), leaveConfirm: $('leaveConfirm'),
};

const params = new URLSearchParams(location.search);
const token = params.get('token') ?? '';
const view = new View();
const local = {
  frames: new FrameCounter(performance.now()),
  rate: new RateMeter(),
  flashTimer: null,
  hudTimer: null,
  hudSays: '',
  hudBottom: 0,
  shortRates: null, // the statistics pill's frame rate alone, for when both rates do not fit
  cursor: { x: 0.5, y: 0.5 },
  held: new Set(), // latched modifiers of the typing panel
};

const session = new ViewerSession({
  socketUrl: socketUrl(location),
  WebSocket: window.WebSocket,
  RTCPeerConnection: window.RTCPeerConnection,
  fetch: (...args) => window.fetch(...args),
  log: (text) => console.log(text),
}, { onChange: render, onStream: showStream, onFlash: flash });

// ---- Storage ----

function stored(key, fallback) {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Private mode or storage full: the value lasts for this page only.
  }
}

// ---- Rendering the session ----

const LINK_TEXT = { idle: 'offline', connecting: 'connecting', connected: 'connected', reconnecting: 'reconnecting' };
const LINK_DOT = { idle: 'off', connecting: 'warn', connected: 'on', reconnecting: 'off' };

function render(state, what) {
  ui.statusDot.className = `dot ${LINK_DOT[state.link]}`;
  ui.statusText.textContent = LINK_TEXT[state.link];
  renderOverlay(state);
  if (what === 'quality' || what === 'join') renderQuality(state);
  if (local.flashTimer === null) ui.controlPill.textContent = controlText(state);
  const says = `${ui.statusText.textContent}|${ui.controlPill.textContent}`;
  if (says !== local.hudSays) {
    local.hudSays = says;
    showHud();
  }
  ui.btnControl.setAttribute('aria-pressed', String(session.hasControl));
  ui.btnControl.classList.toggle('active', session.hasControl);
  const showNotice = state.notice !== null && (state.phase === 'joined' || state.phase === 'waiting');
  ui.notice.textContent = showNotice ? state.notice : '';
  ui.notice.classList.toggle('hidden', !showNotice);
  if (!state.streaming) clearRates();
}

function controlText(state) {
  if (session.hasControl) return 'you have control';
  if (state.control === null) return 'view only';
  if (state.control === state.host) return 'host has control';
  return `${session.nameOf(state.control) ?? 'another viewer'} has control`;
}

function renderOverlay(state) {
  const joined = state.phase === 'joined' || state.phase === 'waiting';
  const showError = state.error !== null && !joined;
  ui.overlay.classList.toggle('hidden', joined || (state.phase === 'connecting' && state.error === null && !!state.room));
  ui.overlayError.textContent = showError ? state.error.message : '';
  ui.overlayError.classList.toggle('hidden', !showError);
  if (state.phase === 'ended' && state.error === null) ui.overlayText.textContent = 'You left the session.';
  else if (state.phase === 'ended') ui.overlayText.textContent = ENTER_CODE;
}

function renderQuality(state) {
  const { label } = QUALITY[state.quality];
  ui.qualityLabel.textContent = label;
  ui.btnQuality.setAttribute('aria-label', `Picture quality: ${label}`);
  ui.btnQuality.classList.toggle('active', state.quality !== 'auto');
}

// Pills that lie over the picture (a phone on its side, a zoomed view) fade once read
// and come back whenever what they say changes or the toolbar button is pressed; above
// the picture they stay. The frame-rate figure alone does not bring them back.
function showHud() {
  ui.hud.classList.remove('quiet');
  clearTimeout(local.hudTimer);
  local.hudTimer = setTimeout(() => ui.hud.classList.add('quiet'), HUD_QUIET_MS);
}

function flash(text) {
  clearTimeout(local.flashTimer);
  ui.controlPill.textContent = text;
  showHud();
  local.flashTimer = setTimeout(() => {
    local.flashTimer = null;
    ui.controlPill.textContent = controlText(session.state);
  }, FLASH_MS);
}

// ---- The picture ----

function showStream(stream, track) {
  if (!stream && !track) {
    ui.video.srcObject = null;
    clearRates();
    local.rate = new RateMeter();
    return;
  }
  const media = stream ?? new MediaStream([track]);
  if (ui.video.srcObject === media) return;
  ui.video.srcObject = media;
  ui.video.play().catch(() => {});
  startFrameCounter();
}

/** The free part of the screen: all of it but the toolbar and open panels. */
function freeBox() {
  let right = window.innerWidth;
  let bottom = window.innerHeight;
  // Fixed elements have no offsetParent: what counts is whether they are displayed.
  const blockers = [ui.toolbar, ui.typePanel, ui.keysPanel].filter((el) => getComputedStyle(el).display !== 'none');
  for (const el of blockers) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    // A strip at the right, or one standing on the bottom edge; a panel that would leave
    // less than a quarter of the height lies over the picture instead.
    if (r.left > window.innerWidth / 2) right = Math.min(right, r.left);
    else if (r.bottom > window.innerHeight - 120 && r.top > window.innerHeight / 4) bottom = Math.min(bottom, r.top);
  }
  return { left: 0, top: 0, width: right, height: bottom };
}

function layout() {
  const box = freeBox();
  const size = videoSize(ui.video.videoWidth, ui.video.videoHeight);
  // Below the top bar when the picture keeps its width there (a phone held upright);
  // otherwise the bar's pills lie over the picture's top and let touches through.
  const hud = ui.hud.getBoundingClientRect().bottom;
  local.hudBottom = hud;
  if ((box.width * size.height) / size.width <= box.height - hud) {
    box.top = hud;
    box.height -= hud;
  }
  view.setBox(box);
  view.setSize(size);
  placePicture();
}

function placePicture() {
  const r = view.rect();
  const s = ui.video.style;
  s.left = `${r.left}px`;
  s.top = `${r.top}px`;
  s.width = `${r.width}px`;
  s.height = `${r.height}px`;
  ui.hud.classList.toggle('over-picture', r.top < local.hudBottom - 0.5);
  placeCursor();
}

function placeCursor() {
  const show = gestures.trackpad;
  ui.cursor.classList.toggle('hidden', !show);
  if (!show) return;
  const p = toScreen(view.rect(), local.cursor.x, local.cursor.y);
  ui.cursor.style.transform = `translate(${p.x}px, ${p.y}px)`;
}

function cursorEvent() {
  return { x: local.cursor.x, y: local.cursor.y, screen: { ...view.size } };
}

// ---- Frame rate and bandwidth ----

/**
 * The statistics pill: the frame and bit rates, or the frame rate alone where a narrow
 * phone has no room for both beside the other pills (the whole text stays its tooltip).
 */
function showRates(fps, kbps) {
  const full = statsText(fps, kbps);
  ui.statsPill.title = full;
  ui.statsPill.textContent = full;
  local.shortRates = statsText(fps, null);
  fitRates();
}

function fitRates() {
  if (local.shortRates && textCut(ui.statsPill)) ui.statsPill.textContent = local.shortRates;
}

// Whether an element's text is wider than its content box. Measured to the fraction of a
// pixel: scrollWidth and clientWidth are rounded, and hid text cut short by less than one.
function textCut(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  const s = getComputedStyle(el);
  const room = el.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)
    - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
  return range.getBoundingClientRect().width > room + 0.01;
}

function clearRates() {
  local.shortRates = null;
  ui.statsPill.title = '';
  ui.statsPill.textContent = '-- fps';
}

function startFrameCounter() {
  local.frames.restart(performance.now());
  if (!('requestVideoFrameCallback' in HTMLVideoElement.prototype)) return;
  const video = ui.video;
  const stream = video.srcObject;
  let presented = null;
  const onFrame = (now, metadata) => {
    if (video.srcObject !== stream) return;
    const frames = presented === null ? 1 : Math.max(0, metadata.presentedFrames - presented);
    presented = metadata.presentedFrames;
    const fps = local.frames.frame(performance.now(), frames);
    if (fps !== null) showRates(fps, local.rate.kbps);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

async function sampleBandwidth() {
  const pc = session.pc;
  if (!pc || !session.state.streaming) return;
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
  if (local.rate.sample(bytes, now) !== null && session.state.streaming) {
    showRates(local.frames.current(now), local.rate.kbps);
  }
}

// ---- Toolbar and panels ----

function setToolbar(open) {
  ui.toolbar.classList.toggle('hidden-bar', !open);
  ui.btnMenu.setAttribute('aria-expanded', String(open));
  layout();
}

function setPanel(panel, button, open) {
  panel.classList.toggle('open', open);
  button.classList.toggle('active', open);
  button.setAttribute('aria-pressed', String(open));
  layout();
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
}

function sendKey(key) {
  session.sendInput(latchedKeyEvent(local.held, key));
  releaseModifiers();
}

function releaseModifiers() {
  local.held.clear();
  for (const button of $('modKeys').children) button.setAttribute('aria-pressed', 'false');
}

function sendTypedText() {
  const text = ui.typeText.value;
  if (text) session.sendInput({ type: 'text', text });
  ui.typeText.value = '';
}

// With a modifier latched, each character typed goes at once as that combination.
function typedWithModifiers() {
  if (local.held.size === 0) return;
  const chars = [...ui.typeText.value];
  ui.typeText.value = '';
  if (chars.length) sendKey(chars.at(-1));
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
  const modKeys = $('modKeys');
  for (const key of MODIFIERS) {
    const button = keyButton(MODIFIER_LABELS[key], () => {
      if (local.held.has(key)) local.held.delete(key);
      else local.held.add(key);
      button.setAttribute('aria-pressed', String(local.held.has(key)));
      ui.typeText.focus();
    });
    button.classList.add('toggle');
    button.setAttribute('aria-pressed', 'false');
    button.dataset.key = key;
    modKeys.append(button);
  }
  const typeKeys = $('typeKeys');
  for (const [key, label] of TYPING_KEYS) typeKeys.append(keyButton(label, () => sendKey(key)));
  const hide = keyButton('Hide', () => setPanel(ui.typePanel, ui.btnType, false));
  hide.classList.add('ghost');
  typeKeys.append(hide);

  const shortcutKeys = $('shortcutKeys');
  for (const shortcut of SHORTCUTS) {
    shortcutKeys.append(keyButton(shortcut.label, () => {
      if (!session.hasControl) {
        flash('take control first');
        return;
      }
      session.sendInput(comboEvent(shortcut));
      flash(shortcut.label);
    }));
  }
}

function setQuality(level, silent = false) {
  session.setQuality(qualityLevel(level));
  store(QUALITY_KEY, session.state.quality);
  if (!silent) flash(`quality: ${QUALITY[session.state.quality].label}`);
}

function toggleFill() {
  view.setFill(!view.fill);
  ui.btnFit.setAttribute('aria-pressed', String(view.fill));
  ui.btnFit.classList.toggle('active', view.fill);
  placePicture();
}

function toggleTrackpad() {
  gestures.trackpad = !gestures.trackpad;
  ui.btnMode.setAttribute('aria-pressed', String(gestures.trackpad));
  ui.btnMode.classList.toggle('active', gestures.trackpad);
  if (gestures.trackpad) {
    const box = view.box;
    const r = view.rect();
    local.cursor = {
      x: Math.min(1, Math.max(0, (box.left + box.width / 2 - r.left) / r.width)),
      y: Math.min(1, Math.max(0, (box.top + box.height / 2 - r.top) / r.height)),
    };
  }
  placeCursor();
  flash(gestures.trackpad ? 'trackpad: drag moves the cursor' : 'touch: tap where you want to click');
}

function toggleFullscreen() {
  const request = document.fullscreenElement
    ? document.exitFullscreen?.()
    : document.documentElement.requestFullscreen?.();
  request?.catch(() => {});
}

function askLeave() {
  ui.leaveConfirm.classList.remove('hidden');
  $('leaveStay').focus();
}

function leave() {
  ui.leaveConfirm.classList.add('hidden');
  session.leave();
  ui.code.value = session.state.room;
}

function join(room, pin) {
  const name = ui.name.value.trim();
  store(NAME_KEY, name);
  session.join({ room, token, pin, name });
}

function joinByHand() {
  const code = ui.code.value.trim().toUpperCase();
  const pin = ui.pin.value.trim();
  let problem = null;
  if (!wellFormedCode(code)) problem = 'Enter the 6 character room code.';
  else if (!wellFormedPin(pin) && !(token && pin === '')) problem = 'Enter the 6 digit PIN shown beside the code.';
  if (problem) {
    ui.overlayError.textContent = problem;
    ui.overlayError.classList.remove('hidden');
    return;
  }
  join(code, pin);
}

// ---- Input ----

const gestures = new GestureTracker({
  send: (event) => session.sendInput(event),
  flash,
  map: (x, y) => view.map(x, y),
  cursor: cursorEvent,
  nudge(dx, dy) {
    const r = view.rect();
    local.cursor = {
      x: Math.min(1, Math.max(0, local.cursor.x + (dx * TRACKPAD_SPEED) / r.width)),
      y: Math.min(1, Math.max(0, local.cursor.y + (dy * TRACKPAD_SPEED) / r.height)),
    };
    view.reveal(local.cursor.x, local.cursor.y);
    placePicture();
    return cursorEvent();
  },
  zoom(factor, at) {
    view.zoomAt(factor, at);
    placePicture();
  },
  pan(dx, dy) {
    view.panBy(dx, dy);
    placePicture();
  },
});

const points = (list) => Array.from(list, (t) => ({ x: t.clientX, y: t.clientY }));

function isTextField(target) {
  return target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement || target?.isContentEditable === true;
}

function onKey(action, event) {
  if (!session.hasControl) return;
  const input = hardwareKeyEvent(action, {
    key: event.key, ctrlKey: event.ctrlKey, altKey: event.altKey, metaKey: event.metaKey,
    fromTextField: isTextField(event.target),
  });
  if (!input) return;
  if (action === 'down') event.preventDefault();
  session.sendInput(input);
}

function attachInput() {
  const stage = ui.stage;
  stage.addEventListener('touchstart', (e) => {
    e.preventDefault();
    gestures.touchStart(points(e.touches));
  }, { passive: false });
  stage.addEventListener('touchmove', (e) => {
    e.preventDefault();
    gestures.touchMove(points(e.touches));
  }, { passive: false });
  // Cancelled, the end of a touch makes no click: the browser would otherwise aim the
  // tap at the nearest button (its touch adjustment), e.g. a toolbar button beside the
  // picture's edge.
  const end = (e) => {
    if (e.cancelable) e.preventDefault();
    gestures.touchEnd(points(e.touches), points(e.changedTouches));
  };
  stage.addEventListener('touchend', end, { passive: false });
  stage.addEventListener('touchcancel', end, { passive: false });
  stage.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.ctrlKey) {
      // A trackpad's pinch arrives as a wheel with Control held: it zooms the view.
      view.zoomAt(Math.exp(-e.deltaY / 100), { x: e.clientX, y: e.clientY });
      placePicture();
      return;
    }
    gestures.wheel(e.deltaX, e.deltaY, e.deltaMode);
  }, { passive: false });
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('keydown', (e) => onKey('down', e));
  document.addEventListener('keyup', (e) => onKey('up', e));
  ui.video.addEventListener('resize', layout);
  ui.video.addEventListener('loadedmetadata', layout);
  window.addEventListener('resize', layout);
  window.visualViewport?.addEventListener('resize', layout);
}

function attachButtons() {
  ui.btnMenu.addEventListener('click', () => {
    setToolbar(ui.toolbar.classList.contains('hidden-bar'));
    showHud();
  });
  ui.btnControl.addEventListener('click', () => session.toggleControl());
  ui.btnMode.addEventListener('click', toggleTrackpad);
  ui.btnKeys.addEventListener('click', toggleShortcuts);
  ui.btnType.addEventListener('click', toggleTyping);
  ui.btnQuality.addEventListener('click', () => setQuality(nextQuality(session.state.quality)));
  ui.btnFit.addEventListener('click', toggleFill);
  ui.btnFull.addEventListener('click', toggleFullscreen);
  ui.btnLeave.addEventListener('click', askLeave);
  $('leaveStay').addEventListener('click', () => ui.leaveConfirm.classList.add('hidden'));
  ui.leaveConfirm.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') ui.leaveConfirm.classList.add('hidden');
  });
  $('leaveYes').addEventListener('click', leave);
  $('keysHide').addEventListener('click', () => setPanel(ui.keysPanel, ui.btnKeys, false));
  $('typeSend').addEventListener('click', sendTypedText);
  ui.typeText.addEventListener('input', typedWithModifiers);
  ui.typeText.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    if (local.held.size) sendKey('Enter');
    else sendTypedText();
  });
  ui.code.addEventListener('input', () => {
    const upper = ui.code.value.toUpperCase();
    if (upper !== ui.code.value) ui.code.value = upper;
  });
  document.addEventListener('fullscreenchange', () => {
    ui.btnFull.setAttribute('aria-pressed', String(document.fullscreenElement !== null));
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
    local.rate.restart();
  });
}

// ---- Start ----

attachInput();
attachButtons();
buildPanels();
ui.name.value = stored(NAME_KEY, '');
setQuality(params.get('q') ?? stored(QUALITY_KEY, 'auto'), true);
renderQuality(session.state);
layout();
setInterval(sampleBandwidth, BANDWIDTH_MS);
// The statistics pill's room changes with the pills beside it, the toolbar, a turned phone.
new ResizeObserver(fitRates).observe(ui.statsPill);
const room = (params.get('room') ?? '').trim().toUpperCase();
if (room) ui.code.value = room;
if (token) $('pinField').classList.add('optional');
if (room && token) join(room, '');
else ui.overlayText.textContent = ENTER_CODE;
enableOffline('/sw.js');
