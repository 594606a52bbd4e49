// The signaling protocol as the pages speak it: message types, error and close codes,
// the payload kinds the pages send each other inside "signal", and one constructor per
// message the pages send. Adding a field touches this file only.

export const MSG = Object.freeze({
  HELLO: 'hello', ROOM: 'room', JOINED: 'joined', VIEWER_JOINED: 'viewer-joined', HOST_JOINED: 'host-joined',
  PEER_LEFT: 'peer-left', SIGNAL: 'signal', CONTROL: 'control', KICK: 'kick', INPUT: 'input', ERROR: 'error',
  SCREEN: 'screen',
});

export const ROLE = Object.freeze({ HOST: 'host', VIEWER: 'viewer' });

// Payload kinds inside a "signal" message's `data`.
export const KIND = Object.freeze({
  OFFER: 'offer', ANSWER: 'answer', ICE: 'ice', REQUEST: 'request', QUALITY: 'quality', SHARING: 'sharing',
});

// What a viewer accepts from the room's host only.
export const FROM_HOST_ONLY = Object.freeze(new Set([KIND.OFFER, KIND.ANSWER, KIND.ICE, KIND.SHARING]));

export const ERROR = Object.freeze({
  BAD_TOKEN: 'bad-token', BAD_PIN: 'bad-pin', NO_ROOM: 'no-room', NO_HOST: 'no-host', ROOM_FULL: 'room-full',
  REMOVED: 'removed', RATE_LIMITED: 'rate-limited', BAD_ROLE: 'bad-role',
});

// Close codes the server ends a socket with after a refusal.
export const CLOSE = Object.freeze({ REMOVED: 4001, REFUSED: 4003, NOT_THERE: 4004 });

/** True for a close code after which reconnecting cannot help (removed, refused). */
export const isFinalClose = (code) => code === CLOSE.REMOVED || code === CLOSE.REFUSED;

const CODE_RE = /^[A-Z0-9]{4,8}$/;
const PIN_RE = /^\d{6}$/;
export const wellFormedCode = (code) => typeof code === 'string' && CODE_RE.test(code);
export const wellFormedPin = (pin) => typeof pin === 'string' && PIN_RE.test(pin);

/** A viewer's hello: by token (the link) or by PIN (typed by hand), with its name. */
export function viewerHello({ room, token = '', pin = '', name = '' }) {
  const hello = { type: MSG.HELLO, role: ROLE.VIEWER, room };
  if (pin) hello.pin = pin;
  else hello.token = token;
  if (name) hello.name = name;
  return hello;
}

/** A host's hello; `room` and `pin` ask for the room this host held before. */
export function hostHello({ token = '', room = null, pin = null }) {
  const hello = { type: MSG.HELLO, role: ROLE.HOST, token };
  if (wellFormedCode(room)) {
    hello.room = room;
    if (wellFormedPin(pin)) hello.pin = pin;
  }
  return hello;
}

export const signal = (to, data) => (to ? { type: MSG.SIGNAL, to, data } : { type: MSG.SIGNAL, data });
export const control = (action, target) => (target ? { type: MSG.CONTROL, action, target } : { type: MSG.CONTROL, action });
export const kick = (target) => ({ type: MSG.KICK, target });
export const input = (event) => ({ type: MSG.INPUT, event });

export const offer = (sdp) => ({ kind: KIND.OFFER, sdp });
export const answer = (sdp) => ({ kind: KIND.ANSWER, sdp });
export const ice = (candidate) => ({ kind: KIND.ICE, candidate });
export const request = () => ({ kind: KIND.REQUEST });
export const quality = (level) => ({ kind: KIND.QUALITY, level });
export const sharing = (active) => ({ kind: KIND.SHARING, active: Boolean(active) });

/** The members list of a message, each {peer, role, name}; [] when absent or malformed. */
export function members(msg) {
  const list = Array.isArray(msg?.members) ? msg.members : [];
  return list.filter((m) => m && typeof m.peer === 'string')
    .map((m) => ({ peer: m.peer, role: m.role === ROLE.HOST ? ROLE.HOST : ROLE.VIEWER, name: String(m.name ?? '') }));
}
