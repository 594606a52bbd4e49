// Touch and wheel gestures on the picture, turned into input events:
//   one finger: tap = left click, double tap = two left clicks, long press = right
//   click, drag = left down, moves, left up;
//   two fingers: scrolling by the movement of their midpoint;
//   wheel: scrolling.
// The tracker knows nothing of the DOM: it gets touch lists as arrays of {x, y} in
// screen pixels and reports through the callbacks it was given, so a test drives it
// with a fake clock and fake timers.

export const LONG_PRESS_MS = 550;
export const MOVE_SLOP_PX = 8;
export const DOUBLE_TAP_MS = 300;
export const DOUBLE_TAP_SLOP_PX = 24;
const SCROLL_MIN_PX = 0.5;
const SCROLL_DIVISOR = 4;
const WHEEL_DIVISOR = 40;
const WHEEL_LINE_PX = 40; // a wheel reporting lines (deltaMode 1) moves this far per line
const WHEEL_PAGE_PX = 800;

const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const midpoint = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

export class GestureTracker {
  /**
   * @param {object} io
   *   send(event)       sends one input event object
   *   map(x, y)         screen point -> {x, y, screen}
   *   flash(text)       shows a short note to the user
   *   onTap(point)      a tap ended at this screen point (after its events were sent)
   *   now()             milliseconds
   *   setTimer(fn, ms) / clearTimer(id)
   */
  constructor(io) {
    this.io = {
      flash() {}, onTap() {}, now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (id) => clearTimeout(id),
      ...io,
    };
    this.gesture = null; // null | {kind: 'pointer', start, last} | {kind: 'scroll', mid}
    this.timer = null;
    this.moved = false;
    this.dragging = false;
    this.lastTap = null; // {time, point} of the last single tap
  }

  /** True while a finger is down on the picture. */
  get active() {
    return this.gesture !== null;
  }

  touchStart(touches) {
    if (touches.length === 1) this.startPointer(touches[0]);
    else if (touches.length === 2) this.startScroll(touches[0], touches[1]);
  }

  touchMove(touches) {
    const g = this.gesture;
    if (g?.kind === 'pointer' && touches.length >= 1) this.movePointer(touches[0]);
    else if (g?.kind === 'scroll' && touches.length === 2) this.moveScroll(touches[0], touches[1]);
  }

  /** Touch end or cancel: `remaining` are the fingers still down, `ended` those lifted. */
  touchEnd(remaining, ended) {
    const g = this.gesture;
    if (g?.kind === 'scroll') {
      if (remaining.length === 0) this.gesture = null;
      return;
    }
    if (g?.kind !== 'pointer') return;
    this.cancelTimer();
    this.gesture = null;
    const at = ended[0] ?? g.last;
    if (this.dragging) {
      this.dragging = false;
      this.button('up', 'left', at);
      return;
    }
    if (this.moved) return;
    this.tap(at, g.start);
  }

  /** A wheel turn; `deltaMode` as in WheelEvent (0 pixels, 1 lines, 2 pages). */
  wheel(deltaX, deltaY, deltaMode = 0) {
    const unit = deltaMode === 1 ? WHEEL_LINE_PX : deltaMode === 2 ? WHEEL_PAGE_PX : 1;
    this.io.send({ type: 'scroll', dx: (deltaX * unit) / WHEEL_DIVISOR, dy: (deltaY * unit) / WHEEL_DIVISOR });
  }

  startPointer(point) {
    this.cancelTimer();
    this.moved = false;
    this.dragging = false;
    this.gesture = { kind: 'pointer', start: point, last: point };
    this.pointer('move', point);
    this.timer = this.io.setTimer(() => this.longPress(), LONG_PRESS_MS);
  }

  longPress() {
    this.timer = null;
    const g = this.gesture;
    if (g?.kind !== 'pointer' || this.moved) return;
    this.gesture = null;
    this.button('click', 'right', g.start);
    this.io.flash('right click');
  }

  movePointer(point) {
    const g = this.gesture;
    g.last = point;
    if (distance(point, g.start) > MOVE_SLOP_PX) {
      this.moved = true;
      this.cancelTimer();
      if (!this.dragging) {
        this.dragging = true;
        this.button('down', 'left', point);
      }
    }
    this.pointer('move', point);
  }

  startScroll(a, b) {
    this.cancelTimer();
    // A second finger during a drag would otherwise leave the desktop's button held.
    if (this.gesture?.kind === 'pointer' && this.dragging) this.button('up', 'left', this.gesture.last);
    this.dragging = false;
    this.gesture = { kind: 'scroll', mid: midpoint(a, b) };
  }

  moveScroll(a, b) {
    const mid = midpoint(a, b);
    const dx = mid.x - this.gesture.mid.x;
    const dy = mid.y - this.gesture.mid.y;
    this.gesture.mid = mid;
    if (Math.abs(dx) > SCROLL_MIN_PX || Math.abs(dy) > SCROLL_MIN_PX) {
      this.io.send({ type: 'scroll', dx: -dx / SCROLL_DIVISOR, dy: -dy / SCROLL_DIVISOR });
    }
  }

  tap(at, start) {
    const now = this.io.now();
    const last = this.lastTap;
    if (last && now - last.time < DOUBLE_TAP_MS && distance(start, last.point) < DOUBLE_TAP_SLOP_PX) {
      this.lastTap = null;
      this.button('click', 'left', at);
      this.button('click', 'left', at);
      this.io.flash('double click');
    } else {
      this.lastTap = { time: now, point: start };
      this.button('click', 'left', at);
    }
    this.io.onTap(at);
  }

  pointer(type, point) {
    this.io.send({ type, ...this.io.map(point.x, point.y) });
  }

  button(action, button, point) {
    const { x, y, screen } = this.io.map(point.x, point.y);
    this.io.send({ type: 'button', action, button, x, y, screen });
  }

  cancelTimer() {
    if (this.timer !== null) this.io.clearTimer(this.timer);
    this.timer = null;
  }
}
