"""The real input bridge on an Xvfb display, as a person's desktop receives it: the X
pointer lands on the pixel of the real screen (read back by xdotool or Xlib), keys and
typed text reach a terminal (xterm drops synthetic events), the wheel turns the right way,
and what a room pressed is let go.

Xvfb runs with -noreset: otherwise it resets when its last client disconnects and the
pointer is centred again before xdotool can read it.
"""
import contextlib
import json
import os
import select
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUNDLE, REPO, WAIT
from remote_desktop.input_bridge import InputBridge

WIDTH, HEIGHT = 640, 480

BRIDGE_SCRIPT = """
import json, sys
from remote_desktop.input_bridge import InputBridge
bridge = InputBridge(rate=0)
print(json.dumps({"available": bridge.available, "error": bridge.error,
                  "handled": [bridge.handle(e) for e in json.loads(sys.argv[1])]}))
"""


@contextlib.contextmanager
def xvfb(width: int, height: int, name: str = ""):
    """An Xvfb on a free display number, or on the display `name` when given."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", *([name] if name else []), "-displayfd", str(write_fd),
                             "-noreset", "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24"],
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


@pytest.fixture
def display():
    with xvfb(WIDTH, HEIGHT) as name:
        yield name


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


def test_characters_off_the_keymap_get_their_keys_before_any_is_typed(display):
    # A client rereads the keymap when told it changed, and may take changes told close
    # together as one: a key lent between two presses could be read with the keymap from
    # before its loan. So a text's loans all come before its first key press.
    from Xlib import X
    from Xlib.display import Display

    xdisplay = Display(display)
    try:
        focused_window(xdisplay)
        result = run_bridge(display, [{"type": "text", "text": "é€Ж"}])
        assert result["handled"] == [True]
        order = []
        deadline = time.monotonic() + WAIT
        while order.count("press") < 3:
            assert time.monotonic() < deadline, f"three key presses expected, saw {order}"
            select.select([xdisplay.fileno()], [], [], 0.1)
            while xdisplay.pending_events():
                event = xdisplay.next_event()
                if event.type == X.KeyPress:
                    order.append("press")
                elif event.type == X.MappingNotify and event.request == X.MappingKeyboard:
                    order.append("keymap")
        presses = [i for i, what in enumerate(order) if what == "press"]
        assert "keymap" not in order[presses[0]:presses[-1]], order  # (loans go back after)
        assert order[:presses[0]].count("keymap") >= 3, order
    finally:
        xdisplay.close()


# ---------------------------------------------------------------------------
# The bridge in this process, driving a desktop larger than the phone's video

VIDEO = {"width": 1280, "height": 720}  # what the phone receives at the default quality

# Runs in the terminal: raw mode (Ctrl+C arrives as a byte), wheel and button reports in
# the SGR form, everything received appended to the file named by its argument. The
# answer to a device attributes query shows that xterm has taken the modes in.
READER = """
import os, sys, tty
out = open(sys.argv[1], "ab", buffering=0)
tty.setraw(0)
os.write(1, b"\\x1b[?1000h\\x1b[?1006h\\x1b[c")
answer = b""
while not answer.endswith(b"c"):
    answer += os.read(0, 1)
out.write(b"READY\\n")
while True:
    data = os.read(0, 4096)
    if not data:
        break
    out.write(data)
