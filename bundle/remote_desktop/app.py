"""The web application: the web client's files, status, QR codes and the signaling WebSocket.

The screen picture never passes through here; it travels between the browsers. Over one
WebSocket per page the server relays WebRTC signaling inside a room (signaling.py) and
hands the input events of the room's control owner to the input bridge.

Every request passes the Host check first, and every WebSocket the Origin check
(guard.py); every HTTP answer carries the security headers. The signaling WebSocket is
served straight from the ASGI entry point, without the framework's routing layers, so
that an idle connection costs as little memory as possible.
"""
from __future__ import annotations

import asyncio
import contextlib
import io
import logging
import sys
from collections import OrderedDict
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, HTTPException, Query, Request
from fastapi.responses import FileResponse, RedirectResponse, Response
from fastapi.staticfiles import StaticFiles

from . import __version__
from .config import Settings
from .guard import HostCheck, header, security_headers
from .input_bridge import InputBridge
from .limits import HelloLimiter
from .redaction import install_log_redaction
from .rooms import RoomRegistry
from .screen_watch import ScreenWatch
from .share import share_urls
from .signaling import SignalingServer, tokens_match

log = logging.getLogger(__name__)

WEB_ROOT = Path(__file__).resolve().parent.parent / "web"
PRUNE_INTERVAL = 30.0
QR_MAX_CHARS = 512
SWITCH_INTERVAL = 0.0005
# The largest WebSocket message the server reads. Signaling messages are small (an SDP
# offer is a few KiB); a larger message closes the connection with 1009.
MAX_FRAME_BYTES = 64 * 1024

__all__ = ["MAX_FRAME_BYTES", "QR_MAX_CHARS", "WEB_ROOT", "create_app", "qr_svg", "share_urls",
           "tokens_match"]


# ---------------------------------------------------------------------------
# QR codes


def qr_svg(text: str) -> str:
    import qrcode
    import qrcode.image.svg

    image = qrcode.make(text, image_factory=qrcode.image.svg.SvgPathImage, box_size=10, border=2)
    out = io.BytesIO()
    image.save(out)
    return out.getvalue().decode("utf-8")


class QrCodes:
    """Rendered QR codes by text. Rendering is pure Python and holds the interpreter lock
    for a fifth of a second at 512 characters, so codes are made one at a time on a
    worker thread: the event loop then always gets its turn within one switch interval,
    however many requests come in. A host page asks for the same few links again and
    again, and those come from the cache."""

    CACHED = 64
    WAITING = 16

    def __init__(self):
        # A thread that computes holds the interpreter lock until the loop asks for it and
        # the switch interval has passed: 5 ms by default, a delay on every message the
        # loop handles meanwhile. Half a millisecond keeps signaling prompt.
        sys.setswitchinterval(min(sys.getswitchinterval(), SWITCH_INTERVAL))
        self._cache: OrderedDict[str, str] = OrderedDict()
        self._turn = asyncio.Lock()
        self._waiting = 0

    async def svg(self, text: str) -> Optional[str]:
        """The SVG for `text`; None when too many requests are already waiting."""
        cached = self._cache.get(text)
        if cached is not None:
            self._cache.move_to_end(text)
            return cached
        if self._waiting >= self.WAITING:
            return None
        self._waiting += 1
        try:
            async with self._turn:
                svg = self._cache.get(text) or await asyncio.to_thread(qr_svg, text)
        finally:
            self._waiting -= 1
        self._cache[text] = svg
        while len(self._cache) > self.CACHED:
            self._cache.popitem(last=False)
        return svg


# ---------------------------------------------------------------------------
# Application


class RemoteDesktopApp(FastAPI):
    """The FastAPI application behind the Host and Origin checks and the security headers."""

    async def __call__(self, scope, receive, send) -> None:
        kind = scope["type"]
        if kind not in ("http", "websocket"):
            await super().__call__(scope, receive, send)
            return
        check: HostCheck = self.state.host_check
        host_value = header(scope, b"host")
        if kind == "websocket":
            origin = header(scope, b"origin")
            if not (check.host_allowed(host_value) and check.origin_allowed(origin, host_value)):
                log.info("refused WebSocket from %s: origin %s, host %s",
                         (scope.get("client") or ("?",))[0], origin, host_value)
                await receive()
                await send({"type": "websocket.close", "code": 1008})
                return
            if scope["path"] == "/ws":
                await self.state.server.serve(scope, receive, send)
                return
            await super().__call__(scope, receive, send)
            return
        if not check.host_allowed(host_value):
            await _misdirected(send, host_value)
            return
        extra = security_headers(scope["path"], host_value)

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", ()), *extra]}
            await send(message)

        await super().__call__(scope, receive, send_with_headers)


