import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TEXT, ViewerSession } from '../../../bundle/web/js/viewer-core.js';
import { fakePeerClass, fakeTimers, fakeWebSocketClass, settle } from './fakes.mjs';

const OFFER = { type: 'offer', sdp: 'v=0\r\no=- 42 1 IN IP4 0.0.0.0\r\n' };

/** A session that joined room ABC123 whose host is H; V2 is another viewer. */
async function joined() {
  const timers = fakeTimers();
  const { FakeSocket, sockets } = fakeWebSocketClass();
  const { FakePeer, peers } = fakePeerClass();
  const session = new ViewerSession({
    socketUrl: 'ws://x/ws', WebSocket: FakeSocket, RTCPeerConnection: FakePeer,
    fetch: async () => ({ ok: true, json: async () => ({ ice_servers: [] }) }),
    setTimer: timers.setTimer, clearTimer: timers.clearTimer,
  });
  session.join({ room: 'abc123', token: 't' });
  const socket = sockets[0];
  socket.open();
  await settle();
  assert.deepEqual(socket.sent[0], { type: 'hello', role: 'viewer', room: 'ABC123', token: 't' });
  socket.receive({ type: 'joined', peer: 'ME', host: 'H', control: null, name: 'Viewer 1',
    members: [{ peer: 'H', role: 'host', name: 'Host' }, { peer: 'ME', role: 'viewer', name: 'Viewer 1' },
      { peer: 'V2', role: 'viewer', name: 'Viewer 2' }] });
  return { session, socket, peers, sockets };
}

const signal = (socket, from, data) => socket.receive({ type: 'signal', from, data });

test('the viewer takes offers, candidates and sharing news from its host only', async () => {
  const { session, socket, peers } = await joined();
  assert.deepEqual(socket.sent.at(-1), { type: 'signal', to: 'H', data: { kind: 'request' } });
  assert.equal(session.state.notice, TEXT.waitingShare);

  // Another viewer of the room sends an offer, a candidate and "not sharing": ignored.
  signal(socket, 'V2', { kind: 'offer', sdp: OFFER });
  signal(socket, 'V2', { kind: 'sharing', active: false });
  await settle();
  assert.equal(peers.length, 0, 'no connection for an offer from another viewer');
  assert.equal(session.state.sharing, null);
  assert.ok(!socket.sent.some((m) => m.data?.kind === 'answer'));

  // The host's own offer is answered, to the host.
  signal(socket, 'H', { kind: 'sharing', active: true });
  signal(socket, 'H', { kind: 'offer', sdp: OFFER });
  await settle();
  assert.equal(peers.length, 1);
  assert.deepEqual(peers[0].remoteDescription, OFFER);
  assert.deepEqual(socket.sent.at(-1), { type: 'signal', to: 'H', data: { kind: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n' } } });
  signal(socket, 'V2', { kind: 'ice', candidate: { candidate: 'bogus' } });
  signal(socket, 'H', { kind: 'ice', candidate: { candidate: 'real' } });
  await settle();
  assert.deepEqual(peers[0].candidates, [{ candidate: 'real' }]);
});

test('sharing news and the host coming and going set what the picture area says', async () => {
  const { session, socket, peers } = await joined();
  signal(socket, 'H', { kind: 'sharing', active: true });
  signal(socket, 'H', { kind: 'offer', sdp: OFFER });
  await settle();
  signal(socket, 'H', { kind: 'sharing', active: false });
  await settle();
  assert.equal(session.state.notice, TEXT.stoppedShare);
  assert.equal(peers[0].signalingState, 'closed', 'the frozen picture goes');

  socket.receive({ type: 'peer-left', peer: 'H', role: 'host', control: null, members: [] });
  assert.equal(session.state.host, null);
  assert.equal(session.state.notice, TEXT.hostLeft);
  // A new host takes the room over: the viewer asks it for the picture.
  socket.receive({ type: 'host-joined', peer: 'H2', control: null, viewers: 1,
    members: [{ peer: 'H2', role: 'host', name: 'Host' }, { peer: 'ME', role: 'viewer', name: 'Viewer 1' }] });
  assert.equal(session.state.host, 'H2');
  assert.deepEqual(socket.sent.at(-1), { type: 'signal', to: 'H2', data: { kind: 'request' } });
  signal(socket, 'H', { kind: 'offer', sdp: OFFER });
  await settle();
  assert.equal(peers.length, 1, 'the old host is a stranger now');
});

test('refusals end the session or wait for the host, as the error says', async () => {
  // A wrong PIN ends it (the server closes the socket as final): no reconnect.
  const timers = fakeTimers();
  const { FakeSocket, sockets } = fakeWebSocketClass();
  const session = new ViewerSession({
    socketUrl: 'ws://x/ws', WebSocket: FakeSocket, RTCPeerConnection: class {},
    fetch: async () => ({ ok: true, json: async () => ({}) }), setTimer: timers.setTimer, clearTimer: timers.clearTimer,
  });
  session.join({ room: 'ABC123', pin: '123456', name: 'Ann' });
  sockets[0].open();
  await settle();
  assert.deepEqual(sockets[0].sent[0], { type: 'hello', role: 'viewer', room: 'ABC123', pin: '123456', name: 'Ann' });
  sockets[0].receive({ type: 'error', code: 'bad-pin', message: 'Wrong PIN' });
  sockets[0].drop(4003);
  assert.equal(session.state.phase, 'ended');
  assert.deepEqual(session.state.error, { code: 'bad-pin', message: 'Wrong PIN' });
  assert.ok(!timers.next() || sockets.length === 1, 'no new socket');
  assert.equal(sockets.length, 1);

  // A room that vanished after joining (a server restart) is waited for.
  const j = await joined();
  j.sockets[0].drop(1006);
  assert.equal(j.session.state.link, 'reconnecting');
  assert.equal(j.session.state.self, null);
});

test('after leaving, joining again opens a fresh socket', async () => {
  const { session, sockets } = await joined();
  session.leave();
  assert.equal(session.state.phase, 'ended');
  assert.equal(sockets[0].readyState, 3);
  session.join({ room: 'ABC123', token: 't' });
  assert.equal(sockets.length, 2);
  sockets[1].open();
  await settle();
  assert.equal(sockets[1].sent[0].type, 'hello');
});

test('a phone that joins before the host shares is told to wait, not that sharing stopped', async () => {
  const { session, socket } = await joined();
  signal(socket, 'H', { kind: 'sharing', active: false });
  await settle();
  assert.equal(session.state.notice, TEXT.waitingShare);
  signal(socket, 'H', { kind: 'sharing', active: true });
  signal(socket, 'H', { kind: 'sharing', active: false });
  signal(socket, 'H', { kind: 'sharing', active: false });
  await settle();
  assert.equal(session.state.notice, TEXT.stoppedShare);
});
