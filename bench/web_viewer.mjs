// Viewer benchmark on loopback, in Chromium on Xvfb: how long from the phone's "Connect"
// to its first decoded frame, and what frame rate, size and bit rate it decodes at each
// quality level while the host's screen shows a moving picture.
//
//   tests/web/run.sh node bench/web_viewer.mjs [--runs 10] [--seconds 5]
//
// (run.sh puts it in a private network namespace, as the browser tests.)
import { parseArgs } from 'node:util';
import {
  Cleanup, inboundVideo, launchBrowser, launchHostBrowser, openHost, phoneContext, sleep, startServer, startSharing,
  startXvfb, tool, viewerLinkOf, waitFor,
} from '../tests/web/browser/harness.mjs';

const { values: opts } = parseArgs({
  options: { runs: { type: 'string', default: '10' }, seconds: { type: 'string', default: '5' } },
});

// A desktop-like moving picture: a still patterned background with coloured windows
// sliding over it and a running clock, redrawn every frame.
const MOVING_PICTURE = `<!doctype html><body style="margin:0;overflow:hidden;background:#000">
<canvas id="c"></canvas><script>
const c = document.getElementById('c'), g = c.getContext('2d');
function draw(t) {
  c.width = innerWidth; c.height = innerHeight;
  g.fillStyle = '#1b2530'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#2a3a4a';
  for (let x = 0; x < c.width; x += 64) for (let y = (x / 64) % 2 * 32; y < c.height; y += 64) g.fillRect(x, y, 32, 32);
  for (let i = 0; i < 12; i++) {
    g.fillStyle = 'hsl(' + (i * 30) + ',70%,55%)';
    const x = (t / 4 + i * 157) % c.width, y = (i * 83 + Math.sin(t / 500 + i) * 150 + 250) % c.height;
    g.fillRect(x, y, 220, 140);
  }
  g.fillStyle = '#fff'; g.font = '48px monospace'; g.fillText(new Date().toISOString(), 40, 80);
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
</script></body>`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** Milliseconds from pressing "Connect" to the first frame the video presents. */
async function connectToFirstFrame(browser, server, code) {
  const context = await phoneContext(browser);
  try {
    const page = await context.newPage();
    await page.goto(`${server.url}/view?token=${encodeURIComponent(server.token)}`);
    await page.locator('#code').fill(code);
    await page.evaluate(() => {
      const video = document.getElementById('video');
      window.__firstFrame = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve(performance.now())));
      window.__pressed = performance.now();
      document.getElementById('connect').click();
    });
    return await page.evaluate(() => Promise.race([
      window.__firstFrame.then((t) => t - window.__pressed),
      new Promise((_, reject) => setTimeout(() => reject(new Error('no frame within 20 s')), 20000)),
    ]));
  } finally {
    await context.close();
  }
}

async function decodedOver(page, seconds) {
  const a = await inboundVideo(page);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const b = await inboundVideo(page);
  const elapsed = (Date.now() - t0) / 1000;
  return {
    fps: (b.framesDecoded - a.framesDecoded) / elapsed,
    kbps: ((b.bytesReceived - a.bytesReceived) * 8) / 1000 / elapsed,
    size: `${b.frameWidth}x${b.frameHeight}`,
  };
}

const cleanup = new Cleanup();
try {
  const xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  const server = await startServer();
  cleanup.add(server.stop);
  const host = await launchHostBrowser(xvfb.display);
  cleanup.add(() => host.browser.close());
  const phones = await launchBrowser();
  cleanup.add(() => phones.close());
  const hostPage = await openHost(host.context, server);
  await startSharing(hostPage);
  // A second window on top of the host page: the captured screen now moves.
  const picture = await host.context.newPage();
  await picture.setContent(MOVING_PICTURE);
  const code = await hostPage.locator('#roomCode').textContent();

  const runs = Number(opts.runs);
  const times = [];
  for (let i = 0; i < runs; i += 1) times.push(await connectToFirstFrame(phones, server, code));
  console.log(`Connect to first frame, ${runs} runs: median ${median(times).toFixed(0)} ms, `
    + `min ${Math.min(...times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms (target < 1500 ms)`);

  const context = await phoneContext(phones);
  const page = await context.newPage();
  await page.goto(await viewerLinkOf(hostPage));
  await waitFor(async () => (await inboundVideo(page))?.framesDecoded > 0, 'frames', 20000);
  console.log(`Decoded while the host shows a moving picture (${opts.seconds} s each, 1920x1080 capture):`);
  for (const level of ['low', 'med', 'high', 'auto']) {
    while ((await page.locator('#qualityLabel').textContent()) !== level) {
      await tool(page, await page.locator('#qualityLabel').textContent());
    }
    await sleep(3000); // the encoder settles on the new limits
    const { fps, kbps, size } = await decodedOver(page, Number(opts.seconds));
    console.log(`  ${level.padEnd(5)} ${fps.toFixed(1).padStart(5)} fps  ${size.padStart(9)}  ${kbps.toFixed(0).padStart(5)} kbit/s`);
  }
} finally {
  await cleanup.run();
}
