// The viewer's session: the signaling socket, the room it joined, the host it takes the
// picture from, who holds control, whether the host shares, and the peer connection.
// It owns this state alone and reports every change through one callback; the page's
// UI (viewer.js) only reacts. No DOM here: the browser's WebSocket, RTCPeerConnection
// and fetch come in as dependencies, so a test drives the session with fakes.
import * as P from './lib/protocol.js';
import { IceCache, describeIceServers, fetchStatus } from './lib/ice.js';
import { SerialQueue, Signaling, sdpSessionId } from './lib/signaling.js';
import { qualityLevel } from './lib/quality.js';

const REQUEST_AGAIN_MS = 800;

/** Texts the session reports for the user. */
export const TEXT = Object.freeze({
  waitingShare: 'Waiting for the host to share',
  stoppedShare: 'The host stopped sharing',
  hostLeft: 'The host left. Waiting for it to come back...',
  waitingHost: 'Waiting for the host...',
  lost: 'Connection lost. Reconnecting...',
  starting: 'Connecting to the picture...',
});

/**
 * phase: "idle" (not joining), "connecting", "joined", "waiting" (for the host: the
 * room is gone or hostless, retrying), "ended" (left, removed or refused).
 * link: "idle", "connecting", "connected", "reconnecting".
 */
function initialState() {
  return {
    phase: 'idle', link: 'idle', room: '', token: '', pin: '', name: '',
    self: null, host: null, control: null, members: [], sharing: null,
    error: null, // {code, message} of the last refusal
    notice: null, // a text for the picture area, or null
    quality: 'auto', streaming: false,
  };
}

export class ViewerSession {
  /**
   * deps: socketUrl, WebSocket, RTCPeerConnection, fetch, log(text), setTimer/clearTimer.
   * onChange(state, what) hears every change; onStream(stream|null) the picture.
   */
  constructor(deps, { onChange = () => {}, onStream = () => {}, onFlash = () => {} } = {}) {
    this.deps = {
      log: () => {}, setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (id) => clearTimeout(id), ...deps,
    };
    this.onChange = onChange;
    this.onStream = onStream;
    this.onFlash = onFlash;
    this.state = initialState();
    this.signaling = null;
    this.pc = null;
    this.pendingIce = [];
    this.joinedOnce = false;
    this.signals = new SerialQueue((err) => this.deps.log(`signal failed: ${err.message}`));
    this.iceLogged = false;
    this.ice = new IceCache({
      fetchStatus: () => this.fetchStatus(),
      onChange: (list) => this.iceChanged(list),
      setTimer: this.deps.setTimer,
      clearTimer: this.deps.clearTimer,
    });
  }

  get hasControl() {
    return this.state.self !== null && this.state.self === this.state.control;
  }

  /** The member's name for a peer id, or null. */
  nameOf(peer) {
    return this.state.members.find((m) => m.peer === peer)?.name ?? null;
  }

  update(patch, what) {
    Object.assign(this.state, patch);
    this.onChange(this.state, what);
  }

  fetchStatus() {
    return fetchStatus(this.deps.fetch, this.state.token);
  }

  iceChanged(list) {
    if (!this.iceLogged) {
      this.deps.log(describeIceServers(list));
      this.iceLogged = true;
    }
    // Fresh credentials for a connection that may gather candidates again.
    try {
      this.pc?.setConfiguration?.({ ...this.pc.getConfiguration(), iceServers: list });
    } catch {
      // A closed connection or a changed server list: the next connection uses it.
    }
  }

  // ---- Joining and leaving ----

  /** Joins `room` by token or PIN; a session that joined before starts a new socket. */
  join({ room, token = '', pin = '', name = '' }) {
    this.stopSocket();
    this.closePeer();
    this.joinedOnce = false;
    this.update({
      ...initialState(), quality: this.state.quality, phase: 'connecting', link: 'connecting',
      room: String(room).trim().toUpperCase(), token, pin, name,
    }, 'join');
    this.ice.start();
    // Fetched while the socket opens: the hello waits for it only if it is slower.
    if (this.ice.stale) this.ice.refresh();
    this.signaling = new Signaling(this.deps.socketUrl, {
      onConnecting: () => {
        if (this.state.link !== 'reconnecting') this.update({ link: 'connecting' }, 'link');
      },
      onOpen: () => this.socketOpen(),
      onClose: (info) => this.socketClosed(info),
      onMessage: (msg) => this.handle(msg),
    }, { WebSocket: this.deps.WebSocket, setTimer: this.deps.setTimer, clearTimer: this.deps.clearTimer });
    this.signaling.connect();
  }

