"""Replays viewers' input events (pointer, buttons, scrolling, keys, text) on this desktop.

The bridge trusts every event it is given: the server hands it only events from the
peer that holds control of its room. Nothing here raises to the caller; a failed event is
logged at debug level and reported as False.

The server calls `submit(room, event)` on its event loop. Each room (a "source") gets its
own bounded queue and its own worker thread, started on demand and ended when the room
has been quiet for a while, so a long text typed into one room never delays another
room's pointer. Every source remembers the buttons and keys its events left pressed;
`release_all` lets them go (a phone that leaves mid-drag must not leave the desktop with
a button held), and `close` does the same for every source within a second.

Pointer positions are fractions of the picture; they are mapped onto the size of the
screen being driven as it is now (the X root window, the Windows virtual screen, the main
macOS display), never onto the size of the video the viewer received. Moves closer
together than the rate allows are held back, not lost: the latest lands when the rate
allows or before the room's next button, so a tap acts where the finger was.

On X11 the events become real input through the XTEST extension (see x11_input), which
terminals accept; elsewhere pynput drives the pointer and keyboard.
"""
from __future__ import annotations

import functools
import logging
import math
import os
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Optional

log = logging.getLogger(__name__)

FALLBACK_SIZE = (1920, 1080)
MAX_TEXT = 4096        # characters typed for one "text" event; the rest is cut
MAX_SCROLL = 50        # steps per axis for one "scroll" event
QUEUE_LIMIT = 1024     # events waiting per source; more are refused
IDLE_EXIT = 5.0        # seconds without events before a source's worker ends
CLOSE_WAIT = 1.0       # seconds close() waits, in total, for the workers

SPECIAL_KEYS: dict[str, str] = {
    "enter": "enter", "return": "enter",
    "backspace": "backspace",
    "tab": "tab",
    "escape": "esc", "esc": "esc",
    " ": "space", "space": "space", "spacebar": "space",
    "arrowup": "up", "up": "up",
    "arrowdown": "down", "down": "down",
    "arrowleft": "left", "left": "left",
    "arrowright": "right", "right": "right",
    "delete": "delete", "del": "delete",
    "insert": "insert",
    "home": "home",
    "end": "end",
    "pageup": "page_up",
    "pagedown": "page_down",
    "shift": "shift",
    "control": "ctrl", "ctrl": "ctrl",
    "alt": "alt",
    "altgraph": "alt_gr",
    "meta": "cmd", "os": "cmd",
    "capslock": "caps_lock",
    "numlock": "num_lock",
    "scrolllock": "scroll_lock",
    "printscreen": "print_screen",
    "pause": "pause",
    "contextmenu": "menu",
    **{f"f{n}": f"f{n}" for n in range(1, 21)},
}


@dataclass
class Backend:
    """The input library's controllers, its named buttons and keys, and the size of the
    screen it drives (None: ask the platform)."""

    mouse: Any
    keyboard: Any
    buttons: Mapping[str, Any]
    keys: Mapping[str, Any]
    size: Optional[Callable[[], Optional[tuple[int, int]]]] = None
    close: Optional[Callable[[], None]] = None
    broken: Optional[Callable[[], bool]] = None  # True once its connection is gone


def load_pynput() -> Backend:
    from pynput import keyboard, mouse

    return Backend(mouse=mouse.Controller(), keyboard=keyboard.Controller(),
                   buttons=dict(mouse.Button.__members__), keys=dict(keyboard.Key.__members__),
                   size=platform_desktop_size)


def load_backend() -> Backend:
    """XTEST on an X display (real input that terminals accept), pynput elsewhere."""
    if sys.platform not in ("win32", "darwin") and os.environ.get("DISPLAY"):
        from .x11_input import load_x11

        return load_x11()
    return load_pynput()


