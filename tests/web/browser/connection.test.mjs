// What the pages do when things go wrong: wrong tokens, codes typed by hand, leaving,
// a server that restarts, and a server that is gone (the offline shell).
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, openHost, openViewer, phoneContext, screenshotPath, startServer, text, tool, until,
  viewerLinkOf, waitFor, waitForRoom,
} from './harness.mjs';

const KIND = process.env.KELVRA_WEB_SERVER || 'python';
const TOKEN_MESSAGE = 'The access token is missing or wrong. Reopen this page from the URL printed in the terminal.';
const cleanup = new Cleanup();
let server;
let browser;
let contexts = [];

before(async () => {
  server = await startServer({ kind: KIND });
  cleanup.add(() => server.stop());
  browser = await launchBrowser();
  cleanup.add(() => browser.close());
});

after(() => cleanup.run());

afterEach(async () => {
  await Promise.all(contexts.map((c) => c.close().catch(() => {})));
  contexts = [];
});

async function context(phone = true) {
  const c = phone ? await phoneContext(browser) : await browser.newContext();
  contexts.push(c);
  return c;
}

const visible = (page, selector) => page.locator(selector).isVisible();

test('a missing or wrong token shows the banner on the host and the message on the phone', async () => {
  const hosts = await context(false);
  for (const token of [null, 'wrong']) {
    const page = await openHost(hosts, server, { token });
    await until(page, '#error', TOKEN_MESSAGE);
    assert.ok(await visible(page, '#error'));
    assert.ok(!(await visible(page, '#roomCard')), 'no room without the token');
    assert.match(await text(page, '#log'), /error: bad-token - Invalid access token/);
  }
  const link = await viewerLinkOf(await openHost(hosts, server));
  const phone = await (await context()).newPage();
  await phone.goto(link.replace(/token=[^&]*/, 'token=wrong'));
  await until(phone, '#overlayText', 'Invalid access token');
  assert.ok(await visible(phone, '#overlay'));
});

test('joining by hand: short and unknown codes, a lower-case code, and leaving for good', async () => {
  const hostPage = await openHost(await context(false), server);
  const code = await waitForRoom(hostPage);
  const phone = await (await context()).newPage();
  await phone.goto(`${server.url}/view?token=${encodeURIComponent(server.token)}`);
  assert.equal(await text(phone, '#overlayText'), 'Enter the room code shown on the host computer.');
  await phone.screenshot({ path: screenshotPath('viewer-phone-join') });

  const join = async (typed) => {
    await phone.locator('#code').fill(typed);
    await phone.getByRole('button', { name: 'Connect' }).click();
  };
  await join('abc');
  await until(phone, '#overlayError', 'Enter the 6 character room code.');
  await join('abcd');
  await until(phone, '#overlayText', 'Unknown room code');
  assert.ok(!(await visible(phone, '#overlayError')));
  await join(code.toLowerCase());
  await waitFor(async () => !(await visible(phone, '#overlay')), 'the phone to join');
  await until(hostPage, '#viewersText', '1 viewer');

  await tool(phone, 'Leave');
  await until(phone, '#overlayText', 'Disconnected.');
  await until(hostPage, '#viewersText', '0 viewers');
  await join(code);
  await phone.waitForTimeout(1000);
  assert.equal(await text(phone, '#overlayText'), 'Disconnected.', 'no reconnect after leaving');
  assert.equal(await text(hostPage, '#viewersText'), '0 viewers');
});

test('after a server restart both pages reconnect; the host opens a new room', async () => {
  const hostPage = await openHost(await context(false), server);
  const oldCode = await waitForRoom(hostPage);
  const phone = await openViewer(await context(), await viewerLinkOf(hostPage));

  await server.stop();
  await until(hostPage, '#statusText', 'reconnecting');
  await until(phone, '#statusText', 'reconnecting');
  server = await startServer({ kind: KIND, port: server.port, token: server.token });

  await until(hostPage, '#statusText', 'connected');
  const newCode = await waitForRoom(hostPage, oldCode);
  assert.notEqual(newCode, oldCode);
  // The phone says hello again for its old room, which the new server does not know.
  await until(phone, '#statusText', 'connected');
  await until(phone, '#overlayText', 'Unknown room code');
  await phone.goto(await viewerLinkOf(hostPage));
  await waitFor(async () => !(await visible(phone, '#overlay')), 'the phone to join the new room');
  await until(hostPage, '#viewersText', '1 viewer');
});

test('with the server gone the installed shell still opens the viewer page', async () => {
  const phone = await (await context()).newPage();
  await phone.goto(`${server.url}/view?token=${encodeURIComponent(server.token)}`);
  await phone.evaluate(() => navigator.serviceWorker.ready);
  await waitFor(() => phone.evaluate(() => navigator.serviceWorker.controller !== null), 'the worker to take control');

  // Only the worker's cache may answer: the browser's own HTTP cache is emptied.
  await (await phone.context().newCDPSession(phone)).send('Network.clearBrowserCache');
  await server.stop();
  try {
    for (const path of ['/view', '/view?room=ZZZ999', '/never-cached']) {
      await phone.goto(`${server.url}${path}`);
      assert.equal(await text(phone, 'h1'), 'Remote Desktop', path);
      assert.ok(await visible(phone, '#overlay'), path);
      // The shortcut buttons are made by the script and its modules, all from the cache.
      assert.equal(await phone.locator('#shortcutKeys button').count(), 27, `${path}: the script ran`);
    }
    assert.equal(await phone.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(0, 0, 0)',
      'the style sheet came from the cache');
    const status = await phone.evaluate(() => fetch('/api/status').then(() => 'answered', () => 'failed'));
    assert.equal(status, 'failed', 'the status route never comes from the cache');
  } finally {
    server = await startServer({ kind: KIND, port: server.port, token: server.token });
  }
});
