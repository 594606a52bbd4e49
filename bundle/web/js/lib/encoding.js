// How the screen's video is captured and encoded: the settings that decide
// how quickly a change on the desktop reaches the phone, how smooth motion looks, and
// what a still desktop costs. No DOM here, so tests import it under Node.
import { QUALITY, qualityLevel } from './quality.js';

/**
 * The codecs the host prefers, best first; the browser's others follow in its order.
 * H.264 first: its software encoder takes about 10 ms a frame at 1280x720 where VP8's
 * takes several times that on a busy machine, it spends a fraction of VP8's bytes on
 * a moving picture, and phones decode it in hardware.
 */
export const CODEC_ORDER = Object.freeze(['video/H264']);

/**
 * The codec list for setCodecPreferences: those named in `order` first (in that order,
 * every profile of each), then all the others as the browser listed them. Names compare
 * without regard to case. Returns null when nothing would move, so no call is needed.
 */
export function orderCodecs(codecs, order = CODEC_ORDER) {
  if (!Array.isArray(codecs) || codecs.length === 0) return null;
  const wanted = order.map((name) => name.toLowerCase());
  const rank = (codec) => {
    const i = wanted.indexOf(String(codec?.mimeType ?? '').toLowerCase());
    return i === -1 ? wanted.length : i;
  };
  const sorted = codecs.map((codec, index) => ({ codec, index }))
    .sort((a, b) => rank(a.codec) - rank(b.codec) || a.index - b.index)
    .map((entry) => entry.codec);
  return sorted.every((codec, i) => codec === codecs[i]) ? null : sorted;
}

/**
 * The viewer's answer with a start for the host's estimate of the link's rate on every
 * video codec: `kbps`, added to each of their format lines (a line the answer lacks is
 * made). Without it the estimate starts low and, on a stream that sends little most of
 * the time, stays there: the sender's pacer, which spreads packets at a few times the
 * estimate, then takes 10 to 20 ms to send even a small changed picture. The estimate
 * still falls as soon as the link shows congestion.
 */
export function withStartRate(sdp, kbps) {
  if (typeof sdp !== 'string' || !(kbps > 0)) return sdp;
  const lines = sdp.split('\r\n');
  const video = new Set();
  for (const line of lines) {
    const m = /^a=rtpmap:(\d+) (H264|VP8|VP9|AV1)\//i.exec(line);
    if (m) video.add(m[1]);
  }
  const param = `x-google-start-bitrate=${Math.round(kbps)}`;
  const hasFmtp = new Set();
  const out = lines.map((line) => {
    const m = /^a=fmtp:(\d+) (.*)$/.exec(line);
    if (!m || !video.has(m[1])) return line;
    hasFmtp.add(m[1]);
    return /x-google-start-bitrate=/.test(m[2]) ? line : `${line};${param}`;
  });
  return out.flatMap((line) => {
    const m = /^a=rtpmap:(\d+) /.exec(line);
    return m && video.has(m[1]) && !hasFmtp.has(m[1]) ? [line, `a=fmtp:${m[1]} ${param}`] : [line];
  }).join('\r\n');
}

/**
 * Where the host's estimate of the link's rate starts, whatever the viewer's level: the
 * encoder's rate stays within the level's limit, but the pacer spreads each frame at a
 * few times the estimate, and the phone sizes its jitter buffer by how long the largest
 * frames (the first key frame above all) took to arrive. Started at the level's own rate
 * (1.2 or 2.5 Mb/s), a change took 96 to 98 ms to reach a phone at "high" (median, on
 * a loaded machine); started here, 59 to 87 ms. On a slower link the estimate falls at
 * the first sign of congestion.
 */
export const START_RATE_KBPS = 8000;

/** Puts the preferred codecs first on the transceiver of `sender`, where the browser allows it. */
export function preferCodecs(pc, sender) {
  const transceiver = pc.getTransceivers().find((t) => t.sender === sender);
  const capabilities = globalThis.RTCRtpSender?.getCapabilities?.('video');
  if (!transceiver?.setCodecPreferences || !capabilities?.codecs) return;
  const ordered = orderCodecs(capabilities.codecs);
  if (ordered) transceiver.setCodecPreferences(ordered);
}

