// The host's capture on a still screen and on a changing one: a few frames a second
// while nothing on the screen moves, the viewer's level rate again once something does.
// (Chromium may skip unchanged frames of a still screen by itself; what this guards is
// that the host's pacing never leaves a changing screen at the idle rate.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, launchHostBrowser, openHost, openViewer, phoneContext, startServer, startSharing, startXvfb,
  viewerLinkOf, waitFor, waitForFrames,
} from './harness.mjs';
import { PACING } from '../../../bundle/web/js/lib/encoding.js';

const cleanup = new Cleanup();
let hostPage;
let phone;

before(async () => {
  const xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  const server = await startServer({ kind: process.env.KELVRA_WEB_SERVER || 'python' });
  cleanup.add(server.stop);
  const host = await launchHostBrowser(xvfb.display);
  cleanup.add(() => host.browser.close());
  const phones = await launchBrowser();
  cleanup.add(() => phones.close());
  hostPage = await openHost(host.context, server);
  await startSharing(hostPage);
  phone = await openViewer(await phoneContext(phones), await viewerLinkOf(hostPage));
  await waitForFrames(phone);
});

after(() => cleanup.run());

/** Frames a second the capture delivered to the viewer's sender, as the browser counts them. */
function captureFps() {
  return hostPage.evaluate(async () => {
    const pc = window.__peers.filter((p) => p.connectionState === 'connected').at(-1);
    let fps = null;
    (await pc?.getStats())?.forEach((s) => {
      if (s.type === 'media-source' && s.kind === 'video') fps = s.framesPerSecond ?? null;
    });
    return fps;
  });
}

/** Recolours a large block of the host page (which is on the captured screen) every frame, or stops. */
function animate(on) {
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

test('a still screen is captured at the idle rate; a change brings the level rate back', async () => {
  let fps;
  // The browser's rate is over the last second: a still spell of the hold time plus that.
  await waitFor(async () => (fps = await captureFps()) !== null && fps <= PACING.idleFps + 1,
    `the capture to slow down on a still screen (at ${fps} fps)`, PACING.holdMs + 15000, 250);
  await animate(true);
  try {
    await waitFor(async () => (fps = await captureFps()) >= 3 * PACING.idleFps,
      `the capture to speed up while the screen changes (at ${fps} fps)`, 15000, 100);
  } finally {
    await animate(false);
  }
  await waitFor(async () => (fps = await captureFps()) <= PACING.idleFps + 1,
    `the capture to slow down again (at ${fps} fps)`, PACING.holdMs + 15000, 250);
  assert.ok(fps <= PACING.idleFps + 1);
});