  /** Leaves for good: no reconnect until join() is called again. */
  leave() {
    this.stopSocket();
    this.closePeer();
    this.ice.stop();
    this.update({ phase: 'ended', link: 'idle', self: null, host: null, control: null, members: [], sharing: null,
      notice: null, error: null }, 'leave');
  }

  stopSocket() {
    const signaling = this.signaling;
    this.signaling = null;
    signaling?.close();
  }

  async socketOpen() {
    this.update({ link: 'connected' }, 'link');
    // Fresh TURN credentials before every hello: a reconnect may come hours later.
    if (this.ice.pending) await this.ice.pending;
    else if (this.ice.stale) await this.ice.refresh();
    const { room, token, pin, name } = this.state;
    this.send(P.viewerHello({ room, token, pin, name }));
  }

  socketClosed({ final }) {
    this.closePeer();
    // The next socket is a new peer: no control until its own "joined" says so.
    const patch = { self: null, control: null, link: final ? 'idle' : 'reconnecting' };
    if (final && this.state.phase !== 'ended') patch.phase = 'ended';
    this.update(patch, 'link');
  }

  send(message) {
    return this.signaling?.send(message) ?? false;
  }

  sendSignal(data) {
    this.send(P.signal(this.state.host, data));
  }

  /** Sends an input event while this viewer holds control. */
  sendInput(event) {
    if (!this.hasControl) return false;
    return this.send(P.input(event));
  }

  toggleControl() {
    this.send(P.control(this.hasControl ? 'release' : 'request'));
  }

  setQuality(level) {
    this.update({ quality: qualityLevel(level) }, 'quality');
    if (this.state.host) this.sendSignal(P.quality(this.state.quality));
  }

  // ---- Messages from the server ----

  handle(msg) {
    const handler = this.handlers[msg.type];
    if (handler) handler.call(this, msg);
  }

  handlers = {
    [P.MSG.JOINED](msg) {
      this.signaling?.settled();
      this.joinedOnce = true;
      this.update({
        phase: 'joined', self: msg.peer ?? null, host: msg.host ?? null, control: msg.control ?? null,
        members: P.members(msg), name: msg.name ?? this.state.name, error: null,
        sharing: null, notice: msg.host ? TEXT.waitingShare : TEXT.waitingHost,
      }, 'joined');
      if (msg.host) this.sendSignal(P.request());
      if (this.state.quality !== 'auto' && msg.host) this.sendSignal(P.quality(this.state.quality));
    },
    [P.MSG.HOST_JOINED](msg) {
      this.closePeer();
      this.update({ host: msg.peer ?? null, control: msg.control ?? null, members: P.members(msg), sharing: null,
        notice: TEXT.waitingShare }, 'host');
      this.sendSignal(P.request());
      if (this.state.quality !== 'auto') this.sendSignal(P.quality(this.state.quality));
    },
    [P.MSG.VIEWER_JOINED](msg) {
      this.update({ members: P.members(msg), control: msg.control ?? this.state.control }, 'members');
    },
    [P.MSG.PEER_LEFT](msg) {
      const patch = { members: P.members(msg) };
      if ('control' in msg) patch.control = msg.control ?? null;
      if (msg.role === P.ROLE.HOST) {
        this.closePeer();
        Object.assign(patch, { host: null, control: null, sharing: null, notice: TEXT.hostLeft });
      }
      this.update(patch, msg.role === P.ROLE.HOST ? 'host' : 'members');
    },
    [P.MSG.CONTROL](msg) {
      this.update({ control: msg.owner ?? null }, 'control');
      if (msg.denied) this.onFlash(msg.owner && msg.owner === this.state.host ? 'The host is in control' : 'Another viewer is in control');
    },
    [P.MSG.SIGNAL](msg) {
      this.signals.push(() => this.processSignal(msg.from, msg.data));
    },
    [P.MSG.ERROR](msg) {
      const error = { code: String(msg.code ?? 'error'), message: String(msg.message ?? msg.code ?? 'error') };
      if (error.code === P.ERROR.NO_HOST || (error.code === P.ERROR.NO_ROOM && this.joinedOnce)) {
        // The server came back without our room yet: its host may be on its way.
        this.update({ phase: 'waiting', notice: TEXT.waitingHost, error: null }, 'error');
        return;
      }
      if (this.state.phase === 'joined') {
        this.update({ error }, 'error');
        return;
      }
      // A refused hello: reconnecting would only be refused again.
      this.stopSocket();
      this.ice.stop();
      this.update({ phase: 'ended', link: 'idle', error }, 'error');
    },
  };

