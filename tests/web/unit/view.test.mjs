import { test } from 'node:test';
import assert from 'node:assert/strict';
import { View, toScreen } from '../../../bundle/web/js/lib/geometry.js';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} != ${b}`);

function view(box, size, fill = false) {
  const v = new View();
  v.setBox(box);
  v.setSize(size);
  if (fill) v.setFill(true);
  return v;
}

test('fitted, the picture is centred in the free area in both orientations', () => {
  const cases = [
    // box, desktop, rect
    [{ left: 0, top: 0, width: 390, height: 780 }, { width: 1920, height: 1080 }, [0, 280.3125, 390, 219.375]],
    [{ left: 0, top: 0, width: 768, height: 390 }, { width: 1920, height: 1080 }, [37.3333333, 0, 693.3333333, 390]],
    [{ left: 0, top: 0, width: 1024, height: 1300 }, { width: 1280, height: 1024 }, [0, 240.4, 1024, 819.2]],
  ];
  for (const [box, size, want] of cases) {
    const r = view(box, size).rect();
    [r.left, r.top, r.width, r.height].forEach((v, i) => close(v, want[i], `${JSON.stringify(box)}[${i}]`));
  }
});

test('pinching keeps the desktop point under the fingers, and panning stops at the edges', () => {
  const v = view({ left: 0, top: 0, width: 390, height: 780 }, { width: 1920, height: 1080 });
  const at = { x: 300, y: 400 };
  const before = v.map(at.x, at.y);
  v.zoomAt(4, at);
  const after = v.map(at.x, at.y);
  close(after.x, before.x, 'x under the fingers');
  close(after.y, before.y, 'y under the fingers');
  assert.equal(v.rect().width, 1560);
  // Panned far right: the picture's right edge stops at the area's right edge.
  v.panBy(-5000, 0);
  close(v.rect().left, 390 - 1560, 'right edge');
  assert.equal(v.map(389.999, 400).x > 0.9999, true);
  // The zoom is bounded: at most 3 screen pixels per desktop pixel, never below fitted.
  v.zoomAt(1000, at);
  close(v.rect().width, 1920 * 3, 'max zoom');
  v.zoomAt(1e-6, at);
  close(v.rect().width, 390, 'fitted again');
  close(v.rect().left, 0, 'centred again');
});

test('fill covers the area and pans; reveal brings a far position into view', () => {
  const v = view({ left: 0, top: 0, width: 844, height: 390 }, { width: 1280, height: 1024 }, true);
  const r = v.rect();
  close(r.width, 844, 'fill width');
  close(r.top, (390 - 675.2) / 2, 'centred vertically');
  v.reveal(0.5, 0.9);
  const y = toScreen(v.rect(), 0.5, 0.9).y;
  close(y, 390 - 24, 'a low position revealed just inside the bottom');
  // Desktop corners map back to themselves from their screen points.
  for (const [x, y] of [[0, 0], [1, 0], [0, 1], [1, 1], [0.5, 0.5]]) {
    const p = toScreen(v.rect(), x, y);
    const m = v.map(p.x, p.y);
    close(m.x, x, 'x');
    close(m.y, y, 'y');
  }
});
