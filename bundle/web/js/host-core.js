// The host's session: the signaling socket, the room (code, PIN, members, who holds
// control), the captured stream and one peer connection per viewer. It owns this state
// alone and reports every change through one callback; the page's UI (host.js) only
// reacts. The browser's WebSocket, RTCPeerConnection, fetch and sessionStorage come in
// as dependencies.
import * as P from './lib/protocol.js';
import { IceCache, describeIceServers, sameIceUrls, fetchStatus } from './lib/ice.js';
import { encodingLimits, qualityLevel } from './lib/quality.js';
import { Pacer, START_RATE_KBPS, preferCodecs, senderTuning, tuneTrack, withStartRate } from './lib/encoding.js';
import { SerialQueue, Signaling } from './lib/signaling.js';

const DROPPING_STATES = new Set(['failed', 'closed', 'disconnected']);
const ROOM_KEY = 'rd-host-room';

function initialState() {
  return {
    link: 'idle', room: null, pin: null, self: null, members: [], control: null,
    sharing: false, error: null, status: null,
  };
}

export class HostSession {
  /**
   * deps: socketUrl, token, WebSocket, RTCPeerConnection, fetch, storage (sessionStorage
   * or null), log(text), setTimer/clearTimer. onChange(state, what) hears every change.
   */
  constructor(deps, { onChange = () => {} } = {}) {
    this.deps = {
      log: () => {}, storage: null, setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (id) => clearTimeout(id),
      ...deps,
    };
    this.onChange = onChange;
    this.state = initialState();
    this.stream = null;
    this.peers = new Map(); // viewer id -> RTCPeerConnection
    this.pacer = null;
    this.screenState = null; // the server's last word on the screen: "changed", "still" or null
    this.offerQueues = new Map(); // viewer id -> SerialQueue
    this.quality = new Map(); // viewer id -> level
    this.limitsApplied = new WeakMap(); // RTCPeerConnection -> its last setParameters, settled or not
    this.signals = new SerialQueue((err) => this.deps.log(`signal failed: ${err.message}`));
    this.iceList = [];
    this.iceLogged = false;
    this.ice = new IceCache({
      fetchStatus: () => this.fetchStatus(),
      onChange: (list, status) => this.statusChanged(list, status),
      setTimer: this.deps.setTimer,
      clearTimer: this.deps.clearTimer,
    });
    this.signaling = new Signaling(this.deps.socketUrl, {
      onConnecting: () => this.update({ link: this.state.link === 'reconnecting' ? 'reconnecting' : 'connecting' }, 'link'),
      onOpen: () => {
        this.update({ link: 'connected' }, 'link');
        this.send(P.hostHello({ token: this.deps.token, ...this.remembered() }));
      },
      onClose: ({ final }) => {
        this.closeAllPeers();
        this.update({ link: final ? 'idle' : 'reconnecting' }, 'link');
      },
      onError: () => this.deps.log('websocket error'),
      onMessage: (msg) => this.handle(msg),
    }, { WebSocket: this.deps.WebSocket, setTimer: this.deps.setTimer, clearTimer: this.deps.clearTimer });
  }

  get viewers() {
    return this.state.members.filter((m) => m.role === P.ROLE.VIEWER);
  }

  update(patch, what) {
    Object.assign(this.state, patch);
    this.onChange(this.state, what);
  }

  start() {
    this.ice.start();
    this.ice.refresh();
    this.signaling.connect();
  }

  close() {
    this.signaling.close();
    this.ice.stop();
    this.stopStream();
  }

  send(message) {
    return this.signaling.send(message);
  }

  sendSignal(to, data) {
    this.send(P.signal(to, data));
  }

  // ---- The room this host held (kept across reloads and server restarts) ----

  remembered() {
    try {
      const saved = JSON.parse(this.deps.storage?.getItem(ROOM_KEY) ?? 'null');
      return saved && typeof saved === 'object' ? { room: saved.room, pin: saved.pin } : {};
    } catch {
      return {};
    }
  }

  remember(room, pin) {
    try {
      this.deps.storage?.setItem(ROOM_KEY, JSON.stringify({ room, pin }));
    } catch {
      // No storage: a restarted server gives this host a new code.
    }
  }

  // ---- Control and membership ----

  take() {
    this.send(P.control('take'));
  }

  release() {
    this.send(P.control('release'));
  }

  grant(viewer) {
    this.send(P.control('grant', viewer));
  }

  kick(viewer) {
    this.send(P.kick(viewer));
  }

  // ---- Messages ----

  handle(msg) {
    const handler = this.handlers[msg.type];
    if (handler) handler.call(this, msg);
  }

