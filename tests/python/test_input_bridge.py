import logging
import sys

import pytest

from conftest import Recorder, recording_backend, recording_bridge
from remote_desktop.input_bridge import InputBridge


def move(x, y, width=1920, height=1080):
    return {"type": "move", "x": x, "y": y, "screen": {"width": width, "height": height}}


@pytest.fixture
def rec() -> Recorder:
    return Recorder()


@pytest.mark.parametrize("x, y, width, height, expected", [
    (0, 0, 1920, 1080, (0, 0)),
    (1, 1, 1920, 1080, (1919, 1079)),
    (1.7, -2, 1920, 1080, (1919, 0)),
    ("abc", None, 1920, 1080, (0, 0)),
    (True, float("nan"), 1920, 1080, (0, 0)),
    (0.5, 0.5, 6, 6, (2, 2)),          # 2.5 rounds to the even neighbour
    (0.5, 0.5, 8, 8, (4, 4)),          # 3.5 rounds to the even neighbour
    (0.25, 0.5, 1280, 720, (320, 360)),
])
def test_move_maps_fractions_to_pixels(rec, x, y, width, height, expected):
    assert recording_bridge(rec).handle(move(x, y, width, height))
    assert rec.calls == [("move", *expected)]


@pytest.mark.parametrize("screen", [None, {}, {"width": "wide", "height": 720}, {"width": 0, "height": 5}])
def test_desktop_size_falls_back_until_a_screen_is_known(rec, screen):
    bridge = recording_bridge(rec)
    bridge.handle({"type": "move", "x": 1, "y": 1, "screen": screen})
    bridge.handle(move(1, 1, 1280, 720))
    bridge.handle(move(1, 1, 640, 480))  # the first known size is kept
    assert rec.calls == [("move", 1919, 1079), ("move", 1279, 719), ("move", 1279, 719)]


@pytest.mark.skipif(sys.platform == "win32", reason="Windows asks the system for the size")
def test_first_screen_fixes_the_desktop_size(rec):
    bridge = recording_bridge(rec)
    assert bridge.handle(move(1, 1, 1280, 720)) and bridge.handle(move(1, 1, 3840, 2160))
    assert rec.calls == [("move", 1279, 719), ("move", 1279, 719)]


# A rate of one move per second keeps the second move inside the window even on a loaded machine.
@pytest.mark.parametrize("rate, applied", [(1.0, 1), (0.0, 2)])
def test_rate_limit_drops_close_moves_but_counts_them(rec, rate, applied):
    bridge = recording_bridge(rec, rate=rate)
    assert bridge.handle(move(0.1, 0.1)) and bridge.handle(move(0.2, 0.2))
    assert len(rec.calls) == applied and bridge.events == 2
    assert bridge.handle({"type": "button"})  # buttons are never limited
    assert rec.calls[-1] == ("click", "<button:left>")


@pytest.mark.parametrize("event, calls", [
    ({"type": "button"}, [("click", "<button:left>")]),
    ({"type": "button", "button": "MIDDLE", "action": "down"}, [("press", "<button:middle>")]),
    ({"type": "button", "button": "right", "action": "Up"}, [("release", "<button:right>")]),
    ({"type": "button", "button": "side", "action": "down"}, [("press", "<button:left>")]),
    ({"type": "scroll", "dx": 1, "dy": -2.5}, [("scroll", 1.0, -2.5)]),
    ({"type": "scroll"}, [("scroll", 0.0, 0.0)]),
    ({"type": "key", "key": "ArrowLeft"}, [("press", "<key:left>"), ("release", "<key:left>")]),
    ({"type": "key", "key": "A", "action": "down"}, [("press", "A")]),
    ({"type": "key", "key": " ", "action": "up"}, [("release", "<key:space>")]),
    ({"type": "key", "key": "F20", "action": "click"}, [("press", "<key:f20>"), ("release", "<key:f20>")]),
    ({"type": "key", "action": "combo", "keys": ["Control", "Shift", "Escape"]},
     [("press", "<key:ctrl>"), ("press", "<key:shift>"), ("press", "<key:esc>"),
      ("release", "<key:esc>"), ("release", "<key:shift>"), ("release", "<key:ctrl>")]),
    ({"type": "key", "action": "COMBO", "keys": ["Meta", "r"]},
     [("press", "<key:cmd>"), ("press", "r"), ("release", "r"), ("release", "<key:cmd>")]),
    ({"type": "text", "text": "hé!"}, [("type", "h"), ("type", "é"), ("type", "!")]),
    ({"type": "text"}, []),
])
def test_applied_events(rec, event, calls):
    bridge = recording_bridge(rec)
    assert bridge.handle(event) is True
    assert rec.calls == calls and bridge.events == 1


