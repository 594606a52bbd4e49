"""The screen watch on a real Xvfb: drawing and pointer moves are reported as "changed"
at once, a quiet screen as "still" after the quiet time, and only hosts on this machine
hear about it over the signaling socket."""
import asyncio
import time

import pytest
from Xlib import X, display as xdisplay
from Xlib.ext import xtest

from conftest import WAIT
from remote_desktop import screen_watch
from remote_desktop.app import create_app
from remote_desktop.config import Settings
from remote_desktop.screen_watch import ScreenWatch
from remote_desktop.signaling import same_machine
from test_input_xvfb import xvfb

QUIET = 0.3


@pytest.fixture
def desktop():
    with xvfb(640, 480) as name:
        client = xdisplay.Display(name)
        yield name, client
        client.close()


def draw(client, colour):
    """Maps a window of `colour` (or recolours the one there): a change on the screen."""
    screen = client.screen()
    window = getattr(client, "test_window", None)
    if window is None:
        window = client.test_window = screen.root.create_window(20, 20, 100, 100, 0, screen.root_depth)
        window.map()
    window.change_attributes(background_pixel=colour)
    window.clear_area()
    client.sync()


def test_drawing_and_pointer_moves_are_changes_and_a_quiet_screen_is_still(desktop):
    name, client = desktop

    async def scenario():
        heard = asyncio.Queue()
        loop = asyncio.get_running_loop()
        watch = ScreenWatch(lambda state: heard.put_nowait((state, loop.time())), still_after=QUIET,
                            display_name=name)
        assert watch.start() and watch.available

        async def next_state():
            return await asyncio.wait_for(heard.get(), WAIT)

        try:
            assert (await next_state())[0] == "still"
            for change in (lambda: draw(client, 0xFF0000),
                           lambda: xtest.fake_input(client, X.MotionNotify, x=300, y=200) or client.sync(),
                           lambda: draw(client, 0x00FF00)):
                made = loop.time()
                change()
                state, at = await next_state()
                assert state == "changed"
                assert at - made < QUIET, "a change is told at once, not after the quiet time"
                # Changes that go on keep it "changed"; the quiet time after the last one, "still".
                for _ in range(3):
                    await asyncio.sleep(QUIET / 3)
                    draw(client, 0x0000FF if _ % 2 else 0xFFFFFF)
                last = loop.time()
                state, at = await next_state()
                assert state == "still" and at - last >= QUIET * 0.9
            assert heard.empty()
        finally:
            watch.stop()
        assert not watch.available

    asyncio.run(scenario())


def test_without_a_display_nothing_is_watched(monkeypatch):
    async def scenario():
        watch = ScreenWatch(lambda state: pytest.fail(f"told {state}"))
        assert not watch.start()
        assert not watch.available
        unreachable = ScreenWatch(lambda state: None, display_name=":99999")
        assert not unreachable.start()

    asyncio.run(scenario())


def test_a_host_on_this_machine_hears_the_screen_and_a_viewer_does_not(desktop, serve, clients, monkeypatch):
    name, client = desktop
    monkeypatch.setenv("DISPLAY", name)
    monkeypatch.setattr(screen_watch, "STILL_AFTER", QUIET)
    server = serve(create_app(Settings()))
    host = server.client()
    clients.append(host)
    room = host.request({"type": "hello", "role": "host"})
    assert room["type"] == "room"
    # The state at once, then each change of it.
    assert host.recv() == {"type": "screen", "state": "changed"}
    assert host.recv() == {"type": "screen", "state": "still"}
    viewer = server.client()
    clients.append(viewer)
    assert viewer.request({"type": "hello", "role": "viewer", "room": room["room"]})["type"] == "joined"
    assert host.recv()["type"] == "viewer-joined"
    draw(client, 0xFF8000)
    assert host.recv() == {"type": "screen", "state": "changed"}
    assert host.recv() == {"type": "screen", "state": "still"}
    viewer.quiet()


def test_without_a_display_a_host_hears_nothing_of_the_screen(serve, clients):
    server = serve(create_app(Settings()))
    host = server.client()
    clients.append(host)
    assert host.request({"type": "hello", "role": "host"})["type"] == "room"
    time.sleep(QUIET)
    host.quiet()


@pytest.mark.parametrize("address, server_address, local", [
    ("127.0.0.1", "127.0.0.1", True),
    ("::1", "::1", True),
    ("127.0.0.5", "192.168.1.2", True),
    ("192.168.1.2", "192.168.1.2", True),  # the machine's own LAN address
    ("192.168.1.3", "192.168.1.2", False),  # another machine: its screen is not this one
    (None, "127.0.0.1", False),
    ("not-an-address", "not-an-address", False),
])
def test_which_clients_run_on_this_machine(address, server_address, local):
    assert same_machine(address, server_address) is local


def test_a_display_that_goes_away_leaves_the_screen_unknown():
    async def scenario():
        heard = asyncio.Queue()
        with xvfb(320, 240) as name:
            watch = ScreenWatch(heard.put_nowait, still_after=QUIET, display_name=name)
            assert watch.start()
            assert await asyncio.wait_for(heard.get(), WAIT) == "still"
        # The X server is gone: the pages are told to pace themselves again.
        assert await asyncio.wait_for(heard.get(), WAIT) == "unknown"
        assert not watch.available
        watch.stop()

    asyncio.run(scenario())