  handlers = {
    [P.MSG.ROOM](msg) {
      this.signaling.settled();
      this.remember(msg.room, msg.pin ?? null);
      this.update({ room: msg.room, pin: msg.pin ?? null, self: msg.peer ?? null, members: P.members(msg),
        control: msg.control ?? null, error: null }, 'room');
      this.deps.log(`room ${msg.room} open`);
      // Viewers that stayed in a room this host took over: tell them and offer.
      for (const viewer of this.viewers) this.greet(viewer.peer);
    },
    [P.MSG.VIEWER_JOINED](msg) {
      this.update({ members: P.members(msg), control: msg.control ?? this.state.control }, 'members');
      this.deps.log(`${msg.name ?? 'viewer'} (${msg.peer}) joined`);
      this.greet(msg.peer);
    },
    [P.MSG.PEER_LEFT](msg) {
      this.dropPeer(msg.peer);
      this.update({ members: P.members(msg), control: 'control' in msg ? msg.control ?? null : this.state.control }, 'members');
      this.deps.log(`${msg.role} ${msg.peer} left`);
    },
    [P.MSG.SIGNAL](msg) {
      this.signals.push(() => this.processSignal(msg.from, msg.data));
    },
    [P.MSG.CONTROL](msg) {
      this.update({ control: msg.owner ?? null }, 'control');
    },
    [P.MSG.SCREEN](msg) {
      // The server watches this desktop: whether its picture changes or is still.
      this.screenState = msg.state;
      this.pacer?.screen(msg.state);
    },
    [P.MSG.ERROR](msg) {
      this.deps.log(`error: ${msg.code} - ${msg.message}`);
      this.update({ error: { code: String(msg.code), message: String(msg.message ?? msg.code) } }, 'error');
    },
  };

  /** A viewer that joined (or stayed): whether we share, and the picture if we do. */
  greet(viewer) {
    this.sendSignal(viewer, P.sharing(this.stream !== null));
    if (this.stream) this.offerTo(viewer);
  }

  // ---- The stream ----

  startStream(stream) {
    this.stream = stream;
    const [track] = stream.getVideoTracks();
    if (track) {
      tuneTrack(track);
      // A still screen is captured slowly, a changing one at the viewers' highest rate.
      this.pacer = new Pacer(track, () => this.peers.values(), () => this.quality.values(), { hint: this.screenState });
    }
    this.update({ sharing: true }, 'sharing');
    // Every viewer of the room gets the stream now, a peer connection of its own.
    for (const viewer of this.viewers) this.greet(viewer.peer);
  }

  stopStream() {
    if (!this.stream) return;
    for (const track of this.stream.getTracks()) track.stop();
    this.pacer?.stop();
    this.pacer = null;
    this.stream = null;
    this.closeAllPeers();
    for (const viewer of this.viewers) this.sendSignal(viewer.peer, P.sharing(false));
    this.update({ sharing: false }, 'sharing');
  }

  // ---- Status and ICE list ----

  fetchStatus() {
    return fetchStatus(this.deps.fetch, this.deps.token);
  }

  statusChanged(list, status) {
    if (!this.iceLogged) {
      this.deps.log(describeIceServers(list));
      this.iceLogged = true;
    }
    const changed = !sameIceUrls(list, this.iceList);
    this.iceList = list;
    if (changed && this.peers.size > 0) {
      this.deps.log('ICE configuration changed, rebuilding peers');
      this.closeAllPeers();
      for (const viewer of this.viewers) this.greet(viewer.peer);
    } else {
      for (const pc of this.peers.values()) {
        try {
          pc.setConfiguration?.({ ...pc.getConfiguration(), iceServers: list });
        } catch {
          // Closed meanwhile.
        }
      }
    }
    this.update({ status }, 'status');
  }

  // ---- Peer connections ----

  async peerFor(id) {
    const live = (pc) => pc && pc.signalingState !== 'closed';
    if (live(this.peers.get(id))) return this.peers.get(id);
    const iceServers = await this.ice.servers();
    if (live(this.peers.get(id))) return this.peers.get(id);
    const pc = new this.deps.RTCPeerConnection({ iceServers, iceCandidatePoolSize: 2 });
    this.peers.set(id, pc);
    pc.onicecandidate = (e) => {
      if (e.candidate) this.sendSignal(id, P.ice(e.candidate.toJSON()));
    };
    pc.onconnectionstatechange = () => {
      this.deps.log(`peer ${id}: ${pc.connectionState}`);
      if (DROPPING_STATES.has(pc.connectionState) && this.peers.get(id) === pc) this.dropPeer(id);
    };
    return pc;
  }

