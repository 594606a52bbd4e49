// Viewer benchmark, in Chromium on Xvfb with the real input bridge driving the X server:
//   - pointer mapping error: a phone taps the middle of a desktop pixel (the desktop's
//     corners and centre when the whole picture shows; the corners and centre of the
//     visible part when it fills the screen or is zoomed in) and the X pointer's
//     position is compared with that pixel, for 1920x1080, 1280x1024 and 2560x1440
//     desktops, every quality level, portrait and landscape, fit, fill and zoomed;
//   - tap to X pointer: from the touch to the X pointer arriving there, p50/p99 of 50;
//   - typed key to a focused xterm: from pressing Send to the byte reaching the
//     program in the xterm, p50/p99 of 50;
//   - link to first frame: from opening the viewer link to its first presented frame,
//     median of 10, while the host's screen shows a moving picture;
//   - frame rate, size and bit rate decoded at each quality level.
//
//   tests/web/run.sh node bench/web_viewer.mjs [--runs 10] [--seconds 5] [--taps 50]
//
// (run.sh puts it in a private network namespace, as the browser tests.)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import {
  Cleanup, inboundVideo, launchBrowser, launchHostBrowser, openHost, phoneContext, scratchDir, sleep, startServer,
  startSharing, startXvfb, tool, viewerLinkOf, waitFor,
} from '../tests/web/browser/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' }, seconds: { type: 'string', default: '5' },
    taps: { type: 'string', default: '50' },
    desktops: { type: 'string', default: '1920x1080,1280x1024,2560x1440' },
  },
});

const DESKTOPS = opts.desktops.split(',').map((d) => d.split('x').map(Number));
const LEVELS = ['low', 'med', 'high', 'auto'];
const PORTRAIT = { width: 390, height: 844 };
const LANDSCAPE = { width: 844, height: 390 };

// A desktop-like moving picture: a still patterned background with coloured windows
// sliding over it and a running clock, redrawn every frame.
const MOVING_PICTURE = `<!doctype html><body style="margin:0;overflow:hidden;background:#000">
<canvas id="c"></canvas><script>
const c = document.getElementById('c'), g = c.getContext('2d');
function draw(t) {
  c.width = innerWidth; c.height = innerHeight;
  g.fillStyle = '#1b2530'; g.fillRect(0, 0, c.width, c.height);
  for (let i = 0; i < 6; i++) {
    g.fillStyle = 'hsl(' + (i * 60) + ',70%,55%)';
    g.fillRect((t / 4 + i * 157) % c.width, (i * 83 + Math.sin(t / 500 + i) * 50 + 100) % c.height, 120, 80);
  }
  g.fillStyle = '#fff'; g.font = '24px monospace'; g.fillText(new Date().toISOString(), 10, 30);
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
</script></body>`;

// Watches the X pointer: "watch X Y" answers the wall-clock ms at which the pointer
// stood there, give or take the pixel a touch's rounding may add (polled every 0.2 ms),
// or "timeout"; "where" answers "X Y";
// "focus-follows-pointer" gives the keyboard to the window under the pointer (there is
// no window manager to give it to the window a click lands on).
const POINTER_WATCH = `
import sys, time
from Xlib import X, display
d = display.Display()
root = d.screen().root
for line in sys.stdin:
    words = line.split()
    if words[0] == 'where':
        p = root.query_pointer(); print(p.root_x, p.root_y, flush=True); continue
    if words[0] == 'focus-follows-pointer':
        d.set_input_focus(X.PointerRoot, X.RevertToPointerRoot, X.CurrentTime); d.sync(); print('ok', flush=True); continue
    x, y = int(words[1]), int(words[2])
    print('ready', flush=True)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        p = root.query_pointer()
        if abs(p.root_x - x) <= 1 and abs(p.root_y - y) <= 1:
            print(time.time_ns() / 1e6, flush=True); break
        time.sleep(0.0002)
    else:
        print('timeout', flush=True)
`;

// Runs in the xterm: raw terminal; each byte read is written to the log with the
// wall-clock ms it arrived at.
const KEY_LOG = `
import os, sys, termios, time, tty
tty.setraw(0)
with open(sys.argv[1], 'a', buffering=1) as log:
    print('ready', file=log)
    while True:
        data = os.read(0, 64)
        if not data: break
        log.write('%r %f\\n' % (data, time.time_ns() / 1e6))
`;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const median = (xs) => quantile(xs, 0.5);
const wallMs = () => performance.timeOrigin + performance.now();

