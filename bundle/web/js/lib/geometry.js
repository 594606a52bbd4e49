// Where the picture lies on the screen, and how a point on the screen becomes a
// position on the shared desktop (fractions of the picture). The picture is fitted into
// the free part of the screen ("fit": all of it shows; "fill": it covers the area and
// the rest can be panned to), then zoomed and panned by the user's fingers.

/** The video's decoded size, 16 by 9 while it is not known yet. */
export function videoSize(videoWidth, videoHeight) {
  return videoWidth > 0 && videoHeight > 0 ? { width: videoWidth, height: videoHeight } : { width: 16, height: 9 };
}

/**
 * The picture's rectangle on the screen when a `size` picture is fitted, aspect kept
 * and centred, into `box` ({left, top, width, height}); with `cover` it fills the box
 * instead and overhangs it on two sides.
 */
export function pictureRect(box, size, cover = false) {
  const pick = cover ? Math.max : Math.min;
  const scale = pick(box.width / size.width, box.height / size.height);
  const width = size.width * scale;
  const height = size.height * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v) => clamp(v, 0, 1);

/** A screen point as {x, y}: fractions 0..1 of the picture `rect`, clamped to its edges. */
export function toPicture(rect, clientX, clientY) {
  return { x: clamp01((clientX - rect.left) / rect.width), y: clamp01((clientY - rect.top) / rect.height) };
}

/** A picture position (fractions) as a screen point. */
export function toScreen(rect, x, y) {
  return { x: rect.left + x * rect.width, y: rect.top + y * rect.height };
}

/** A screen point as {x, y, screen}: fractions of the fitted picture, and its size. */
export function mapPoint(box, size, clientX, clientY, cover = false) {
  return { ...toPicture(pictureRect(box, size, cover), clientX, clientY), screen: { width: size.width, height: size.height } };
}

// Zoomed in, the picture grows to this many screen pixels per desktop pixel, or to
// MIN_MAX_ZOOM times its fitted size where that is more (a small desktop on a tablet).
export const MAX_PIXEL_SCALE = 3;
export const MIN_MAX_ZOOM = 4;

/**
 * The view of the picture: fit or fill, a zoom factor over that (1 = fitted) and the
 * picture position at the middle of the area (fractions). Every change keeps the
 * picture centred where it is smaller than the area and covering it where it is larger.
 */
export class View {
  constructor() {
    this.box = { left: 0, top: 0, width: 16, height: 9 };
    this.size = { width: 16, height: 9 };
    this.fill = false;
    this.zoom = 1;
    this.centre = { x: 0.5, y: 0.5 };
  }

  get zoomed() {
    return this.zoom > 1.001 || this.fill;
  }

  baseScale() {
    const pick = this.fill ? Math.max : Math.min;
    return pick(this.box.width / this.size.width, this.box.height / this.size.height);
  }

  maxZoom() {
    return Math.max(MIN_MAX_ZOOM, MAX_PIXEL_SCALE / this.baseScale());
  }

  /** The picture's rectangle on the screen. */
  rect() {
    const scale = this.baseScale() * this.zoom;
    const width = this.size.width * scale;
    const height = this.size.height * scale;
    const place = (start, span, length, centre) => {
      if (length <= span) return start + (span - length) / 2;
      return clamp(start + span / 2 - centre * length, start + span - length, start);
    };
    return {
      left: place(this.box.left, this.box.width, width, this.centre.x),
      top: place(this.box.top, this.box.height, height, this.centre.y),
      width,
      height,
    };
  }

  /** Stores the centre the clamped rectangle really shows, so pans do not pile up off the edge. */
  settle() {
    const r = this.rect();
    this.centre = {
      x: (this.box.left + this.box.width / 2 - r.left) / r.width,
      y: (this.box.top + this.box.height / 2 - r.top) / r.height,
    };
  }

  setBox(box) {
    this.box = { left: box.left, top: box.top, width: Math.max(1, box.width), height: Math.max(1, box.height) };
    this.settle();
  }

  setSize(size) {
    this.size = size;
    this.zoom = clamp(this.zoom, 1, this.maxZoom());
    this.settle();
  }

  setFill(fill) {
    this.fill = fill;
    this.reset();
  }

  reset() {
    this.zoom = 1;
    this.centre = { x: 0.5, y: 0.5 };
    this.settle();
  }

  /** Zooms by `factor` keeping the desktop point under the screen point `at` in place. */
  zoomAt(factor, at) {
    const before = this.rect();
    const fx = (at.x - before.left) / before.width;
    const fy = (at.y - before.top) / before.height;
    this.zoom = clamp(this.zoom * factor, 1, this.maxZoom());
    const scale = this.baseScale() * this.zoom;
    const width = this.size.width * scale;
    const height = this.size.height * scale;
    const left = at.x - fx * width;
    const top = at.y - fy * height;
    this.centre = {
      x: (this.box.left + this.box.width / 2 - left) / width,
      y: (this.box.top + this.box.height / 2 - top) / height,
    };
    this.settle();
  }

  /** Moves the picture by (dx, dy) screen pixels, as a finger drags it. */
  panBy(dx, dy) {
    const r = this.rect();
    this.centre = { x: this.centre.x - dx / r.width, y: this.centre.y - dy / r.height };
    this.settle();
  }

  /** Pans as little as needed for the picture position (fractions) to show, `inset` px inside the edges. */
  reveal(x, y, inset = 24) {
    const r = this.rect();
    const p = toScreen(r, x, y);
    const b = this.box;
    const shift = (v, lo, hi) => (v < lo ? lo - v : v > hi ? hi - v : 0);
    const dx = shift(p.x, b.left + inset, b.left + b.width - inset);
    const dy = shift(p.y, b.top + inset, b.top + b.height - inset);
    if (dx || dy) this.panBy(dx, dy);
  }

  /** A screen point as {x, y, screen}, as the input events carry it. */
  map(clientX, clientY) {
    return { ...toPicture(this.rect(), clientX, clientY), screen: { width: this.size.width, height: this.size.height } };
  }
}
