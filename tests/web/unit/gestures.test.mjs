import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GestureTracker } from '../../../bundle/web/js/lib/gestures.js';

// Drives a tracker with a fake clock and fake timers. Positions map to themselves, so
// an event reads "move 10,10" or "click left 10,10".
function harness() {
  let now = 1000;
  let timers = [];
  const sent = [];
  const flashes = [];
  const tracker = new GestureTracker({
    send: (e) => sent.push(e),
    map: (x, y) => ({ x, y, screen: { width: 16, height: 9 } }),
    flash: (text) => flashes.push(text),
    now: () => now,
    setTimer: (fn, ms) => {
      const timer = { fn, at: now + ms };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => { timers = timers.filter((t) => t !== timer); },
  });
  const wait = (ms) => {
    const until = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      now = due.at;
      due.fn();
    }
    now = until;
  };
  const pts = (list) => list.map(([x, y]) => ({ x, y }));
  const steps = {
    start: (fingers) => tracker.touchStart(pts(fingers)),
    move: (fingers) => tracker.touchMove(pts(fingers)),
    end: (remaining, ended) => tracker.touchEnd(pts(remaining), pts(ended)),
    wait,
    wheel: (dx, dy, mode) => tracker.wheel(dx, dy, mode),
  };
  const run = (script) => {
    for (const [step, ...args] of script) steps[step](...args);
  };
  const text = (e) => {
    if (e.type === 'move') return `move ${e.x},${e.y}`;
    if (e.type === 'button') return `${e.action} ${e.button} ${e.x},${e.y}`;
    return `scroll ${e.dx} ${e.dy}`;
  };
  return { run, tracker, flashes, events: () => sent.map(text), raw: sent };
}

const tap = (x, y, hold = 50) => [['start', [[x, y]]], ['wait', hold], ['end', [], [[x, y]]]];

test('one-finger gestures send exactly their pointer events', () => {
  const cases = [
    {
      name: 'a 300 ms press is a tap',
      script: tap(10, 10, 300),
      want: ['move 10,10', 'click left 10,10'],
    },
    {
      name: 'a 600 ms press is a right click at the start, nothing on release',
      script: [['start', [[10, 10]]], ['wait', 600], ['end', [], [[10, 10]]]],
      want: ['move 10,10', 'click right 10,10'],
      flashes: ['right click'],
    },
    {
      name: 'moving 5 px then lifting is still a tap',
      script: [['start', [[10, 10]]], ['move', [[13, 14]]], ['end', [], [[13, 14]]]],
      want: ['move 10,10', 'move 13,14', 'click left 13,14'],
    },
    {
      name: 'moving 9 px is a drag with one down and one up',
      script: [['start', [[10, 10]]], ['move', [[19, 10]]], ['move', [[40, 30]]], ['move', [[60, 50]]],
        ['end', [], [[61, 52]]]],
      want: ['move 10,10', 'down left 19,10', 'move 19,10', 'move 40,30', 'move 60,50', 'up left 61,52'],
    },
    {
      name: 'a finger that moved and came back sends nothing on release, and no long press',
      script: [['start', [[10, 10]]], ['move', [[30, 10]]], ['move', [[10, 10]]], ['wait', 700],
        ['end', [], [[10, 10]]]],
      want: ['move 10,10', 'down left 30,10', 'move 30,10', 'move 10,10', 'up left 10,10'],
    },
    {
      name: 'two taps 200 ms apart: one click, then two',
      script: [...tap(10, 10), ['wait', 150], ...tap(12, 11)],
      want: ['move 10,10', 'click left 10,10', 'move 12,11', 'click left 12,11', 'click left 12,11'],
      flashes: ['double click'],
    },
    {
      name: 'three taps in a row: one, two and one clicks',
      script: [...tap(10, 10), ['wait', 100], ...tap(10, 10), ['wait', 100], ...tap(10, 10)],
      want: ['move 10,10', 'click left 10,10', 'move 10,10', 'click left 10,10', 'click left 10,10',
        'move 10,10', 'click left 10,10'],
      flashes: ['double click'],
    },
    {
      name: 'taps 400 ms apart are two single clicks',
      script: [...tap(10, 10), ['wait', 350], ...tap(10, 10)],
      want: ['move 10,10', 'click left 10,10', 'move 10,10', 'click left 10,10'],
    },
    {
      name: 'quick taps far apart are two single clicks',
      script: [...tap(10, 10), ['wait', 100], ...tap(80, 10)],
      want: ['move 10,10', 'click left 10,10', 'move 80,10', 'click left 80,10'],
    },
    {
      name: 'a second finger during a drag releases the button first',
      script: [['start', [[10, 10]]], ['move', [[30, 10]]], ['start', [[30, 10], [50, 10]]],
        ['end', [], [[30, 10], [50, 10]]]],
      want: ['move 10,10', 'down left 30,10', 'move 30,10', 'up left 30,10'],
    },
    {
      name: 'three fingers are ignored',
      script: [['start', [[1, 1], [2, 2], [3, 3]]], ['move', [[9, 9], [20, 20], [30, 30]]], ['end', [], [[1, 1]]]],
      want: [],
    },
  ];
  for (const c of cases) {
    const h = harness();
    h.run(c.script);
    assert.deepEqual(h.events(), c.want, c.name);
    assert.deepEqual(h.flashes, c.flashes ?? [], c.name);
    assert.equal(h.tracker.active, false, `${c.name}: the gesture ended`);
  }
});

test('a two-finger drag scrolls by a quarter of the midpoint movement, inverted', () => {
  const h = harness();
  const script = [['start', [[100, 300], [200, 300]]]];
  for (let y = 298; y >= 260; y -= 2) script.push(['move', [[100, y], [200, y]]]);
  h.run(script);
  assert.equal(h.raw.length, 20);
  assert.ok(h.raw.every((e) => e.type === 'scroll' && e.dx === 0 && e.dy === 0.5));
  assert.equal(h.raw.reduce((sum, e) => sum + e.dy, 0), 10);

  // Steps of 0.4 px are below the threshold and lost, not carried over.
  const small = harness();
  small.run([['start', [[0, 100], [0, 200]]], ...Array.from({ length: 10 }, (_, i) => ['move', [[0, 100 - 0.4 * (i + 1)], [0, 200 - 0.4 * (i + 1)]]])]);
  assert.deepEqual(small.raw, []);

  // Sideways to the right scrolls left; lifting one finger keeps the gesture until the last.
  const side = harness();
  side.run([['start', [[0, 0], [0, 100]]], ['move', [[8, 0], [8, 100]]], ['end', [[8, 100]], [[8, 0]]],
    ['move', [[50, 100]]]]);
  assert.deepEqual(side.events(), ['scroll -2 0']);
  assert.equal(side.tracker.active, true);
  side.run([['end', [], [[50, 100]]]]);
  assert.equal(side.tracker.active, false);
});

test('the wheel scrolls by a 40th of its delta, signs kept; lines count as 40 px', () => {
  const h = harness();
  h.run([['wheel', 0, 120], ['wheel', -80, -40], ['wheel', 0, 3, 1]]);
  assert.deepEqual(h.events(), ['scroll 0 3', 'scroll -2 -1', 'scroll 0 3']);
});
