"""Tells the host pages when the desktop's picture changes and when it has been still.

A host page that captures this desktop has no cheap way to see that nothing changes: it
would have to keep capturing and encoding to find out. The X server knows: the DAMAGE
extension reports every drawing on the screen, and XInput's raw motion events every
pointer move (the pointer is drawn into the captured picture, not into the screen). The
watch reads both on a thread of its own and, on the event loop, reports "changed" at the
first sign of a change after a still spell and "still" once the screen has been quiet
for `still_after` seconds. A page that hears these can capture a still screen slowly and
wake the moment something moves.

Without an X display (Windows, macOS, a Wayland session without X) or without the
extensions, the watch is simply not available and the pages pace themselves.
"""
from __future__ import annotations

import asyncio
import logging
import os
import select
import sys
import threading
import time
from typing import Any, Callable, Optional

log = logging.getLogger(__name__)

CHANGED = "changed"
STILL = "still"
UNKNOWN = "unknown"  # the watch stopped (the X server went away): pages pace themselves
STILL_AFTER = 1.0  # seconds without a change before the screen counts as still
POLL_SECONDS = 0.5  # how often the reader thread looks whether it should stop
# After a change the reader rests this long before it reads again: while something
# moves it then wakes at most 20 times a second, not once per drawing. (A still screen
# is never resting, so the first change after a still spell is told at once.)
REST_SECONDS = 0.05


class ScreenWatch:
    """Reports "changed" and "still" through `notify(state)`, called on the event loop."""

    def __init__(self, notify: Callable[[str], None], still_after: Optional[float] = None,
                 display_name: Optional[str] = None):
        self.notify = notify
        self.still_after = STILL_AFTER if still_after is None else still_after
        self.display_name = display_name
        self.state = CHANGED
        self.available = False
        self._last_change = time.monotonic()
        self._waking = False  # a "changed" is on its way to the loop
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._timer: Optional[asyncio.TimerHandle] = None
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    # -- start and stop (on the loop) --------------------------------------------------

    def start(self) -> bool:
        """Opens the display and starts reading; False (and no thread) where it cannot."""
        name = self.display_name or os.environ.get("DISPLAY")
        if sys.platform in ("win32", "darwin") or not name:
            return False
        try:
            display, damage = _open(name)
        except Exception as err:  # no server, no extension, no python-xlib: pages pace themselves
            log.info("screen changes are not watched: %s", err)
            return False
        self._loop = asyncio.get_running_loop()
        self.available = True
        self._thread = threading.Thread(target=self._read, args=(display, damage),
                                        name="screen-watch", daemon=True)
        self._thread.start()
        self._schedule_check(self.still_after)
        return True

    def stop(self) -> None:
        self._stop.set()
        if self._timer:
            self._timer.cancel()
        if self._thread:
            self._thread.join(timeout=2 * POLL_SECONDS)
        self.available = False

    # -- the reader thread -------------------------------------------------------------

    def _read(self, display: Any, damage: int) -> None:
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([display.fileno()], [], [], POLL_SECONDS)
                if not ready and not display.pending_events():
                    continue
                changed = False
                while display.pending_events():
                    event = display.next_event()
                    changed = True
                    if event.__class__.__name__ == "DamageNotify":
                        # Re-arms the report: the next drawing sends a new event.
                        display.damage_subtract(damage, 0, 0)
                if changed:
                    display.flush()
                    self._seen_change()
                    self._stop.wait(REST_SECONDS)
        except Exception as err:  # the X server went away
            log.warning("screen watch stopped: %s", err)
        finally:
            self.available = False
            self._last_change = time.monotonic()
            if self._loop and not self._loop.is_closed() and not self._stop.is_set():
                self._loop.call_soon_threadsafe(self._lost)
            try:
                display.close()
            except Exception:
                pass

    def _seen_change(self) -> None:
        self._last_change = time.monotonic()
        if self.state == STILL and not self._waking and self._loop:
            self._waking = True
            self._loop.call_soon_threadsafe(self._wake)

    # -- on the loop -------------------------------------------------------------------

    def _wake(self) -> None:
        self._waking = False
        if self.state != STILL:
            return
        self._set(CHANGED)
        self._schedule_check(self.still_after)

    def _lost(self) -> None:
        if self._timer:
            self._timer.cancel()
        self._set(UNKNOWN)

    def _schedule_check(self, delay: float) -> None:
        if self._timer:
            self._timer.cancel()
        assert self._loop is not None
        self._timer = self._loop.call_later(delay, self._check)

    def _check(self) -> None:
        if not self.available:
            return
        quiet = time.monotonic() - self._last_change
        if quiet >= self.still_after:
            self._set(STILL)
        else:
            self._schedule_check(self.still_after - quiet)

    def _set(self, state: str) -> None:
        self.state = state
        try:
            self.notify(state)
        except Exception:
            log.exception("screen state %s not delivered", state)


def _open(name: str) -> tuple[Any, int]:
    """A connection to display `name` that receives its screen's drawing and pointer moves."""
    from Xlib import display as xdisplay
    from Xlib.ext import damage, xinput

    display = xdisplay.Display(name)
    try:
        if not display.has_extension("DAMAGE"):
            raise RuntimeError("the X server has no DAMAGE extension")
        display.damage_query_version()
        root = display.screen().root
        report = root.damage_create(damage.DamageReportNonEmpty)
        if display.has_extension("XInputExtension"):
            root.xinput_select_events([(xinput.AllMasterDevices, xinput.RawMotionMask)])
        display.sync()
        return display, report
    except Exception:
        display.close()
        raise
