"""The web server around the application: uvicorn with this server's limits.

uvicorn's own HTTP and WebSocket protocols are extended, not replaced:

- the request headers of a connection must arrive within HEADER_DEADLINE (a client that
  sends nothing, or a byte at a time, is dropped);
- each address holds at most its share of open connections (limits.ConnectionCap);
- a WebSocket never logs its frames, whatever the log level: a hello frame holds the
  token, and a cut-short frame would show most of it;
- a WebSocket whose peer stopped reading is dropped at once when it times out or when the
  server stops, instead of waiting for a write buffer that never drains (Ctrl-C would
  otherwise hang on it);
- memory freed by closed connections is handed back to the system.

It also raises the soft limit of open descriptors to the hard one, and turns the event
loop's "out of system resource" reports of accept() into one log line per episode.
"""
from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import gc
import logging
import resource
import time
from typing import Any, Optional

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol
from websockets.datastructures import Headers
from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol

from .limits import ConnectionCap

log = logging.getLogger("remote_desktop.app")

HEADER_DEADLINE = 10.0
# How long shutdown waits for the application's tasks before it cancels them.
GRACEFUL_SHUTDOWN = 3
# Refused connections of one address are logged once in this time.
REFUSAL_LOG_GAP = 60.0
# Accept errors this far apart belong to different episodes, each logged once.
ACCEPT_EPISODE_GAP = 30.0
# Closed WebSockets after which freed memory is handed back, and the quiet time after the
# last close that it waits for.
TRIM_AFTER_CLOSED = 64
TRIM_DELAY = 1.0


def raise_descriptor_limit() -> Optional[int]:
    """Raises the soft limit of open descriptors to the hard limit; returns the new soft
    limit, or None when it could not be read or changed."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or soft == hard:
            return soft
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return hard
    except (OSError, ValueError):
        return None


def _load_malloc_trim():
    name = ctypes.util.find_library("c")
    try:
        trim = ctypes.CDLL(name).malloc_trim if name else None
    except (OSError, AttributeError):
        return None
    if trim is not None:
        trim.argtypes = [ctypes.c_size_t]
        trim.restype = ctypes.c_int
    return trim


class Housekeeping:
    """State shared by all connections of one server: the connection cap, the memory
    trimmer and the accept-error episodes."""

    def __init__(self, cap: Optional[ConnectionCap] = None):
        self.cap = cap or ConnectionCap()
        self.closed_since_trim = 0
        self.trims = 0
        self._trim_pending = False
        self._last_close = 0.0
        self._malloc_trim = _load_malloc_trim()
        self._refusing: dict[Optional[str], float] = {}   # address: when its refusal was logged
        self._last_accept_error = -ACCEPT_EPISODE_GAP

    # connection cap
    def admit(self, transport, client: Optional[tuple]) -> bool:
        host = client[0] if client else None
        if self.cap.admit(id(transport), host):
            return True
        now = time.monotonic()
        if now - self._refusing.get(host, -REFUSAL_LOG_GAP) > REFUSAL_LOG_GAP:
            if len(self._refusing) >= 1024:
                self._refusing.clear()
            log.warning("refusing connections from %s: it holds %d open", host, self.cap.per_address)
            self._refusing[host] = now
        return False

    def released(self, transport) -> None:
        self.cap.release(id(transport))

    # memory
    def websocket_closed(self) -> None:
        """Counts a closed WebSocket. Once a burst of closes is over (a second without
        one), the memory they freed is handed back to the system, on a worker thread:
        trimming a large heap takes a while."""
        self.closed_since_trim += 1
        self._last_close = time.monotonic()
        if self._malloc_trim is not None and not self._trim_pending:
            self._trim_pending = True
            asyncio.get_running_loop().call_later(TRIM_DELAY, self._trim_when_quiet)

    def _trim_when_quiet(self) -> None:
        loop = asyncio.get_running_loop()
        if time.monotonic() - self._last_close < TRIM_DELAY / 2:
            loop.call_later(TRIM_DELAY, self._trim_when_quiet)
            return
        if self.closed_since_trim < TRIM_AFTER_CLOSED:
            self._trim_pending = False
            return
        self.closed_since_trim = 0
        self.trims += 1
        # Closed connections leave reference cycles (coroutines, tasks) that only the
        # collector frees; their memory comes back only after that.
        gc.collect()
        future = loop.run_in_executor(None, self._malloc_trim, 0)
        future.add_done_callback(lambda _: setattr(self, "_trim_pending", False))

    # accept errors
    def exception_handler(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        if context.get("message", "").startswith("socket.accept() out of system resource"):
            # The loop itself retries once a second; one line tells the whole episode.
            now = time.monotonic()
            if now - self._last_accept_error > ACCEPT_EPISODE_GAP:
                log.warning("cannot accept connections (%s); retrying every second", context.get("exception"))
            self._last_accept_error = now
            return
        callback = getattr(context.get("handle"), "_callback", None)
        if getattr(callback, "__name__", "") == "_start_serving" and isinstance(context.get("exception"), ValueError):
            # That retry came after the server closed its listener at shutdown.
            return
        loop.default_exception_handler(context)


class _Inbox:
    """The received events of one WebSocket, for its one reader: what uvicorn uses of an
    asyncio.Queue, in a fraction of its memory (a Queue holds three deques and an Event,
    some 1.5 KiB, on every idle connection)."""

    __slots__ = ("_items", "_waiter")

    def __init__(self) -> None:
        self._items: Optional[list] = None
        self._waiter: Optional[asyncio.Future] = None

    def put_nowait(self, item) -> None:
        if self._items is None:
            self._items = []
        self._items.append(item)
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def get(self):
        while not self._items:
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        return self._items.pop(0)

    def empty(self) -> bool:
        return not self._items


class _Flag:
    """What uvicorn uses of an asyncio.Event (set, clear, wait), without its deque."""

    __slots__ = ("_set", "_waiters")

    def __init__(self) -> None:
        self._set = False
        self._waiters: Optional[list] = None

    def is_set(self) -> bool:
        return self._set

    def set(self) -> None:
        self._set = True
        waiters, self._waiters = self._waiters, None
        for waiter in waiters or ():
            if not waiter.done():
                waiter.set_result(None)

    def clear(self) -> None:
        self._set = False

    async def wait(self) -> None:
        while not self._set:
            waiter = asyncio.get_running_loop().create_future()
            if self._waiters is None:
                self._waiters = []
            self._waiters.append(waiter)
            await waiter


def protocols(house: Housekeeping) -> tuple[type, type]:
    """uvicorn's HTTP and WebSocket protocols bound to `house`."""

    class HttpProtocol(H11Protocol):
        _header_timer: Optional[asyncio.TimerHandle] = None
        _admitted = False

        def connection_made(self, transport) -> None:
            super().connection_made(transport)
            if not house.admit(transport, self.client):
                transport.abort()
                return
            self._admitted = True
            self._arm()

        def _arm(self) -> None:
            if self._header_timer is None:
                self._header_timer = self.loop.call_later(HEADER_DEADLINE, self._headers_overdue)

        def _disarm(self) -> None:
            if self._header_timer is not None:
                self._header_timer.cancel()
                self._header_timer = None

        def _headers_overdue(self) -> None:
            self._header_timer = None
            if self.conn.their_state is h11.IDLE and self.transport.get_protocol() is self:
                self.transport.abort()

        def data_received(self, data: bytes) -> None:
            if self.conn.their_state is h11.IDLE:
                self._arm()
            super().data_received(data)
            if self.conn.their_state is not h11.IDLE:
                self._disarm()

        def handle_websocket_upgrade(self, event) -> None:
            self._disarm()
            super().handle_websocket_upgrade(event)

        def connection_lost(self, exc) -> None:
            self._disarm()
            if self._admitted:
                house.released(self.transport)
            super().connection_lost(exc)

    class WebSocketProtocol(WebSocketsSansIOProtocol):
        def __init__(self, *args, **kwargs) -> None:
            super().__init__(*args, **kwargs)
            self.conn.debug = False
            self.queue = _Inbox()
            self.writable = _Flag()
            self.writable.set()

        def handle_connect(self, event) -> None:
            super().handle_connect(event)
            scope = getattr(self, "scope", None)
            if scope is not None:
                scope["extensions"]["remote_desktop.abort"] = {"abort": self.abort}
            # The scope has the request's headers now; the request itself lives on in
            # the WebSocket library's parser, so its headers are emptied.
            event.headers = Headers()
            self.request = None

        def abort(self) -> None:
            self.stop_keepalive()
            self.transport.abort()

        def _abort_if_stuck(self) -> None:
            if not self.disconnected and self.transport.get_write_buffer_size():
                self.transport.abort()

        def keepalive_timeout(self) -> None:
            super().keepalive_timeout()
            self._abort_if_stuck()

        def shutdown(self) -> None:
            super().shutdown()
            self._abort_if_stuck()

        def connection_lost(self, exc) -> None:
            house.released(self.transport)
            super().connection_lost(exc)
            house.websocket_closed()

    return HttpProtocol, WebSocketProtocol


