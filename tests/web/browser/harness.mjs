// What the browser tests share: an Xvfb display, the remote desktop server on a free
// local port, Chromium for the host (headed, capturing the screen) and for phones
// (headless, touch), and small page helpers. Every wait is bounded and everything
// started here is stopped by the returned handle.
//
// Run through tests/web/run.sh, which puts the whole suite in a private network
// namespace: the pages can reach nothing but this machine's own namespace.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { CHROMIUM, CHROMIUM_ARGS, loadPlaywright } from '../support.mjs';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const OUTPUT = process.env.KELVRA_WEB_OUTPUT || join(REPO, 'build', 'test-output', 'web');
const { chromium } = loadPlaywright();

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns a truthy value; throws `what` after `timeoutMs`. */
export async function waitFor(probe, what, timeoutMs = 15000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

/** The text of the first element matching `selector`. */
export const text = (page, selector) => page.locator(selector).textContent();

/**
 * Waits for the phone's statistics pill to carry both rates (its tooltip holds the whole
 * text), then checks that it shows them whole: the whole text, or the frame rate alone
 * where they do not fit, never a text cut short.
 */
export async function ratesShownWhole(page, what) {
  const read = () => page.evaluate(() => {
    // Text and room to the fraction of a pixel (scrollWidth and clientWidth are rounded).
    const pill = document.getElementById('statsPill');
    const range = document.createRange();
    range.selectNodeContents(pill);
    const s = getComputedStyle(pill);
    const room = pill.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)
      - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
    return { text: pill.textContent, title: pill.title, cut: range.getBoundingClientRect().width > room + 0.01 };
  });
  await waitFor(async () => /^(\d+ fps · \d+(\.\d)? [kM]b\/s|still)$/.test((await read()).title), `${what}: the frame and bit rates`);
  // Twice: once the pill has just been written, and a while later, when the pills
  // beside it have had their say.
  let pill;
  for (const wait of [0, 1200]) {
    await sleep(wait);
    pill = await read();
    assert.ok(!pill.cut, `${what}: the statistics pill cut short: ${JSON.stringify(pill)}`);
    assert.ok([pill.title, pill.title.split(' · ')[0]].includes(pill.text), `${what}: ${JSON.stringify(pill)}`);
  }
  return pill;
}

/** Waits until the element's text equals `want` (or matches it, a RegExp); returns it. */
export const until = (page, selector, want, what = `${selector} to read ${want}`) =>
  waitFor(async () => {
    const got = await text(page, selector);
    return (want instanceof RegExp ? want.test(got) : got === want) && got;
  }, what);

export function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = once(child, 'exit');
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  return exited.finally(() => clearTimeout(timer));
}

/** An Xvfb screen (1920x1080 unless said) with a display number of its own choosing. */
export async function startXvfb(size = '1920x1080') {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  let text = '';
  const display = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`Xvfb did not start: ${stderr}`)), 15000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        ok(`:${text.trim()}`);
      }
    });
    child.once('exit', (code) => fail(new Error(`Xvfb exited ${code}: ${stderr}`)));
  });
  return { display, stop: () => stopChild(child) };
}

/**
 * The remote desktop server on 127.0.0.1. `kind`:
 *   "python"    python3 -m remote_desktop from the repository's bundle/;
 *   "launcher"  kelvra-run -m remote_desktop (KELVRA_RUN names the binary; its runtime
 *               comes from the environment run.sh prepared);
 *   "recording" the same application with an input bridge that records events.
 * The share URL is the loopback address, so links on the host page stay on this machine;
 * `host` "0.0.0.0" makes it reachable by the namespace's LAN address (10.77.0.1) too.
 */
export async function startServer({ kind = 'python', token = randomBytes(12).toString('base64url'), port, env = {}, host = '127.0.0.1' } = {}) {
  port ??= await freePort();
  const url = `http://127.0.0.1:${port}`;
  const common = ['--port', String(port), `--token=${token}`, `--public-url=${url}`];
  const baseEnv = {
    ...process.env,
    // The launcher puts its own unpacked bundle first; the others run the repository's.
    ...(kind === 'launcher' ? {} : { PYTHONPATH: process.env.KELVRA_WEB_BUNDLE || join(REPO, 'bundle') }),
    RD_STUN_URL: `stun:127.0.0.1:${port}`,
    RD_LOG_LEVEL: 'warning',
    KELVRA_TURN_AUTOSTART: '0',
    KELVRA_TURN_PUBLIC_IP: '127.0.0.1',
    KELVRA_TURN_STUN_SERVERS: '127.0.0.1:9',
    ...env,
  };
  const commands = {
    python: ['python3', ['-m', 'remote_desktop', '--host', host, ...common]],
    launcher: [process.env.KELVRA_RUN || join(REPO, 'build', 'kelvra-run'), ['-m', 'remote_desktop', '--host', host, ...common]],
    recording: ['python3', [join(REPO, 'tests', 'web', 'recording_server.py'), ...common]],
  };
  const [program, args] = commands[kind];
  const child = spawn(program, args, { env: baseEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const server = {
    url, port, token, kind, child,
    output: () => output,
    async stop() {
      await stopChild(child);
    },
    async fetchJson(path, init) {
      const response = await fetch(url + path, init);
      if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
      return response.json();
    },
    /** The input events the recording bridge received since the last clear. */
    inputEvents: () => server.fetchJson('/test/input-events'),
    clearInputEvents: () => server.fetchJson('/test/input-events', { method: 'DELETE' }),
  };
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`server exited ${child.exitCode}:\n${output}`);
    try {
      return (await fetch(`${url}/api/status`)).ok;
    } catch {
      return false;
    }
  }, `the server on ${url}\n${output}`, 60000, 100);
  return server;
}

