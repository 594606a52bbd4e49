"""Real pointer and keyboard input on an X display, through the XTEST extension.

Events sent to a window (XSendEvent) are marked as synthetic, and terminals such as xterm
drop them: only XTEST input arrives as a person's typing does. So every key, typed
character, pointer move, button and wheel step goes through XTEST here. A character that
no key of the current keymap produces is typed by lending it a spare keycode (one with no
keysyms) for the moment; the loan is returned about a second after its last use, once
clients have had time to read the changed keymap before the key event.

One connection serves every source; a lock keeps each operation whole, and each is
flushed at once so the server sees it without waiting for a buffer to fill. The screen
size is the root window's, updated from its ConfigureNotify events (a RandR resize).
"""
from __future__ import annotations

import atexit
import logging
import threading
import time
import unicodedata
from collections import Counter
from dataclasses import dataclass
from typing import Any, Callable, Optional

from .input_bridge import SPECIAL_KEYS, Backend

log = logging.getLogger(__name__)

LOAN_TIME = 1.0   # seconds a lent keycode keeps its keysym after its last use
# Seconds before a lent keycode may be lent to another keysym. A client reads the keymap
# when it handles the key event, not when the key was sent: lending the keycode again
# before it has done so would make it see the new keysym (typing "Ж" where "é" was meant).
# Only a text with more distinct characters off the keymap than there are spare keycodes
# waits for this.
REUSE_DELAY = 0.1

BUTTONS = {"left": 1, "middle": 2, "right": 3}
WHEEL = {"up": 4, "down": 5, "left": 6, "right": 7}

KEYSYM_NAMES = {
    "enter": "Return", "backspace": "BackSpace", "tab": "Tab", "esc": "Escape",
    "space": "space", "up": "Up", "down": "Down", "left": "Left", "right": "Right",
    "delete": "Delete", "insert": "Insert", "home": "Home", "end": "End",
    "page_up": "Prior", "page_down": "Next", "shift": "Shift_L", "ctrl": "Control_L",
    "alt": "Alt_L", "alt_gr": "ISO_Level3_Shift", "cmd": "Super_L",
    "caps_lock": "Caps_Lock", "num_lock": "Num_Lock", "scroll_lock": "Scroll_Lock",
    "print_screen": "Print", "pause": "Pause", "menu": "Menu",
    **{f"f{n}": f"F{n}" for n in range(1, 21)},
}
TYPED_CONTROLS = {"\n": "Return", "\r": "Return", "\t": "Tab"}


@dataclass(frozen=True)
class XKey:
    """A named key: what the bridge presses for "Enter", "Control" and the like."""

    name: str
    keysym: int


def char_keysym(char: str) -> int:
    """The keysym of a character: Latin-1 keysyms equal the code point, every other
    character has the Unicode keysym 0x1000000 + code point."""
    code = ord(char)
    return code if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF else 0x1000000 | code


class LoanWait(Exception):
    """Every spare keycode was lent too recently; `delay` seconds until one is free."""

    def __init__(self, delay: float):
        super().__init__(f"no spare keycode for {delay:.3f} s")
        self.delay = delay


