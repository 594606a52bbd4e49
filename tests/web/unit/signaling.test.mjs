import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RECONNECT_MAX_MS, Signaling } from '../../../bundle/web/js/lib/signaling.js';
import { fakeTimers, fakeWebSocketClass } from './fakes.mjs';

function harness() {
  const timers = fakeTimers();
  const { FakeSocket, sockets } = fakeWebSocketClass();
  const closes = [];
  const signaling = new Signaling('ws://x/ws', { onClose: (info) => closes.push(info) },
    { WebSocket: FakeSocket, setTimer: timers.setTimer, clearTimer: timers.clearTimer });
  return { timers, sockets, closes, signaling };
}

test('a socket the server drops is opened again after a doubling delay capped at 8 s', () => {
  const h = harness();
  h.signaling.connect();
  // Each new socket opens (the server accepts) and is dropped again (it refuses the hello).
  for (let i = 0; i < 8; i += 1) {
    h.sockets.at(-1).open();
    h.sockets.at(-1).drop(4004);
    assert.ok(h.timers.next(), 'a retry is scheduled');
  }
  assert.deepEqual(h.timers.delays, [500, 1000, 2000, 4000, 8000, 8000, 8000, 8000]);
  assert.equal(RECONNECT_MAX_MS, 8000);
  assert.equal(h.sockets.length, 9);
  // Once the page has joined, the next loss is retried at the shortest delay.
  h.sockets.at(-1).open();
  h.signaling.settled();
  h.sockets.at(-1).drop();
  assert.equal(h.timers.delays.at(-1), 500);
});

test('the close of a replaced socket changes nothing: no retry, the new socket stays', () => {
  const h = harness();
  h.signaling.connect();
  const old = h.sockets[0];
  old.open();
  h.signaling.restart();
  const fresh = h.sockets[1];
  fresh.open();
  old.drop(); // the old socket's close arrives late
  assert.equal(h.timers.timers.length, 0, 'no retry scheduled');
  assert.equal(h.signaling.socket, fresh);
  assert.deepEqual(h.closes, []);
  assert.ok(h.signaling.send({ type: 'ping' }));
  assert.deepEqual(fresh.sent, [{ type: 'ping' }]);
  // After close(), the current socket's close is not retried either.
  h.signaling.close();
  fresh.drop();
  assert.equal(h.timers.timers.length, 0);
});

test('removed and refused sockets are final; "not there" is retried', () => {
  const cases = [[4001, true], [4003, true], [4004, false], [1006, false], [1000, false]];
  for (const [code, final] of cases) {
    const h = harness();
    h.signaling.connect();
    h.sockets[0].open();
    h.sockets[0].drop(code);
    assert.deepEqual(h.closes, [{ code, final }], `close ${code}`);
    assert.equal(h.timers.timers.length, final ? 0 : 1, `close ${code}: retry`);
    h.signaling.connect();
    assert.equal(h.sockets.length, final ? 1 : 2, `close ${code}: connect() after a final close`);
  }
});
