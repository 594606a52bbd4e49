"""Fixtures of the remote desktop server suites: a recording input backend, a real uvicorn
server on a free port of 127.0.0.1, and JSON WebSocket clients with bounded waits.

No fixture lets the server reach a public STUN server: the environment's RD_* variables
are cleared for every test, RD_STUN_URL points at a local address and RD_PUBLIC_URL at
127.0.0.1.
"""
from __future__ import annotations

import itertools
import json
import os
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

REPO = Path(__file__).resolve().parents[2]
BUNDLE = REPO / "bundle"
sys.path.insert(0, str(BUNDLE))

from remote_desktop.input_bridge import SPECIAL_KEYS, Backend, InputBridge  # noqa: E402

LOCAL_STUN = "stun:127.0.0.1:3478"
PUBLIC_URL = "http://127.0.0.1:8765"
WAIT = 5.0


@pytest.fixture(autouse=True)
def clean_rd_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("RD_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("RD_STUN_URL", LOCAL_STUN)
    # Share URLs come from here unless a test asks for the LAN addresses, whose lookup of
    # the host name could otherwise query a name server.
    monkeypatch.setenv("RD_PUBLIC_URL", PUBLIC_URL)
    # No server under test watches the screen of whoever runs the tests.
    monkeypatch.delenv("DISPLAY", raising=False)


# ---------------------------------------------------------------------------
# Recording input backend


class Recorder:
    """Stands in for pynput's controllers; every call lands in `calls` in order."""

    def __init__(self, delay_per_char: float = 0.0):
        self.calls: list[tuple] = []
        self.delay_per_char = delay_per_char

    # mouse
    def _set_position(self, xy):
        self.calls.append(("move", *xy))

    position = property(None, _set_position)

    def click(self, button):
        self.calls.append(("click", button))

    def scroll(self, dx, dy):
        self.calls.append(("scroll", dx, dy))

    # mouse and keyboard
    def press(self, what):
        self.calls.append(("press", what))

    def release(self, what):
        self.calls.append(("release", what))

    def type(self, text):
        for ch in text:
            if self.delay_per_char:
                time.sleep(self.delay_per_char)
            self.calls.append(("type", ch))


def recording_backend(recorder: Recorder, missing_keys: tuple[str, ...] = ()) -> Backend:
    """Named buttons and keys are texts like "<button:middle>" and "<key:esc>"."""
    keys = {name: f"<key:{name}>" for name in set(SPECIAL_KEYS.values()) - set(missing_keys)}
    buttons = {name: f"<button:{name}>" for name in ("left", "middle", "right")}
    return Backend(mouse=recorder, keyboard=recorder, buttons=buttons, keys=keys)


def recording_bridge(recorder: Recorder, rate: float = 0.0, enabled: bool = True) -> InputBridge:
    return InputBridge(enabled=enabled, rate=rate, loader=lambda: recording_backend(recorder))


class FakeBridge:
    """The input bridge's interface as the server uses it; records every call."""

    def __init__(self):
        self.submitted: list[tuple[str, dict]] = []
        self.released: list[str] = []
        self.closed = False
        self.available, self.error = True, None

    @property
    def events(self) -> int:
        return len(self.submitted)

    def submit(self, source: str, event: Any) -> bool:
        self.submitted.append((source, event))
        return True

    def release_all(self, source: str) -> None:
        self.released.append(source)

    def close(self) -> None:
        self.closed = True


# ---------------------------------------------------------------------------
# A real server


class LiveServer:
    """uvicorn serving an application on a socket bound to a free port of 127.0.0.1."""

    def __init__(self, app, **config: Any):

        from remote_desktop.serving import make_server, uvicorn_options

        self.app = app
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.server = make_server(app, uvicorn_options(app, log_level="warning", **config))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]},
                                       daemon=True)

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def state(self):
        return self.app.state.server

    def start(self) -> "LiveServer":
        self.thread.start()
        deadline = time.monotonic() + WAIT
        while not self.server.started:
            assert time.monotonic() < deadline, "uvicorn did not start"
            assert self.thread.is_alive(), "uvicorn stopped while starting"
            time.sleep(0.01)
        return self

    def stop(self) -> None:
        self.server.should_exit = True
        self.thread.join(WAIT)
        self.sock.close()

    def client(self, **kw) -> "WsClient":
        return WsClient(f"ws://127.0.0.1:{self.port}/ws", **kw)


@pytest.fixture
def serve():
    """serve(app) starts a live server for the test and stops it afterwards."""
    servers: list[LiveServer] = []

    def start(app, **config) -> LiveServer:
        servers.append(LiveServer(app, **config).start())
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


class WsClient:
    """A JSON WebSocket client. `quiet()` proves that nothing arrived before a pong."""

    _pings = itertools.count()

    def __init__(self, url: str, **kw: Any):
        from websockets.sync.client import connect

        self.ws = connect(url, open_timeout=WAIT, close_timeout=1, max_size=None, **kw).__enter__()

    def send(self, message: Any) -> None:
        self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    def recv(self) -> dict:
        return json.loads(self.ws.recv(timeout=WAIT))

    def request(self, message: Any) -> dict:
        self.send(message)
        return self.recv()

    def quiet(self) -> None:
        """Asserts that no message is pending: the next one is the answer to a fresh ping."""
        t = f"quiet-{next(self._pings)}"
        assert self.request({"type": "ping", "t": t}) == {"type": "pong", "t": t}

    def closed_with(self) -> int:
        """Reads until the server closes the socket; returns the close code it sent."""
        from websockets.exceptions import ConnectionClosed

        with pytest.raises(ConnectionClosed) as closed:
            while True:
                self.ws.recv(timeout=WAIT)
        return closed.value.rcvd.code if closed.value.rcvd else None

    def close(self) -> None:
        self.ws.close()

    def __enter__(self) -> "WsClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class RawWebSocket:
    """A WebSocket client on a plain socket that reads nothing after the handshake unless
    asked: a phone whose page froze. Its receive buffer is kept small so that the server's
    writes back up quickly."""

    def __init__(self, port: int, headers: dict[str, str] | None = None, source: str = "127.0.0.1"):
        import base64

        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind((source, 0))
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET /ws HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13",
                 *(f"{k}: {v}" for k, v in (headers or {}).items())]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = self.sock.recv(1)
            assert chunk, "the server closed during the handshake"
            answer += chunk
        self.status = int(answer.split(b" ", 2)[1])

    def send(self, message: Any) -> None:
        from websockets.frames import Frame, Opcode

        data = json.dumps(message).encode()
        self.sock.sendall(Frame(Opcode.TEXT, data).serialize(mask=True, extensions=[]))

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def clients() -> Iterator[list[WsClient]]:
    """A list that tests put their clients into; all are closed at the end."""
    opened: list[WsClient] = []
    yield opened
    for client in opened:
        client.close()
