// Quality levels: the encoder limits the host applies per viewer, and the figures the
// viewer shows about what it receives. No DOM here, so tests import it under Node.

// Frame rates of "high" and "auto" are 60, not 30 and 24: the capture is paced down on a
// still screen (lib/encoding.js), so the higher cap costs nothing while nothing moves,
// and while something does it halves the time a change waits for the next frame.
export const QUALITY = Object.freeze({
  low: Object.freeze({ width: 854, height: 480, bitrate: 250000, fps: 12, label: 'low' }),
  medium: Object.freeze({ width: 1280, height: 720, bitrate: 900000, fps: 20, label: 'med' }),
  high: Object.freeze({ width: 1920, height: 1080, bitrate: 2500000, fps: 60, label: 'high' }),
  auto: Object.freeze({ width: 1280, height: 720, bitrate: 1200000, fps: 60, label: 'auto' }),
});

// The order in which the viewer's quality button steps.
export const QUALITY_CYCLE = Object.freeze(['low', 'medium', 'high', 'auto']);

const MAX_SCALE_DOWN = 4;

/** The level itself when it is one of QUALITY's keys, else "auto". */
export function qualityLevel(name) {
  return typeof name === 'string' && Object.hasOwn(QUALITY, name) ? name : 'auto';
}

/** The level after `level` in the button's cycle (an unknown level counts as "auto"). */
export function nextQuality(level) {
  const i = QUALITY_CYCLE.indexOf(qualityLevel(level));
  return QUALITY_CYCLE[(i + 1) % QUALITY_CYCLE.length];
}

/**
 * How much a width x height capture must shrink to fit the level's limits: the larger
 * of the two ratios, 1 when it fits already or the size is unknown, at most 4.
 */
export function scaleDownFactor(width, height, level) {
  const limits = QUALITY[qualityLevel(level)];
  if (!(width > 0) || !(height > 0)) return 1;
  const factor = Math.max(width / limits.width, height / limits.height);
  if (!(factor > 1)) return 1;
  return Math.min(factor, MAX_SCALE_DOWN);
}

/** Encoding limits for one RTCRtpSender encoding at `level` for a capture of this size. */
export function encodingLimits(width, height, level) {
  const limits = QUALITY[qualityLevel(level)];
  return {
    maxBitrate: limits.bitrate,
    maxFramerate: limits.fps,
    scaleResolutionDownBy: scaleDownFactor(width, height, level),
  };
}

/** "--" without a rate; "1.5 Mb/s" from 1000 kbit/s up; "640 kb/s" below. */
export function rateText(kbps) {
  if (kbps === null || kbps === undefined || !Number.isFinite(kbps)) return '--';
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(1)} Mb/s`;
  return `${Math.round(kbps)} kb/s`;
}

// A host whose screen is still sends a frame every two seconds and a few kbit/s: the pill
// then says "still" rather than "0 fps · 3 kb/s", which reads as a picture that froze.
const STILL_FPS = 2; // below this many frames/s ...
const STILL_KBPS = 16; // ... and this rate, the picture is still, not starved

/**
 * The statistics pill's text: "<fps> fps · <rate>", "still" for a still picture, or
 * "<fps> fps" without a rate.
 */
export function statsText(fps, kbps) {
  if (kbps === null || kbps === undefined) return `${fps} fps`;
  return fps < STILL_FPS && kbps < STILL_KBPS ? 'still' : `${fps} fps · ${rateText(kbps)}`;
}

/**
 * Received bit rate from byte counters sampled now and then. The first rate is taken
 * as it is, later ones smoothed 0.6 old + 0.4 new; a counter that went down (a new
 * connection) gives no rate for that sample.
 */
export class RateMeter {
  constructor() {
    this.kbps = null;
    this.restart();
  }

  /** Forgets the last sample, so the next one only sets a new base. */
  restart() {
    this.lastBytes = null;
    this.lastTime = null;
  }

  /**
   * Takes a sample; returns the new smoothed rate in kbit/s, or null when this sample
   * gave none (the first one, or a counter that went down). `kbps` keeps the last rate.
   */
  sample(bytes, now) {
    const { lastBytes, lastTime } = this;
    this.lastBytes = bytes;
    this.lastTime = now;
    if (lastBytes === null || bytes < lastBytes || !(now > lastTime)) return null;
    const fresh = ((bytes - lastBytes) * 8) / (now - lastTime);
    this.kbps = this.kbps === null ? fresh : 0.6 * this.kbps + 0.4 * fresh;
    return this.kbps;
  }
}

/** Counts presented video frames; reports frames per second about once a second. */
export class FrameCounter {
  constructor(now) {
    this.restart(now);
  }

  /** Starts counting afresh (a new stream): no rate is known until a second has passed. */
  restart(now) {
    this.reset(now);
    this.last = null;
  }

  reset(now) {
    this.count = 0;
    this.since = now;
  }

  /** The rate of the frames counted since the last reset, without resetting. */
  fps(now) {
    return Math.round((this.count * 1000) / Math.max(1, now - this.since));
  }

  /**
   * The rate to show between the once-a-second reports: the last full second's, or,
   * before the first report, the frames counted so far. (A count taken just after a
   * reset would read near zero.)
   */
  current(now) {
    return this.last ?? this.fps(now);
  }

  /** Counts `frames` presented frames; returns the rate and resets once a second, else null. */
  frame(now, frames = 1) {
    this.count += frames;
    if (now - this.since < 1000) return null;
    const fps = this.fps(now);
    this.reset(now);
    this.last = fps;
    return fps;
  }
}
