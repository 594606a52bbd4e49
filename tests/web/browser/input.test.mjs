// What a phone's touches, wheel, keys and panels send: the events that reach the
// server's input bridge (a recording one here), compared exactly.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, openHost, openViewer, phoneContext, sleep, startServer, tool, until, viewerLinkOf,
} from './harness.mjs';

const cleanup = new Cleanup();
let server;
let page;
let cdp;

before(async () => {
  server = await startServer({ kind: 'recording' });
  cleanup.add(server.stop);
  const browser = await launchBrowser();
  cleanup.add(() => browser.close());
  // The host page opens the room; it need not share for the phone's input to flow.
  const hostPage = await openHost(await browser.newContext(), server);
  const context = await phoneContext(browser);
  page = await openViewer(context, await viewerLinkOf(hostPage));
  cdp = await context.newCDPSession(page);
  await until(page, '#controlPill', 'you have control');
});

after(() => cleanup.run());

/** Waits until no new event has arrived for a while, then returns them all and clears. */
async function drain() {
  let seen = -1;
  let events = [];
  for (let stable = 0; stable < 4;) {
    await sleep(100);
    events = await server.inputEvents();
    stable = events.length === seen ? stable + 1 : 0;
    seen = events.length;
  }
  await server.clearInputEvents();
  return events;
}

beforeEach(() => drain());

const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {
  type, touchPoints: points.map(([x, y], id) => ({ x, y, id })),
});

const steps = {
  start: (points) => touch('touchStart', points),
  move: (points) => touch('touchMove', points),
  end: (remaining = []) => touch('touchEnd', remaining),
  wait: (ms) => sleep(ms),
};

// With no picture yet the video counts as 16:9. The phone is 390x844 and the "auto"
// level keeps the video element within 720 px in height, so the picture is 390 wide,
// 219.375 high, and its top is at 312.3125: (195, 422) is its centre.
const C = [195, 422];
const Q = [97.5, 367.15625]; // a quarter in from the top left
const tapAt = (p) => [['start', [p]], ['wait', 40], ['end']];

const pointer = (type, [x, y], extra = {}) => ({ type, ...extra, x, y, screen: { width: 16, height: 9 } });
const move = (xy) => pointer('move', xy);
const button = (action, which, xy) => pointer('button', xy, { action, button: which });

function assertEvents(got, want, name) {
  const round = (e) => JSON.parse(JSON.stringify(e, (k, v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v)));
  assert.deepEqual(got.map(round), want.map(round), name);
}

test('touch gestures reach the desktop as exactly their pointer and scroll events', async () => {
  const cases = [
    ['a tap clicks where it landed', tapAt(C), [move([0.5, 0.5]), button('click', 'left', [0.5, 0.5])]],
    ['a tap in the black band clamps to the picture edge', tapAt([39, 150]),
      [move([0.1, 0]), button('click', 'left', [0.1, 0])]],
    ['a long press is a right click at the start, nothing on release',
      [['start', [Q]], ['wait', 800], ['end']], [move([0.25, 0.25]), button('click', 'right', [0.25, 0.25])]],
    ['a double tap clicks once, then twice', [...tapAt(C), ['wait', 80], ...tapAt(C)],
      [move([0.5, 0.5]), button('click', 'left', [0.5, 0.5]), move([0.5, 0.5]), button('click', 'left', [0.5, 0.5]),
        button('click', 'left', [0.5, 0.5])]],
    ['a drag presses, moves and releases the left button',
      [['start', [Q]], ['move', [[117, 367.15625]]], ['move', [C]], ['end']],
      [move([0.25, 0.25]), button('down', 'left', [0.3, 0.25]), move([0.3, 0.25]), move([0.5, 0.5]),
        button('up', 'left', [0.5, 0.5])]],
    // The first finger lands first, as on a real phone: it moves the pointer there.
    ['two fingers dragged 40 px up scroll 10 steps down',
      [['start', [[156, 600]]], ['start', [[156, 600], [234, 600]]], ['move', [[156, 590], [234, 590]]],
        ['move', [[156, 580], [234, 580]]], ['move', [[156, 570], [234, 570]]], ['move', [[156, 560], [234, 560]]],
        ['end']],
      [move([0.4, 1]), ...Array(4).fill({ type: 'scroll', dx: 0, dy: 2.5 })]],
  ];
  for (const [name, script, want] of cases) {
    for (const [step, arg] of script) await steps[step](arg);
    await sleep(350); // past the double-tap window, so cases do not join up
    assertEvents(await drain(), want, name);
  }
});