"""


def move(x, y):
    return {"type": "move", "x": x, "y": y, "screen": VIDEO}


def wait_until(predicate, what, details=lambda: "", timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not (result := predicate()):
        assert time.monotonic() < deadline, f"timed out waiting for {what} {details()}"
        time.sleep(0.005)
    return result


@pytest.fixture
def desktop(request, monkeypatch):
    """An Xvfb of the size in the test's parameter (1920x1080 unless given), an Xlib
    connection to it, and a bridge that drives it; the bridge is closed afterwards."""
    from Xlib.display import Display

    width, height = getattr(request, "param", (1920, 1080))
    with xvfb(width, height) as name:
        monkeypatch.setenv("DISPLAY", name)
        xdisplay = Display(name)
        bridge = InputBridge(rate=0)
        try:
            yield name, xdisplay, bridge
        finally:
            bridge.close()
            xdisplay.close()


def pointer(xdisplay):
    reply = xdisplay.screen().root.query_pointer()
    return reply.root_x, reply.root_y, reply.mask


class Terminal:
    """An xterm at the top left of the screen, focused, running READER."""

    def __init__(self, display, xdisplay, tmp_path):
        from Xlib import X

        self.out = tmp_path / "received"
        self.out.write_bytes(b"")
        script = tmp_path / "reader.py"
        script.write_text(READER)
        title = f"input-test-{os.getpid()}"
        env = {**os.environ, "DISPLAY": display, "LC_ALL": "C.UTF-8"}
        self.process = subprocess.Popen(
            ["xterm", "-u8", "-geometry", "80x24+0+0", "-title", title,
             "-e", sys.executable, str(script), str(self.out)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.out.read_bytes() == b"READY\n", "the terminal's program")
        root = xdisplay.screen().root
        window = wait_until(lambda: next((w for w in root.query_tree().children
                                          if w.get_wm_name() == title), None), "the xterm window")
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        xdisplay.sync()

    def received(self) -> bytes:
        return self.out.read_bytes()[len(b"READY\n"):]

    def wait_for(self, expected: bytes) -> bytes:
        wait_until(lambda: len(self.received()) >= len(expected), f"{expected!r} in the terminal")
        return self.received()

    def close(self):
        self.process.terminate()
        self.process.wait(WAIT)


@pytest.fixture
def terminal(desktop, tmp_path):
    display, xdisplay, _ = desktop
    term = Terminal(display, xdisplay, tmp_path)
    yield term
    term.close()


@pytest.mark.parametrize("desktop", [(1920, 1080), (2560, 1440)], indirect=True)
def test_the_pointer_reaches_every_corner_of_the_real_screen(desktop):
    _, xdisplay, bridge = desktop
    width, height = xdisplay.screen().width_in_pixels, xdisplay.screen().height_in_pixels
    for x, y, expected in [(0, 0, (0, 0)), (1, 1, (width - 1, height - 1)),
                           (1, 0, (width - 1, 0)), (0, 1, (0, height - 1)),
                           (0.5, 0.5, (round((width - 1) / 2), round((height - 1) / 2)))]:
        assert bridge.handle(move(x, y))
        # The bridge flushes without a round trip: the server may answer this connection first.
        wait_until(lambda: pointer(xdisplay)[:2] == expected, f"the pointer at {expected}")


@pytest.mark.parametrize("desktop", [(2560, 1440)], indirect=True)
def test_the_pointer_follows_a_resized_screen(desktop):
    display, xdisplay, bridge = desktop
    assert bridge.handle(move(1, 1))
    wait_until(lambda: pointer(xdisplay)[:2] == (2559, 1439), "the bottom right corner")
    mode = ["0", "1920", "1920", "1920", "1920", "1080", "1080", "1080", "1080"]
    env = {**os.environ, "DISPLAY": display}
    for args in (["--newmode", "1920x1080", *mode], ["--addmode", "screen", "1920x1080"],
                 ["--output", "screen", "--mode", "1920x1080", "--fb", "1920x1080"]):
        subprocess.run(["xrandr", *args], env=env, check=True, timeout=WAIT, capture_output=True)
    assert xdisplay.screen().root.get_geometry().width == 1920
    # The resize reaches the bridge as an event on its own connection: allow it to arrive.
    wait_until(lambda: bridge.handle(move(1, 1)) and pointer(xdisplay)[:2] == (1919, 1079),
               "the pointer to use the new size")


def test_keys_and_text_reach_a_terminal(desktop, terminal):
    _, xdisplay, bridge = desktop
    keymap_before = xdisplay.get_keyboard_mapping(8, 248)
    # é, € and the Cyrillic and Chinese characters are on no key of the keymap; there are
    # more of them than spare keycodes to lend.
    text = "ls -l ~/Ab|é€ Съешь же ещё этих мягких французских булок, 我能吞下玻璃而不伤身体\n"
    events = [
        {"type": "text", "text": text},
        {"type": "key", "action": "combo", "keys": ["Control", "c"]},
        {"type": "key", "key": "Shift", "action": "down"},
        {"type": "text", "text": "a1"},                 # typed exactly, whatever Shift is held
        {"type": "key", "key": "Shift", "action": "up"},
        {"type": "key", "key": "Q"},                    # a capital: Shift is added
        {"type": "key", "key": "Tab"},
        {"type": "key", "key": "Escape"},
    ]
    for event in events:
        assert bridge.submit("ROOM", event)
    expected = (text.replace("\n", "\r") + "\x03a1Q\t\x1b").encode()
    assert terminal.wait_for(expected) == expected
    bridge.close()  # returns the lent keycodes
    assert xdisplay.get_keyboard_mapping(8, 248) == keymap_before


def wheel_presses(data: bytes) -> list[bytes]:
    """The button codes of SGR press reports; xterm may add releases (ending in "m")."""
    return [chunk[:chunk.index(b";")] for chunk in data.split(b"\x1b[<") if chunk.endswith(b"M")]


def test_the_wheel_scrolls_the_way_the_wire_format_says(desktop, terminal):
    _, xdisplay, bridge = desktop
    assert bridge.handle(move(0.01, 0.01))  # over the terminal
    for amounts in [{"dy": 1}, {"dy": -2}, {"dx": 1}, {"dx": -0.5}, {"dx": -0.5}]:
        assert bridge.handle({"type": "scroll", **amounts})
    # 64 is wheel up (button 4), 65 down (5), 66 left (6), 67 right (7); two half steps
    # make one step.
    expected = [b"64", b"65", b"65", b"67", b"66"]
    presses = wait_until(lambda: len(p := wheel_presses(terminal.received())) >= 5 and p,
                         "five wheel steps")
    assert presses == expected


def test_release_all_and_close_let_go_of_buttons_and_keys(desktop):
    from Xlib import X

    _, xdisplay, bridge = desktop
    for event in [move(0.5, 0.5), {"type": "button", "action": "down"},
                  {"type": "key", "key": "Shift", "action": "down"},
                  {"type": "key", "key": "Control", "action": "down"}]:
        assert bridge.submit("ROOM-A", event)
    held = X.Button1Mask | X.ShiftMask | X.ControlMask
    wait_until(lambda: pointer(xdisplay)[2] == held, "room A's button and keys")
    assert bridge.submit("ROOM-B", {"type": "button", "button": "right", "action": "down"})
    wait_until(lambda: pointer(xdisplay)[2] == held | X.Button3Mask, "room B's button")

    bridge.release_all("ROOM-A")
    wait_until(lambda: pointer(xdisplay)[2] == X.Button3Mask, "room A's release")
    bridge.close()
    assert pointer(xdisplay)[2] == 0


def test_close_stops_a_long_text_in_a_terminal(desktop, terminal):
    _, xdisplay, bridge = desktop
    keymap_before = xdisplay.get_keyboard_mapping(8, 248)
    text = "Жz" * 2048  # Ж is typed with a lent keycode
    for _ in range(20):
        assert bridge.submit("ROOM", {"type": "text", "text": text})
    terminal.wait_for(b"x" * 30)
    bridge.close()
    assert [t for t in threading.enumerate() if t.name.startswith("input-")] == []
    assert bridge.submit("ROOM", {"type": "text", "text": "more"}) is False
    assert xdisplay.get_keyboard_mapping(8, 248) == keymap_before
    assert pointer(xdisplay)[2] == 0
    assert len(terminal.received()) < 20 * len(text.encode())


# A headed Chromium on the display with a focused text field; each line on its standard
# input is answered with the field's value as JSON.
FIELD_PAGE = """
import readline from 'node:readline';
import { loadPlaywright, CHROMIUM, CHROMIUM_ARGS } from '%s';
const browser = await loadPlaywright().chromium.launch({ executablePath: CHROMIUM,
  headless: false, args: [...CHROMIUM_ARGS, '--window-position=0,0', '--window-size=800,600'] });
