"""Draws the benchmark's test windows on an X display and says when each change was made.

Reads one JSON command per line on stdin and answers each with one JSON line on stdout.
Times are wall-clock milliseconds (time.time() * 1000) taken right after the X server
has processed the change (XSync), so a page on the same machine can compare them with
performance.timeOrigin + performance.now().

  {"op": "open", "x": 1500, "y": 120, "w": 200, "h": 200, "texture": false, "rgb": [r, g, b]}
  {"op": "recolor", "colors": [[r, g, b], ...], "gaps_ms": [250, ...]}   -> {"times": [...]}
  {"op": "motion", "seconds": 10, "step": 8, "every_ms": 16, "x0": 0, "x1": 1400, "y": 100}
                                                                          -> {"moves": n}
  {"op": "damage", "seconds": 10}   -> {"count": n, "first": [[ms since start, x, y, w, h], ...]}
  {"op": "close"}

Windows are override-redirect: there is no window manager on the benchmark's display, and
such a window is placed and stacked exactly where it is asked to be.
"""
import json
import random
import sys
import time

from Xlib import X, display as xdisplay


def texture_image(width, height):
    """A photo-like picture (smooth gradients, fine noise and hard edges) as BGRX bytes."""
    rng = random.Random(7)
    data = bytearray(width * height * 4)
    for y in range(height):
        for x in range(width):
            noise = rng.randrange(48)
            block = 60 if ((x // 23) + (y // 17)) % 3 == 0 else 0
            i = (y * width + x) * 4
            data[i] = (x * 255 // width + noise + block) & 0xFF
            data[i + 1] = (y * 255 // height + noise // 2) & 0xFF
            data[i + 2] = ((x + y) * 3 + noise + (block >> 1)) & 0xFF
    return bytes(data)


class Windows:
    def __init__(self):
        self.d = xdisplay.Display()
        self.screen = self.d.screen()
        self.win = None
        self.gc = None

    def open(self, x, y, w, h, texture=False, rgb=(40, 110, 200)):
        if self.win is not None:
            self.close()
        root = self.screen.root
        self.win = root.create_window(x, y, w, h, 0, self.screen.root_depth, X.InputOutput, X.CopyFromParent,
                                      override_redirect=True, background_pixel=(rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
        self.gc = self.win.create_gc(foreground=self.screen.white_pixel)
        if texture:
            # The window's background is the textured pixmap: the X server repaints it
            # on every move without a round trip to this process.
            pixmap = self.win.create_pixmap(w, h, self.screen.root_depth)
            gc = pixmap.create_gc()
            rows = max(1, 65536 // (w * 4))
            picture = texture_image(w, h)
            for top in range(0, h, rows):
                n = min(rows, h - top)
                pixmap.put_image(gc, 0, top, w, n, X.ZPixmap, self.screen.root_depth, 0,
                                 picture[top * w * 4:(top + n) * w * 4])
            self.win.change_attributes(background_pixmap=pixmap)
        self.win.map()
        self.win.clear_area(0, 0, w, h)
        self.d.sync()
        self.size = (w, h)
        return {}

    def fill(self, rgb):
        r, g, b = rgb
        self.gc.change(foreground=(r << 16) | (g << 8) | b)
        self.win.fill_rectangle(self.gc, 0, 0, *self.size)
        self.d.sync()
        return time.time() * 1000

    def recolor(self, colors, gaps_ms):
        times = []
        for color, gap in zip(colors, gaps_ms):
            time.sleep(gap / 1000)
            times.append(self.fill(color))
        return {"times": times}

    def motion(self, seconds, step, every_ms, x0, x1, y):
        """Moves the window `step` px every `every_ms` ms, to and fro between x0 and x1."""
        start = time.monotonic()
        x, direction, moves = x0, 1, 0
        next_at = start
        while time.monotonic() - start < seconds:
            x += direction * step
            if x >= x1 or x <= x0:
                direction = -direction
                x = max(x0, min(x1, x))
            self.win.configure(x=x, y=y)
            self.d.sync()
            moves += 1
            next_at += every_ms / 1000
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return {"moves": moves}

    def damage(self, seconds, keep=40):
        """Waits `seconds` and reports what was drawn on the screen meanwhile."""
        from Xlib.ext import damage

        watch = xdisplay.Display()
        try:
            watch.damage_query_version()  # the server serves no other DAMAGE request before it
            report = watch.screen().root.damage_create(damage.DamageReportRawRectangles)
            watch.sync()
            t0 = time.monotonic()
            end = t0 + seconds
            count, first = 0, []
            while time.monotonic() < end:
                while watch.pending_events():
                    event = watch.next_event()
                    if event.__class__.__name__ != "DamageNotify":
                        continue
                    count += 1
                    if len(first) < keep:
                        a = event.area
                        first.append([round((time.monotonic() - t0) * 1000), a.x, a.y, a.width, a.height])
                time.sleep(0.005)
            watch.damage_destroy(report)
            return {"count": count, "first": first}
        finally:
            watch.close()

    def close(self):
        if self.win is not None:
            self.win.destroy()
            self.d.sync()
            self.win = None
        return {}


def main():
    windows = Windows()
    for line in sys.stdin:
        command = json.loads(line)
        op = command.pop("op")
        try:
            answer = getattr(windows, op)(**command)
        except Exception as err:  # reported to the driver, which stops the run
            answer = {"error": f"{type(err).__name__}: {err}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
