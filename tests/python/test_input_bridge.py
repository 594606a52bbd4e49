import dataclasses
import logging
import threading
import time

import pytest

from conftest import WAIT, Recorder, recording_backend, recording_bridge
from remote_desktop.input_bridge import InputBridge


def move(x, y, width=1280, height=720):
    """A move as the viewer sends it: `screen` is the size of the video, not the desktop's."""
    return {"type": "move", "x": x, "y": y, "screen": {"width": width, "height": height}}


def sized_bridge(rec, sizes, rate=0.0) -> InputBridge:
    """A bridge whose backend reports the screen sizes in `sizes`, the last one repeated."""
    sizes = list(sizes)

    def size():
        return sizes.pop(0) if len(sizes) > 1 else sizes[0]

    backend = dataclasses.replace(recording_backend(rec), size=size)
    return InputBridge(rate=rate, loader=lambda: backend)


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.005)


@pytest.fixture
def rec() -> Recorder:
    return Recorder()


@pytest.mark.parametrize("x, y, width, height, expected", [
    (0, 0, 1920, 1080, (0, 0)),
    (1, 1, 1920, 1080, (1919, 1079)),
    (1, 1, 2560, 1440, (2559, 1439)),
    (1.7, -2, 1920, 1080, (1919, 0)),
    ("abc", None, 1920, 1080, (0, 0)),
    (True, float("nan"), 1920, 1080, (0, 0)),
    (0.5, 0.5, 6, 6, (2, 2)),          # 2.5 rounds to the even neighbour
    (0.5, 0.5, 8, 8, (4, 4)),          # 3.5 rounds to the even neighbour
    (0.25, 0.5, 1280, 1024, (320, 512)),
])
def test_move_maps_fractions_to_the_real_screen(rec, x, y, width, height, expected):
    # The event says the picture is 1280x720: only the screen's own size counts.
    assert sized_bridge(rec, [(width, height)]).handle(move(x, y))
    assert rec.calls == [("move", *expected)]


def test_a_resized_screen_is_followed_and_an_unknown_one_falls_back(rec):
    bridge = sized_bridge(rec, [None, (2560, 1440), (1920, 1080)])
    for _ in range(3):
        assert bridge.handle(move(1, 1, 16, 9))
    assert rec.calls == [("move", 1919, 1079), ("move", 2559, 1439), ("move", 1919, 1079)]


# A rate of one move per second keeps the second move inside the window even on a loaded machine.
@pytest.mark.parametrize("rate, applied", [(1.0, 1), (0.0, 2)])
def test_rate_limit_holds_back_close_moves_until_another_event(rec, rate, applied):
    bridge = sized_bridge(rec, [(1001, 1001)], rate=rate)
    assert bridge.handle(move(0.1, 0.1)) and bridge.handle(move(0.2, 0.2))
    assert len(rec.calls) == applied and bridge.events == 2
    assert bridge.handle({"type": "button"})  # buttons are never limited, and act where
    assert rec.calls == [("move", 100, 100), ("move", 200, 200), ("click", "<button:left>")]


def test_the_last_of_a_burst_of_moves_lands_when_the_rate_allows(rec):
    bridge = sized_bridge(rec, [(1001, 1001)], rate=5.0)
    for x in (0.1, 0.2, 0.3, 0.4):
        assert bridge.submit("ROOM", move(x, x))
    wait_until(lambda: len(rec.calls) == 2, "the held-back move")
    bridge.close()
    assert rec.calls == [("move", 100, 100), ("move", 400, 400)] and bridge.events == 4


