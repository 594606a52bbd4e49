// What the pages do when things go wrong or are done by hand: wrong tokens and PINs,
// codes typed by hand, leaving and coming back, a server that restarts, and a server
// that is gone (the offline shell).
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, leaveSession, openHost, openViewer, phoneContext, screenshotPath, startServer, text, tool,
  until, viewerLinkOf, waitFor, waitForRoom,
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
const joinedPage = (page) => waitFor(async () => !(await visible(page, '#overlay')), 'the phone to join');

/** Fills the join form and presses Connect. */
async function join(phone, { code = '', pin = '', name } = {}) {
  await phone.locator('#code').fill(code);
  await phone.locator('#pin').fill(pin);
  if (name !== undefined) await phone.locator('#name').fill(name);
  await phone.getByRole('button', { name: 'Connect' }).click();
}

test('a missing or wrong token shows the banner on the host and an alert on the phone', async () => {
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
  await until(phone, '[role=alert]:visible', 'Invalid access token');
  assert.ok(await visible(phone, '#overlay'));
});

test('joining by code and PIN: each failure has its alert, then the right PIN joins', async () => {
  const hostPage = await openHost(await context(false), server);
  const code = await waitForRoom(hostPage);
  const pin = await text(hostPage, '#roomPin');
  assert.match(pin, /^\d{6}$/, 'the host page shows the PIN beside the code');
  const wrongPin = pin === '000000' ? '111111' : '000000';
  const phone = await (await context()).newPage();
  await phone.goto(`${server.url}/view`);
  assert.equal(await text(phone, '#overlayText'), 'Enter the room code and PIN shown on the host computer.');
  await phone.screenshot({ path: screenshotPath('viewer-390x844-join') });

  const alert = phone.locator('#overlayError');
  assert.equal(await alert.getAttribute('role'), 'alert');
  const cases = [
    [{ code: 'abc', pin }, 'Enter the 6 character room code.'],
    [{ code, pin: '12' }, 'Enter the 6 digit PIN shown beside the code.'],
    [{ code: 'ZZZZZZ', pin }, 'Unknown room code'],
    [{ code, pin: wrongPin }, 'Wrong PIN'],
  ];
  for (const [form, message] of cases) {
    await join(phone, form);
    await until(phone, '#overlayError', message);
    assert.ok(await alert.isVisible(), message);
    assert.ok(await visible(phone, '#overlay'), `${message}: still on the join screen`);
  }
  await phone.screenshot({ path: screenshotPath('viewer-390x844-join-error') });
  await join(phone, { code: code.toLowerCase(), pin, name: 'Anna' });
  await joinedPage(phone);
  await waitFor(async () => (await text(hostPage, '#viewerList')).includes('Anna'), 'the host to list Anna');
  assert.equal(await text(hostPage, '#viewersText'), '1 viewer');
});

test('Leave asks first; after leaving, Connect joins again without a reload', async () => {
  const hostPage = await openHost(await context(false), server);
  const phone = await openViewer(await context(), await viewerLinkOf(hostPage));
  await until(hostPage, '#viewersText', '1 viewer');

  // A tap on Leave alone does not end the session.
  await tool(phone, 'Leave');
  assert.ok(await visible(phone, '#leaveConfirm'));
  await phone.locator('#leaveStay').click();
  assert.ok(!(await visible(phone, '#leaveConfirm')));
  assert.ok(!(await visible(phone, '#overlay')));
  assert.equal(await text(hostPage, '#viewersText'), '1 viewer');

  await leaveSession(phone);
  await until(phone, '#overlayText', 'You left the session.');
  await until(hostPage, '#viewersText', '0 viewers');
  await phone.waitForTimeout(1200);
  assert.equal(await text(hostPage, '#viewersText'), '0 viewers', 'no reconnect after leaving');

  // The form keeps the code; the link's token stands in for the PIN.
  assert.equal(await phone.locator('#code').inputValue(), await text(hostPage, '#roomCode'));
  await phone.getByRole('button', { name: 'Connect' }).click();
  await joinedPage(phone);
  await until(hostPage, '#viewersText', '1 viewer');
});

test('after a server restart the host keeps its code and the phone rejoins on its own', async () => {
  const hostPage = await openHost(await context(false), server);
  const code = await waitForRoom(hostPage);
  const pin = await text(hostPage, '#roomPin');
  const phone = await openViewer(await context(), await viewerLinkOf(hostPage));
  await until(hostPage, '#viewersText', '1 viewer');

  await server.stop();
  await until(hostPage, '#statusText', 'reconnecting');
  await until(phone, '#statusText', 'reconnecting');
  server = await startServer({ kind: KIND, port: server.port, token: server.token });

  await until(hostPage, '#statusText', 'connected');
  await waitForRoom(hostPage);
  assert.equal(await text(hostPage, '#roomCode'), code, 'the same code');
  assert.equal(await text(hostPage, '#roomPin'), pin, 'the same PIN');
  // Within the reconnect delay's cap (8 s) and then some.
  await until(hostPage, '#viewersText', '1 viewer', 'the phone to rejoin', 25000);
  await until(phone, '#statusText', 'connected');
  assert.ok(!(await visible(phone, '#overlay')));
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
      assert.equal(await text(phone, '#overlay h1'), 'Remote Desktop', path);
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

test('over plain http on a LAN address the pages promise no installing or offline use', async () => {
  // The same server, reached by this namespace's LAN address: not a secure context.
  const lan = await startServer({ kind: KIND, host: '0.0.0.0' });
  try {
    const phone = await (await context()).newPage();
    const url = `http://10.77.0.1:${lan.port}/view?token=${encodeURIComponent(lan.token)}`;
    await phone.goto(url);
    await phone.waitForLoadState('load');
    assert.equal(await phone.evaluate(() => window.isSecureContext), false);
    assert.equal(await phone.locator('link[rel=manifest]').count(), 0, 'no manifest');
    assert.equal(await phone.evaluate(() => 'serviceWorker' in navigator), false);
    // The host page says why it cannot capture there.
    const hostPage = await (await context(false)).newPage();
    await hostPage.goto(`http://10.77.0.1:${lan.port}/host?token=${encodeURIComponent(lan.token)}`);
    await hostPage.getByRole('button', { name: 'Share screen' }).click();
    await until(hostPage, '#error', 'Screen capture needs the page opened on this computer (127.0.0.1) or over HTTPS.');
    assert.ok(!/getDisplayMedia/.test(await text(hostPage, 'body')));
  } finally {
    await lan.stop();
  }
});