  // ---- The peer connection from the host ----

  async processSignal(from, data) {
    if (!data || typeof data !== 'object') return;
    // Only the room's host may send this page a picture or say whether it shares.
    if (P.FROM_HOST_ONLY.has(data.kind) && (this.state.host === null || from !== this.state.host)) return;
    if (data.kind === P.KIND.OFFER) await this.answerOffer(from, data.sdp);
    else if (data.kind === P.KIND.ICE && data.candidate) await this.addCandidate(data.candidate);
    else if (data.kind === P.KIND.SHARING) this.sharingChanged(data.active === true);
  }

  sharingChanged(active) {
    if (!active) this.closePeer();
    // "Stopped" only after sharing was seen: a phone that joins first is told to wait.
    const stopped = this.state.sharing === true || this.state.notice === TEXT.stoppedShare;
    const idle = stopped ? TEXT.stoppedShare : TEXT.waitingShare;
    const notice = active ? (this.state.streaming ? null : TEXT.starting) : idle;
    this.update({ sharing: active, notice }, 'sharing');
  }

  async makePeer() {
    const iceServers = await this.ice.servers();
    // No candidate pool: this connection answers an offer at once, so a pool gains
    // nothing, and with one Chromium now and then never reports a local candidate.
    const pc = new this.deps.RTCPeerConnection({ iceServers });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate) this.sendSignal(P.ice(e.candidate.toJSON()));
    };
    pc.ontrack = (e) => {
      if (this.pc !== pc) return;
      this.update({ streaming: true, notice: null }, 'stream');
      this.onStream(e.streams?.[0] ?? null, e.track);
    };
    pc.onconnectionstatechange = () => this.connectionState(pc);
    return pc;
  }

  connectionState(pc) {
    if (this.pc !== pc) return;
    const connection = pc.connectionState;
    if (connection === 'connected' && this.state.notice === TEXT.lost) this.update({ notice: null }, 'stream');
    if (connection !== 'failed' && connection !== 'disconnected') return;
    this.closePeer();
    this.update({ notice: TEXT.lost }, 'stream');
    this.deps.setTimer(() => {
      if (this.state.phase === 'joined' && this.state.host) this.sendSignal(P.request());
    }, REQUEST_AGAIN_MS);
  }

  closePeer() {
    this.pendingIce = [];
    const pc = this.pc;
    this.pc = null;
    pc?.close();
    if (this.state.streaming) {
      this.state.streaming = false;
      this.onStream(null);
    }
  }

  async answerOffer(from, sdp) {
    // An offer from a new host connection replaces ours, even before ours has noticed
    // that it is dead.
    const current = this.pc?.remoteDescription;
    if (current && sdpSessionId(sdp?.sdp) !== sdpSessionId(current.sdp)) this.closePeer();
    const open = this.pc && this.pc.signalingState !== 'closed';
    const pc = open ? this.pc : await this.makePeer();
    // The host may offer twice on one connection (for the join and for the request):
    // only the first is answered.
    if (pc.signalingState !== 'stable' || pc.remoteDescription) return;
    try {
      await pc.setRemoteDescription(sdp);
      await pc.setLocalDescription(await pc.createAnswer());
      this.send(P.signal(from, P.answer(pc.localDescription.toJSON())));
      const queued = this.pendingIce;
      this.pendingIce = [];
      for (const candidate of queued) await pc.addIceCandidate(candidate).catch(() => {});
    } catch (err) {
      this.update({ notice: `Handshake failed: ${err.message}` }, 'stream');
    }
  }

  async addCandidate(candidate) {
    const pc = this.pc;
    if (!pc || pc.signalingState === 'closed' || !pc.remoteDescription) {
      this.pendingIce.push(candidate);
      return;
    }
    // Candidates of an earlier negotiation fail here; they are stale, not errors.
    await pc.addIceCandidate(candidate).catch(() => {});
  }
}
