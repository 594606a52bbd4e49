"""The real input bridge (pynput) on an Xvfb display: the X pointer moves to the computed
pixel, read back by xdotool, and a key press reaches a focused window.

Xvfb runs with -noreset: otherwise it resets when its last client disconnects and the
pointer is centred again before xdotool can read it.
"""
import json
import os
import select
import subprocess
import sys
import time

import pytest

from conftest import BUNDLE, WAIT

WIDTH, HEIGHT = 640, 480

BRIDGE_SCRIPT = """
import json, sys
from remote_desktop.input_bridge import InputBridge
bridge = InputBridge(rate=0)
print(json.dumps({"available": bridge.available, "error": bridge.error,
                  "handled": [bridge.handle(e) for e in json.loads(sys.argv[1])]}))
"""


@pytest.fixture
def display():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", f"{WIDTH}x{HEIGHT}x24"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        ready, _, _ = select.select([read_fd], [], [], WAIT * 2)
        assert ready, "Xvfb did not report its display"
        number = os.read(read_fd, 64).decode().strip()
        assert number.isdigit(), "Xvfb did not start"
        yield f":{number}"
    finally:
        os.close(read_fd)
        xvfb.terminate()
        xvfb.wait(WAIT)


def run_bridge(display: str, events: list) -> dict:
    env = {**os.environ, "DISPLAY": display, "PYTHONPATH": str(BUNDLE)}
    out = subprocess.run([sys.executable, "-c", BRIDGE_SCRIPT, json.dumps(events)], env=env,
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return json.loads(out.splitlines()[-1])


def focused_window(xdisplay):
    from Xlib import X

    screen = xdisplay.screen()
    window = screen.root.create_window(0, 0, 100, 100, 0, screen.root_depth,
                                       event_mask=X.KeyPressMask | X.StructureNotifyMask)
    window.map()
    wait_for_event(xdisplay, X.MapNotify)
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    xdisplay.sync()
    return window


def wait_for_event(xdisplay, kind, count=1):
    events, deadline = [], time.monotonic() + WAIT
    while len(events) < count:
        while xdisplay.pending_events():
            event = xdisplay.next_event()
            if event.type == kind:
                events.append(event)
        if len(events) < count:
            assert time.monotonic() < deadline, f"no X event of type {kind}"
            select.select([xdisplay.fileno()], [], [], 0.1)
    return events


def test_move_sets_the_x_pointer_and_keys_reach_a_window(display):
    from Xlib import XK, X
    from Xlib.display import Display

    xdisplay = Display(display)
    try:
        focused_window(xdisplay)
        result = run_bridge(display, [
            {"type": "move", "x": 0.25, "y": 0.5, "screen": {"width": WIDTH, "height": HEIGHT}},
            {"type": "key", "key": "q"},
            {"type": "key", "key": "Enter"},
        ])
        assert result == {"available": True, "error": None, "handled": [True, True, True]}

        # 0.25 * 639 = 159.75 and 0.5 * 479 = 239.5, which rounds to the even 240.
        location = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True,
                                  text=True, timeout=WAIT, check=True,
                                  env={**os.environ, "DISPLAY": display}).stdout
        assert "X=160\n" in location and "Y=240\n" in location

        presses = wait_for_event(xdisplay, X.KeyPress, count=2)
        keysyms = [xdisplay.keycode_to_keysym(e.detail, 0) for e in presses]
        assert keysyms == [XK.string_to_keysym("q"), XK.string_to_keysym("Return")]
    finally:
        xdisplay.close()
