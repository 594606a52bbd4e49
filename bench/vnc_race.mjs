// This remote desktop side by side with a VNC stack (x11vnc + websockify + the noVNC
// client) on one 1920x1080 Xvfb desktop, watched from the same phone-sized Chromium
// (390x844, touch), one after the other in one run:
//   - motion to photon: a 200x200 window is recoloured at known instants; the time until
//     the phone's page shows the new colour (read from the video each presented frame,
//     from the VNC canvas each animation frame);
//   - frames/s shown while a window moves 8 px every 16 ms (solid, then textured);
//   - bytes/s (tcpdump on lo) while idle and during motion;
//   - host CPU (cores, from /proc): the host's Chromium and the server for ours,
//     x11vnc and websockify for the peer; the X server is shown apart.
// The page's times are taken when its probe runs (after the frame is presented, or in
// the animation frame), so both systems are timed the way a person sees them.
//
//   tests/web/run.sh node bench/vnc_race.mjs [--seconds 10] [--idle 10] [--changes 60]
//       [--levels auto,high] [--systems ours,peer] [--screenshots DIR] [--verbose]
//   tests/web/run.sh node bench/vnc_race.mjs --smoke      (a few seconds: that it runs)
// With KELVRA_RUN naming a built kelvra-run the server runs through it, as users start it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { connect } from 'node:net';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import {
  Cleanup, PHONE, freePort, openHost, phoneContext, sleep, startServer, startSharing, startXvfb, trackPeers, viewerLinkOf, waitFor,
} from '../tests/web/browser/harness.mjs';
import { CHROMIUM, CHROMIUM_ARGS, loadPlaywright } from '../tests/web/support.mjs';
import {
  PROBE_SOURCE, UDP, busyCores, cpuBreakdown, cpuMeter, machineLoad, percentile, startCapture, tcpPort,
} from './vnc_measure.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    idle: { type: 'string', default: '10' },
    changes: { type: 'string', default: '60' },
    levels: { type: 'string', default: 'auto,high' },
    systems: { type: 'string', default: 'ours,peer' },
    verbose: { type: 'boolean', default: false },
    screenshots: { type: 'string', default: '' },
    smoke: { type: 'boolean', default: false },
  },
});
if (opts.smoke) Object.assign(opts, { seconds: '2', idle: '1.5', changes: '6', levels: 'auto' });
const MOTION_S = Number(opts.seconds);
const IDLE_S = Number(opts.idle);
const CHANGES = Number(opts.changes);
const LEVELS = opts.levels.split(',');
const SETTLE_MS = opts.smoke ? 500 : 3000;

const { chromium } = loadPlaywright();
const WEBRTC_ARGS = ['--disable-features=WebRtcHideLocalIpsWithMdns'];
// The host's window sits in the bottom right corner, out of the way of the test windows.
const HOST_WINDOW = { x: 1320, y: 660, w: 600, h: 420 };
const RECOLOR = { x: 1000, y: 380, w: 200, h: 200 };
const MOVER = { w: 300, h: 200, y: 140, x0: 0, x1: 1600 };
// Far apart from each other and from black, so a lossy picture cannot mistake one for another.
const PALETTE = [[230, 40, 40], [40, 200, 60], [50, 80, 230], [240, 220, 50], [220, 60, 220], [60, 220, 230],
  [250, 250, 250], [140, 70, 20]];

// ---- The X test windows ----

