import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IceCache, credentialExpiry, iceListStale } from '../../../bundle/web/js/lib/ice.js';
import { fakeTimers } from './fakes.mjs';

const T0 = 1_800_000_000_000; // ms
const turn = (expirySeconds) => ({ urls: 'turn:127.0.0.1:3478', username: `${expirySeconds}:a1b2c3d4`, credential: 'x' });

test('a list goes stale after five minutes or ahead of its TURN credentials expiring', () => {
  const cases = [
    // fetched, now, expiry (ms or null), stale?
    ['never fetched', null, T0, null, true],
    ['no credentials, 4 min old', T0, T0 + 240e3, null, false],
    ['no credentials, 6 min old', T0, T0 + 360e3, null, true],
    ['a 60 s lifetime, 40 s in', T0, T0 + 40e3, T0 + 60e3, false],
    ['a 60 s lifetime, 46 s in (a quarter before expiry)', T0, T0 + 46e3, T0 + 60e3, true],
    ['a day-long lifetime, 4 min in', T0, T0 + 240e3, T0 + 86400e3, false],
    ['a 2 min lifetime, 91 s in (30 s before expiry)', T0, T0 + 91e3, T0 + 120e3, true],
    ['already expired', T0, T0 + 10e3, T0 + 5e3, true],
  ];
  for (const [name, fetched, now, expiry, stale] of cases) assert.equal(iceListStale(fetched, now, expiry), stale, name);
});

test('the expiry is the earliest "<unix seconds>:<user>" of the list', () => {
  assert.equal(credentialExpiry([{ urls: 'stun:x' }]), null);
  assert.equal(credentialExpiry([turn(1_800_000_100), { urls: 'stun:x' }, turn(1_800_000_050)]), 1_800_000_050_000);
  assert.equal(credentialExpiry([{ urls: 'turn:x', username: 'alice' }]), null);
});

test('the cache fetches again on its own before the credentials expire', async () => {
  const timers = fakeTimers();
  timers.now = T0;
  let fetches = 0;
  const seen = [];
  const cache = new IceCache({
    fetchStatus: async () => {
      fetches += 1;
      // Every answer carries credentials valid for 60 s from now.
      return { ice_servers: [turn(Math.floor(timers.now / 1000) + 60)] };
    },
    onChange: (list) => seen.push(list[0].username),
    now: () => timers.now,
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
  });
  cache.start();
  assert.equal((await cache.servers()).length, 1);
  assert.equal(fetches, 1);
  await cache.servers(); // fresh: no second fetch
  assert.equal(fetches, 1);
  for (let i = 0; i < 3; i += 1) {
    timers.next();
    await new Promise((r) => setTimeout(r, 0));
  }
  assert.equal(fetches, 4);
  // Each refresh came before the previous credentials ran out.
  const expiries = seen.map((u) => Number(u.split(':')[0]) * 1000);
  assert.equal(timers.now, T0 + 3 * 45e3);
  for (let i = 1; i < expiries.length; i += 1) assert.ok(expiries[i] - 60e3 < expiries[i - 1]);
  cache.stop();
  assert.equal(timers.timers.length, 0);
});