function startPointerWatch(display) {
  const child = spawn('python3', ['-c', POINTER_WATCH], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  const ask = async (command) => {
    child.stdin.write(`${command}\n`);
    return next();
  };
  return { child, next, ask, stop: () => child.kill() };
}

/** Taps (touch start and end) at a screen point of the phone page. */
async function tap(cdp, x, y) {
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y, id: 1 }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

const pictureRect = (page) => page.locator('#video').boundingBox();
const freeArea = (page) => page.evaluate(() => {
  const bar = document.getElementById('toolbar');
  const r = getComputedStyle(bar).display === 'none' ? null : bar.getBoundingClientRect();
  if (!r) return { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  return r.left > innerWidth / 2 ? { left: 0, top: 0, right: r.left, bottom: innerHeight }
    : { left: 0, top: 0, right: innerWidth, bottom: r.top };
});

/**
 * The desktop pixels to tap and the screen points at their middles: the desktop's
 * corners and centre when the picture shows whole, else those of the visible part.
 */
function targets(rect, area, [W, H]) {
  // 8 px inside: a touch closer to the toolbar may be aimed at its buttons by the browser.
  const left = Math.max(rect.x, area.left) + 8;
  const top = Math.max(rect.y, area.top) + 8;
  const right = Math.min(rect.x + rect.width, area.right) - 8;
  const bottom = Math.min(rect.y + rect.height, area.bottom) - 8;
  const pixel = (sx, sy) => [Math.floor(((sx - rect.x) / rect.width) * W), Math.floor(((sy - rect.y) / rect.height) * H)];
  const pixels = [pixel(left, top), pixel(right, top), pixel(left, bottom), pixel(right, bottom),
    pixel((left + right) / 2, (top + bottom) / 2)].map(([px, py]) => [Math.min(W - 1, Math.max(0, px)), Math.min(H - 1, Math.max(0, py))]);
  return pixels.map(([px, py]) => ({
    px, py, x: rect.x + ((px + 0.5) / W) * rect.width, y: rect.y + ((py + 0.5) / H) * rect.height,
  }));
}

async function setLevel(page, level) {
  while ((await page.locator('#qualityLabel').textContent()) !== level) {
    await tool(page, await page.locator('#qualityLabel').textContent());
  }
}

/** Puts the view in `mode`: "fit", "fill", or "zoomed" (fit, then 2.7x at the centre). */
async function setMode(page, mode) {
  const fill = (await page.locator('#btnFit').getAttribute('aria-pressed')) === 'true';
  // Pressing Fill (or Fit) resets the zoom as well: press twice to reset and come back.
  await tool(page, 'Fill');
  if (fill === (mode === 'fill')) await tool(page, 'Fill');
  if (mode === 'zoomed') {
    const area = await freeArea(page);
    // A trackpad's pinch: a wheel with Control, as the view receives it.
    await page.evaluate(({ x, y }) => document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', {
      deltaY: -100, clientX: x, clientY: y, ctrlKey: true, bubbles: true, cancelable: true,
    })), { x: area.right / 2, y: area.bottom / 2 });
  }
}

async function mappingErrors(page, cdp, watch, desktop, cases) {
  const errors = [];
  for (const level of LEVELS) {
    await setLevel(page, level);
    await sleep(1500); // the encoder settles on the new size
    for (const [orientation, viewport] of [['portrait', PORTRAIT], ['landscape', LANDSCAPE]]) {
      await page.setViewportSize(viewport);
      for (const mode of ['fit', 'fill', 'zoomed']) {
        await setMode(page, mode);
        await sleep(100);
        const rect = await pictureRect(page);
        let worst = 0;
        for (const t of targets(rect, await freeArea(page), desktop)) {
          const under = await page.evaluate(({ x, y }) => { const e = document.elementFromPoint(x, y); return e?.id || e?.outerHTML.slice(0, 80); }, t);
          if (under !== 'stage' && under !== 'video') {
            throw new Error(`${orientation} ${mode}: ${t.x},${t.y} lies on #${under}, not the picture: ${JSON.stringify(rect)}`);
          }
          await tap(cdp, t.x, t.y);
          await sleep(60);
          if (await page.locator('#leaveConfirm').isVisible()) throw new Error(`a tap at ${t.x},${t.y} pressed Leave`);
          const [x, y] = (await watch.ask('where')).split(' ').map(Number);
          worst = Math.max(worst, Math.abs(x - t.px), Math.abs(y - t.py));
          errors.push(Math.max(Math.abs(x - t.px), Math.abs(y - t.py)));
        }
        cases.push(`${desktop.join('x')} ${level} ${orientation} ${mode}: ${worst} px`);
      }
    }
  }
  return errors;
}

