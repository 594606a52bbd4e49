// One sharing session end to end: the host page in a headed Chromium captures the Xvfb
// screen; phones in another Chromium join by the host's link, decode the picture, switch
// quality and pass control between them; then the host leaves.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, inboundVideo, launchBrowser, launchHostBrowser, openHost, openViewer, phoneContext,
  ratesShownWhole, screenshotPath, startServer, startSharing, startXvfb, text, tool, until, viewerLinkOf, waitFor, waitForFrames,
} from './harness.mjs';

const cleanup = new Cleanup();
let server;
let hostPage;
let phones;

before(async () => {
  const xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  // A relay that is never reached: its time-limited credentials show which ICE list a
  // connection was made with.
  server = await startServer({
    kind: process.env.KELVRA_WEB_SERVER || 'python',
    env: { RD_TURN_URL: 'turn:127.0.0.1:9?transport=udp', RD_TURN_SECRET: 'web-test-secret' },
  });
  cleanup.add(server.stop);
  const host = await launchHostBrowser(xvfb.display);
  cleanup.add(() => host.browser.close());
  phones = await launchBrowser();
  cleanup.add(() => phones.close());
  hostPage = await openHost(host.context, server);
  await startSharing(hostPage);
});

after(() => cleanup.run());


// Phones of one test; closed after it whether it passed or not.
let contexts = [];
afterEach(async () => {
  await Promise.all(contexts.map((c) => c.close().catch(() => {})));
  contexts = [];
});

async function newViewer(name) {
  const context = await phoneContext(phones);
  contexts.push(context);
  if (name) await context.addInitScript((n) => localStorage.setItem('rd-name', n), name);
  const page = await openViewer(context, await viewerLinkOf(hostPage));
  return { context, page };
}

// The host's log tells what went wrong when a phone sees no picture.
async function frames(page) {
  try {
    return await waitForFrames(page);
  } catch (err) {
    const phone = await page.evaluate(() => ({
      overlay: document.getElementById('overlayText').textContent,
      peers: window.__peers.map((pc) => `${pc.connectionState}/${pc.iceConnectionState}/${pc.signalingState}`),
    })).catch(() => '?');
    err.message += `\nphone: ${JSON.stringify(phone)}${await hostState()}`;
    throw err;
  }
}

/** The host's peer connections and its log, for a failure's message. */
async function hostState() {
  const peers = await hostPage.evaluate(() => window.__peers.map((pc) => `${pc.connectionState}/${pc.signalingState}`))
    .catch(() => '?');
  return `\nhost peers: ${JSON.stringify(peers)}\nhost log:\n${await hostPage.locator('#log').textContent().catch(() => '?')}`;
}

/** The encoding limits of the host's live peer connection to its only viewer. */
function hostEncoding() {
  return hostPage.evaluate(() => {
    const live = window.__peers.filter((pc) => pc.connectionState !== 'closed');
    if (live.length !== 1) return null;
    const sender = live[0].getSenders().find((s) => s.track?.kind === 'video');
    const { maxBitrate, maxFramerate, scaleResolutionDownBy } = sender.getParameters().encodings[0];
    return { maxBitrate, maxFramerate, scaleResolutionDownBy };
  });
}