/** Records every RTCPeerConnection a page makes in window.__peers (test-side only). */
export function trackPeers() {
  const Native = window.RTCPeerConnection;
  window.__peers = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__peers.push(this);
    }
  };
}

const WEBRTC_ARGS = ['--disable-features=WebRtcHideLocalIpsWithMdns'];

/** A headed Chromium on `display` that may capture the entire screen without a prompt. */
export async function launchHostBrowser(display, { position = '0,0', size = '1280,1000' } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: false,
    env: { ...process.env, DISPLAY: display },
    args: [...CHROMIUM_ARGS, ...WEBRTC_ARGS, '--auto-select-desktop-capture-source=Entire screen',
      '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
      '--disable-background-timer-throttling', `--window-position=${position}`, `--window-size=${size}`],
    timeout: 60000,
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(trackPeers);
  return { browser, context };
}

/** A headless Chromium for viewers and other pages that capture nothing. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...WEBRTC_ARGS], timeout: 60000 });
}

export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };

/** A phone-sized touch context whose pages record their peer connections. */
export async function phoneContext(browser, options = {}) {
  const context = await browser.newContext({ ...PHONE, ...options });
  await context.addInitScript(trackPeers);
  return context;
}

/** Opens the host page with the server's token and waits for its room code. */
export async function openHost(context, server, { token = server.token } = {}) {
  const page = await context.newPage();
  await page.goto(`${server.url}/host${token === null ? '' : `?token=${encodeURIComponent(token)}`}`);
  if (token === server.token) await waitForRoom(page);
  return page;
}

export async function waitForRoom(page, notCode = null) {
  return waitFor(async () => {
    const code = await page.locator('#roomCode').textContent();
    return /^[A-Z0-9]{4,}$/.test(code) && code !== notCode && (await page.locator('#roomCard').isVisible()) && code;
  }, 'the host page to show a room code');
}

export async function startSharing(hostPage) {
  await hostPage.getByRole('button', { name: 'Share screen' }).click();
  await waitFor(async () => (await hostPage.locator('#capture').textContent()).startsWith('Capturing'), 'the capture to start');
}

/** The viewer link the host page shows. */
export const viewerLinkOf = (hostPage) => hostPage.locator('#link').textContent();

/** The video statistics of the first inbound video stream of a page's last peer connection. */
export function inboundVideo(page) {
  return page.evaluate(async () => {
    const pc = window.__peers.at(-1);
    if (!pc) return null;
    let found = null;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') found = s;
    });
    return found && { framesDecoded: found.framesDecoded ?? 0, bytesReceived: found.bytesReceived ?? 0,
      frameWidth: found.frameWidth, frameHeight: found.frameHeight, framesPerSecond: found.framesPerSecond };
  });
}

export async function waitForFrames(page, atLeast = 1, timeoutMs = 20000) {
  return waitFor(async () => {
    const stats = await inboundVideo(page);
    return stats && stats.framesDecoded >= atLeast && stats;
  }, `${atLeast} decoded frames`, timeoutMs, 100);
}

/** Opens the viewer page at `link` and waits until it has joined (overlay gone). */
export async function openViewer(context, link) {
  const page = await context.newPage();
  await page.goto(link);
  await waitFor(() => page.locator('#overlay').evaluate((el) => el.classList.contains('hidden')), 'the viewer to join');
  return page;
}

/** Brings a hidden toolbar back the way a user does: the toolbar button at the top. */
export async function revealToolbar(page) {
  const toolbar = page.locator('#toolbar');
  if (await toolbar.isVisible()) return;
  await page.locator('#btnMenu').click();
  await waitFor(() => toolbar.isVisible(), 'the toolbar to show');
}

/** Presses the toolbar button whose word is `word`. */
export async function tool(page, word) {
  await revealToolbar(page);
  await page.locator('#toolbar button', { hasText: word }).click();
}

/** Leaves the session as a user does: Leave, then Leave again in the confirmation. */
export async function leaveSession(page) {
  await tool(page, 'Leave');
  await page.locator('#leaveYes').click();
}

// Screenshots of the pages, for a person to look at (not compared by the tests).
export const SCREENSHOTS = process.env.KELVRA_WEB_SCREENSHOTS || join(REPO, 'build', 'web-screenshots');
let screenshotsNamed = false;

export function screenshotPath(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  if (!screenshotsNamed) {
    console.log(`screenshots: ${SCREENSHOTS}`);
    screenshotsNamed = true;
  }
  return join(SCREENSHOTS, `${name}.png`);
}

/** A scratch directory removed by the returned function. */
export function scratchDir(prefix = 'kelvra-web-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => existsSync(dir) && rmSync(dir, { recursive: true, force: true }) };
}

/** Closes what was opened, last first, ignoring failures of the already closed. */
export class Cleanup {
  constructor() {
    this.steps = [];
  }

  add(step) {
    this.steps.push(step);
    return step;
  }

  async run() {
    for (const step of this.steps.reverse()) {
      try {
        await step();
      } catch {
        // Already gone.
      }
    }
    this.steps = [];
  }
}