function startWindows(display) {
  const child = spawn('python3', [join(here, 'vnc_xwin.py')], {
    env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async send(command) {
      child.stdin.write(`${JSON.stringify(command)}\n`);
      const { value, done } = await lines.next();
      if (done) throw new Error('the X window helper exited');
      const answer = JSON.parse(value);
      if (answer.error) throw new Error(`X window helper: ${answer.error}`);
      return answer;
    },
    stop: () => child.kill(),
  };
}

// ---- One system's measurements ----

/** Idle figures: bytes/s and host CPU while nothing on the screen changes. */
async function idleFigures(ctx, system, page) {
  await ctx.windows.send({ op: 'open', ...RECOLOR, texture: false });
  await ctx.windows.send({ op: 'recolor', colors: [PALETTE[0]], gaps_ms: [0] });
  await sleep(SETTLE_MS);
  if (opts.verbose && system.senderStats) console.log('before idle:', JSON.stringify(await system.senderStats()));
  const cpu = cpuMeter(system.group);
  const xcpu = cpuMeter(ctx.xvfbGroup);
  const parts = cpuBreakdown(system.group);
  const t0 = Date.now();
  if (opts.verbose) {
    // What was drawn on the "still" screen: each drawing wakes a capture paced by X.
    const drawn = await ctx.windows.send({ op: 'damage', seconds: IDLE_S });
    console.log(`drawn while idle: ${drawn.count} times; first ${JSON.stringify(drawn.first)}`);
  } else {
    await sleep(IDLE_S * 1000);
  }
  const t1 = Date.now();
  if (opts.verbose) console.log(`${system.name} idle CPU by process: ${parts()}`);
  if (opts.screenshots) {
    mkdirSync(opts.screenshots, { recursive: true });
    await page.screenshot({ path: join(opts.screenshots, `${system.name}-idle.png`) });
  }
  if (opts.verbose && system.senderStats) console.log('after idle:', JSON.stringify(await system.senderStats()));
  return { idleBytes: ctx.capture.rate(t0, t1, system.traffic), idleCpu: cpu(), idleX: xcpu() };
}

/** Where a phone's frames spend their time: per frame averages from its receiver. */
function receiverStats(page) {
  return page.evaluate(async () => {
    const pc = window.__peers?.at(-1);
    if (!pc) return null;
    let r = null;
    (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') r = s; });
    if (!r) return null;
    const per = (total, count) => (count ? ((total * 1000) / count).toFixed(1) : 'n/a');
    return {
      frames: r.framesDecoded, codec: r.decoderImplementation,
      jitterBufferMs: per(r.jitterBufferDelay, r.jitterBufferEmittedCount),
      decodeMs: per(r.totalDecodeTime, r.framesDecoded),
      processingMs: per(r.totalProcessingDelay, r.framesDecoded),
      assemblyMs: per(r.totalAssemblyTime, r.framesAssembledFromMultiplePackets),
    };
  });
}

/**
 * The p50 of each stage between an X change and the probe seeing it, from the video
 * frame's own times: X change to capture, capture to its last packet received, received
 * to shown (jitter buffer, decoding, the renderer's wait), shown to the probe's run.
 */
function stages(times, job) {
  const spans = { xToCapture: [], captureToReceive: [], receiveToShown: [], shownToProbe: [] };
  times.forEach((t, i) => {
    const m = job.meta[i];
    if (!m || !job.seen[i]) return;
    if (m.capture) spans.xToCapture.push(m.capture - t);
    if (m.capture && m.receive) spans.captureToReceive.push(m.receive - m.capture);
    if (m.receive) spans.receiveToShown.push(m.shown - m.receive);
    spans.shownToProbe.push(job.seen[i] - m.shown);
  });
  return Object.entries(spans).map(([k, v]) => `${k} ${v.length ? percentile(v, 50).toFixed(1) : 'n/a'}`).join(', ');
}

/** Motion to photon of CHANGES recolourings of the test window, p50 and p99. */
async function latencyFigures(ctx, system, page) {
  const colors = Array.from({ length: CHANGES }, (_, i) => PALETTE[(i + 1) % PALETTE.length]);
  // Gaps of 250 to 450 ms, so the changes do not lock to any capture or display clock.
  const gaps = colors.map((_, i) => 250 + ((i * 7919) % 200));
  await page.evaluate(([rect, cs, n]) => window.__probe.colors(rect, cs, 60, n), [RECOLOR, colors, PALETTE.length - 1]);
  const { times } = await ctx.windows.send({ op: 'recolor', colors, gaps_ms: gaps });
  await sleep(1000);
  const job = await page.evaluate(() => window.__probe.take());
  const delays = [];
  let missed = 0;
  times.forEach((t, i) => {
    if (job.seen[i] === undefined || job.seen[i] === null) missed += 1;
    else delays.push(job.seen[i] - t);
  });
  if (opts.verbose) console.log('phone receiver:', JSON.stringify(await receiverStats(page)));
  if (opts.verbose && job.meta?.some(Boolean)) console.log(`where the time goes (p50, ms): ${stages(times, job)}`);
  // In order: a phone whose jitter buffer grows over the run shows it here.
  if (opts.verbose && job.meta?.some(Boolean)) {
    console.log(`received to shown: ${times.map((_, i) => (job.meta[i]?.receive ? (job.meta[i].shown - job.meta[i].receive).toFixed(0) : '-')).join(' ')}`);
  }
  if (opts.verbose) console.log(`last colour seen ${job.last}, wanted ${colors.at(-1)}`);
  if (opts.verbose) console.log(`delays: ${times.map((t, i) => (job.seen[i] ? (job.seen[i] - t).toFixed(0) : '-')).join(' ')}`);
  return { p50: percentile(delays, 50), p99: percentile(delays, 99), missed };
}

/** Frames/s the page shows, bytes/s and host CPU while a window moves. */
async function motionFigures(ctx, system, page, texture) {
  await ctx.windows.send({ op: 'open', x: MOVER.x0, y: MOVER.y, w: MOVER.w, h: MOVER.h, texture });
  await sleep(SETTLE_MS);
  const row = { x: 0, y: MOVER.y + MOVER.h / 2, w: 1920 };
  await page.evaluate(([r]) => window.__probe.strip(r, 480), [row]);
  const cpu = cpuMeter(system.group);
  const xcpu = cpuMeter(ctx.xvfbGroup);
  const parts = cpuBreakdown(system.group);
  const t0 = Date.now();
  const { moves } = await ctx.windows.send({ op: 'motion', seconds: MOTION_S, step: 8, every_ms: 16, x0: MOVER.x0, x1: MOVER.x1, y: MOVER.y });
  const t1 = Date.now();
  const cores = cpu();
  const xcores = xcpu();
  if (opts.verbose) console.log(`${system.name} ${texture ? 'textured' : 'solid'} motion CPU by process: ${parts()}`);
  if (opts.verbose && system.senderStats) console.log(`after ${texture ? 'textured' : 'solid'} motion:`, JSON.stringify(await system.senderStats()));
  await sleep(300);
  const job = await page.evaluate(() => window.__probe.take());
  // The first half second is the pipeline filling.
  const from = t0 + 500;
  const shown = job.changes.filter((t) => t >= from && t < t1).length;
  return { fps: (shown * 1000) / (t1 - from), moves: (moves * 1000) / (t1 - t0), bytes: ctx.capture.rate(t0, t1, system.traffic), cpu: cores, xcpu: xcores };
}

async function measure(ctx, system, page) {
  await page.evaluate(PROBE_SOURCE);
  const idle = await idleFigures(ctx, system, page);
  const latency = await latencyFigures(ctx, system, page);
  const solid = await motionFigures(ctx, system, page, false);
  const textured = await motionFigures(ctx, system, page, true);
  await ctx.windows.send({ op: 'close' });
  return { ...idle, ...latency, solid, textured };
}

// ---- The two systems ----

async function launchPhoneBrowser() {
  // KELVRA_BENCH_PHONE_ARGS: extra flags for experiments, as KELVRA_BENCH_HOST_ARGS for the host.
  const extra = (process.env.KELVRA_BENCH_PHONE_ARGS ?? '').split(' ').filter(Boolean);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...WEBRTC_ARGS, ...extra], timeout: 60000 });
}