/** What the host tells the browser about the captured track before it is sent. */
export function tuneTrack(track) {
  // Not "detail" or "text": the browser sends such a track as a screen share, pads the
  // stream (10 to 15 kB/s on a still screen) and encodes with screen-content settings
  // that cost more CPU. Text stays sharp all the same, since the sender keeps the
  // resolution (senderTuning) and gives up frame rate first.
  track.contentHint = 'motion';
}

/** Sender parameters beyond the quality level's limits, merged into the sender's parameters. */
export function senderTuning() {
  return { degradationPreference: 'maintain-resolution' };
}

// ---- Capture pacing ----
//
// Left alone, the browser may capture and encode the screen at the full frame rate while
// nothing on it changes: on a still desktop that is a good part of a core and a steady
// trickle of packets. Two ways to know the screen is still:
//   - the server, when it runs on the desktop this page captures, hears from the X server
//     the moment the screen changes and when it has been still for a second, and says so
//     ("screen" messages). The capture then drops to one frame every two seconds while
//     still and comes back to the full rate within milliseconds of a change, with no
//     statistics read while the screen changes;
//   - without such messages (another system, or a page on another machine) the host
//     watches what its encoders produce; after a while without a change it asks the
//     capture for a few frames a second, and the first frame that carries a change
//     brings the full rate back. (The thresholds fit H.264, whose frames of an unchanged
//     screen take a few dozen bytes; with an encoder that keeps refining a still picture
//     the capture simply stays at the full rate.)
// While the server says "still", the encoders are still read now and then: a change the
// server did not see (it watches another screen than the one captured) brings the full
// rate back and hands the pacing back to the statistics until the server speaks again.

export const PACING = Object.freeze({
  everyMs: 100, // how often the senders' statistics are read
  holdMs: 2000, // full rate for this long after the last change
  idleFps: 5, // the capture's rate on a still screen
  quietFrameBytes: 50, // what an encoded frame of an unchanged screen takes, at most
  changeBytes: 100, // bytes beyond those in one reading: the screen changed
  stillFps: 0.5, // the capture's rate while the server says the screen is still
  stillCheckMs: 2000, // how often the statistics are read then
});

/**
 * Decides the capture's frame rate from the encoders' running totals. `sample` takes the
 * summed counters of the video senders (frames encoded, bytes sent) at time `now` and
 * returns "active" or "idle": the mode the capture should be in from now on.
 */
export class IdleDetector {
  constructor(now, pacing = PACING) {
    this.pacing = pacing;
    this.last = null;
    this.changedAt = now;
  }

  sample(frames, bytes, now) {
    const last = this.last;
    this.last = { frames, bytes };
    // A first reading, or counters that went down (a viewer left, or a connection was
    // made anew), count as a change: a new viewer gets its first pictures at full rate.
    if (!last || frames < last.frames || bytes < last.bytes) {
      this.changedAt = now;
    } else {
      const extra = bytes - last.bytes - (frames - last.frames) * this.pacing.quietFrameBytes;
      if (extra > this.pacing.changeBytes) this.changedAt = now;
    }
    return now - this.changedAt < this.pacing.holdMs ? 'active' : 'idle';
  }
}

/**
 * The capture's frame rate while the screen changes: the highest frame rate of the
 * viewers' levels (an unknown level counts as "auto"), or auto's without viewers.
 */
export function activeFrameRate(levels) {
  let fps = 0;
  for (const level of levels) fps = Math.max(fps, QUALITY[qualityLevel(level)].fps);
  return fps || QUALITY.auto.fps;
}

/** Sums frames encoded and bytes sent over the video senders of `track` in `peers`. */
async function senderTotals(track, peers) {
  let frames = 0;
  let bytes = 0;
  for (const pc of peers) {
    for (const sender of pc.getSenders()) {
      if (sender.track !== track) continue;
      (await sender.getStats()).forEach((s) => {
        if (s.type !== 'outbound-rtp') return;
        frames += s.framesEncoded ?? 0;
        bytes += s.bytesSent ?? 0;
      });
    }
  }
  return { frames, bytes };
}

