// The signaling WebSocket both pages keep open: reconnects with a doubling delay from
// 500 ms up to 8 s, and sends only while open (nothing is queued). A socket the server
// closed as final (removed, refused) is not opened again.
import { isFinalClose } from './protocol.js';

export const RECONNECT_MIN_MS = 500;
export const RECONNECT_MAX_MS = 8000;

/** ws://host/ws, or wss:// for a page loaded over HTTPS. */
export function socketUrl(location) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

export class Signaling {
  /**
   * handlers: onConnecting(), onOpen(), onMessage(object), onClose({code, final}),
   * onError(). Call connect() to start; close() stops for good. `options.WebSocket` and
   * `options.setTimer`/`clearTimer` replace the globals (tests).
   */
  constructor(url, handlers, options = {}) {
    this.url = url;
    this.handlers = handlers;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((id) => clearTimeout(id));
    this.socket = null;
    this.delay = RECONNECT_MIN_MS;
    this.closed = false;
    this.retry = null;
  }

  get open() {
    return this.socket !== null && this.socket.readyState === 1; // OPEN
  }

  connect() {
    if (this.closed) return;
    this.clearTimer(this.retry);
    this.retry = null;
    this.handlers.onConnecting?.();
    const socket = new this.WebSocket(this.url);
    this.socket = socket;
    // The delay starts over only once the page has joined (settled()): a server that
    // accepts the socket and then refuses the hello is asked again less and less often.
    socket.onopen = () => {
      this.handlers.onOpen?.();
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message === 'object') this.handlers.onMessage?.(message);
    };
    socket.onerror = () => this.handlers.onError?.();
    socket.onclose = (event) => {
      // A socket replaced by restart() or dropped by close() has no say any more.
      if (this.socket !== socket) return;
      this.socket = null;
      const code = event?.code ?? 1006;
      const final = isFinalClose(code);
      if (final) this.closed = true;
      this.handlers.onClose?.({ code, final });
      if (this.closed) return;
      this.retry = this.setTimer(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, RECONNECT_MAX_MS);
    };
  }

  /** The session is established: the next reconnect waits the shortest delay again. */
  settled() {
    this.delay = RECONNECT_MIN_MS;
  }

  /** Sends one message as JSON; dropped unless the socket is open. */
  send(message) {
    if (!this.open) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  /** Drops the current socket without the close handler and connects again at once. */
  restart() {
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.closed = false;
    this.delay = RECONNECT_MIN_MS;
    this.connect();
  }

  close() {
    this.closed = true;
    this.clearTimer(this.retry);
    this.retry = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }
}

/** Runs tasks one after another; a failing task is reported and the queue goes on. */
export class SerialQueue {
  constructor(onError = () => {}) {
    this.tail = Promise.resolve();
    this.onError = onError;
  }

  push(task) {
    const run = this.tail.then(task).catch((err) => this.onError(err));
    this.tail = run;
    return run;
  }
}

/**
 * The session id of an SDP text (its "o=" line): the same in every offer of one peer
 * connection, new for a new connection. Null when there is none.
 */
export function sdpSessionId(sdp) {
  const match = /^o=\S+ (\S+) /m.exec(typeof sdp === 'string' ? sdp : '');
  return match ? match[1] : null;
}