async function launchHost(display) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: false,
    env: { ...process.env, DISPLAY: display, KELVRA_BENCH_ROLE: 'host' },
    args: [...CHROMIUM_ARGS, ...WEBRTC_ARGS, '--auto-select-desktop-capture-source=Entire screen',
      '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
      '--disable-background-timer-throttling', `--window-position=${HOST_WINDOW.x},${HOST_WINDOW.y}`,
      `--window-size=${HOST_WINDOW.w},${HOST_WINDOW.h}`,
      // Extra flags for experiments, e.g. "--enable-logging --log-file=/tmp/host.log".
      ...(process.env.KELVRA_BENCH_HOST_ARGS ?? '').split(' ').filter(Boolean)],
    timeout: 60000,
  });
  const context = await browser.newContext({ viewport: { width: HOST_WINDOW.w, height: HOST_WINDOW.h - 100 } });
  // The host page's peer connections, for --verbose's sender statistics.
  await context.addInitScript(trackPeers);
  return { browser, context };
}

/** What the host's video sender did: its encoder, frame counts, bytes and limits. */
function senderStats(hostPage) {
  return hostPage.evaluate(async () => {
    const pc = window.__peers.at(-1);
    const out = {};
    if (!pc) return out;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'outbound-rtp' && s.kind === 'video') {
        for (const k of ['encoderImplementation', 'framesEncoded', 'framesSent', 'keyFramesEncoded', 'bytesSent',
          'frameWidth', 'frameHeight', 'framesPerSecond', 'qualityLimitationReason', 'scalabilityMode', 'qpSum',
          'totalEncodeTime', 'hugeFramesSent', 'retransmittedBytesSent', 'headerBytesSent', 'totalPacketSendDelay', 'packetsSent']) out[k] = s[k];
      }
      if (s.type === 'media-source' && s.kind === 'video') out.sourceFps = s.framesPerSecond;
      if (s.type === 'transport') out.transportBytesSent = s.bytesSent;
      if (s.type === 'candidate-pair' && s.nominated) out.availableOutgoingBitrate = s.availableOutgoingBitrate;
      if (s.type === 'codec' && /video/.test(s.mimeType)) out.codec = s.mimeType;
    });
    return out;
  });
}

