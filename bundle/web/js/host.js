// The host page's UI: shows the session's state (host-core.js) — the room code, PIN,
// link and QR code, the viewers with their control and remove buttons — and starts and
// stops the screen capture.
import { HostSession } from './host-core.js';
import { socketUrl } from './lib/signaling.js';
import { ERROR } from './lib/protocol.js';
import {
  captureProblem, captureText, chooseBaseUrl, controlText, inputState, prependLog, viewerLink, viewersText,
} from './lib/share.js';

const STATUS_INTERVAL_MS = 15000;
const TOKEN_MESSAGE = 'The access token is missing or wrong. Reopen this page from the URL printed in the terminal.';

const $ = (id) => document.getElementById(id);
const ui = {
  share: $('share'), stop: $('stop'), statusDot: $('statusDot'), statusText: $('statusText'),
  error: $('error'), roomCard: $('roomCard'), roomCode: $('roomCode'), roomPin: $('roomPin'), qr: $('qr'),
  link: $('link'), viewersDot: $('viewersDot'), viewersText: $('viewersText'), inputDot: $('inputDot'),
  inputText: $('inputText'), controlPill: $('controlPill'), hostControl: $('hostControl'),
  viewerList: $('viewerList'), capture: $('capture'), log: $('log'),
};

const token = new URLSearchParams(location.search).get('token') ?? '';
let link = '';

function log(text) {
  ui.log.textContent = prependLog(ui.log.textContent, new Date().toLocaleTimeString(), text);
}

// The page is on the shared screen: every repaint of it is a change the phones are sent,
// and wakes a capture paced down on a still screen. So nothing is written that is there
// already, and the status read every few seconds repaints nothing when nothing changed.
function setText(el, value) {
  if (el.textContent !== value) el.textContent = value;
}

function setDot(dot, kind) {
  const name = kind ? `dot ${kind}` : 'dot';
  if (dot.className !== name) dot.className = name;
}

function showError(text) {
  ui.error.textContent = text;
  ui.error.classList.toggle('hidden', !text);
}

let sessionStorageOrNull = null;
try {
  sessionStorageOrNull = window.sessionStorage;
} catch {
  // Storage refused: the room is not remembered across reloads.
}

const session = new HostSession({
  socketUrl: socketUrl(location),
  token,
  WebSocket: window.WebSocket,
  RTCPeerConnection: window.RTCPeerConnection,
  fetch: (...args) => window.fetch(...args),
  storage: sessionStorageOrNull,
  log,
}, { onChange: render });

// ---- Rendering ----

const LINK_TEXT = { idle: 'offline', connecting: 'connecting', connected: 'connected', reconnecting: 'reconnecting' };
const LINK_DOT = { idle: 'off', connecting: 'warn', connected: 'on', reconnecting: 'off' };

function render(state, what) {
  setDot(ui.statusDot, LINK_DOT[state.link]);
  setText(ui.statusText, LINK_TEXT[state.link]);
  if (what === 'error') {
    showError(state.error.code === ERROR.BAD_TOKEN ? TOKEN_MESSAGE : state.error.message);
    return;
  }
  if (what === 'room') showError('');
  if (state.room) showRoom(state);
  if (what === 'status' && state.status) {
    const input = inputState(state.status);
    setDot(ui.inputDot, input.dot);
    setText(ui.inputText, input.text);
  }
  renderViewers(state);
}

function showRoom(state) {
  ui.roomCard.classList.remove('hidden');
  setText(ui.roomCode, state.room);
  setText(ui.roomPin, state.pin ?? '------');
  const urls = Array.isArray(state.status?.urls) ? state.status.urls : [];
  link = viewerLink(chooseBaseUrl(urls, location.origin), state.room, token);
  setText(ui.link, link);
  const src = `/api/qr.svg?url=${encodeURIComponent(link)}`;
  if (ui.qr.getAttribute('src') !== src) ui.qr.src = src;
  ui.qr.classList.remove('hidden');
}

function button(label, kind, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = `btn small ${kind}`.trim();
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

let viewersShown = null;

function renderViewers(state) {
  const viewers = session.viewers;
  const shown = JSON.stringify([viewers, state.control, state.self]);
  if (shown === viewersShown) return;
  viewersShown = shown;
  setDot(ui.viewersDot, viewers.length > 0 ? 'on' : '');
  setText(ui.viewersText, viewersText(viewers.length));
  setText(ui.controlPill, controlText(state.control, state.self, state.members));
  const hostHolds = state.control !== null && state.control === state.self;
  setText(ui.hostControl, hostHolds ? 'Release control' : 'Take control');
  // While a viewer holds control its row has the button that takes it back.
  ui.hostControl.classList.toggle('hidden', state.control !== null && !hostHolds);
  const items = viewers.map((viewer) => {
    const li = document.createElement('li');
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = viewer.name || viewer.peer;
    li.append(who);
    const owns = state.control === viewer.peer;
    if (owns) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'has control';
      li.append(badge);
      li.append(button('Take control', '', () => session.take()));
    } else {
      li.append(button('Give control', 'ghost', () => session.grant(viewer.peer)));
    }
    li.append(button('Remove', 'danger', () => session.kick(viewer.peer)));
    li.setAttribute('aria-label', `${who.textContent}${owns ? ', has control' : ''}`);
    return li;
  });
  if (items.length === 0) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'No viewer yet: scan the QR code with a phone.';
    items.push(li);
  }
  ui.viewerList.replaceChildren(...items);
}

// ---- Capture ----

async function startSharing() {
  showError('');
  const problem = captureProblem(window);
  if (problem) {
    showError(problem);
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
  const [track] = stream.getVideoTracks();
  if (track) {
    ui.capture.textContent = captureText(track.getSettings(), track.label);
    track.addEventListener('ended', () => {
      log('capture ended by the user');
      stopSharing();
    });
  }
  ui.stop.disabled = false;
  log('screen capture started');
  session.startStream(stream);
}

function stopSharing() {
  session.stopStream();
  ui.share.disabled = false;
  ui.stop.disabled = true;
  ui.capture.textContent = '';
  log('screen capture stopped');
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

if (captureProblem(window) && !window.isSecureContext) $('secureWarning').classList.remove('hidden');
ui.share.addEventListener('click', startSharing);
ui.stop.addEventListener('click', stopSharing);
ui.hostControl.addEventListener('click', () => {
  if (session.state.control !== null && session.state.control === session.state.self) session.release();
  else session.take();
});
$('copyLink').addEventListener('click', () => copy(link));
$('copyCode').addEventListener('click', () => copy(session.state.room ?? ''));
window.addEventListener('pagehide', () => {
  session.close();
});
// A page brought back from the back-forward cache has neither socket nor capture.
window.addEventListener('pageshow', (event) => {
  if (event.persisted) location.reload();
});
renderViewers(session.state);
session.start();
setInterval(() => session.ice.refresh(), STATUS_INTERVAL_MS);
