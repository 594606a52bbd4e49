import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FrameCounter, QUALITY, RateMeter, encodingLimits, nextQuality, qualityLevel, rateText, scaleDownFactor, statsText,
} from '../../../bundle/web/js/lib/quality.js';

test('scale-down factor fits the capture into the level, never above 4', () => {
  const cases = [
    // width, height, level, factor
    [3840, 2160, 'auto', 3],
    [3840, 2160, 'low', 4], // 4.5 capped
    [1280, 720, 'high', 1],
    [1920, 1080, 'medium', 1.5],
    [1920, 1200, 'medium', 1200 / 720], // the taller side decides
    [800, 600, 'low', 1.25],
    [640, 360, 'low', 1], // smaller than the limits: never scaled up
    [undefined, 1080, 'auto', 1],
    [0, 0, 'auto', 1],
    [3840, 2160, 'ultra', 3], // unknown level is served at auto
  ];
  for (const [w, h, level, want] of cases) {
    assert.ok(Math.abs(scaleDownFactor(w, h, level) - want) < 1e-9, `${w}x${h} at ${level}`);
  }
});

test('encoding limits carry the level bit rate, frame rate and scale', () => {
  assert.deepEqual(encodingLimits(1920, 1080, 'low'), { maxBitrate: 250000, maxFramerate: 12, scaleResolutionDownBy: 2.25 });
  assert.deepEqual(encodingLimits(1920, 1080, 'high'), { maxBitrate: 2500000, maxFramerate: 60, scaleResolutionDownBy: 1 });
  assert.deepEqual(encodingLimits(1280, 720, 'nope'), { maxBitrate: 1200000, maxFramerate: 60, scaleResolutionDownBy: 1 });
});

test('levels: unknown names are auto, the button cycles low, medium, high, auto', () => {
  for (const [name, want] of [['low', 'low'], ['medium', 'medium'], ['ultra', 'auto'], [null, 'auto'],
    ['toString', 'auto'], ['constructor', 'auto']]) {
    assert.equal(qualityLevel(name), want, String(name));
  }
  const seen = [];
  let level = 'auto';
  for (let i = 0; i < 4; i += 1) {
    level = nextQuality(level);
    seen.push(QUALITY[level].label);
  }
  assert.deepEqual(seen, ['low', 'med', 'high', 'auto']);
});

test('rate text switches to Mb/s at 1000 kbit/s', () => {
  const cases = [[null, '--'], [undefined, '--'], [NaN, '--'], [0, '0 kb/s'], [640.4, '640 kb/s'],
    [999.4, '999 kb/s'], [999.6, '1000 kb/s'], [1000, '1.0 Mb/s'], [1530, '1.5 Mb/s'], [12345, '12.3 Mb/s']];
  for (const [kbps, want] of cases) assert.equal(rateText(kbps), want, String(kbps));
  const texts = [
    // fps, kbps, text
    [24, 1530, '24 fps · 1.5 Mb/s'],
    [24, null, '24 fps'],
    [0, 1.4, 'still'], // a still screen: a frame every two seconds
    [1, 12, 'still'],
    [1, 300, '1 fps · 300 kb/s'], // few frames but many bytes: a starved link, said as it is
    [5, 3, '5 fps · 3 kb/s'],
    [0, null, '0 fps'],
  ];
  for (const [fps, kbps, want] of texts) assert.equal(statsText(fps, kbps), want, `${fps} fps, ${kbps} kb/s`);
});

test('rate meter: first rate unsmoothed, then 0.6 old + 0.4 new, a dropped counter skips', () => {
  const meter = new RateMeter();
  assert.equal(meter.sample(1000, 0), null); // the base
  assert.equal(meter.sample(251000, 2000), 1000); // 250000 bytes * 8 / 2000 ms
  assert.equal(meter.sample(251000 + 500000, 4000), 0.6 * 1000 + 0.4 * 2000);
  assert.equal(meter.sample(10, 6000), null, 'a new connection restarts its counter');
  assert.equal(meter.kbps, 1400, 'the last rate stays');
  assert.equal(meter.sample(10 + 25000, 8000), 0.6 * 1400 + 0.4 * 100);
  meter.restart();
  assert.equal(meter.sample(10 ** 9, 9000), null, 'after a restart the next sample is a base again');
});

test('frame counter reports about once a second and resets', () => {
  const counter = new FrameCounter(0);
  for (let t = 40; t < 1000; t += 40) assert.equal(counter.frame(t), null);
  assert.equal(counter.current(960), 25, 'before the first report: the frames so far');
  assert.equal(counter.frame(1000), 25); // 25 frames in 1000 ms
  assert.equal(counter.current(1010), 25, 'just after a reset: the last second, not zero');
  assert.equal(counter.frame(1500, 10), null);
  assert.equal(counter.frame(2000, 10), 20);
  counter.restart(3000);
  assert.equal(counter.current(3500), 0, 'a new stream forgets the old rate');
});