/** Ours: the host page in headed Chromium capturing the screen, a viewer per level. */
async function runOurs(ctx) {
  const cleanup = new Cleanup();
  try {
    // The server runs on the desktop it shares, as a user starts it there.
    const server = await startServer({ kind: process.env.KELVRA_RUN ? 'launcher' : 'python', env: { DISPLAY: ctx.display } });
    cleanup.add(server.stop);
    const host = await launchHost(ctx.display);
    cleanup.add(() => host.browser.close());
    const hostPage = await openHost(host.context, server);
    await startSharing(hostPage);
    const link = await viewerLinkOf(hostPage);
    const system = {
      name: 'ours',
      group: { pids: [server.child.pid], marker: 'KELVRA_BENCH_ROLE=host' },
      traffic: UDP,
      senderStats: () => senderStats(hostPage),
    };
    const results = {};
    for (const level of LEVELS) {
      const context = await phoneContext(ctx.phones);
      const page = await context.newPage();
      await page.goto(`${link}&q=${level}`);
      await waitFor(() => page.evaluate(() => document.querySelector('video')?.videoWidth > 0), 'the first frame', 30000);
      results[level] = await measure(ctx, { ...system, name: `ours-${level}` }, page);
      await context.close();
    }
    return results;
  } finally {
    await cleanup.run();
  }
}