def _fraction(value: Any) -> float:
    """A JSON number clamped to 0..1; anything else (text, bool, null, NaN) counts as 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return 0.0
    return min(max(float(value), 0.0), 1.0)


def _steps(value: Any) -> float:
    """A scroll amount clamped to +-MAX_SCROLL; text that is no number fails the event."""
    amount = float(value)
    return 0.0 if math.isnan(amount) else min(max(amount, -MAX_SCROLL), MAX_SCROLL)


@functools.lru_cache(maxsize=None)
def _windows_metrics() -> Callable[[int], int]:
    """GetSystemMetrics, in physical pixels: the process is declared aware of scaling once."""
    import ctypes

    user32 = ctypes.windll.user32
    user32.SetProcessDPIAware()
    return user32.GetSystemMetrics


def _windows_desktop_size() -> Optional[tuple[int, int]]:
    """The virtual screen (the box around all monitors) in physical pixels, or None."""
    try:
        metrics = _windows_metrics()
        width, height = metrics(78), metrics(79)
    except Exception:
        return None
    return (width, height) if width > 0 and height > 0 else None


@functools.lru_cache(maxsize=None)
def _mac_display_bounds() -> Callable[[], Any]:
    import ctypes

    class CGRect(ctypes.Structure):
        _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double),
                    ("width", ctypes.c_double), ("height", ctypes.c_double)]

    graphics = ctypes.CDLL("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics")
    graphics.CGMainDisplayID.restype = ctypes.c_uint32
    graphics.CGDisplayBounds.argtypes = [ctypes.c_uint32]
    graphics.CGDisplayBounds.restype = CGRect
    return lambda: graphics.CGDisplayBounds(graphics.CGMainDisplayID())


def _mac_desktop_size() -> Optional[tuple[int, int]]:
    """The main display's bounds in points, the unit pynput's pointer uses there."""
    try:
        bounds = _mac_display_bounds()()
        width, height = int(bounds.width), int(bounds.height)
    except Exception:
        return None
    return (width, height) if width > 0 and height > 0 else None


def platform_desktop_size() -> Optional[tuple[int, int]]:
    if sys.platform == "win32":
        return _windows_desktop_size()
    if sys.platform == "darwin":
        return _mac_desktop_size()
    return None


def _lower(value: Any, default: str) -> str:
    return str(value).lower() if value is not None else default


class Stopped(Exception):
    """The source was released or the bridge closed while an event was being applied."""


@dataclass
class _Source:
    """One room's queue and what its events hold pressed (touched by its worker only)."""

    name: str
    queue: deque = field(default_factory=deque)
    wake: Optional[threading.Condition] = None
    worker: Optional[threading.Thread] = None
    generation: int = 0          # bumped by release_all: an event being applied stops
    keys: list = field(default_factory=list)
    buttons: list = field(default_factory=list)
    held_move: Optional[dict] = None  # the latest move the rate limit held back


_RELEASE = object()  # queued by release_all: the worker lets go of what its source holds
_HELD_MOVE = object()  # from _next: the rate limit now lets the held-back move through