const page = await browser.newPage();
await page.setContent('<textarea id=field autofocus></textarea>');
await page.focus('#field');
console.log('READY');
for await (const _ of readline.createInterface({ input: process.stdin })) {
  console.log(JSON.stringify(await page.$eval('#field', e => e.value)));
}
await browser.close();
"""


def test_keys_text_and_shortcuts_reach_a_browser_field(desktop, tmp_path):
    display, _, bridge = desktop
    script = tmp_path / "field.mjs"
    script.write_text(FIELD_PAGE % (REPO / "tests" / "web" / "support.mjs"))
    # The browser runs in a network namespace of its own: nothing it tries leaves the machine.
    browser = subprocess.Popen(["bash", str(REPO / "tests" / "web" / "run.sh"), "node", str(script)],
                               env={**os.environ, "DISPLAY": display}, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready, _, _ = select.select([browser.stdout], [], [], 30)
        assert ready and browser.stdout.readline() == "READY\n", "the browser did not start"
        for event in [move(0.01, 0.01),  # over the window: keys go where the pointer is
                      {"type": "text", "text": "hello é€Ж Ab\n"},
                      {"type": "key", "key": "q"},
                      {"type": "key", "action": "combo", "keys": ["Control", "a"]},
                      {"type": "key", "action": "combo", "keys": ["Control", "c"]},
                      {"type": "key", "key": "End"},
                      {"type": "key", "action": "combo", "keys": ["Control", "v"]},
                      {"type": "key", "key": "Z"}]:
            assert bridge.submit("ROOM", event)
        expected = "hello é€Ж Ab\nq" * 2 + "Z"
        seen = []

        def value():
            browser.stdin.write("\n")
            browser.stdin.flush()
            seen.append(json.loads(browser.stdout.readline()))
            return seen[-1] == expected

        # A browser reads the whole keymap again at each lent keycode: slow on a busy machine.
        wait_until(value, "the typed text in the field", lambda: f"(last: {seen[-1]!r})",
                   timeout=4 * WAIT)
    finally:
        browser.stdin.close()
        try:
            browser.wait(WAIT)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait(WAIT)


def test_the_bridge_connects_again_when_the_display_restarts(monkeypatch):
    from Xlib.display import Display

    with xvfb(800, 600) as name:
        monkeypatch.setenv("DISPLAY", name)
        bridge = InputBridge(rate=0)
        assert bridge.handle(move(1, 1))
    try:
        with xvfb(1024, 768, name):
            xdisplay = Display(name)
            try:
                # The first event after the restart finds the old connection gone.
                wait_until(lambda: bridge.handle(move(1, 1)) and
                           pointer(xdisplay)[:2] == (1023, 767), "input on the new display")
            finally:
                xdisplay.close()
    finally:
        bridge.close()