class Keymap:
    """Which keycode (and whether Shift) produces a keysym, and the spare keycodes that
    can be lent to keysyms the keymap lacks."""

    def __init__(self, display: Any):
        self.display = display
        self.first = display.display.info.min_keycode
        self.count = display.display.info.max_keycode - self.first + 1
        self.lent: dict[int, int] = {}       # keysym -> keycode lent to it
        self.used: dict[int, float] = {}     # lent keycode -> time of its last use
        self.codes: dict[int, tuple[int, bool]] = {}
        self.spares: list[int] = []
        self.load()

    def load(self) -> None:
        rows = self.display.get_keyboard_mapping(self.first, self.count)
        codes: dict[int, tuple[int, bool]] = {}
        spares = []
        for index in (0, 1):  # unshifted keysyms win over shifted ones
            for offset, row in enumerate(rows):
                keycode = self.first + offset
                if keycode in self.used:  # lent by us: still a spare
                    if index == 0:
                        spares.append(keycode)
                    continue
                if index == 0 and not any(row):
                    spares.append(keycode)
                elif index < len(row) and row[index]:
                    codes.setdefault(row[index], (keycode, index == 1))
        self.codes = codes
        # Lend from the top: low keycodes are the ones real keyboards use.
        self.spares = sorted(spares, reverse=True)

    def changed(self, first: int, count: int) -> None:
        """A MappingNotify: our own loans need nothing, anything else reloads."""
        if not all(code in self.used for code in range(first, first + count)):
            self.load()

    def borrow(self, keysym: int, busy: Counter) -> int:
        keycode = self.lent.get(keysym)
        if keycode is None:
            keycode = self._free_keycode(busy)
            for old, code in list(self.lent.items()):
                if code == keycode:
                    del self.lent[old]
            self.display.change_keyboard_mapping(keycode, [(keysym, keysym)])
            self.lent[keysym] = keycode
        self.used[keycode] = time.monotonic()
        return keycode

    def _free_keycode(self, busy: Counter) -> int:
        for keycode in self.spares:
            if keycode not in self.used:
                return keycode
        idle = [code for code in self.used if not busy[code]]
        if not idle:
            raise RuntimeError("no spare keycode to type this character")
        keycode = min(idle, key=self.used.__getitem__)
        wait = self.used[keycode] + REUSE_DELAY - time.monotonic()
        if wait > 0:
            raise LoanWait(wait)
        return keycode

    def give_back(self, busy: Counter, older_than: float) -> bool:
        """Returns loans unused for `older_than` seconds; True while others remain."""
        now = time.monotonic()
        for keysym, keycode in list(self.lent.items()):
            if not busy[keycode] and now - self.used[keycode] >= older_than:
                self.display.change_keyboard_mapping(keycode, [(0, 0)])
                del self.lent[keysym]
                del self.used[keycode]
        return bool(self.lent)


class X11Screen:
    """The connection to the X server, the root window's size and the keys held down."""

    def __init__(self, name: Optional[str] = None):
        from Xlib import X
        from Xlib.display import Display

        self.X = X
        self.display = Display(name)
        try:
            if not self.display.has_extension("XTEST"):
                raise RuntimeError("the X server has no XTEST extension")
            from Xlib.ext import xtest

            self._fake_input = xtest.fake_input
            self.display.set_error_handler(self._on_error)
            self.root = self.display.screen().root
            self.root.change_attributes(event_mask=X.StructureNotifyMask)
            geometry = self.root.get_geometry()
            self.width, self.height = geometry.width, geometry.height
            self.keymap = Keymap(self.display)
        except Exception:
            self.display.close()
            raise
        self.lock = threading.RLock()
        self.down: Counter = Counter()      # keycodes pressed through this connection
        self.buttons: Counter = Counter()
        self._return_timer: Optional[threading.Timer] = None
        self._closed = False

    @staticmethod
    def _on_error(error: Any, request: Any = None) -> None:
        log.debug("X error: %s", error)

    def drain(self) -> None:
        """Takes in what the server reported: a resized root window, a changed keymap."""
        X = self.X
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type == X.ConfigureNotify and event.window.id == self.root.id:
                self.width, self.height = event.width, event.height
            elif event.type == X.MappingNotify and event.request == X.MappingKeyboard:
                self.keymap.changed(event.first_keycode, event.count)

    def broken(self) -> bool:
        return self.display.display.socket_error is not None

    def size(self) -> tuple[int, int]:
        with self.lock:
            if not self._closed:
                self.drain()
            return self.width, self.height

    def key(self, keycode: int, down: bool) -> None:
        X = self.X
        self._fake_input(self.display, X.KeyPress if down else X.KeyRelease, keycode)
        self.down[keycode] += 1 if down else -1
        if self.down[keycode] <= 0:
            del self.down[keycode]

    def button(self, number: int, down: bool) -> None:
        X = self.X
        self._fake_input(self.display, X.ButtonPress if down else X.ButtonRelease, number)
        self.buttons[number] += 1 if down else -1
        if self.buttons[number] <= 0:
            del self.buttons[number]

    def move(self, x: int, y: int) -> None:
        self._fake_input(self.display, self.X.MotionNotify, x=x, y=y)

    def lookup(self, keysym: int, lend: bool = True) -> Optional[tuple[int, bool]]:
        """The keycode for `keysym` and whether it needs Shift; lends a spare keycode
        when the keymap has none (or None when `lend` is false)."""
        found = self.keymap.codes.get(keysym)
        if found is not None or not lend:
            return found
        keycode = self.keymap.borrow(keysym, self.down)
        self._schedule_return()
        return keycode, False

    def _schedule_return(self) -> None:
        if self._return_timer is None and not self._closed:
            self._return_timer = threading.Timer(LOAN_TIME, self._return_loans)
            self._return_timer.daemon = True
            self._return_timer.start()

    def _return_loans(self) -> None:
        with self.lock:
            self._return_timer = None
            if self._closed:
                return
            if self.keymap.give_back(self.down, LOAN_TIME):
                self._schedule_return()
            self.display.flush()

    def flush(self) -> None:
        self.display.flush()

    def close(self) -> None:
        """Lets go of everything still held, returns every loan and disconnects."""
        with self.lock:
            if self._closed:
                return
            self._closed = True
            if self._return_timer is not None:
                self._return_timer.cancel()
            try:
                for keycode in list(self.down):
                    while self.down.get(keycode):
                        self.key(keycode, False)
                for number in list(self.buttons):
                    while self.buttons.get(number):
                        self.button(number, False)
                self.keymap.give_back(Counter(), 0.0)
                self.display.sync()
            except Exception as exc:  # the server may be gone already
                log.debug("closing the X connection: %s", exc)
            finally:
                try:
                    self.display.close()
                except Exception:
                    pass


