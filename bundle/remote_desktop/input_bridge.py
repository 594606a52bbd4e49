"""Replays viewers' input events (pointer, buttons, scrolling, keys, text) on this desktop.

The bridge trusts every event it is given: the server hands it only events from the
peer that holds control of its room. `handle` never raises; a failed event is logged at
debug level and reported as False.

The server calls `handle` on one worker thread (so typing a long text does not stall its
event loop) while status requests ask `available` on the loop: loading the backend is
therefore guarded by a lock. Everything else is touched by the worker thread alone.
"""
from __future__ import annotations

import logging
import math
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional

log = logging.getLogger(__name__)

FALLBACK_SIZE = (1920, 1080)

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
    """The input library's controllers and its named buttons and keys."""

    mouse: Any
    keyboard: Any
    buttons: Mapping[str, Any]
    keys: Mapping[str, Any]


def load_pynput() -> Backend:
    from pynput import keyboard, mouse

    return Backend(mouse=mouse.Controller(), keyboard=keyboard.Controller(),
                   buttons=dict(mouse.Button.__members__), keys=dict(keyboard.Key.__members__))


def _fraction(value: Any) -> float:
    """A JSON number clamped to 0..1; anything else (text, bool, null, NaN) counts as 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return 0.0
    return min(max(float(value), 0.0), 1.0)


def _dimension(value: Any) -> int:
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        return 0


def _windows_desktop_size() -> Optional[tuple[int, int]]:
    """The virtual screen (the box around all monitors) in physical pixels, or None."""
    try:
        import ctypes

        user32 = ctypes.windll.user32
        user32.SetProcessDPIAware()
        width, height = user32.GetSystemMetrics(78), user32.GetSystemMetrics(79)
    except Exception:
        return None
    return (width, height) if width > 0 and height > 0 else None


def _lower(value: Any, default: str) -> str:
    return str(value).lower() if value is not None else default


class InputBridge:
    def __init__(self, enabled: bool = True, rate: float = 240.0,
                 loader: Callable[[], Backend] = load_pynput):
        self.enabled = enabled
        self.rate = rate
        self.events = 0
        self.error: Optional[str] = None
        self._loader = loader
        self._backend: Optional[Backend] = None
        self._load_lock = threading.Lock()
        self._size: Optional[tuple[int, int]] = None
        self._last_move = 0.0
        self._closed = False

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

    def handle(self, event: Any) -> bool:
        """Applies one event; True when it was applied (or a move was rate-limited)."""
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
            step(self, backend, event)
        except Exception as exc:
            log.debug("input event %r failed: %s", kind, exc)
            return False
        self.events += 1
        return True

    def _desktop_size(self, event: dict) -> tuple[int, int]:
        if self._size is None:
            self._size = self._find_size(event)
        return self._size or FALLBACK_SIZE

    @staticmethod
    def _find_size(event: dict) -> Optional[tuple[int, int]]:
        if sys.platform == "win32":
            return _windows_desktop_size()
        screen = event.get("screen")
        if not isinstance(screen, dict):
            return None
        width, height = _dimension(screen.get("width")), _dimension(screen.get("height"))
        return (width, height) if width > 0 and height > 0 else None

    def _move(self, backend: Backend, event: dict) -> None:
        now = time.monotonic()
        if self.rate > 0 and now - self._last_move < 1.0 / self.rate:
            return
        self._last_move = now
        width, height = self._desktop_size(event)
        x, y = _fraction(event.get("x")), _fraction(event.get("y"))
        backend.mouse.position = (round(x * (width - 1)), round(y * (height - 1)))

    def _button(self, backend: Backend, event: dict) -> None:
        button = backend.buttons.get(_lower(event.get("button"), "left"))
        if button is None:
            button = backend.buttons["left"]
        action = _lower(event.get("action"), "click")
        if action == "down":
            backend.mouse.press(button)
        elif action == "up":
            backend.mouse.release(button)
        else:
            backend.mouse.click(button)

    def _scroll(self, backend: Backend, event: dict) -> None:
        backend.mouse.scroll(float(event.get("dx", 0)), float(event.get("dy", 0)))

    def _key(self, backend: Backend, event: dict) -> None:
        action = _lower(event.get("action"), "click")
        if action == "combo":
            self._combo(backend, event.get("keys"))
            return
        key = self._resolve(backend, event.get("key"))
        if key is None:
            raise ValueError(f"unsupported key {event.get('key')!r}")
        if action != "up":
            backend.keyboard.press(key)
        if action != "down":
            backend.keyboard.release(key)

    def _combo(self, backend: Backend, names: Any) -> None:
        if not isinstance(names, list) or not names:
            raise ValueError("combo requires a non-empty key list")
        keys = []
        for name in names:
            key = self._resolve(backend, name)
            if key is None:
                raise ValueError(f"unsupported key {name!r} in combo")
            keys.append(key)
        for key in keys:
            backend.keyboard.press(key)
        for key in reversed(keys):
            backend.keyboard.release(key)

    @staticmethod
    def _resolve(backend: Backend, name: Any) -> Any:
        """A named key, a single character, or None for anything else."""
        if not isinstance(name, str):
            return None
        special = SPECIAL_KEYS.get(name.lower())
        if special is not None:
            return backend.keys[special]
        return name if len(name) == 1 else None

    def _text(self, backend: Backend, event: dict) -> None:
        text = event.get("text")
        for char in "" if text is None else str(text):
            if self._closed:
                raise RuntimeError("input bridge closed")
            backend.keyboard.type(char)

    def close(self) -> None:
        """Stops a text that is being typed, so that the process can end without waiting
        for it; later events are ignored."""
        self._closed = True

    _STEPS: dict[str, Callable[["InputBridge", Backend, dict], None]] = {
        "move": _move, "button": _button, "scroll": _scroll, "key": _key, "text": _text,
    }