async def _misdirected(send, host_value: Optional[str]) -> None:
    body = (f"This server does not answer to the name {host_value!r}. Open it by its IP "
            "address, or start it with --public-url set to the address you use.\n").encode("utf-8")
    await send({"type": "http.response.start", "status": 421,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def _page(path: Path, media_type: Optional[str] = None) -> FileResponse:
    if not path.is_file():
        raise HTTPException(status_code=404, detail="Not Found")
    return FileResponse(path, media_type=media_type)


async def status_object(settings: Settings, server: SignalingServer, token: str) -> dict:
    """The status object; TURN credentials only for a caller that shows the token.

    Loading the input package and looking up the host name may block, so they run on a
    thread; the registry is read on the loop, where it changes.
    """
    bridge = server.bridge

    def probe() -> tuple[bool, list[str]]:
        return bridge.available, share_urls(settings)

    available, urls = await asyncio.to_thread(probe)
    servers = settings.ice_servers()
    if settings.token and not tokens_match(token, settings.token):
        servers = [{k: v for k, v in entry.items() if k == "urls"} for entry in servers]
    return {"version": __version__, "input": available, "input_error": bridge.error,
            "input_events": bridge.events, "allow_input": settings.allow_input,
            "auto_control": settings.auto_control, "max_viewers": settings.max_viewers,
            "urls": urls, "ice_servers": servers, **server.registry.stats()}


def create_app(settings: Optional[Settings] = None, *, web_root: Optional[Path] = None,
               registry: Optional[RoomRegistry] = None, bridge=None,
               prune_interval: float = PRUNE_INTERVAL,
               limiter: Optional[HelloLimiter] = None, watch_screen: bool = True) -> FastAPI:
    """Builds the application. The keyword arguments replace parts for tests."""
    settings = (settings if settings is not None else Settings()).clamp()
    web_root = Path(web_root) if web_root is not None else WEB_ROOT
    registry = registry or RoomRegistry(settings.max_viewers, settings.room_ttl, settings.auto_control)
    bridge = bridge or InputBridge(enabled=settings.allow_input, rate=settings.input_rate)
    server = SignalingServer(settings, registry, bridge, limiter)
    qr_codes = QrCodes()
    install_log_redaction(settings.token)

    @contextlib.asynccontextmanager
    async def lifespan(_app: FastAPI):
        install_log_redaction(settings.token)
        sweeper = asyncio.create_task(server.sweep(prune_interval))
        screen = ScreenWatch(server.screen_changed)
        if watch_screen and screen.start():
            server.screen = screen
        try:
            yield
        finally:
            sweeper.cancel()
            screen.stop()
            server.close()

    app = RemoteDesktopApp(title="Remote Desktop", version=__version__, lifespan=lifespan,
                           docs_url=None, redoc_url=None)
    app.state.server = server
    app.state.settings = settings
    app.state.host_check = HostCheck(settings.public_url)
    hidden = {"include_in_schema": False}

    @app.get("/", **hidden)
    async def index():
        return RedirectResponse("/host", status_code=307)

    @app.get("/host", **hidden)
    async def host_page():
        return _page(web_root / "host.html")

    @app.get("/view", **hidden)
    async def view_page():
        return _page(web_root / "view.html")

    @app.get("/manifest.webmanifest", **hidden)
    async def manifest():
        return _page(web_root / "manifest.webmanifest", "application/manifest+json")

    @app.get("/sw.js", **hidden)
    async def service_worker():
        return _page(web_root / "sw.js", "application/javascript")

    @app.get("/api/status")
    async def status(request: Request):
        return await status_object(settings, server, request.query_params.get("token", ""))

    @app.get("/api/qr.svg", **hidden)
    async def qr(url: str = Query(...)):
        if len(url) > QR_MAX_CHARS:
            raise HTTPException(status_code=400, detail="url too long")
        svg = await qr_codes.svg(url)
        if svg is None:
            raise HTTPException(status_code=503, detail="busy", headers={"Retry-After": "1"})
        return Response(svg, media_type="image/svg+xml")

    if web_root.is_dir():
        app.mount("/static", StaticFiles(directory=web_root), name="static")
    return app