  dropPeer(id) {
    const pc = this.peers.get(id);
    this.peers.delete(id);
    this.offerQueues.delete(id);
    this.quality.delete(id);
    pc?.close();
  }

  closeAllPeers() {
    for (const id of [...this.peers.keys()]) this.dropPeer(id);
  }

  // Offers to one viewer run one after another, so a request and a "viewer-joined"
  // arriving together make one offer, not two that collide.
  offerTo(id) {
    if (!this.offerQueues.has(id)) {
      this.offerQueues.set(id, new SerialQueue((err) => this.deps.log(`offer to ${id} failed: ${err.message}`)));
    }
    return this.offerQueues.get(id).push(() => this.negotiate(id));
  }

  async negotiate(id) {
    const stream = this.stream;
    if (!stream) return;
    const pc = await this.peerFor(id);
    // A new viewer's first pictures come at the full rate, however still the screen.
    this.pacer?.wake();
    const sending = new Set(pc.getSenders().map((s) => s.track).filter(Boolean));
    let added = false;
    for (const track of stream.getTracks()) {
      if (sending.has(track)) continue;
      const sender = pc.addTrack(track, stream);
      if (track.kind === 'video') preferCodecs(pc, sender);
      added = true;
    }
    if (pc.signalingState !== 'stable') return;
    if (!added && pc.connectionState === 'connected') return;
    try {
      await pc.setLocalDescription(await pc.createOffer());
      this.applyQuality(id);
      this.sendSignal(id, P.offer(pc.localDescription.toJSON()));
      this.deps.log(`offer sent to ${id}`);
    } catch (err) {
      this.deps.log(`offer to ${id} failed: ${err.message}`);
      this.dropPeer(id);
    }
  }

  // setParameters can take a while to settle (until the encoder's next frame, on a
  // still screen): it is not awaited, so one slow viewer never holds up the queue. A
  // sender refuses a second call while the first is unsettled, so the calls for one
  // connection follow each other, each with the level asked for last.
  applyQuality(id) {
    const level = this.quality.get(id) ?? 'auto';
    const pc = this.peers.get(id);
    if (pc) {
      const settled = this.limitsApplied.get(pc) ?? Promise.resolve();
      const next = settled.then(() => this.setLimits(id, pc))
        .catch((err) => this.deps.log(`quality for ${id} failed: ${err.message}`));
      this.limitsApplied.set(pc, next);
    }
    this.deps.log(`viewer ${id} quality: ${level}`);
  }

  async setLimits(id, pc) {
    if (this.peers.get(id) !== pc) return; // dropped meanwhile
    const level = this.quality.get(id) ?? 'auto';
    for (const sender of pc.getSenders()) {
      if (sender.track?.kind !== 'video') continue;
      const { width, height } = sender.track.getSettings();
      const params = sender.getParameters();
      if (!params.encodings?.length) params.encodings = [{}];
      Object.assign(params.encodings[0], encodingLimits(width, height, level));
      Object.assign(params, senderTuning());
      await sender.setParameters(params);
    }
  }

  async processSignal(from, data) {
    if (!data || typeof data !== 'object' || Array.isArray(data)) return;
    try {
      await this.processPayload(from, data);
    } catch (err) {
      this.deps.log(`signal from ${from} failed: ${err.message}`);
    }
  }

  async processPayload(from, data) {
    if (data.kind === P.KIND.REQUEST) {
      // A viewer asks again after losing its connection: ours, whose handshake was
      // complete, is of no use any more even if it has not noticed yet. (On joining,
      // the request finds at most an offer still waiting for its answer, kept.)
      const pc = this.peers.get(from);
      if (pc?.signalingState === 'stable' && pc.remoteDescription) this.dropPeer(from);
      this.sendSignal(from, P.sharing(this.stream !== null));
      return this.offerTo(from);
    }
    if (data.kind === P.KIND.QUALITY) {
      this.quality.set(from, qualityLevel(data.level));
      this.applyQuality(from);
      return undefined;
    }
    const pc = this.peers.get(from);
    if (!pc || pc.signalingState === 'closed') return undefined;
    if (data.kind === P.KIND.ANSWER) {
      if (pc.signalingState === 'have-local-offer') {
        await pc.setRemoteDescription({ ...data.sdp, sdp: withStartRate(data.sdp?.sdp, START_RATE_KBPS) });
      }
    } else if (data.kind === P.KIND.ICE && data.candidate) {
      if (pc.remoteDescription) await pc.addIceCandidate(data.candidate);
    }
    return undefined;
  }
}
