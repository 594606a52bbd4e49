import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HostSession } from '../../../bundle/web/js/host-core.js';
import { fakeTimers, fakeWebSocketClass, settle } from './fakes.mjs';

function memoryStorage() {
  const data = new Map();
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, String(v)) };
}

function host(storage, log = () => {}) {
  const timers = fakeTimers();
  const { FakeSocket, sockets } = fakeWebSocketClass();
  const session = new HostSession({
    socketUrl: 'ws://x/ws', token: 'tok', WebSocket: FakeSocket, RTCPeerConnection: class {},
    fetch: async () => ({ ok: true, json: async () => ({ ice_servers: [] }) }), storage, log,
    setTimer: timers.setTimer, clearTimer: timers.clearTimer,
  });
  session.start();
  sockets.at(-1).open();
  return { session, sockets, timers };
}

const members = [{ peer: 'H', role: 'host', name: 'Host' }, { peer: 'V1', role: 'viewer', name: 'Anna' }];

test('a host says hello with the room and PIN it held, across reloads and reconnects', async () => {
  const storage = memoryStorage();
  const first = host(storage);
  assert.deepEqual(first.sockets[0].sent[0], { type: 'hello', role: 'host', token: 'tok' });
  first.sockets[0].receive({ type: 'room', room: 'ABC123', pin: '123456', peer: 'H', control: null, viewers: 0,
    members: [members[0]] });
  // The server goes away: the next socket asks for the same room.
  first.sockets[0].drop(1006);
  first.timers.next();
  first.sockets[1].open();
  assert.deepEqual(first.sockets[1].sent[0], { type: 'hello', role: 'host', token: 'tok', room: 'ABC123', pin: '123456' });
  // A reloaded page (same tab storage) does the same.
  const reloaded = host(storage);
  assert.deepEqual(reloaded.sockets[0].sent[0], { type: 'hello', role: 'host', token: 'tok', room: 'ABC123', pin: '123456' });
  // Garbage in the storage is not sent.
  storage.setItem('rd-host-room', '{"room":"no good","pin":"12"}');
  assert.deepEqual(host(storage).sockets[0].sent[0], { type: 'hello', role: 'host', token: 'tok' });
});

test('viewers of a room taken over hear whether the host shares; take and remove go to the server', async () => {
  const { session, sockets } = host(memoryStorage());
  const socket = sockets[0];
  socket.receive({ type: 'room', room: 'ABC123', pin: '123456', peer: 'H', control: 'V1', viewers: 1, members });
  await settle();
  assert.deepEqual(socket.sent.at(-1), { type: 'signal', to: 'V1', data: { kind: 'sharing', active: false } });
  assert.deepEqual(session.viewers.map((v) => v.name), ['Anna']);
  session.take();
  session.kick('V1');
  session.grant('V1');
  assert.deepEqual(socket.sent.slice(-3), [
    { type: 'control', action: 'take' }, { type: 'kick', target: 'V1' }, { type: 'control', action: 'grant', target: 'V1' },
  ]);
  socket.receive({ type: 'peer-left', peer: 'V1', role: 'viewer', viewers: 0, control: null, members: [members[0]] });
  assert.deepEqual(session.viewers, []);
  assert.equal(session.state.control, null);
});

test('the server\'s word on the screen, heard before or while sharing, paces the capture', async () => {
  const { session, sockets } = host(memoryStorage());
  const socket = sockets[0];
  socket.receive({ type: 'room', room: 'ABC123', pin: '123456', peer: 'H', control: null, viewers: 0, members: [members[0]] });
  socket.receive({ type: 'screen', state: 'still' });
  const applied = [];
  const track = {
    kind: 'video', readyState: 'live', stop() {},
    getConstraints: () => ({}), getSettings: () => ({ displaySurface: 'monitor' }),
    async applyConstraints(c) { applied.push(c.frameRate); },
  };
  session.startStream({ getVideoTracks: () => [track], getTracks: () => [track] });
  try {
    await settle();
    assert.deepEqual(applied.at(-1), { max: 0.5 }, 'still when sharing starts');
    socket.receive({ type: 'screen', state: 'changed' });
    await settle();
    assert.deepEqual(applied.at(-1), { ideal: 60, max: 60 }, 'a change: the full rate at once');
  } finally {
    session.stopStream();
  }
});

/**
 * A video sender that holds to the browser's rules: setParameters takes what the last
 * getParameters returned, refuses a call while an earlier one is unsettled, and settles
 * a little later (at the encoder's next frame).
 */
class RuleKeepingSender {
  constructor() {
    this.track = { kind: 'video', getSettings: () => ({ width: 1920, height: 1080 }) };
    this.params = { encodings: [{}] };
    this.fetched = false;
    this.busy = false;
  }

  getParameters() {
    this.fetched = true;
    return structuredClone(this.params);
  }

  setParameters(params) {
    if (this.busy || !this.fetched) return Promise.reject(new Error('InvalidStateError'));
    this.busy = true;
    this.fetched = false;
    return new Promise((resolve) => {
      setTimeout(() => {
        this.params = params;
        this.busy = false;
        resolve();
      }, 5);
    });
  }
}

test('quality levels asked for in a row reach the encoder, the last one last', async () => {
  const logged = [];
  const { session, sockets } = host(memoryStorage(), (text) => logged.push(text));
  const socket = sockets[0];
  socket.receive({ type: 'room', room: 'ABC123', pin: '123456', peer: 'H', control: null, viewers: 1, members });
  const sender = new RuleKeepingSender();
  session.peers.set('V1', { getSenders: () => [sender], close() {} });
  for (const level of ['low', 'high', 'medium']) socket.receive({ type: 'signal', from: 'V1', data: { kind: 'quality', level } });
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(logged.filter((line) => line.includes('failed')), []);
  assert.deepEqual(sender.params.encodings[0], { maxBitrate: 900000, maxFramerate: 20, scaleResolutionDownBy: 1.5 });
});