/**
 * Paces the capture of `track` (see PACING) at the rate of the viewers' `levels()` while
 * the screen changes, from the server's "screen" messages (`screen(state)`) or from what
 * the senders of `track` in `peers()` encode. `wake()` gives a new viewer its first
 * pictures at the full rate. `stop()` ends the pacing.
 */
export class Pacer {
  constructor(track, peers, levels, { pacing = PACING, clock = () => performance.now(), hint = null } = {}) {
    Object.assign(this, { track, peers, levels, pacing, clock });
    this.asked = track.getConstraints();
    // Only a whole screen is what the server watches; a window or a tab paces itself.
    const surface = track.getSettings?.().displaySurface;
    this.hintsApply = surface === undefined || surface === 'monitor';
    this.hint = null; // the server's last word: null (none), "changed" or "still"
    this.detector = new IdleDetector(clock(), pacing);
    this.wokenUntil = -Infinity;
    this.applied = null;
    this.busy = false;
    this.timer = null;
    this.every = null;
    this.readEvery(pacing.everyMs);
    if (hint) this.screen(hint);
  }

  stop() {
    this.readEvery(null);
    this.stopped = true;
  }

  /**
   * The server's word on the screen: "changed", "still", or "unknown" when it stopped
   * watching (the statistics pace again).
   */
  screen(state) {
    if (!this.hintsApply || this.stopped || !['changed', 'still', 'unknown'].includes(state)) return;
    if (state === 'unknown') {
      this.hint = null;
      this.readEvery(this.pacing.everyMs);
      return;
    }
    this.hint = state;
    this.stillLast = null;
    this.pace();
    // While the screen changes nothing needs reading; while still, a reading now and then.
    this.readEvery(state === 'still' ? this.pacing.stillCheckMs : null);
  }

  /** Full rate for the hold time (a viewer joined and waits for its first pictures). */
  wake() {
    this.wokenUntil = this.clock() + this.pacing.holdMs;
    this.detector.changedAt = this.clock();
    this.pace();
    if (this.hint === 'still') setTimeout(() => this.pace(), this.pacing.holdMs + 1);
  }

  readEvery(ms) {
    if (ms === this.every) return;
    if (this.timer) clearInterval(this.timer);
    this.timer = ms ? setInterval(() => this.read(), ms) : null;
    this.every = ms;
  }

  /** The rate the capture should have now. */
  rate(idle) {
    if (this.clock() >= this.wokenUntil) {
      if (this.hint === 'still') return this.pacing.stillFps;
      if (this.hint === null && idle) return this.pacing.idleFps;
    }
    return activeFrameRate(this.levels());
  }

  async pace(idle = false) {
    const fps = this.rate(idle);
    if (fps === this.applied || this.stopped || this.track.readyState !== 'live') return;
    const active = fps > this.pacing.idleFps;
    this.applied = fps;
    try {
      await this.track.applyConstraints({ ...this.asked, frameRate: active ? { ideal: fps, max: fps } : { max: fps } });
    } catch {
      // A track that ended, or refused constraints: the next reading or word tries again.
      this.applied = null;
    }
  }

  async read() {
    if (this.busy || this.track.readyState !== 'live') return;
    this.busy = true;
    try {
      const totals = await senderTotals(this.track, this.peers());
      if (this.hint === 'still') {
        this.checkStill(totals);
        await this.pace();
      } else {
        await this.pace(this.detector.sample(totals.frames, totals.bytes, this.clock()) === 'idle');
      }
    } catch {
      // A closed connection: the next reading starts over.
    } finally {
      this.busy = false;
    }
  }

  /** A reading while the server says "still": a change it did not report ends its say. */
  checkStill({ frames, bytes }) {
    const last = this.stillLast;
    const now = this.clock();
    this.stillLast = { frames, bytes, at: now };
    // Readings that span a wake (a new viewer's first pictures) only set a new base.
    if (!last || frames < last.frames || bytes < last.bytes || last.at < this.wokenUntil) return;
    const extra = bytes - last.bytes - (frames - last.frames) * this.pacing.quietFrameBytes;
    if (extra <= this.pacing.changeBytes) return;
    this.hint = null;
    this.detector.last = { frames, bytes };
    this.detector.changedAt = now;
    this.readEvery(this.pacing.everyMs);
  }
}
