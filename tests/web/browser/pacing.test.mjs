// The host's capture on a still screen and on a changing one. With the server on the
// shared desktop, it says when the screen is still: one frame every two seconds then, the level's
// rate again as soon as something moves, and the phone keeps showing the picture (no
// "lost" notice) through the still spell. With a server that cannot see the desktop the
// host paces itself from what its encoder sends: a few frames a second while still.
// (Chromium may skip unchanged frames of a still screen by itself; what this guards is
// that the host's pacing never leaves a changing screen at a slow rate.)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, launchHostBrowser, openHost, openViewer, phoneContext, screenshotPath, sleep, startServer,
  startSharing, startXvfb, until, viewerLinkOf, waitFor, waitForFrames,
} from './harness.mjs';
import { PACING } from '../../../bundle/web/js/lib/encoding.js';

const cleanup = new Cleanup();
let xvfb;
let phones;

before(async () => {
  xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  phones = await launchBrowser();
  cleanup.add(() => phones.close());
});

after(() => cleanup.run());

/** A host sharing the screen and a phone watching it, the server given `serverEnv`. */
async function share(serverEnv) {
  const server = await startServer({ kind: process.env.KELVRA_WEB_SERVER || 'python', env: serverEnv });
  cleanup.add(server.stop);
  const host = await launchHostBrowser(xvfb.display);
  cleanup.add(() => host.browser.close());
  const hostPage = await openHost(host.context, server);
  await startSharing(hostPage);
  const phone = await openViewer(await phoneContext(phones), await viewerLinkOf(hostPage));
  await waitForFrames(phone);
  return { hostPage, phone, close: () => host.browser.close() };
}

/** Frames encoded for the viewer so far, as the host's browser counts them. */
function framesEncoded(hostPage) {
  return hostPage.evaluate(async () => {
    const pc = window.__peers.filter((p) => p.connectionState === 'connected').at(-1);
    let frames = null;
    (await pc?.getStats())?.forEach((s) => {
      if (s.type === 'outbound-rtp' && s.kind === 'video') frames = s.framesEncoded ?? null;
    });
    return frames;
  });
}

/** Frames a second encoded over `ms`. */
async function encodeRate(hostPage, ms) {
  const before = await framesEncoded(hostPage);
  await sleep(ms);
  return (((await framesEncoded(hostPage)) - before) * 1000) / ms;
}

/** Recolours a large block of the host page (which is on the captured screen) every frame, or stops. */
function animate(hostPage, on) {
  return hostPage.evaluate((run) => {
    if (!window.__block) {
      window.__block = document.body.appendChild(document.createElement('div'));
      Object.assign(window.__block.style, { position: 'fixed', left: '0', top: '0', width: '400px', height: '300px' });
    }
    window.__animate = run;
    const step = (t) => {
      if (!window.__animate) return;
      window.__block.style.background = `hsl(${Math.floor(t / 5) % 360} 80% 50%)`;
      requestAnimationFrame(step);
    };
    if (run) requestAnimationFrame(step);
  }, on);
}

/** Waits until the capture runs at most `fps` frames a second on a still screen. */
async function settlesAt(hostPage, fps, what) {
  let rate;
  try {
    await waitFor(async () => (rate = await encodeRate(hostPage, 2000)) <= fps + 0.5, what, PACING.holdMs + 20000, 0);
  } catch (err) {
    throw new Error(`${err.message}: last at ${rate} fps`);
  }
  return rate;
}

/** Animates until the capture runs at three times `fps` at least. */
async function wakesAbove(hostPage, fps) {
  await animate(hostPage, true);
  try {
    let rate;
    try {
      await waitFor(async () => (rate = await encodeRate(hostPage, 1000)) >= 3 * fps,
        'the capture to speed up while the screen changes', 15000, 0);
    } catch (err) {
      throw new Error(`${err.message}: last at ${rate} fps`);
    }
  } finally {
    await animate(hostPage, false);
  }
}

describe('the server on the shared desktop', () => {
  let s;
  before(async () => {
    s = await share({ DISPLAY: xvfb.display });
  });
  after(() => s.close());

  test('a still screen is captured every other second; a change brings the level rate back; the phone keeps its picture', async () => {
    await settlesAt(s.hostPage, PACING.stillFps, 'the capture to slow to the still rate');
    await sleep(3000);
    // Through a still spell the phone shows the last picture and no notice.
    assert.equal(await s.phone.locator('#notice').evaluate((el) => el.classList.contains('hidden')), true,
      `no notice: ${await s.phone.locator('#notice').textContent()}`);
    const still = await s.phone.evaluate(() => document.querySelector('video').videoWidth);
    assert.ok(still > 0, 'the picture is still there');
    // A frame every other second reads as "still", not as a picture that froze at "0 fps".
    await until(s.phone, '#statsPill', 'still', 'the statistics pill to say the picture is still');
    for (const [name, size] of [['portrait', { width: 390, height: 844 }], ['landscape', { width: 844, height: 390 }]]) {
      await s.phone.setViewportSize(size);
      await sleep(300);
      await s.phone.screenshot({ path: screenshotPath(`pacing-still-${name}`) });
    }
    await wakesAbove(s.hostPage, PACING.idleFps);
    await s.phone.screenshot({ path: screenshotPath('pacing-changed-landscape') });
    await s.phone.setViewportSize({ width: 390, height: 844 });
    await sleep(300);
    await s.phone.screenshot({ path: screenshotPath('pacing-changed-portrait') });
    await settlesAt(s.hostPage, PACING.stillFps, 'the capture to slow down again');
  });
});

describe('a server that cannot see the desktop', () => {
  let s;
  before(async () => {
    s = await share({ DISPLAY: '' });
  });
  after(() => s.close());

  test('the host paces itself: a few frames a second while still, the level rate on a change', async () => {
    const rate = await settlesAt(s.hostPage, PACING.idleFps, 'the capture to slow down on a still screen');
    assert.ok(rate > PACING.stillFps + 0.5, `paced by the statistics, not by the server (at ${rate} fps)`);
    await wakesAbove(s.hostPage, PACING.idleFps);
    await settlesAt(s.hostPage, PACING.idleFps, 'the capture to slow down again');
  });
});