class InputBridge:
    def __init__(self, enabled: bool = True, rate: float = 240.0,
                 loader: Optional[Callable[[], Backend]] = None):
        self.enabled = enabled
        self.rate = rate
        self.events = 0
        self.error: Optional[str] = None
        self._loader = loader or load_backend
        self._backend: Optional[Backend] = None
        self._load_lock = threading.Lock()
        self._lock = threading.Lock()          # sources, queues, counters, rate limit
        self._sources: dict[str, _Source] = {}
        self._direct = _Source("")              # what handle() pressed
        self._last_move = 0.0
        self._closed = False

    # ------------------------------------------------------------------ backend

    @property
    def available(self) -> bool:
        """False when disabled; otherwise whether the backend is (or now becomes) loaded."""
        return self._ensure_backend() is not None

    def _ensure_backend(self) -> Optional[Backend]:
        if not self.enabled:
            return None
        if self._backend is not None:
            return self._backend
        with self._load_lock:
            if self._backend is None:
                self._backend = self._load()
        return self._backend

    def _load(self) -> Optional[Backend]:
        try:
            backend = self._loader()
        except Exception as exc:
            error = f"pynput unavailable: {exc}"
            # Status requests retry the import every few seconds: warn once per reason.
            log.log(logging.DEBUG if error == self.error else logging.WARNING,
                    "input injection disabled: %s", error)
            self.error = error
            return None
        self.error = None
        return backend

    # ------------------------------------------------------------------ sources

    def submit(self, source: str, event: Any) -> bool:
        """Queues `event` for `source`'s worker without blocking; False when it is dropped
        (disabled, closed, not an event object, or the source's queue is full)."""
        if not self.enabled or self._closed or not isinstance(event, dict):
            return False
        if not isinstance(event.get("type"), str) or event["type"] not in self._STEPS:
            return False
        with self._lock:
            if self._closed:
                return False
            entry = self._source(source)
            if len(entry.queue) >= QUEUE_LIMIT:
                log.debug("input queue of %s full: event dropped", source)
                return False
            entry.queue.append(event)
            self._wake(entry)
        return True

    def release_all(self, source: str) -> None:
        """Drops what `source` has queued, stops the event it is applying and lets go of
        every button and key its events pressed. Never blocks: the worker does it."""
        with self._lock:
            entry = self._sources.get(source)
            if entry is None or self._closed:
                return
            entry.queue.clear()
            entry.held_move = None
            entry.generation += 1
            entry.queue.append(_RELEASE)
            self._wake(entry)

    def close(self) -> None:
        """Stops every worker within about a second (a long text stops mid-way), each
        releasing what its source pressed; later events are ignored."""
        with self._lock:
            self._closed = True
            sources = list(self._sources.values())
            for entry in sources:
                entry.queue.clear()
                entry.generation += 1
                if entry.wake is not None:
                    entry.wake.notify()
        deadline = time.monotonic() + CLOSE_WAIT
        for entry in sources:
            worker = entry.worker
            if worker is not None and worker is not threading.current_thread():
                worker.join(max(0.0, deadline - time.monotonic()))
        for entry in [*sources, self._direct]:
            if entry.worker is None:  # an idle source may still hold what it pressed
                self._release(entry)
        backend = self._backend
        if backend is not None and backend.close is not None:
            try:
                backend.close()
            except Exception as exc:
                log.debug("closing the input backend failed: %s", exc)

    def _source(self, name: str) -> _Source:
        entry = self._sources.get(name)
        if entry is None:
            entry = self._sources[name] = _Source(name, wake=threading.Condition(self._lock))
        return entry

    def _wake(self, entry: _Source) -> None:
        """With the lock held: wakes the source's worker, or starts one."""
        if entry.worker is not None:
            entry.wake.notify()
            return
        entry.worker = threading.Thread(target=self._work, args=(entry,), daemon=True,
                                        name=f"input-{entry.name}")
        entry.worker.start()

    def _work(self, entry: _Source) -> None:
        while True:
            item, generation = self._next(entry)
            if item is None:
                break
            if item is _RELEASE:
                self._release(entry)
            elif item is _HELD_MOVE:
                try:
                    self._apply_held_move(entry)
                except Exception as exc:
                    log.debug("input event 'move' failed: %s", exc)
            else:
                self._apply(entry, item, generation)
        if self._closed:  # an idle worker ends without letting go: a drag may pause
            self._release(entry)

    def _next(self, entry: _Source) -> tuple[Any, int]:
        """The source's next event, or None when the bridge closed or the source stayed
        idle (the worker then ends; its record goes unless something is still held)."""
        with self._lock:
            while not entry.queue and not self._closed:
                if entry.held_move is not None:
                    delay = self._move_delay()
                    if delay <= 0:
                        return _HELD_MOVE, entry.generation
                    entry.wake.wait(delay)
                elif not entry.wake.wait(IDLE_EXIT) and not entry.queue:
                    break
            if self._closed or not entry.queue:
                entry.worker = None
                if not entry.keys and not entry.buttons and not entry.queue:
                    self._sources.pop(entry.name, None)
                return None, entry.generation
            return entry.queue.popleft(), entry.generation

    def _release(self, entry: _Source) -> None:
        backend = self._backend
        with self._lock:
            keys, entry.keys = entry.keys, []
            buttons, entry.buttons = entry.buttons, []
        if backend is None:
            return
        for key in reversed(keys):
            self._safely(backend.keyboard.release, key)
        for button in reversed(buttons):
            self._safely(backend.mouse.release, button)

    @staticmethod
    def _safely(action: Callable[[Any], None], what: Any) -> None:
        try:
            action(what)
        except Exception as exc:
            log.debug("releasing %r failed: %s", what, exc)

    # ------------------------------------------------------------------ events

    def handle(self, event: Any) -> bool:
        """Applies one event on the calling thread; True when it was applied (or a move
        was rate-limited)."""
        return self._apply(self._direct, event, self._direct.generation)

    def _apply(self, entry: _Source, event: Any, generation: int) -> bool:
        if not isinstance(event, dict) or self._closed:
            return False
        backend = self._ensure_backend()
        if backend is None:
            return False
        kind = event.get("type")
        step = self._STEPS.get(kind) if isinstance(kind, str) else None
        if step is None:
            return False
        try:
            if kind != "move":
                self._apply_held_move(entry)  # a button acts where the finger last was
            step(self, _Run(self, backend, entry, generation), event)
        except Exception as exc:
            log.debug("input event %r failed: %s", kind, exc)
            self._drop_if_broken(backend)
            return False
        with self._lock:
            self.events += 1
        return True

    def _drop_if_broken(self, backend: Backend) -> None:
        """Forgets a backend whose connection is gone (the display server restarted), so
        that the next event connects again."""
        if backend.broken is None or not backend.broken():
            return
        with self._load_lock:
            if self._backend is not backend:
                return
            self._backend = None
        log.warning("input injection lost its display connection; reconnecting")
        if backend.close is not None:
            try:
                backend.close()
            except Exception as exc:
                log.debug("closing the input backend failed: %s", exc)

    def _desktop_size(self, backend: Backend) -> tuple[int, int]:
        size = (backend.size or platform_desktop_size)()
        return size or FALLBACK_SIZE

    def _move_delay(self) -> float:
        """With the lock held: seconds until the rate limit lets the next move through."""
        if self.rate <= 0:
            return 0.0
        return self._last_move + 1.0 / self.rate - time.monotonic()

    def _move(self, run: "_Run", event: dict) -> None:
        """Moves closer together than the rate allows are not applied at once; the
        latest of them is held back and applied when the rate allows it (by the worker),
        or before the source's next other event, so the pointer always ends where the
        finger did."""
        with self._lock:
            if self._move_delay() > 0:
                run.source.held_move = event
                return
            run.source.held_move = None
            self._last_move = time.monotonic()
        self._place(run.backend, event)

    def _apply_held_move(self, entry: _Source) -> None:
        with self._lock:
            event, entry.held_move = entry.held_move, None
            if event is None:
                return
            self._last_move = time.monotonic()
        backend = self._backend
        if backend is not None:
            self._place(backend, event)

    def _place(self, backend: Backend, event: dict) -> None:
        width, height = self._desktop_size(backend)
        x, y = _fraction(event.get("x")), _fraction(event.get("y"))
        backend.mouse.position = (round(x * (width - 1)), round(y * (height - 1)))

    def _button(self, run: "_Run", event: dict) -> None:
        buttons = run.backend.buttons
        button = buttons.get(_lower(event.get("button"), "left")) or buttons["left"]
        action = _lower(event.get("action"), "click")
        if action == "down":
            run.press_button(button)
        elif action == "up":
            run.release_button(button)
        else:
            run.backend.mouse.click(button)

    def _scroll(self, run: "_Run", event: dict) -> None:
        run.backend.mouse.scroll(_steps(event.get("dx", 0)), _steps(event.get("dy", 0)))

    def _key(self, run: "_Run", event: dict) -> None:
        action = _lower(event.get("action"), "click")
        if action == "combo":
            self._combo(run, event.get("keys"))
            return
        key = self._resolve(run.backend, event.get("key"))
        if key is None:
            raise ValueError(f"unsupported key {event.get('key')!r}")
        if action != "up":
            run.press_key(key)
        if action != "down":
            run.release_key(key)

    def _combo(self, run: "_Run", names: Any) -> None:
        if not isinstance(names, list) or not names:
            raise ValueError("combo requires a non-empty key list")
        keys = []
        for name in names:
            key = self._resolve(run.backend, name)
            if key is None:
                raise ValueError(f"unsupported key {name!r} in combo")
            keys.append(key)
        pressed = []
        try:
            for key in keys:
                run.press_key(key)
                pressed.append(key)
        finally:
            for key in reversed(pressed):
                run.release_key(key)

    @staticmethod
    def _resolve(backend: Backend, name: Any) -> Any:
        """A named key, a single character, or None for anything else."""
        if not isinstance(name, str):
            return None
        special = SPECIAL_KEYS.get(name.lower())
        if special is not None:
            return backend.keys[special]
        return name if len(name) == 1 else None

    def _text(self, run: "_Run", event: dict) -> None:
        text = event.get("text")
        text = ("" if text is None else str(text))[:MAX_TEXT]
        prepare = getattr(run.backend.keyboard, "prepare_text", None)
        if prepare is not None:
            prepare(text)  # characters off the keymap get their keys before any is typed
        for char in text:
            run.check()
            run.backend.keyboard.type(char)

    _STEPS: dict[str, Callable[["InputBridge", "_Run", dict], None]] = {
        "move": _move, "button": _button, "scroll": _scroll, "key": _key, "text": _text,
    }


class _Run:
    """One event being applied for a source: presses are remembered for release_all,
    and `check` stops a long event once the source was released or the bridge closed."""

    def __init__(self, bridge: InputBridge, backend: Backend, source: _Source, generation: int):
        self.bridge, self.backend, self.source, self.generation = bridge, backend, source, generation

    def check(self) -> None:
        if self.bridge._closed or self.source.generation != self.generation:
            raise Stopped("input stopped")

    def press_key(self, key: Any) -> None:
        self.check()
        self.backend.keyboard.press(key)
        self.source.keys.append(key)

    def release_key(self, key: Any) -> None:
        if key in self.source.keys:
            self.source.keys.remove(key)
        self.backend.keyboard.release(key)

    def press_button(self, button: Any) -> None:
        self.check()
        self.backend.mouse.press(button)
        self.source.buttons.append(button)

    def release_button(self, button: Any) -> None:
        if button in self.source.buttons:
            self.source.buttons.remove(button)
        self.backend.mouse.release(button)