async function measureTaps(page, cdp, watch, desktop, taps) {
  await page.setViewportSize(PORTRAIT);
  await setMode(page, 'fit');
  const rect = await pictureRect(page);
  const latencies = [];
  const misses = [];
  for (let i = 0; i < taps; i += 1) {
    const px = 40 + ((i * 37) % Math.floor(desktop[0] * 0.4));
    const py = 40 + ((i * 53) % Math.floor(desktop[1] * 0.4));
    const x = rect.x + ((px + 0.5) / desktop[0]) * rect.width;
    const y = rect.y + ((py + 0.5) / desktop[1]) * rect.height;
    const fx = (x - rect.x) / rect.width;
    const fy = (y - rect.y) / rect.height;
    const bx = Math.round(fx * (desktop[0] - 1));
    const by = Math.round(fy * (desktop[1] - 1));
    watch.child.stdin.write(`watch ${bx} ${by}\n`);
    const ready = await watch.next();
    if (ready !== 'ready') throw new Error(`pointer watcher: ${ready}`);
    const t0 = wallMs();
    await tap(cdp, x, y);
    const seen = await watch.next();
    if (seen === 'timeout') misses.push(`${bx},${by}`);
    else latencies.push(Number(seen) - t0);
    await sleep(120); // past the double-tap window
  }
  if (misses.length) console.log(`  taps whose pointer did not arrive within 3 s: ${misses.join(' ')}`);
  return latencies;
}