def uvicorn_options(app, house: Optional[Housekeeping] = None, **overrides: Any) -> dict[str, Any]:
    """Keyword arguments for uvicorn.Config that serve `app` with this server's limits."""
    from .app import MAX_FRAME_BYTES

    house = house or getattr(app.state, "house", None) or Housekeeping()
    app.state.house = house
    http, ws = protocols(house)
    settings = getattr(app.state, "settings", None)
    options: dict[str, Any] = {
        "http": http, "ws": ws,
        # Without per-message compression a connection costs far less memory (zlib
        # contexts), and small signaling messages lose nothing by it.
        "ws_max_size": MAX_FRAME_BYTES, "ws_per_message_deflate": False,
        "timeout_graceful_shutdown": GRACEFUL_SHUTDOWN,
        "server_header": False,
    }
    if settings is not None and settings.tls_cert:
        options["ssl_certfile"] = settings.tls_cert
        options["ssl_keyfile"] = settings.tls_key or None
    options.update(overrides)
    return options


def make_server(app, config_options: dict[str, Any]):
    """A uvicorn server for `app` that stops input replay the moment it begins to shut
    down: closing the connections may take a while, typing on the desktop must not."""
    import uvicorn

    class Server(uvicorn.Server):
        async def shutdown(self, sockets=None) -> None:
            app.state.server.close()
            await super().shutdown(sockets=sockets)

    return Server(uvicorn.Config(app, **config_options))


async def serve(app, config_options: dict[str, Any], sockets=None) -> None:
    """Runs uvicorn with the accept-error handler installed on the running loop."""
    house: Housekeeping = app.state.house
    asyncio.get_running_loop().set_exception_handler(house.exception_handler)
    await make_server(app, config_options).serve(sockets=sockets)
