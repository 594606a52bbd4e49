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

test('two fingers moving together scroll the desktop, its content following them', () => {
  // Fingers moving up 40 px: the content moves up, i.e. the desktop scrolls down
  // (negative dy), a quarter step per pixel; the first 10 px decide and count.
  const h = harness();
  const script = [['start', [[100, 300], [200, 300]]]];
  for (let y = 298; y >= 260; y -= 2) script.push(['move', [[100, y], [200, y]]]);
  h.run(script);
  assert.ok(h.raw.every((e) => e.type === 'scroll' && e.dx === 0 && e.dy < 0), h.events().join('; '));
  assert.equal(h.raw.reduce((sum, e) => sum + e.dy, 0), -10);

  // Steps of 0.4 px add up instead of being lost: 16 px down scroll up by 4 steps, but
  // for the last step still below the threshold.
  const slow = harness();
  slow.run([['start', [[0, 100], [0, 200]]], ...Array.from({ length: 40 }, (_, i) => ['move', [[0, 100 + 0.4 * (i + 1)], [0, 200 + 0.4 * (i + 1)]]])]);
  const total = slow.raw.reduce((sum, e) => sum + e.dy, 0);
  assert.ok(total > 3.85 && total <= 4, slow.events().join('; '));

  // Fingers moving right: the content moves right, the view scrolls left (negative dx).
  // Lifting one finger keeps the gesture until the last.
  const side = harness();
  side.run([['start', [[0, 0], [0, 100]]], ['move', [[12, 0], [12, 100]]], ['end', [[12, 100]], [[12, 0]]],
    ['move', [[50, 100]]]]);
  assert.deepEqual(side.events(), ['scroll -3 0']);
  assert.equal(side.tracker.active, true);
  side.run([['end', [], [[50, 100]]]]);
  assert.equal(side.tracker.active, false);
});

test('two fingers that pinch zoom and move the view and send the desktop nothing', () => {
  const h = harness();
  const zooms = [];
  const pans = [];
  h.tracker.io.zoom = (factor, at) => zooms.push([factor, at.x, at.y]);
  h.tracker.io.pan = (dx, dy) => pans.push([dx, dy]);
  // Spread from 100 to 200 px apart around (150, 300), then both fingers move 30 px down.
  h.run([['start', [[100, 300], [200, 300]]], ['move', [[75, 300], [225, 300]]], ['move', [[50, 300], [250, 300]]],
    ['move', [[50, 330], [250, 330]]], ['end', [], [[50, 330], [250, 330]]]]);
  assert.deepEqual(h.raw, []);
  assert.deepEqual(zooms, [[1.5, 150, 300], [200 / 150, 150, 300], [1, 150, 330]]);
  assert.deepEqual(pans, [[0, 0], [0, 0], [0, 30]]);
  assert.equal(h.tracker.active, false);
  // Below the deciding distance nothing happens at all.
  const still = harness();
  still.run([['start', [[100, 300], [200, 300]]], ['move', [[98, 303], [204, 303]]], ['end', [], []]]);
  assert.deepEqual(still.raw, []);
});

test('trackpad: the finger moves the cursor; taps, long presses and tap-drags act at the cursor', () => {
  // The cursor sits at (500, 500) and moves by the finger's movement.
  const make = () => {
    const h = harness();
    let cursor = { x: 500, y: 500 };
    h.tracker.trackpad = true;
    h.tracker.io.nudge = (dx, dy) => {
      cursor = { x: cursor.x + dx, y: cursor.y + dy };
      return { ...cursor, screen: { width: 16, height: 9 } };
    };
    h.tracker.io.cursor = () => ({ ...cursor, screen: { width: 16, height: 9 } });
    return h;
  };
  const cases = [
    ['a tap clicks at the cursor, not under the finger', tap(10, 10), ['click left 500,500']],
    ['a drag moves the cursor by the whole movement, no button',
      [['start', [[10, 10]]], ['move', [[20, 10]]], ['move', [[30, 15]]], ['end', [], [[30, 15]]]],
      ['move 510,500', 'move 520,505']],
    ['a long press right-clicks at the cursor', [['start', [[10, 10]]], ['wait', 600], ['end', [], [[10, 10]]]],
      ['click right 500,500']],
    ['a tap then a drag holds the left button through the drag',
      [...tap(10, 10), ['wait', 100], ['start', [[12, 12]]], ['move', [[30, 12]]], ['end', [], [[30, 12]]]],
      ['click left 500,500', 'down left 500,500', 'move 518,500', 'up left 518,500']],
    ['two taps are two clicks at the cursor', [...tap(10, 10), ['wait', 100], ...tap(10, 10)],
      ['click left 500,500', 'click left 500,500']],
  ];
  for (const [name, script, want] of cases) {
    const h = make();
    h.run(script);
    assert.deepEqual(h.events(), want, name);
    assert.equal(h.tracker.active, false, name);
  }
});

test('the wheel scrolls by a 40th of its delta: turned down scrolls down; lines count as 40 px', () => {
  const h = harness();
  h.run([['wheel', 0, 120], ['wheel', -80, -40], ['wheel', 0, 3, 1]]);
  assert.deepEqual(h.events(), ['scroll 0 -3', 'scroll -2 1', 'scroll 0 -3']);
});
