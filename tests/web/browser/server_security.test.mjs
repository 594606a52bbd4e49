// The server's defences as a browser meets them: its content security policy leaves its
// own pages working, another site can neither frame its pages nor open its WebSocket,
// and the server answers at both of its addresses (loopback and the LAN one).
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  Cleanup, REPO, freePort, launchBrowser, phoneContext, viewerLinkOf, waitFor, waitForRoom,
} from './harness.mjs';

const LAN = '10.77.0.1';
const cleanup = new Cleanup();
let server;
let browser;
let foreign;          // another site: a page on another port
let contexts = [];

/** Collects the policy violations and failed loads a page reports. */
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

/** The server on every interface, as a user starts it, so that the LAN address works. */
async function startServer() {
  const port = await freePort();
  const token = randomBytes(12).toString('base64url');
  const child = spawn('python3', ['-m', 'remote_desktop', '--host', '0.0.0.0', '--port', String(port),
    `--token=${token}`, `--public-url=http://127.0.0.1:${port}`], {
    env: { ...process.env, PYTHONPATH: join(REPO, 'bundle'), RD_STUN_URL: `stun:127.0.0.1:${port}`, RD_LOG_LEVEL: 'warning' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`server exited ${child.exitCode}:\n${output}`);
    return fetch(`${url}/api/status`).then((r) => r.ok, () => false);
  }, `the server on ${url}`, 60000, 100);
  return {
    url, port, token,
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGINT');
      await once(child, 'exit');
    },
  };
}

before(async () => {
  server = await startServer();
  cleanup.add(() => server.stop());
  browser = await launchBrowser();
  cleanup.add(() => browser.close());
  const port = await freePort();
  const site = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<!doctype html><title>another site</title>
      <iframe id="framed" src="http://${LAN}:${server.port}/host"></iframe>`);
  });
  await new Promise((ok) => site.listen(port, '127.0.0.1', ok));
  cleanup.add(() => new Promise((ok) => site.close(ok)));
  foreign = `http://127.0.0.1:${port}`;
});

after(() => cleanup.run());

afterEach(async () => {
  await Promise.all(contexts.map((c) => c.close().catch(() => {})));
  contexts = [];
});

async function context(phone) {
  const c = phone ? await phoneContext(browser) : await browser.newContext();
  await c.addInitScript(watchViolations);
  contexts.push(c);
  return c;
}

function consoleErrors(page) {  // console errors and uncaught exceptions of a page
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

test('the host and viewer pages work under the policy, at the loopback and the LAN address', async () => {
  for (const base of [server.url, `http://${LAN}:${server.port}`]) {
    const hostPage = await (await context(false)).newPage();
    const hostErrors = consoleErrors(hostPage);
    await hostPage.goto(`${base}/host?token=${encodeURIComponent(server.token)}`);
    await waitForRoom(hostPage);
    const link = await viewerLinkOf(hostPage);
    const phone = await (await context(true)).newPage();
    const phoneErrors = consoleErrors(phone);
    await phone.goto(link.replace(server.url, base));
    await waitFor(() => hostPage.evaluate(() => /\b1\b/.test(document.body.innerText) || null)
      .catch(() => null), 'the host page to count its viewer');
    for (const page of [hostPage, phone]) {
      assert.deepEqual(await page.evaluate(() => window.__violations), [], `${base}: ${page.url()}`);
    }
    const policyErrors = [...hostErrors, ...phoneErrors].filter((e) => /Content Security Policy/.test(e));
    assert.deepEqual(policyErrors, []);
  }
});

test('another site can neither frame a page nor open the WebSocket', async () => {
  const page = await (await context(false)).newPage();
  const errors = consoleErrors(page);
  await page.goto(foreign);
  // The browser shows its error page in place of the refused frame.
  await waitFor(() => page.frames().some((f) => f.url().startsWith('chrome-error:')), 'the frame to be refused');
  assert.ok(!page.frames().some((f) => f.url().includes('/host')), 'the host page shows in a frame');
  assert.equal((await fetch(`http://${LAN}:${server.port}/host`)).status, 200, 'the framed page is there');

  const attempt = (url) => page.evaluate((wsUrl) => new Promise((resolve) => {
    const ws = new WebSocket(wsUrl);
    ws.onopen = () => { ws.close(); resolve('open'); };
    ws.onclose = () => resolve('refused');
  }), url);
  assert.equal(await attempt(`ws://127.0.0.1:${server.port}/ws`), 'refused');
  assert.equal(await attempt(`ws://${LAN}:${server.port}/ws`), 'refused');

  // The server's own page opens it, by either address.
  for (const base of [server.url, `http://${LAN}:${server.port}`]) {
    const own = await (await context(false)).newPage();
    await own.goto(`${base}/view`);
    const wsBase = base.replace('http', 'ws');
    assert.equal(await own.evaluate((wsUrl) => new Promise((resolve) => {
      const ws = new WebSocket(wsUrl);
      ws.onopen = () => ws.send(JSON.stringify({ type: 'ping', t: 'own' }));
      ws.onmessage = (m) => { ws.close(); resolve(JSON.parse(m.data).t); };
      ws.onclose = () => resolve('refused');
    }), `${wsBase}/ws`), 'own');
  }
});