class X11Mouse:
    """pynput's mouse controller operations, as real input."""

    def __init__(self, screen: X11Screen):
        self.screen = screen
        self._carry = [0.0, 0.0]  # fractions of a wheel step not sent yet (x, y)

    def _set_position(self, xy: tuple[int, int]) -> None:
        with self.screen.lock:
            self.screen.move(int(xy[0]), int(xy[1]))
            self.screen.flush()

    position = property(None, _set_position)

    def press(self, button: int) -> None:
        with self.screen.lock:
            self.screen.button(button, True)
            self.screen.flush()

    def release(self, button: int) -> None:
        with self.screen.lock:
            if self.screen.buttons[button]:
                self.screen.button(button, False)
                self.screen.flush()

    def click(self, button: int) -> None:
        with self.screen.lock:
            self.screen.button(button, True)
            self.screen.button(button, False)
            self.screen.flush()

    def scroll(self, dx: float, dy: float) -> None:
        """Positive `dy` turns the wheel away from the user (content moves up: scroll
        up, button 4), positive `dx` scrolls right (button 7). Fractions add up."""
        with self.screen.lock:
            for axis, amount, (more, less) in ((0, dx, ("right", "left")), (1, dy, ("up", "down"))):
                self._carry[axis] += amount
                steps = int(self._carry[axis])
                self._carry[axis] -= steps
                number = WHEEL[more if steps > 0 else less]
                for _ in range(abs(steps)):
                    self.screen.button(number, True)
                    self.screen.button(number, False)
            self.screen.flush()


