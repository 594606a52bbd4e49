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

// With no picture yet the video counts as 16:9; points are taken as fractions of the
// picture where it lies on the screen (fitted into the space above the toolbar).
let rect;
const at = (fx, fy) => [rect.x + fx * rect.width, rect.y + fy * rect.height];
const pictureRect = async () => {
  rect = await page.locator('#video').boundingBox();
  return rect;
};
const tapAt = (p) => [['start', [p]], ['wait', 40], ['end']];

const pointer = (type, [x, y], extra = {}) => ({ type, ...extra, x, y, screen: { width: 16, height: 9 } });
const move = (xy) => pointer('move', xy);
const button = (action, which, xy) => pointer('button', xy, { action, button: which });

function assertEvents(got, want, name) {
  const round = (e) => JSON.parse(JSON.stringify(e, (k, v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v)));
  assert.deepEqual(got.map(round), want.map(round), name);
}

async function play(script) {
  for (const [step, arg] of script) await steps[step](arg);
  await sleep(350); // past the double-tap window, so cases do not join up
  return drain();
}

test('touch gestures reach the desktop as exactly their pointer and scroll events', async () => {
  await pictureRect();
  const C = at(0.5, 0.5);
  const Q = at(0.25, 0.25);
  const cases = [
    ['a tap clicks where it landed', tapAt(C), [move([0.5, 0.5]), button('click', 'left', [0.5, 0.5])]],
    ['a tap in the black band clamps to the picture edge', tapAt([rect.x + 0.1 * rect.width, rect.y - 60]),
      [move([0.1, 0]), button('click', 'left', [0.1, 0])]],
    ['a long press is a right click at the start, nothing on release',
      [['start', [Q]], ['wait', 800], ['end']], [move([0.25, 0.25]), button('click', 'right', [0.25, 0.25])]],
    ['a double tap clicks once, then twice', [...tapAt(C), ['wait', 80], ...tapAt(C)],
      [move([0.5, 0.5]), button('click', 'left', [0.5, 0.5]), move([0.5, 0.5]), button('click', 'left', [0.5, 0.5]),
        button('click', 'left', [0.5, 0.5])]],
    ['a drag presses, moves and releases the left button',
      [['start', [Q]], ['move', [at(0.3, 0.25)]], ['move', [C]], ['end']],
      [move([0.25, 0.25]), button('down', 'left', [0.3, 0.25]), move([0.3, 0.25]), move([0.5, 0.5]),
        button('up', 'left', [0.5, 0.5])]],
    // The first finger lands first, as on a real phone: it moves the pointer there. The
    // content follows the fingers: moving up 40 px scrolls down, 10 steps.
    ['two fingers dragged 40 px up scroll 10 steps down',
      [['start', [at(0.4, 0.9)]], ['start', [at(0.4, 0.9), at(0.6, 0.9)]],
        ...[10, 20, 30, 40].map((d) => ['move', [[at(0.4, 0.9)[0], at(0.4, 0.9)[1] - d], [at(0.6, 0.9)[0], at(0.6, 0.9)[1] - d]]]),
        ['end']],
      [move([0.4, 0.9]), ...Array(4).fill({ type: 'scroll', dx: 0, dy: -2.5 })]],
  ];
  for (const [name, script, want] of cases) assertEvents(await play(script), want, name);
});

test('pinching zooms the picture and clicks or scrolls nothing; taps then land on the zoomed point', async () => {
  await pictureRect();
  const before = rect;
  const mid = at(0.5, 0.5);
  const spread = [];
  for (let d = 20; d <= 120; d += 20) spread.push(['move', [[mid[0] - d - 20, mid[1]], [mid[0] + d + 20, mid[1]]]]);
  // The first finger to land moves the pointer (it may be a tap); nothing else is sent.
  const pinch = await play([['start', [[mid[0] - 20, mid[1]], [mid[0] + 20, mid[1]]]], ...spread, ['end']]);
  assert.deepEqual(pinch.map((e) => e.type).filter((t) => t !== 'move'), [], 'pinch');
  assert.ok(pinch.length <= 1);
  await pictureRect();
  assert.ok(rect.width > before.width * 2.5, `zoomed in: ${before.width} -> ${rect.width}`);
  // A tap a quarter of the way into the zoomed picture, wherever that is on the screen.
  const view = { x: 0, y: 0, width: 390, height: rect.y + rect.height };
  const inside = (p) => p[0] > view.x && p[0] < view.width && p[1] > 0 && p[1] < view.height - 80;
  const target = [0.45, 0.55];
  const point = at(...target);
  assert.ok(inside(point), `the point ${point} shows`);
  assertEvents(await play(tapAt(point)), [move(target), button('click', 'left', target)], 'tap when zoomed');
  // Fill resets the zoom and fills the area; Fit (pressed again) brings the whole picture back.
  await tool(page, 'Fill');
  assert.equal(await page.locator('#btnFit').getAttribute('aria-pressed'), 'true');
  await tool(page, 'Fill');
  await pictureRect();
  assert.equal(Math.round(rect.width), Math.round(before.width));
});