test('a phone joins by the link with the token and decodes the shared screen', async () => {
  assert.match(await viewerLinkOf(hostPage), /^http:\/\/127\.0\.0\.1:\d+\/view\?room=[A-Z0-9]{4,}&token=.+/);
  assert.match(await text(hostPage, '#capture'), /^Capturing 1920x1080 @ \d+ fps/);
  assert.equal(await hostPage.locator('#qr').getAttribute('alt'), 'QR code linking to the viewer page');
  assert.ok(await hostPage.locator('#qr').evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR image loaded');

  const { context, page } = await newViewer();
  const stats = await frames(page);
  assert.ok(stats.framesDecoded > 0);
  assert.equal(await hostPage.evaluate(() => window.__peers.at(-1).getSenders()[0].track.contentHint), 'motion');
  await until(hostPage, '#viewersText', '1 viewer');
  await until(page, '#statusText', 'connected');
  await ratesShownWhole(page, '390x844');

  await hostPage.screenshot({ path: screenshotPath('host-1280x900'), fullPage: true });
  await tool(page, 'Keys');
  await page.screenshot({ path: screenshotPath('viewer-390x844-shortcuts') });
  await page.locator('#keysHide').click();
  await tool(page, 'Type');
  assert.ok(await page.locator('#typeText').evaluate((el) => el === document.activeElement), 'typing panel focuses its field');
  await page.screenshot({ path: screenshotPath('viewer-390x844-typing') });
  await context.close();
  await until(hostPage, '#viewersText', '0 viewers');
});

test('quality cycling reaches the host encoder, and the level is remembered', async () => {
  const { context, page } = await newViewer();
  await frames(page);
  // A 1920x1080 capture scaled into each level's limits.
  const steps = [
    ['low', { maxBitrate: 250000, maxFramerate: 12, scaleResolutionDownBy: 2.25 }],
    ['med', { maxBitrate: 900000, maxFramerate: 20, scaleResolutionDownBy: 1.5 }],
    ['high', { maxBitrate: 2500000, maxFramerate: 60, scaleResolutionDownBy: 1 }],
    ['auto', { maxBitrate: 1200000, maxFramerate: 60, scaleResolutionDownBy: 1.5 }],
  ];
  for (const [label, want] of steps) {
    await tool(page, await text(page, '#qualityLabel'));
    await until(page, '#controlPill', `quality: ${label}`);
    assert.equal(await text(page, '#qualityLabel'), label);
    await waitFor(async () => JSON.stringify(await hostEncoding()) === JSON.stringify(want),
      `the host encoder at ${label}: ${JSON.stringify(await hostEncoding())}`);
  }
  await tool(page, 'auto');
  await until(page, '#qualityLabel', 'low');
  await page.reload();
  await frames(page);
  assert.equal(await text(page, '#qualityLabel'), 'low', 'the stored level applies after a reload');
  try {
    await waitFor(async () => (await hostEncoding())?.maxBitrate === 250000, 'the reloaded viewer served at low');
  } catch (err) {
    err.message += await hostState();
    throw err;
  }
});

test('control passes between two phones by name: denial, release, request', async () => {
  const a = await newViewer('Anna');
  const b = await newViewer('Ben');
  await until(a.page, '#controlPill', 'you have control');
  await until(b.page, '#controlPill', 'Anna has control');
  await until(hostPage, '#controlPill', 'control: Anna');

  await tool(b.page, 'Control');
  await until(b.page, '#controlPill', 'Another viewer is in control');
  await until(b.page, '#controlPill', 'Anna has control', 'the flash to end');

  await tool(a.page, 'Control');
  await until(a.page, '#controlPill', 'view only');
  await until(hostPage, '#controlPill', 'control: nobody');
  assert.equal(await a.page.locator('#btnControl').getAttribute('aria-pressed'), 'false');

  await tool(b.page, 'Control');
  await until(b.page, '#controlPill', 'you have control');
  assert.equal(await b.page.locator('#btnControl').getAttribute('aria-pressed'), 'true');
  await until(hostPage, '#controlPill', 'control: Ben');
});

test('the host lists viewers by name, takes control back and removes a viewer', async () => {
  const a = await newViewer('Anna');
  const b = await newViewer('Ben');
  await until(a.page, '#controlPill', 'you have control');
  const row = (name) => hostPage.locator('#viewerList li', { hasText: name });
  await waitFor(async () => (await row('Anna').count()) === 1 && (await row('Ben').count()) === 1, 'both rows');
  await hostPage.screenshot({ path: screenshotPath('host-1366x768-viewers'), fullPage: true });

  await row('Anna').getByRole('button', { name: 'Take control' }).click();
  await until(a.page, '#controlPill', 'host has control');
  await until(hostPage, '#controlPill', 'control: you');
  // A viewer's request is now denied.
  await tool(b.page, 'Control');
  await until(b.page, '#controlPill', 'The host is in control');
  await hostPage.getByRole('button', { name: 'Release control' }).click();
  await until(a.page, '#controlPill', 'view only');

  await row('Ben').getByRole('button', { name: 'Remove' }).click();
  await until(b.page, '#overlayError', 'Removed by the host');
  await waitFor(async () => (await row('Ben').count()) === 0, 'Ben gone from the list');
  await until(hostPage, '#viewersText', '1 viewer');
  await b.page.waitForTimeout(1500);
  assert.equal(await row('Ben').count(), 0, 'a removed phone does not come back on its own');
  assert.equal(await text(b.page, '#statusText'), 'offline');
});

test('the phone says when the host is not sharing, clears its rates, and gets the picture back', async () => {
  await hostPage.getByRole('button', { name: 'Stop sharing' }).click();
  const { page } = await newViewer();
  await until(page, '#notice', 'Waiting for the host to share');
  assert.equal(await text(page, '#statsPill'), '-- fps');
  assert.equal(await page.locator('#notice').getAttribute('role'), 'status');

  await startSharing(hostPage);
  await frames(page);
  await waitFor(async () => !(await page.locator('#notice').isVisible()), 'the notice to go');
  await until(page, '#statsPill', /^\d+ fps/, 'a frame rate');
  const connections = await page.evaluate(() => window.__peers.length);

  await hostPage.getByRole('button', { name: 'Stop sharing' }).click();
  assert.equal(await text(hostPage, '#capture'), '');
  await until(page, '#notice', 'The host stopped sharing');
  await until(page, '#statsPill', '-- fps');
  assert.equal(await page.evaluate(() => document.getElementById('video').srcObject), null, 'no frozen frame');
  await page.waitForTimeout(2500); // past a bandwidth sample: the pill stays cleared
  assert.equal(await text(page, '#statsPill'), '-- fps');

  await startSharing(hostPage);
  await waitFor(async () => (await page.evaluate(() => window.__peers.length)) > connections
    && (await inboundVideo(page))?.framesDecoded > 0, 'frames on a new connection', 20000, 100);
  await waitFor(async () => !(await page.locator('#notice').isVisible()), 'no notice over the picture');
});

test('a phone whose ICE list is older than five minutes fetches a fresh one for its next connection', async () => {
  const context = await phoneContext(phones);
  contexts.push(context);
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(await viewerLinkOf(hostPage));
  await frames(page);
  const turnUser = (i) => page.evaluate((n) => window.__peers.at(n).getConfiguration().iceServers
    .find((e) => String(e.urls).startsWith('turn:'))?.username ?? null, i);
  const first = await turnUser(-1);
  assert.match(first ?? '', /^\d+:[0-9a-f]{8}$/, 'the token brought TURN credentials');

  // Within five minutes a new connection reuses the list; past them it fetches anew.
  const cases = [['01:00', (user) => user === first], ['06:00', (user) => user !== first]];
  for (const [later, fits] of cases) {
    await page.clock.fastForward(later);
    const connections = await page.evaluate(() => window.__peers.length);
    await hostPage.getByRole('button', { name: 'Stop sharing' }).click();
    await startSharing(hostPage);
    await waitFor(async () => (await page.evaluate(() => window.__peers.length)) > connections, 'a new connection');
    const user = await turnUser(-1);
    assert.ok(user && fits(user), `after ${later}: ${user} (first ${first})`);
  }
});

test('the host leaving shows the phone its waiting message', async () => {
  const { page } = await newViewer();
  await frames(page);
  await hostPage.close();
  await until(page, '#notice', 'The host left. Waiting for it to come back...');
  await until(page, '#controlPill', 'view only');
  assert.equal(await page.evaluate(() => document.getElementById('video').srcObject), null);
});
