import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as tick } from 'node:timers/promises';
import { IdleDetector, PACING, Pacer, activeFrameRate, orderCodecs, withStartRate } from '../../../bundle/web/js/lib/encoding.js';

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

test('start rate: every video codec of an answer gets it once; other lines and other answers stay as they are', () => {
  const answer = (...lines) => ['v=0', 'm=video 9 UDP/TLS/RTP/SAVPF 96 97 102', ...lines, ''].join('\r\n');
  const h264 = 'a=rtpmap:102 H264/90000';
  const h264fmtp = 'a=fmtp:102 packetization-mode=1;profile-level-id=42e01f';
  const cases = [
    // answer, expected
    [answer(h264, h264fmtp), answer(h264, `${h264fmtp};x-google-start-bitrate=1200`)],
    [answer('a=rtpmap:96 VP8/90000', 'a=rtpmap:97 rtx/90000', 'a=fmtp:97 apt=96'),
      answer('a=rtpmap:96 VP8/90000', 'a=fmtp:96 x-google-start-bitrate=1200', 'a=rtpmap:97 rtx/90000', 'a=fmtp:97 apt=96')],
    [answer(h264, `${h264fmtp};x-google-start-bitrate=300`), answer(h264, `${h264fmtp};x-google-start-bitrate=300`)],
    [answer('a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10'), answer('a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10')],
  ];
  for (const [sdp, want] of cases) assert.equal(withStartRate(sdp, 1200), want);
  assert.equal(withStartRate(undefined, 1200), undefined);
  assert.equal(withStartRate(answer(h264), 0), answer(h264));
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
function fakeSession(counters, surface = 'monitor') {
  const applied = [];
  let reads = 0;
  const track = {
    readyState: 'live',
    failNext: false,
    getConstraints: () => ({ width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30, max: 60 } }),
    getSettings: () => ({ displaySurface: surface }),
    async applyConstraints(c) {
      if (track.failNext) {
        track.failNext = false;
        throw new Error('OverconstrainedError');
      }
      applied.push(c);
    },
  };
  const stats = () => {
    reads += 1;
    return new Map([['o', { type: 'outbound-rtp', framesEncoded: counters.frames, bytesSent: counters.bytes }]]);
  };
  const pc = { getSenders: () => [{ track, getStats: async () => stats() }, { track: { kind: 'audio' }, getStats: async () => stats() }] };
  return { track, pc, applied, reads: () => reads };
}

/** A pacer on fake timers: `advance(ms, frames, bytes)` lets time pass as the encoder counts grow. */
function pacedSession({ levels = ['medium'], surface, hint } = {}) {
  const counters = { frames: 0, bytes: 0 };
  const session = fakeSession(counters, surface);
  const clock = { now: 0 };
  session.levels = levels;
  session.pacer = new Pacer(session.track, () => [session.pc], () => session.levels, { clock: () => clock.now, hint });
  session.fps = () => session.applied.at(-1)?.frameRate;
  session.advance = async (ms, frames = 0, bytes = 0) => {
    // In steps of the reading interval, the counters growing evenly.
    const steps = Math.max(1, Math.round(ms / PACING.everyMs));
    for (let i = 0; i < steps; i += 1) {
      counters.frames += frames / steps;
      counters.bytes += bytes / steps;
      clock.now += ms / steps;
      mock.timers.tick(ms / steps);
      for (let j = 0; j < 5; j += 1) await tick();
    }
  };
  return session;
}

async function withTimers(body) {
  mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  try {
    await body();
  } finally {
    mock.timers.reset();
  }
}

test('pacing from statistics: slows a still screen, keeps the asked size, returns to the level rate on a change', () => withTimers(async () => {
  const s = pacedSession({ surface: 'monitor' });
  await s.advance(PACING.everyMs);
  assert.deepEqual(s.applied.at(-1), { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 20, max: 20 } });
  await s.advance(PACING.holdMs, PACING.holdMs / 20, (PACING.holdMs / 20) * 20);
  assert.deepEqual(s.applied.at(-1), { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { max: PACING.idleFps } });
  const count = s.applied.length;
  await s.advance(PACING.everyMs, 1, 20);
  assert.equal(s.applied.length, count, 'no new constraints while nothing changes');
  s.levels = ['low', 'high'];
  s.track.failNext = true;
  await s.advance(PACING.everyMs, 1, 5000);
  assert.equal(s.applied.length, count, 'the refused change');
  await s.advance(PACING.everyMs, 1, 20);
  assert.deepEqual(s.fps(), { ideal: 60, max: 60 }, 'is made again on the next reading');
  s.pacer.stop();
  await s.advance(10 * PACING.holdMs, 1, 20);
  assert.deepEqual(s.fps(), { ideal: 60, max: 60 }, 'stopped pacing changes nothing');
}));