test('the wheel scrolls by a 40th of its delta', async () => {
  // The browser scales wheel deltas by the phone's pixel ratio: compare with the
  // deltas the page itself was given.
  await page.evaluate(() => {
    window.__wheels = [];
    document.getElementById('video').addEventListener('wheel', (e) => window.__wheels.push([e.deltaX, e.deltaY]));
  });
  await page.mouse.move(...C);
  await page.mouse.wheel(0, 120);
  await page.mouse.wheel(-80, 0);
  const wheels = await page.evaluate(() => window.__wheels);
  assert.equal(wheels.length, 2);
  assert.ok(wheels[0][1] > 0 && wheels[1][0] < 0);
  assertEvents(await drain(), wheels.map(([dx, dy]) => ({ type: 'scroll', dx: dx / 40, dy: dy / 40 })), 'wheel');
});

test('a hardware keyboard sends named keys and combinations, not plain letters', async () => {
  await page.keyboard.down('Control');
  await page.keyboard.press('c');
  await page.keyboard.up('Control');
  await page.keyboard.press('a');
  await page.keyboard.press('ArrowUp');
  const key = (action, name) => ({ type: 'key', action, key: name });
  assertEvents(await drain(), [key('down', 'Control'), key('down', 'c'), key('up', 'c'), key('up', 'Control'),
    key('down', 'ArrowUp'), key('up', 'ArrowUp')], 'keys');
});

test('the typing and shortcuts panels send text, keys and combinations', async () => {
  await tool(page, 'Type');
  await drain(); // the tap that may have brought the toolbar back
  const field = page.locator('#typeText');
  await field.fill('Grüße, 世界!');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await field.fill('second line');
  await field.press('Enter');
  await page.locator('#typeKeys button', { hasText: 'Esc' }).click();
  await page.locator('#typeKeys button', { hasText: 'Hide' }).click();
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.locator('#typePanel').evaluate((el) => el.classList.contains('open')), false);
  assertEvents(await drain(), [
    { type: 'text', text: 'Grüße, 世界!' },
    { type: 'text', text: 'second line' },
    { type: 'key', action: 'click', key: 'Escape' },
  ], 'typing panel');

  await tool(page, 'Keys');
  await drain();
  await page.locator('#shortcutKeys button', { hasText: 'Task manager' }).click();
  assert.equal(await page.locator('#controlPill').textContent(), 'Task manager');
  await page.locator('#keysHide').click();
  assertEvents(await drain(), [{ type: 'key', action: 'combo', keys: ['Control', 'Shift', 'Escape'] }], 'shortcuts');
});

test('without control nothing is sent, and the panels say so', async () => {
  await tool(page, 'Control');
  await until(page, '#controlPill', 'view only');
  await drain();
  for (const [step, arg] of tapAt(C)) await steps[step](arg);
  await page.keyboard.press('Escape');
  await tool(page, 'Type');
  const field = page.locator('#typeText');
  await field.fill('not sent');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  assert.equal(await field.inputValue(), '', 'the field empties anyway');
  await page.locator('#typeKeys button', { hasText: 'Hide' }).click();
  await tool(page, 'Keys');
  await page.locator('#shortcutKeys button', { hasText: 'Copy' }).click();
  assert.equal(await page.locator('#controlPill').textContent(), 'take control first');
  await page.locator('#keysHide').click();
  assertEvents(await drain(), [], 'nothing without control');

  await tool(page, 'Control');
  await until(page, '#controlPill', 'you have control');
});