@pytest.mark.parametrize("event, calls", [
    ({"type": "button"}, [("click", "<button:left>")]),
    ({"type": "button", "button": "MIDDLE", "action": "down"}, [("press", "<button:middle>")]),
    ({"type": "button", "button": "right", "action": "Up"}, [("release", "<button:right>")]),
    ({"type": "button", "button": "side", "action": "down"}, [("press", "<button:left>")]),
    ({"type": "scroll", "dx": 1, "dy": -2.5}, [("scroll", 1.0, -2.5)]),
    ({"type": "scroll"}, [("scroll", 0.0, 0.0)]),
    ({"type": "scroll", "dx": -1e300, "dy": 32767}, [("scroll", -50.0, 50.0)]),
    ({"type": "scroll", "dx": float("inf"), "dy": float("nan")}, [("scroll", 50.0, 0.0)]),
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
    ({"type": "text", "text": "xy" * 2100}, [("type", c) for c in "xy" * 2048]),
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


def input_threads():
    return [t for t in threading.enumerate() if t.name.startswith("input-") and t.is_alive()]


def typed(rec):
    return sum(call[0] == "type" for call in rec.calls)


def test_a_long_text_in_one_room_does_not_delay_another_and_close_stops_it():
    rec = Recorder(delay_per_char=0.002)  # 4096 characters take over 8 s
    bridge = recording_bridge(rec)
    assert bridge.submit("ROOM-A", {"type": "text", "text": "a" * 5000})
    wait_until(lambda: typed(rec) > 0, "room A to start typing")
    assert bridge.submit("ROOM-B", {"type": "button"})
    wait_until(lambda: ("click", "<button:left>") in rec.calls, "room B's click")
    assert typed(rec) < 4096, "room B waited for room A's text"

    bridge.close()  # waits at most a second for the workers
    assert input_threads() == []
    stopped_at = typed(rec)
    assert stopped_at < 4096
    assert bridge.submit("ROOM-A", {"type": "button"}) is False
    assert typed(rec) == stopped_at and bridge.events == 1  # only room B's click counted


def test_release_all_lets_go_of_what_the_room_pressed_and_drops_its_queue():
    rec = Recorder(delay_per_char=0.002)
    bridge = recording_bridge(rec)
    for event in [{"type": "button", "action": "down"},
                  {"type": "key", "key": "Shift", "action": "down"},
                  {"type": "key", "key": "q", "action": "down"},
                  {"type": "key", "key": "q", "action": "up"},
                  {"type": "text", "text": "z" * 4000},
                  {"type": "key", "key": "x"}]:
        assert bridge.submit("ROOM-A", event)
    assert bridge.submit("ROOM-B", {"type": "button", "button": "right", "action": "down"})
    wait_until(lambda: typed(rec) > 0, "the text to start")
    bridge.release_all("ROOM-A")
    wait_until(lambda: ("release", "<button:left>") in rec.calls, "the release")

    released = rec.calls[rec.calls.index(("release", "<key:shift>")):]
    assert released == [("release", "<key:shift>"), ("release", "<button:left>")]
    assert ("press", "x") not in rec.calls and typed(rec) < 4000
    assert ("release", "<button:right>") not in rec.calls  # room B keeps its button

    assert bridge.submit("ROOM-A", {"type": "key", "key": "y"})  # the room goes on
    wait_until(lambda: ("release", "y") in rec.calls, "a later event")
    bridge.close()  # room B's held button is let go at shutdown
    assert rec.calls[-1] == ("release", "<button:right>")


def test_release_all_of_a_quiet_or_unknown_room_is_harmless(rec):
    bridge = recording_bridge(rec)
    bridge.release_all("NOBODY")
    assert bridge.submit("ROOM-A", {"type": "key", "key": "Control", "action": "down"})
    wait_until(lambda: rec.calls, "the key press")
    bridge.release_all("ROOM-A")
    wait_until(lambda: len(rec.calls) == 2, "the release")
    assert rec.calls == [("press", "<key:ctrl>"), ("release", "<key:ctrl>")]
    bridge.close()
    assert rec.calls == [("press", "<key:ctrl>"), ("release", "<key:ctrl>")]


@pytest.mark.parametrize("enabled, event", [(False, {"type": "button"}), (True, ["button"]),
                                            (True, {"type": "wiggle"}), (True, {"type": ["move"]})])
def test_submit_refuses_what_it_cannot_queue(rec, enabled, event):
    bridge = recording_bridge(rec, enabled=enabled)
    assert bridge.submit("ROOM-A", event) is False
    bridge.close()
    assert rec.calls == [] and bridge.events == 0


def test_a_full_queue_refuses_more(rec):
    release = threading.Event()

    class Stuck(Recorder):
        def type(self, text):
            release.wait(WAIT)
            super().type(text)

    stuck = Stuck()
    bridge = InputBridge(rate=0, loader=lambda: recording_backend(stuck))
    accepted = [bridge.submit("ROOM-A", {"type": "text", "text": "t"}) for _ in range(1100)]
    release.set()
    assert accepted.count(True) in (1024, 1025) and accepted[-1] is False
    bridge.close()


def test_a_quiet_room_keeps_its_button_held_after_its_worker_ends(rec, monkeypatch):
    import remote_desktop.input_bridge as input_bridge

    monkeypatch.setattr(input_bridge, "IDLE_EXIT", 0.05)
    bridge = recording_bridge(rec)
    assert bridge.submit("ROOM-A", {"type": "button", "action": "down"})
    wait_until(lambda: rec.calls and not input_threads(), "the worker to end")
    assert rec.calls == [("press", "<button:left>")]  # a drag may pause that long
    bridge.release_all("ROOM-A")
    wait_until(lambda: len(rec.calls) == 2, "the release")
    assert rec.calls[-1] == ("release", "<button:left>")
    bridge.close()