async function keyLatency(page, cdp, watch, display, logFile, keys) {
  // The xterm sits at the top left; a tap on it gives it the keyboard (no window manager:
  // the focus follows the pointer).
  const xterm = spawn('xterm', ['-geometry', '60x10+10+10', '-e', 'python3', '-c', KEY_LOG, logFile],
    { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  const read = () => {
    try {
      return readFileSync(logFile, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  try {
    await waitFor(() => read().includes('ready'), 'the xterm', 15000);
    await sleep(500);
    await page.setViewportSize(PORTRAIT);
    await setMode(page, 'fit');
    const rect = await pictureRect(page);
    await tap(cdp, rect.x + (100 / 1920) * rect.width, rect.y + (60 / 1080) * rect.height);
    await watch.ask('focus-follows-pointer');
    await sleep(300);
    await tool(page, 'Type');
    const latencies = [];
    for (let i = 0; i < keys; i += 1) {
      const before = read().length;
      await page.locator('#typeText').fill('k');
      const t0 = await page.evaluate(() => {
        const t = performance.timeOrigin + performance.now();
        document.getElementById('typeSend').click();
        return t;
      });
      const lines = await waitFor(() => read().length > before && read(), 'the key in the xterm', 5000, 1);
      latencies.push(Number(lines.at(-1).split(' ').at(-1)) - t0);
      await sleep(30);
    }
    await page.locator('#typeKeys button', { hasText: 'Hide' }).click();
    return latencies;
  } finally {
    xterm.kill();
  }
}

async function linkToFirstFrame(phones, link, runs) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const context = await phoneContext(phones);
    await context.addInitScript(() => {
      document.addEventListener('DOMContentLoaded', () => {
        const video = document.getElementById('video');
        video.requestVideoFrameCallback(() => { window.__firstFrame = performance.now(); });
      });
    });
    try {
      const page = await context.newPage();
      await page.goto(link);
      times.push(await waitFor(() => page.evaluate(() => window.__firstFrame), 'a first frame', 20000, 20));
    } finally {
      await context.close();
    }
  }
  return times;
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

/** One desktop: Xvfb of that size, a server driving it, the host sharing it, one phone. */
async function withDesktop([W, H], body) {
  const cleanup = new Cleanup();
  try {
    const xvfb = await startXvfb(`${W}x${H}`);
    cleanup.add(xvfb.stop);
    const server = await startServer({ env: { DISPLAY: xvfb.display } });
    cleanup.add(server.stop);
    // The host's window lies in the lower right quarter, clear of the corners and the
    // centre that the phone taps.
    const host = await launchHostBrowser(xvfb.display, {
      position: `${Math.round(W * 0.55)},${Math.round(H * 0.58)}`, size: `${Math.round(W * 0.3)},${Math.round(H * 0.3)}`,
    });
    cleanup.add(() => host.browser.close());
    const phones = await launchBrowser();
    cleanup.add(() => phones.close());
    const hostPage = await openHost(host.context, server);
    await startSharing(hostPage);
    const watch = startPointerWatch(xvfb.display);
    cleanup.add(watch.stop);
    const context = await phoneContext(phones);
    cleanup.add(() => context.close());
    const page = await context.newPage();
    await page.goto(await viewerLinkOf(hostPage));
    await waitFor(async () => (await inboundVideo(page))?.framesDecoded > 0, 'frames', 20000);
    await waitFor(async () => (await page.locator('#controlPill').textContent()) === 'you have control', 'control');
    const cdp = await context.newCDPSession(page);
    return await body({ xvfb, server, host, hostPage, phones, page, cdp, watch });
  } finally {
    await cleanup.run();
  }
}

const load = () => loadavg().map((v) => v.toFixed(1)).join(' ');
console.log(`load average at start: ${load()}`);

const allErrors = [];
const cases = [];
for (const desktop of DESKTOPS) {
  await withDesktop(desktop, async ({ page, cdp, watch }) => {
    allErrors.push(...await mappingErrors(page, cdp, watch, desktop, cases));
  });
}
console.log(`Pointer mapping error, ${allErrors.length} taps on the middle of a desktop pixel`
  + ` (${DESKTOPS.map((d) => d.join('x')).join(', ')}; ${LEVELS.join('/')}; portrait/landscape; fit/fill/zoomed;`
  + ` corners and centre): max ${Math.max(...allErrors)} px, ${allErrors.filter((e) => e === 0).length} exact`);
for (const line of cases.filter((c) => !c.endsWith(': 0 px'))) console.log(`  off: ${line}`);

const scratch = scratchDir('kelvra-bench-keys-');
try {
  await withDesktop([1920, 1080], async ({ host, hostPage, phones, page, cdp, watch, xvfb }) => {
    const taps = await measureTaps(page, cdp, watch, [1920, 1080], Number(opts.taps));
    console.log(`Tap to X pointer, ${taps.length} taps: p50 ${median(taps).toFixed(1)} ms, p99 ${quantile(taps, 0.99).toFixed(1)} ms`
      + ` (target p99 < 30 ms)`);
    const keys = await keyLatency(page, cdp, watch, xvfb.display, `${scratch.dir}/keys.log`, Number(opts.taps));
    console.log(`Typed key to a focused xterm, ${keys.length} keys: p50 ${median(keys).toFixed(1)} ms,`
      + ` p99 ${quantile(keys, 0.99).toFixed(1)} ms (target p99 < 20 ms)`);

    const picture = await host.context.newPage();
    await picture.setContent(MOVING_PICTURE);
    const link = await viewerLinkOf(hostPage);
    const runs = Number(opts.runs);
    const times = await linkToFirstFrame(phones, link, runs);
    console.log(`Link to first frame, ${runs} runs: median ${median(times).toFixed(0)} ms, `
      + `min ${Math.min(...times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms (target median < 1000 ms)`);

    console.log(`Decoded while the host shows a moving picture (${opts.seconds} s each, 1920x1080 capture):`);
    for (const level of LEVELS) {
      await setLevel(page, level);
      await sleep(3000); // the encoder settles on the new limits
      const { fps, kbps, size } = await decodedOver(page, Number(opts.seconds));
      console.log(`  ${level.padEnd(5)} ${fps.toFixed(1).padStart(5)} fps  ${size.padStart(9)}  ${kbps.toFixed(0).padStart(5)} kbit/s`);
    }
  });
} finally {
  scratch.remove();
}
console.log(`load average at the end: ${load()}`);
