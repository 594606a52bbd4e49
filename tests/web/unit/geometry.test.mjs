import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mapPoint, pictureRect, videoSize } from '../../../bundle/web/js/lib/geometry.js';

const phone = { left: 0, top: 0, width: 400, height: 800 };
const landscape = { left: 0, top: 0, width: 800, height: 400 };
const hd = { width: 1920, height: 1080 };

test('the picture is fitted and centred in the element', () => {
  assert.deepEqual(pictureRect(phone, hd), { left: 0, top: 287.5, width: 400, height: 225 });
  assert.deepEqual(pictureRect(landscape, { width: 1000, height: 1000 }), { left: 200, top: 0, width: 400, height: 400 });
  assert.deepEqual(pictureRect({ left: 10, top: 20, width: 160, height: 90 }, hd), { left: 10, top: 20, width: 160, height: 90 });
  // Cropped to fill: the picture overhangs on the sides.
  assert.deepEqual(pictureRect(phone, { width: 1600, height: 800 }, true), { left: -600, top: 0, width: 1600, height: 800 });
});

test('screen points map to clamped fractions of the picture', () => {
  const cases = [
    // box, size, point, x, y
    [phone, hd, [200, 400], 0.5, 0.5],
    [phone, hd, [0, 287.5], 0, 0],
    [phone, hd, [400, 512.5], 1, 1],
    [phone, hd, [100, 100], 0.25, 0], // above the picture, in the black band
    [phone, hd, [300, 790], 0.75, 1], // below it
    [landscape, { width: 1000, height: 1000 }, [50, 200], 0, 0.5], // beside a letterboxed picture
    [landscape, { width: 1000, height: 1000 }, [790, 100], 1, 0.25],
    [{ left: 50, top: 100, width: 400, height: 300 }, { width: 800, height: 600 }, [150, 175], 0.25, 0.25],
  ];
  for (const [box, size, [px, py], x, y] of cases) {
    const p = mapPoint(box, size, px, py);
    assert.deepEqual([p.x, p.y], [x, y], `${px},${py} in ${JSON.stringify(box)}`);
    assert.deepEqual(p.screen, size);
  }
  const cropped = mapPoint(phone, { width: 1600, height: 800 }, 200, 400, true);
  assert.deepEqual([cropped.x, cropped.y], [0.5, 0.5]);
  assert.equal(mapPoint(phone, { width: 1600, height: 800 }, 0, 0, true).x, 600 / 1600);
});

test('an unknown video size counts as 16 by 9', () => {
  assert.deepEqual(videoSize(0, 0), { width: 16, height: 9 });
  assert.deepEqual(videoSize(1280, 0), { width: 16, height: 9 });
  assert.deepEqual(videoSize(1280, 720), { width: 1280, height: 720 });
  assert.deepEqual(mapPoint(phone, videoSize(0, 0), 200, 400).screen, { width: 16, height: 9 });
});