class X11Keyboard:
    """pynput's keyboard controller operations, as real input. A key is an XKey or a
    single character; Shift is added for characters that need it."""

    def __init__(self, screen: X11Screen, shift: XKey):
        self.screen = screen
        self.shift_keysym = shift.keysym
        self.pressed: dict[Any, list[tuple[int, bool]]] = {}

    @staticmethod
    def _keysym(key: Any) -> int:
        return key.keysym if isinstance(key, XKey) else char_keysym(key)

    def _shift_codes(self) -> set[int]:
        codes = self.screen.keymap.codes
        return {found[0] for name in (0xFFE1, 0xFFE2) if (found := codes.get(name))}

    def _shift_held(self) -> bool:
        return any(self.screen.down[code] for code in self._shift_codes())

    def _shift(self, down: bool) -> None:
        found = self.screen.keymap.codes.get(self.shift_keysym)
        if found is not None:
            self.screen.key(found[0], down)

    def _locked(self, action: Callable[[], None]) -> None:
        """Runs `action` under the connection's lock; waits outside it (other rooms go
        on) while every spare keycode is too recently lent."""
        while True:
            with self.screen.lock:
                try:
                    self.screen.drain()
                    action()
                    return
                except LoanWait as wait:
                    delay = wait.delay
            time.sleep(delay)

    def press(self, key: Any) -> None:
        def action() -> None:
            keycode, needs_shift = self.screen.lookup(self._keysym(key))
            added = needs_shift and not self._shift_held()
            if added:
                self._shift(True)
            self.screen.key(keycode, True)
            self.pressed.setdefault(key, []).append((keycode, added))
            self.screen.flush()

        self._locked(action)

    def release(self, key: Any) -> None:
        with self.screen.lock:
            held = self.pressed.get(key)
            if held:
                keycode, added = held.pop()
                if not held:
                    del self.pressed[key]
            else:
                found = self.screen.lookup(self._keysym(key), lend=False)
                if found is None:
                    return
                keycode, added = found[0], False
            self.screen.key(keycode, False)
            if added:
                self._shift(False)
            self.screen.flush()

    def prepare_text(self, text: str) -> None:
        """Lends keycodes to the characters of `text` that the keymap lacks, all before the
        first of them is typed, as far as spare keycodes allow.

        A client rereads the keymap when it is told of a change, and may take several
        changes told close together as one: lent one by one between the key presses, a
        character could be read with a keymap from before its loan and typed as nothing
        (a browser lost one in about twenty such texts on a busy machine). Lent together,
        every press comes after every change."""
        keysyms = {_typed_keysym(char) for char in text} - {None}
        with self.screen.lock:
            self.screen.drain()
            for keysym in keysyms:
                try:
                    self.screen.lookup(keysym)  # lends only where the keymap has no key
                except (LoanWait, RuntimeError):
                    break  # the rest are lent one by one as they are typed
            self.screen.flush()

    def type(self, char: str) -> None:
        """Types one character exactly, whatever Shift this connection holds."""
        keysym = _typed_keysym(char)
        if keysym is not None:
            self._locked(lambda: self._type(keysym))

    def _type(self, keysym: int) -> None:
        keycode, needs_shift = self.screen.lookup(keysym)
        held = [code for code in self._shift_codes() if self.screen.down[code]]
        toggle = needs_shift != bool(held)
        if toggle and needs_shift:
            self._shift(True)
        elif toggle:
            for code in held:
                self.screen.key(code, False)
        self.screen.key(keycode, True)
        self.screen.key(keycode, False)
        if toggle and needs_shift:
            self._shift(False)
        elif toggle:
            for code in held:
                self.screen.key(code, True)
        self.screen.flush()


def _typed_keysym(char: str) -> Optional[int]:
    """The keysym that types `char`; None for a control character without a key."""
    if char in TYPED_CONTROLS:
        from Xlib import XK

        return XK.string_to_keysym(TYPED_CONTROLS[char])
    if unicodedata.category(char).startswith("C"):
        return None
    return char_keysym(char)


def load_x11(name: Optional[str] = None) -> Backend:
    from Xlib import XK

    screen = X11Screen(name)
    # Requests are flushed, not synced: a process that ends right after its last event
    # would have the server drop what it had not read yet, and keep keys held.
    atexit.register(screen.close)
    keys = {}
    for key_name in set(SPECIAL_KEYS.values()):
        keysym = XK.string_to_keysym(KEYSYM_NAMES[key_name])
        if keysym:
            keys[key_name] = XKey(key_name, keysym)
    return Backend(mouse=X11Mouse(screen), keyboard=X11Keyboard(screen, keys["shift"]),
                   buttons=dict(BUTTONS), keys=keys, size=screen.size, close=screen.close,
                   broken=screen.broken)
