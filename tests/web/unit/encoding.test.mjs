import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as tick } from 'node:timers/promises';
import { IdleDetector, PACING, activeFrameRate, orderCodecs, startPacing } from '../../../bundle/web/js/lib/encoding.js';

const codec = (mimeType, sdpFmtpLine = '') => ({ mimeType, sdpFmtpLine, clockRate: 90000 });

test('codec order: preferred codecs first with all their profiles, the rest in the browser order', () => {
  const vp8 = codec('video/VP8');
  const vp9 = codec('video/VP9');
  const h264a = codec('video/H264', 'profile-level-id=42001f');
  const h264b = codec('video/h264', 'profile-level-id=42e01f'); // case differs
  const rtx = codec('video/rtx');
  const list = [vp8, rtx, vp9, h264a, h264b];
  const cases = [
    // order, expected result
    [['video/H264'], [h264a, h264b, vp8, rtx, vp9]],
    [['video/VP9', 'video/H264'], [vp9, h264a, h264b, vp8, rtx]],
    [['video/AV1'], null], // not offered: nothing moves
    [['video/VP8'], null], // first already
  ];
  for (const [order, want] of cases) assert.deepEqual(orderCodecs(list, order), want, order.join());
  assert.equal(orderCodecs([], ['video/H264']), null);
  assert.equal(orderCodecs(undefined, ['video/H264']), null);
});

test('idle detector: quiet frames go idle after the hold time, any change or new connection wakes it', () => {
  const { holdMs, quietFrameBytes, changeBytes } = PACING;
  const d = new IdleDetector(0);
  let frames = 0;
  let bytes = 0;
  let now = 0;
  const step = (newFrames, newBytes, ms = 250) => {
    frames += newFrames;
    bytes += newBytes;
    now += ms;
    return d.sample(frames, bytes, now);
  };
  assert.equal(d.sample(0, 0, 0), 'active', 'a first reading is a change');
  // 30 quiet frames a second at their largest.
  while (now < holdMs - 250) assert.equal(step(8, 8 * quietFrameBytes), 'active', `at ${now} ms`);
  assert.equal(step(8, 8 * quietFrameBytes), 'idle');
  // One changed frame among quiet ones in a reading is enough.
  assert.equal(step(8, 7 * quietFrameBytes + quietFrameBytes + changeBytes + 1), 'active');
  while (now < 2 * holdMs + 250) step(1, quietFrameBytes);
  assert.equal(d.sample(frames, bytes, now), 'idle');
  assert.equal(step(1, quietFrameBytes + changeBytes), 'idle', 'exactly the threshold is not a change');
  // A viewer leaves: the summed counters drop, and the next viewer gets a full picture.
  frames = 3;
  bytes = 100;
  assert.equal(step(0, 0), 'active');
});

test('active frame rate: the highest of the viewers levels, auto without viewers', () => {
  const cases = [[[], 60], [['low'], 12], [['low', 'medium'], 20], [['low', 'high'], 60], [['nonsense'], 60]];
  for (const [levels, want] of cases) assert.equal(activeFrameRate(levels), want, levels.join());
});

/** A screen track and one peer whose sender reports the counters in `counters`. */
function fakeSession(counters) {
  const applied = [];
  const track = {
    readyState: 'live',
    failNext: false,
    getConstraints: () => ({ width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30, max: 60 } }),
    async applyConstraints(c) {
      if (track.failNext) {
        track.failNext = false;
        throw new Error('OverconstrainedError');
      }
      applied.push(c);
    },
  };
  const stats = () => new Map([['o', { type: 'outbound-rtp', framesEncoded: counters.frames, bytesSent: counters.bytes }]]);
  const pc = { getSenders: () => [{ track, getStats: async () => stats() }, { track: { kind: 'audio' }, getStats: async () => stats() }] };
  return { track, pc, applied };
}

test('pacing: slows a still screen, keeps the asked size, returns to the level rate on a change', async () => {
  mock.timers.enable({ apis: ['setInterval'] });
  try {
    const counters = { frames: 0, bytes: 0 };
    const { track, pc, applied } = fakeSession(counters);
    let now = 0;
    let levels = ['medium'];
    const stop = startPacing(track, () => [pc], () => levels, PACING, () => now);
    const advance = async (ms, frames = 0, bytes = 0) => {
      counters.frames += frames;
      counters.bytes += bytes;
      now += ms;
      mock.timers.tick(ms);
      for (let i = 0; i < 5; i += 1) await tick();
    };
    await advance(PACING.everyMs);
    assert.deepEqual(applied.at(-1), { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 20, max: 20 } });
    for (let t = 0; t < PACING.holdMs; t += PACING.everyMs) await advance(PACING.everyMs, 5, 5 * 20);
    assert.deepEqual(applied.at(-1), { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { max: PACING.idleFps } });
    const count = applied.length;
    await advance(PACING.everyMs, 1, 20);
    assert.equal(applied.length, count, 'no new constraints while nothing changes');
    levels = ['low', 'high'];
    track.failNext = true;
    await advance(PACING.everyMs, 1, 5000);
    assert.equal(applied.length, count, 'the refused change');
    await advance(PACING.everyMs, 1, 20);
    assert.deepEqual(applied.at(-1).frameRate, { ideal: 60, max: 60 }, 'is made again on the next reading');
    stop();
    await advance(10 * PACING.holdMs, 1, 20);
    assert.deepEqual(applied.at(-1).frameRate, { ideal: 60, max: 60 }, 'stopped pacing changes nothing');
  } finally {
    mock.timers.reset();
  }
});
