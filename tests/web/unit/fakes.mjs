// Fakes for the pages' cores under Node: a WebSocket the test opens, feeds and closes by
// hand, a timer queue with a clock, and a peer connection that records what it is told.

/** Fake timers: `run()` fires the earliest due timer; `delays` records every request. */
export function fakeTimers() {
  const t = {
    now: 0,
    timers: [],
    delays: [],
    setTimer(fn, ms) {
      const timer = { fn, at: t.now + ms };
      t.timers.push(timer);
      t.delays.push(ms);
      return timer;
    },
    clearTimer(timer) {
      t.timers = t.timers.filter((x) => x !== timer);
    },
    /** Fires the next timer (advancing the clock); false when none is pending. */
    next() {
      const due = [...t.timers].sort((a, b) => a.at - b.at)[0];
      if (!due) return false;
      t.timers = t.timers.filter((x) => x !== due);
      t.now = due.at;
      due.fn();
      return true;
    },
  };
  return t;
}

/** A WebSocket class whose instances land in `sockets`. */
export function fakeWebSocketClass() {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
    }

    send(text) {
      this.sent.push(JSON.parse(text));
    }

    close() {
      this.readyState = 3;
    }

    // Test side.
    open() {
      this.readyState = 1;
      this.onopen?.();
    }

    receive(message) {
      this.onmessage?.({ data: JSON.stringify(message) });
    }

    drop(code = 1006) {
      this.readyState = 3;
      this.onclose?.({ code });
    }
  }
  return { FakeSocket, sockets };
}

/** A peer connection that answers with a fixed SDP and records what it was given. */
export function fakePeerClass() {
  const peers = [];
  class FakePeer {
    constructor(config) {
      this.config = config;
      this.signalingState = 'stable';
      this.remoteDescription = null;
      this.localDescription = null;
      this.candidates = [];
      peers.push(this);
    }

    async setRemoteDescription(sdp) {
      this.remoteDescription = sdp;
      this.signalingState = 'have-remote-offer';
    }

    async createAnswer() {
      return { type: 'answer', sdp: 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n' };
    }

    async setLocalDescription(sdp) {
      this.localDescription = { ...sdp, toJSON: () => sdp };
      this.signalingState = 'stable';
    }

    async addIceCandidate(candidate) {
      this.candidates.push(candidate);
    }

    getConfiguration() {
      return this.config;
    }

    setConfiguration(config) {
      this.config = config;
    }

    close() {
      this.signalingState = 'closed';
    }
  }
  return { FakePeer, peers };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((r) => setTimeout(r, 0));