test('trackpad mode: a drag moves the drawn cursor, a tap clicks there', async () => {
  await tool(page, 'Mouse');
  assert.equal(await page.locator('#btnMode').getAttribute('aria-pressed'), 'true');
  await drain();
  await pictureRect();
  assert.ok(await page.locator('#cursor').isVisible(), 'the cursor is drawn');
  // The cursor starts in the middle; a 39 px drag to the right moves it 1.6 x 39 px.
  const start = at(0.2, 0.8);
  const events = await play([['start', [start]], ['move', [[start[0] + 20, start[1]]]], ['move', [[start[0] + 39, start[1]]]],
    ['end'], ...tapAt(at(0.9, 0.1))]);
  const x = 0.5 + (39 * 1.6) / rect.width;
  assertEvents(events, [move([0.5 + (20 * 1.6) / rect.width, 0.5]), move([x, 0.5]), button('click', 'left', [x, 0.5])],
    'trackpad');
  const cursor = await page.locator('#cursor').boundingBox();
  assert.ok(Math.abs(cursor.x - (rect.x + x * rect.width)) < 2, 'the drawn cursor is where the desktop pointer is');
  await tool(page, 'Mouse');
  assert.ok(!(await page.locator('#cursor').isVisible()));
});

test('the wheel scrolls by a 40th of its delta: turned down, the desktop scrolls down', async () => {
  // The browser scales wheel deltas by the phone's pixel ratio: compare with the
  // deltas the page itself was given.
  await page.evaluate(() => {
    window.__wheels = [];
    document.getElementById('stage').addEventListener('wheel', (e) => window.__wheels.push([e.deltaX, e.deltaY]));
  });
  await pictureRect();
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.wheel(0, 120);
  await page.mouse.wheel(-80, 0);
  const wheels = await page.evaluate(() => window.__wheels);
  assert.equal(wheels.length, 2);
  assert.ok(wheels[0][1] > 0 && wheels[1][0] < 0);
  const events = await drain();
  assert.ok(events[0].dy < 0, 'down scrolls down');
  assertEvents(events, wheels.map(([dx, dy]) => ({ type: 'scroll', dx: dx / 40, dy: -dy / 40 })), 'wheel');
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

test('the typing panel\'s Ctrl, Alt, Shift and Win stay down for the next key', async () => {
  await tool(page, 'Type');
  await drain();
  const mod = (label) => page.locator('#modKeys button', { hasText: label });
  await mod('Ctrl').click();
  await mod('Shift').click();
  assert.equal(await mod('Ctrl').getAttribute('aria-pressed'), 'true');
  await page.locator('#typeKeys button', { hasText: 'Tab' }).click();
  assert.equal(await mod('Ctrl').getAttribute('aria-pressed'), 'false', 'released after the key');
  await mod('Ctrl').click();
  await page.locator('#typeText').pressSequentially('c');
  await mod('Alt').click();
  await mod('Win').click();
  await mod('Win').click(); // pressed twice: off again
  await page.locator('#typeKeys button', { hasText: 'F5' }).click();
  await page.locator('#typeKeys button', { hasText: 'Esc' }).click();
  await page.locator('#typeKeys button', { hasText: 'Hide' }).click();
  assertEvents(await drain(), [
    { type: 'key', action: 'combo', keys: ['Control', 'Shift', 'Tab'] },
    { type: 'key', action: 'combo', keys: ['Control', 'c'] },
    { type: 'key', action: 'combo', keys: ['Alt', 'F5'] },
    { type: 'key', action: 'click', key: 'Escape' },
  ], 'sticky modifiers');
});

test('without control nothing is sent, and the panels say so', async () => {
  await tool(page, 'Control');
  await until(page, '#controlPill', 'view only');
  await drain();
  await pictureRect();
  for (const [step, arg] of tapAt(at(0.5, 0.5))) await steps[step](arg);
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
