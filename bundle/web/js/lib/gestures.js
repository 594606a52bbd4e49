// Touch and wheel gestures on the picture, turned into input events and view changes.
//
// Direct touch (the finger is the pointer):
//   tap = left click, double tap = two left clicks, long press = right click,
//   drag = left down, moves, left up.
// Trackpad (the finger moves a drawn cursor, as on a laptop's touchpad):
//   drag = move the cursor by the finger's movement, tap = left click at the cursor,
//   long press = right click at the cursor, tap then drag = left drag.
// Both:
//   two fingers that pinch or spread zoom the picture and, while they stay down, move
//   it with them (the desktop gets nothing); two fingers that move together without
//   pinching scroll the desktop, its content following the fingers;
//   wheel: scrolling, turned down = content moves up (as in any browser).
// The tracker knows nothing of the DOM: it gets touch lists as arrays of {x, y} in
// screen pixels and reports through the callbacks it was given, so a test drives it
// with a fake clock and fake timers.

export const LONG_PRESS_MS = 550;
export const MOVE_SLOP_PX = 8;
export const DOUBLE_TAP_MS = 300;
export const DOUBLE_TAP_SLOP_PX = 24;
// Two fingers decide between zooming and scrolling after this much movement.
export const TWO_FINGER_DECIDE_PX = 10;
const SCROLL_MIN_PX = 0.5;
const SCROLL_DIVISOR = 4;
const WHEEL_DIVISOR = 40;
const WHEEL_LINE_PX = 40; // a wheel reporting lines (deltaMode 1) moves this far per line
const WHEEL_PAGE_PX = 800;

const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const midpoint = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

/** The scroll event for a content movement of (dx, dy) screen pixels: content follows. */
export function followScroll(dx, dy, divisor = SCROLL_DIVISOR) {
  return { type: 'scroll', dx: -dx / divisor, dy: dy / divisor };
}

export class GestureTracker {
  /**
   * @param {object} io
   *   send(event)       sends one input event object
   *   map(x, y)         screen point -> {x, y, screen}
   *   nudge(dx, dy)     trackpad: moves the cursor by a finger movement -> {x, y, screen}
   *   cursor()          trackpad: the cursor's position -> {x, y, screen}
   *   zoom(factor, at)  pinch: scale the view by factor around screen point `at`
   *   pan(dx, dy)       moves the view with the fingers
   *   flash(text)       shows a short note to the user
   *   onTap(point)      a tap ended at this screen point (after its events were sent)
   *   now()             milliseconds
   *   setTimer(fn, ms) / clearTimer(id)
   */
  constructor(io) {
    this.io = {
      flash() {}, onTap() {}, zoom() {}, pan() {}, now: () => Date.now(),
      nudge: () => null, cursor: () => null,
      setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (id) => clearTimeout(id),
      ...io,
    };
    this.trackpad = false;
    // null | {kind: 'pointer', start, last, armed} | {kind: 'two', start, mid, span, mode}
    this.gesture = null;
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
    else if (touches.length === 2) this.startTwo(touches[0], touches[1]);
  }

  touchMove(touches) {
    const g = this.gesture;
    if (g?.kind === 'pointer' && touches.length >= 1) this.movePointer(touches[0]);
    else if (g?.kind === 'two' && touches.length === 2) this.moveTwo(touches[0], touches[1]);
  }

  /** Touch end or cancel: `remaining` are the fingers still down, `ended` those lifted. */
  touchEnd(remaining, ended) {
    const g = this.gesture;
    if (g?.kind === 'two') {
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
    // A wheel turned towards the user (deltaY > 0) scrolls down: a negative dy.
    this.io.send({ type: 'scroll', dx: (deltaX * unit) / WHEEL_DIVISOR, dy: -(deltaY * unit) / WHEEL_DIVISOR });
  }

  startPointer(point) {
    this.cancelTimer();
    this.moved = false;
    this.dragging = false;
    // Trackpad: a touch soon after a tap, near it, drags with the button held.
    const last = this.lastTap;
    const armed = this.trackpad && last !== null && this.io.now() - last.time < DOUBLE_TAP_MS
      && distance(point, last.point) < DOUBLE_TAP_SLOP_PX;
    this.gesture = { kind: 'pointer', start: point, last: point, armed };
    if (!this.trackpad) this.pointer('move', point);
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
    // The trackpad cursor starts moving by the whole way from the touch, slop included.
    const previous = this.moved ? g.last : g.start;
    g.last = point;
    if (!this.moved && distance(point, g.start) > MOVE_SLOP_PX) {
      this.moved = true;
      this.cancelTimer();
      if (!this.trackpad || g.armed) {
        this.dragging = true;
        this.lastTap = null;
        this.button('down', 'left', this.trackpad ? null : point);
      }
    }
    if (!this.trackpad) {
      this.pointer('move', point);
      return;
    }
    if (!this.moved) return;
    const at = this.io.nudge(point.x - previous.x, point.y - previous.y);
    if (at) this.io.send({ type: 'move', ...at });
  }

  startTwo(a, b) {
    this.cancelTimer();
    // A second finger during a drag would otherwise leave the desktop's button held.
    if (this.gesture?.kind === 'pointer' && this.dragging) this.button('up', 'left', this.gesture.last);
    this.dragging = false;
    const mid = midpoint(a, b);
    this.gesture = { kind: 'two', start: mid, mid, startSpan: distance(a, b), span: distance(a, b), mode: null };
  }

  moveTwo(a, b) {
    const g = this.gesture;
    const mid = midpoint(a, b);
    const span = distance(a, b);
    if (g.mode === null) {
      const spread = Math.abs(span - g.startSpan);
      const travel = distance(mid, g.start);
      if (spread >= TWO_FINGER_DECIDE_PX && spread >= travel / 2) g.mode = 'view';
      else if (travel >= TWO_FINGER_DECIDE_PX) g.mode = 'scroll';
      else return; // g.mid and g.span stay at the start: the decision's movement counts
    }
    const dx = mid.x - g.mid.x;
    const dy = mid.y - g.mid.y;
    if (g.mode === 'view') {
      if (g.span > 0 && span > 0) this.io.zoom(span / g.span, mid);
      this.io.pan(dx, dy);
    } else if (Math.abs(dx) > SCROLL_MIN_PX || Math.abs(dy) > SCROLL_MIN_PX) {
      this.io.send(followScroll(dx, dy));
    } else {
      return; // too small to send: kept for the next movement
    }
    g.mid = mid;
    g.span = span;
  }

  tap(at, start) {
    const now = this.io.now();
    const last = this.lastTap;
    if (!this.trackpad && last && now - last.time < DOUBLE_TAP_MS && distance(start, last.point) < DOUBLE_TAP_SLOP_PX) {
      this.lastTap = null;
      this.button('click', 'left', at);
      this.button('click', 'left', at);
      this.io.flash('double click');
    } else {
      this.lastTap = { time: now, point: start };
      this.button('click', 'left', this.trackpad ? null : at);
    }
    this.io.onTap(at);
  }

  pointer(type, point) {
    this.io.send({ type, ...this.io.map(point.x, point.y) });
  }

  /** A button event at a screen point, or at the trackpad cursor when `point` is null. */
  button(action, button, point) {
    const where = this.trackpad ? this.io.cursor() : this.io.map(point.x, point.y);
    if (!where) return;
    const { x, y, screen } = where;
    this.io.send({ type: 'button', action, button, x, y, screen });
  }

  cancelTimer() {
    if (this.timer !== null) this.io.clearTimer(this.timer);
    this.timer = null;
  }
}