@pytest.mark.parametrize("event, reason", [
    ({"type": "key", "key": "Unidentified"}, "unsupported key 'Unidentified'"),
    ({"type": "key"}, "unsupported key None"),
    ({"type": "key", "action": "combo", "keys": ["Control", "Hyper"]}, "unsupported key 'Hyper' in combo"),
    ({"type": "key", "action": "combo", "keys": []}, "combo requires a non-empty key list"),
    ({"type": "key", "action": "combo", "keys": "ctrl"}, "combo requires a non-empty key list"),
    ({"type": "scroll", "dx": "far"}, "far"),
    ({"type": "key", "key": "PrintScreen"}, "print_screen"),  # a named key this platform lacks
])
def test_failed_events_press_nothing_and_are_logged(caplog, event, reason):
    rec = Recorder()
    bridge = InputBridge(rate=0, loader=lambda: recording_backend(rec, missing_keys=("print_screen",)))
    with caplog.at_level(logging.DEBUG, logger="remote_desktop.input_bridge"):
        assert bridge.handle(event) is False
    assert rec.calls == [] and bridge.events == 0
    assert f"input event {event['type']!r} failed" in caplog.text and reason in caplog.text


@pytest.mark.parametrize("event", [None, [], "move", {"type": "wiggle"}, {"type": None}, {}])
def test_ignored_events_are_not_counted(rec, event):
    bridge = recording_bridge(rec)
    assert bridge.handle(event) is False and bridge.events == 0 and rec.calls == []


def test_disabled_bridge_never_loads_the_backend():
    def loader():
        raise AssertionError("loaded")

    bridge = InputBridge(enabled=False, loader=loader)
    assert bridge.available is False
    assert bridge.handle(move(0.5, 0.5)) is False and bridge.events == 0 and bridge.error is None


def test_a_failing_backend_is_reported_and_retried(caplog):
    attempts = []
    rec = Recorder()

    def loader():
        attempts.append(1)
        if len(attempts) < 3:
            raise ImportError("no display")
        return recording_backend(rec)

    bridge = InputBridge(rate=0, loader=loader)
    with caplog.at_level(logging.DEBUG, logger="remote_desktop.input_bridge"):
        assert bridge.available is False
        assert bridge.handle(move(0, 0)) is False
    assert bridge.error == "pynput unavailable: no display"
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["input injection disabled: pynput unavailable: no display"]
    assert bridge.available is True and bridge.error is None
    assert bridge.handle(move(0, 0)) and len(attempts) == 3 and rec.calls == [("move", 0, 0)]


def test_closing_stops_a_text_being_typed():
    class ClosingKeyboard(Recorder):
        def type(self, text):
            super().type(text)
            if len(self.calls) == 2:
                bridge.close()

    keyboard = ClosingKeyboard()
    bridge = InputBridge(loader=lambda: recording_backend(keyboard))
    assert bridge.handle({"type": "text", "text": "abcdef"}) is False
    assert keyboard.calls == [("type", "a"), ("type", "b")]
    assert bridge.handle({"type": "key", "key": "x"}) is False and bridge.events == 0