test('pacing from the server: "still" slows the capture and "changed" wakes it at once, without reading statistics meanwhile', () => withTimers(async () => {
  const s = pacedSession({ hint: 'changed' });
  await s.advance(PACING.everyMs);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 });
  await s.advance(10 * PACING.holdMs, 500, 500 * 20);
  assert.equal(s.reads(), 0, 'nothing is read while the screen changes');
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 }, 'quiet statistics do not slow it: the server decides');
  s.pacer.screen('still');
  await s.advance(0);
  assert.deepEqual(s.fps(), { max: PACING.stillFps });
  await s.advance(5 * PACING.stillCheckMs, 5, 5 * 20);
  assert.ok(s.reads() >= 4 && s.reads() <= 6, `read now and then while still (${s.reads()} reads)`);
  assert.deepEqual(s.fps(), { max: PACING.stillFps });
  s.pacer.screen('changed');
  await s.advance(0);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 }, 'no reading needed to wake');
  s.pacer.screen('nonsense');
  await s.advance(PACING.holdMs * 2, 1, 20);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 }, 'an unknown word changes nothing');
  s.pacer.screen('unknown'); // the server stopped watching
  await s.advance(PACING.holdMs + 2 * PACING.everyMs, 40, 40 * 20);
  assert.deepEqual(s.fps(), { max: PACING.idleFps }, 'the statistics pace again');
}));

test('pacing from the server: a viewer joining a still screen gets the full rate for the hold time', () => withTimers(async () => {
  const s = pacedSession({ hint: 'still' });
  await s.advance(PACING.stillCheckMs, 1, 20);
  assert.deepEqual(s.fps(), { max: PACING.stillFps });
  s.pacer.wake();
  await s.advance(0);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 });
  // Its first pictures (a key frame) are no change the server missed.
  await s.advance(PACING.holdMs / 2, 30, 60000);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 });
  await s.advance(PACING.holdMs, 60, 60 * 20);
  assert.deepEqual(s.fps(), { max: PACING.stillFps }, 'still again after the hold time');
  await s.advance(3 * PACING.stillCheckMs, 3, 3 * 20);
  assert.deepEqual(s.fps(), { max: PACING.stillFps });
}));

test('pacing from the server: a change it did not report hands the pacing back to the statistics', () => withTimers(async () => {
  const s = pacedSession({ hint: 'still' });
  await s.advance(2 * PACING.stillCheckMs, 2, 2 * 20);
  assert.deepEqual(s.fps(), { max: PACING.stillFps });
  await s.advance(PACING.stillCheckMs, 1, 4000); // the captured screen changed; the server saw nothing
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 });
  const reads = s.reads();
  await s.advance(PACING.holdMs + 5 * PACING.everyMs, 50, 50 * 20);
  assert.ok(s.reads() - reads >= PACING.holdMs / PACING.everyMs, 'read every tenth of a second again');
  assert.deepEqual(s.fps(), { max: PACING.idleFps }, 'and paced by what the encoder sends');
  s.pacer.screen('still');
  await s.advance(0);
  assert.deepEqual(s.fps(), { max: PACING.stillFps }, 'until the server speaks again');
}));

test('pacing of a window or a tab: the server\'s word on the whole screen is not taken', () => withTimers(async () => {
  const s = pacedSession({ surface: 'window', hint: 'still' });
  await s.advance(PACING.everyMs);
  assert.deepEqual(s.fps(), { ideal: 20, max: 20 });
  s.pacer.screen('still');
  await s.advance(PACING.holdMs + PACING.everyMs, 40, 40 * 20);
  assert.deepEqual(s.fps(), { max: PACING.idleFps }, 'paced by its statistics');
}));