function startChild(program, args, env = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  return { child, output: () => output, async stop() {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = once(child, 'exit');
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  } };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

/** The peer: x11vnc with its defaults, websockify serving noVNC, the phone on vnc_lite. */
async function runPeer(ctx) {
  const cleanup = new Cleanup();
  try {
    const rfbPort = await freePort();
    const wsPort = await freePort();
    const vnc = startChild('x11vnc', ['-display', ctx.display, '-rfbport', String(rfbPort), '-localhost',
      '-forever', '-shared', '-nopw', '-quiet']);
    cleanup.add(vnc.stop);
    await waitFor(async () => {
      if (vnc.child.exitCode !== null) throw new Error(`x11vnc exited: ${vnc.output()}`);
      return canConnect(rfbPort);
    }, 'x11vnc to listen', 20000, 50);
    const proxy = startChild('websockify', ['--web', '/usr/share/novnc', `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`]);
    cleanup.add(proxy.stop);
    await waitFor(async () => {
      if (proxy.child.exitCode !== null) throw new Error(`websockify exited: ${proxy.output()}`);
      try {
        return (await fetch(`http://127.0.0.1:${wsPort}/vnc_lite.html`)).ok;
      } catch {
        return false;
      }
    }, 'websockify to listen', 20000, 50);
    const system = { name: 'peer', group: { pids: [vnc.child.pid, proxy.child.pid] }, traffic: tcpPort(wsPort) };
    const context = await ctx.phones.newContext(PHONE);
    cleanup.add(() => context.close());
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${wsPort}/vnc_lite.html?host=127.0.0.1&port=${wsPort}&scale=true`);
    await waitFor(() => page.evaluate(() => document.getElementById('status')?.textContent.startsWith('Connected')),
      'noVNC to connect', 30000);
    await sleep(1000); // the first full picture
    return await measure(ctx, system, page);
  } finally {
    await cleanup.run();
  }
}

/** Pids of this process's children whose command name is `name`. */
function childrenNamed(name) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      return stat.includes(`(${name})`) && Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid;
    } catch {
      return false;
    }
  }).map(Number);
}

// ---- Report ----

const EMPTY = { p50: NaN, p99: NaN, missed: NaN, idleBytes: NaN, idleCpu: NaN, idleX: NaN,
  solid: { fps: NaN, moves: NaN, bytes: NaN, cpu: NaN, xcpu: NaN },
  textured: { fps: NaN, moves: NaN, bytes: NaN, cpu: NaN, xcpu: NaN } };

const kB = (bytes) => `${(bytes / 1000).toFixed(bytes < 10000 ? 2 : 1)} kB`;
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)}` : 'n/a');
const ratio = (a, b) => (b > 0 && Number.isFinite(a) ? (a / b).toFixed(2) : 'n/a');

function report(ours, peer, load) {
  const cols = LEVELS.map((l) => ours[l]);
  const row = (name, pick, fmt, peerRatio = true) => {
    const values = cols.map(pick);
    const pv = pick(peer);
    const ratios = values.map((v) => ratio(v, pv)).join(' / ');
    console.log(`| ${name} | ${values.map(fmt).join(' | ')} | ${fmt(pv)} | ${peerRatio ? ratios : ''} |`);
  };
  console.log(`\nOn one 1920x1080 Xvfb desktop, phone 390x844; ${MOTION_S} s motion, ${IDLE_S} s idle, ${CHANGES} changes.`);
  console.log(`| figure | ${LEVELS.map((l) => `ours at ${l}`).join(' | ')} | VNC stack | ours / peer |`);
  console.log(`|---|${LEVELS.map(() => '---|').join('')}---|---|`);
  row('motion to photon p50, ms', (r) => r.p50, ms);
  row('motion to photon p99, ms', (r) => r.p99, ms);
  row('changes not seen', (r) => r.missed, String, false);
  row('frames/s shown, solid window moving', (r) => r.solid.fps, (v) => v.toFixed(1));
  row('frames/s shown, textured window moving', (r) => r.textured.fps, (v) => v.toFixed(1));
  row('window moves/s made (no system can show more)', (r) => [r.solid.moves, r.textured.moves],
    (v) => `${v[0].toFixed(1)} / ${v[1].toFixed(1)}`, false);
  row('bytes/s, textured motion', (r) => r.textured.bytes, kB);
  row('bytes/s, solid motion', (r) => r.solid.bytes, kB);
  row('bytes/s, idle desktop', (r) => r.idleBytes, kB);
  row('host CPU, cores, idle desktop', (r) => r.idleCpu, (v) => v.toFixed(3));
  row('host CPU, cores, solid motion', (r) => r.solid.cpu, (v) => v.toFixed(2));
  row('host CPU, cores, textured motion', (r) => r.textured.cpu, (v) => v.toFixed(2));
  row('X server CPU, cores, idle / textured motion', (r) => [r.idleX, r.textured.xcpu],
    (v) => `${v[0].toFixed(3)} / ${v[1].toFixed(2)}`, false);
  console.log(`Machine: ${load.cores} cores, 1-min load ${load.start} at start and ${load.end} at the end, `
    + `${load.busy.toFixed(2)} cores busy on average during the run (everything on the machine).`);
}

const cleanup = new Cleanup();
try {
  const load0 = machineLoad();
  const xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  const capture = await startCapture();
  cleanup.add(capture.stop);
  const windows = startWindows(xvfb.display);
  cleanup.add(windows.stop);
  // Text on the desktop, as a person's has: a terminal with a listing, left of the host's window.
  const term = startChild('xterm', ['-display', xvfb.display, '-geometry', '110x24+20+560', '-fa', 'Monospace', '-fs', '10',
    '-e', 'sh', '-c', 'ls -l /usr/bin | head -22; sleep 100000']);
  cleanup.add(term.stop);
  const phones = await launchPhoneBrowser();
  cleanup.add(() => phones.close());
  const ctx = { display: xvfb.display, capture, windows, phones, xvfbGroup: { pids: childrenNamed('Xvfb') } };
  const systems = opts.systems.split(',');
  const ours = systems.includes('ours') ? await runOurs(ctx) : Object.fromEntries(LEVELS.map((l) => [l, EMPTY]));
  const peer = systems.includes('peer') ? await runPeer(ctx) : EMPTY;
  const load1 = machineLoad();
  const { cpus } = await import('node:os');
  report(ours, peer, { cores: cpus().length, start: load0.load1, end: load1.load1, busy: busyCores(load0, load1) });
  // A system of which the phone showed nothing at all (no change, no moving window) was
  // not measured: its page or the probe is broken. Say so, and fail.
  const blind = [...LEVELS.map((l) => [`ours at ${l}`, ours[l]]), ['the VNC stack', peer]]
    .filter(([, r]) => r !== EMPTY && r.missed === CHANGES && !(r.solid.fps > 0) && !(r.textured.fps > 0))
    .map(([name]) => name);
  if (blind.length) {
    console.error(`The phone showed nothing of ${blind.join(', ')}: the figures above are void.`);
    process.exitCode = 1;
  }
} finally {
  await cleanup.run();
}
