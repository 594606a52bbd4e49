"""The web application: the web client's files, status, QR codes and the signaling WebSocket.

The screen picture never passes through here; it travels between the browsers. Over one
WebSocket per page the server relays WebRTC signaling inside a room and hands the input
events of the room's control owner to the input bridge.

Everything but input replay runs on the one event loop. Input events are replayed on a
single worker thread, in arrival order, and the sending connection waits for its own
event before it reads its next frame: a long text typed on the desktop holds up only the
connection that sent it.
"""
from __future__ import annotations

import asyncio
import contextlib
import hmac
import io
import json
import logging
import re
import socket
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Optional
from urllib.parse import quote, quote_plus, unquote_plus

from fastapi import FastAPI, HTTPException, Query, Request, WebSocket
from fastapi.responses import FileResponse, RedirectResponse, Response
from fastapi.staticfiles import StaticFiles

from . import __version__
from .config import Settings
from .input_bridge import InputBridge
from .rooms import ROLE_HOST, ROLE_UNKNOWN, ROLE_VIEWER, Peer, Room, RoomError, RoomRegistry, new_peer_id

log = logging.getLogger(__name__)

WEB_ROOT = Path(__file__).resolve().parent.parent / "web"
PRUNE_INTERVAL = 30.0
QR_MAX_CHARS = 512
# The largest WebSocket message the server reads. Signaling messages are small (an SDP
# offer is a few KiB); a larger message closes the connection with 1009.
MAX_FRAME_BYTES = 64 * 1024
# The web server's WebSocket settings. Without per-message compression a connection
# costs less than half the memory (its zlib contexts took some 40 KiB of resident memory
# per peer in bench/rd_bench.py), and small signaling messages lose nothing by it.
WEBSOCKET_OPTIONS = {"ws_max_size": MAX_FRAME_BYTES, "ws_per_message_deflate": False}
# Only the kernel's route lookup sees this address: connecting a UDP socket sends nothing.
_ROUTE_PROBE_ADDRESS = ("192.0.2.1", 80)


# ---------------------------------------------------------------------------
# Share URLs


def lan_addresses() -> list[str]:
    """This machine's IPv4 addresses: those of its host name (no loopback) and the one of
    the default route's interface, sorted as texts."""
    found: set[str] = set()
    with contextlib.suppress(OSError):
        _, _, addresses = socket.gethostbyname_ex(socket.gethostname())
        found.update(a for a in addresses if not a.startswith("127."))
    with contextlib.suppress(OSError):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(_ROUTE_PROBE_ADDRESS)
            found.add(probe.getsockname()[0])
    return sorted(found)


def share_urls(settings: Settings) -> list[str]:
    """The addresses that a phone opens: the public URL, or one per LAN address."""
    if settings.public_url:
        return [settings.public_url.rstrip("/")]
    addresses = lan_addresses() or ["127.0.0.1"]
    return [f"http://{address}:{settings.port}" for address in addresses]


# ---------------------------------------------------------------------------
# Access token


def tokens_match(given: str, expected: str) -> bool:
    """Constant-time comparison of two tokens of any characters."""
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


_QUERY_PARAM = re.compile(r"(?<=[?&])([^=&\s\"']+)=([^&\s\"']*)")


def redact_token(text: str) -> str:
    """`text` with the value of every `token` query parameter replaced by "***".

    Keys are compared after URL decoding, as the server reads them, so an encoded key
    such as tok%65n is redacted too.
    """
    def hide(param: re.Match) -> str:
        return f"{param[1]}=***" if unquote_plus(param[1]) == "token" else param[0]

    return _QUERY_PARAM.sub(hide, text)


def _encoded_forms(token: str) -> set[str]:
    """The texts under which `token` may appear in a log line: as is, URL-encoded, URL-encoded
    twice (the viewer link inside a QR request carries it so) and JSON-escaped (a hello
    frame, which the WebSocket library logs at debug level)."""
    once = quote(token, safe="")
    return {token, once, quote_plus(token), quote(once, safe=""), json.dumps(token)[1:-1]} - {""}


# A token in a log line stands between characters that cannot belong to it: a URL's
# unreserved characters continue a token, while "%XX" ends an encoded delimiter (as in
# "token%3D<token>"). So a short token hides only where it is a whole value, not
# inside every word that happens to contain its letters.
_TOKEN_CHAR = "A-Za-z0-9._~-"


class _RedactTokens(logging.Filter):
    def __init__(self) -> None:
        super().__init__()
        self.secrets: set[str] = set()
        self._pattern: Optional[re.Pattern] = None

    def add_secrets(self, secrets: set[str]) -> None:
        self.secrets |= secrets
        forms = "|".join(re.escape(s) for s in sorted(self.secrets, key=len, reverse=True))
        self._pattern = re.compile(
            f"(?:(?<=%[0-9A-Fa-f]{{2}})|(?<![{_TOKEN_CHAR}]))(?:{forms})(?![{_TOKEN_CHAR}])")

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(redact_token(a) if isinstance(a, str) else a for a in record.args)
        if self._pattern is not None:
            message = record.getMessage()
            hidden = self._pattern.sub("***", message)
            if hidden != message:
                record.msg, record.args = hidden, None
        return True


def install_log_redaction(token: str) -> None:
    """Keeps access tokens out of the web server's request and WebSocket log lines: every
    `token` query value, and the server's own token wherever it appears."""
    for name in ("uvicorn.access", "uvicorn.error"):
        logger = logging.getLogger(name)
        redactor = next((f for f in logger.filters if isinstance(f, _RedactTokens)), None)
        if redactor is None:
            redactor = _RedactTokens()
            logger.addFilter(redactor)
        if token:
            redactor.add_secrets(_encoded_forms(token))


def _text(value: Any) -> str:
    return "" if value is None else str(value)


def _error(code: str, message: str) -> dict:
    return {"type": "error", "code": code, "message": message}


# ---------------------------------------------------------------------------
# Signaling


class Connection:
    """The writer of one WebSocket: messages from different tasks never interleave."""

    def __init__(self, websocket: WebSocket):
        self._websocket = websocket
        self._lock = asyncio.Lock()

    async def send_json(self, message: dict) -> None:
        text = json.dumps(message, separators=(",", ":"))
        async with self._lock:
            await self._websocket.send_text(text)


async def send_all(peers: list[Peer], message: dict) -> None:
    """Sends to each peer in turn; a failed send is logged by the peer and skipped."""
    for peer in peers:
        await peer.send(message)


class SignalingServer:
    def __init__(self, settings: Settings, registry: RoomRegistry, bridge: InputBridge):
        self.settings = settings
        self.registry = registry
        self.bridge = bridge
        self.input_worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="input")
        self._handlers = {"hello": self.on_hello, "signal": self.on_signal,
                          "control": self.on_control, "input": self.on_input,
                          "ping": self.on_ping}

    async def serve(self, websocket: WebSocket) -> None:
        await websocket.accept()
        peer = Peer(id=new_peer_id(), send_fn=Connection(websocket).send_json)
        try:
            while True:
                message = await websocket.receive()
                if message["type"] == "websocket.disconnect":
                    break
                if message.get("text") is not None:
                    await self.on_text(peer, message["text"])
        finally:
            await self.on_closed(peer)

    async def on_text(self, peer: Peer, text: str) -> None:
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            await peer.send(_error("bad-json", "Malformed message"))
            return
        if not isinstance(message, dict):
            return
        peer.touch()
        kind = message.get("type")
        handler = self._handlers.get(kind) if isinstance(kind, str) else None
        if handler is None:
            await peer.send(_error("unknown-type", f"Unknown type {kind!r}"))
            return
        await handler(peer, message)

    async def on_hello(self, peer: Peer, message: dict) -> None:
        if peer.role != ROLE_UNKNOWN:
            await peer.send(_error("already-joined", "Already joined"))
        elif self.settings.token and not tokens_match(_text(message.get("token")), self.settings.token):
            await peer.send(_error("bad-token", "Invalid access token"))
        elif message.get("role") == ROLE_HOST:
            await self._open_room(peer)
        elif message.get("role") == ROLE_VIEWER:
            await self._join_room(peer, _text(message.get("room")).strip().upper())
        else:
            await peer.send(_error("bad-role", "role must be host or viewer"))

    async def _open_room(self, peer: Peer) -> None:
        room = self.registry.create_room(peer)
        peer.role = ROLE_HOST
        log.info("room %s opened by host %s", room.id, peer.id)
        await peer.send({"type": "room", "room": room.id, "peer": peer.id, "role": ROLE_HOST,
                         "control": room.control_owner, "viewers": room.viewer_count})

    async def _join_room(self, peer: Peer, code: str) -> None:
        try:
            room = self.registry.join(code, peer)
        except RoomError as refusal:
            await peer.send(_error(refusal.code, refusal.message))
            return
        peer.role = ROLE_VIEWER
        log.info("viewer %s joined room %s", peer.id, room.id)
        joined = {"type": "joined", "room": room.id, "peer": peer.id, "role": ROLE_VIEWER,
                  "host": room.host.id if room.host else None,
                  "control": room.control_owner, "viewers": room.viewer_count}
        announcement = {"type": "viewer-joined", "peer": peer.id,
                        "viewers": room.viewer_count, "control": room.control_owner}
        await peer.send(joined)
        await send_all([p for p in room.peers if p is not peer], announcement)

    async def on_signal(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        data = message.get("data")
        if room is None or not isinstance(data, dict):
            return
        envelope = {"type": "signal", "from": peer.id, "data": data}
        to = message.get("to")
        if to is None or to == "":
            await send_all([p for p in room.peers if p is not peer], envelope)
            return
        target = room.get(_text(to))
        if target is not None:
            await target.send(envelope)

    async def on_control(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        if room is None:
            return
        action = message.get("action")
        if action == "request":
            if self.registry.grant_control(room, peer.id):
                await self._announce_control(room)
            else:
                await peer.send({"type": "control", "owner": room.control_owner, "denied": True})
        elif action == "release":
            if self.registry.release_control(room, peer.id):
                await self._announce_control(room)
        elif action == "grant" and peer.role == ROLE_HOST:
            if self.registry.grant_control(room, _text(message.get("target"))):
                await self._announce_control(room)

    async def _announce_control(self, room: Room) -> None:
        await send_all(room.peers, {"type": "control", "owner": room.control_owner})

    async def on_input(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        event = message.get("event")
        if room is None or room.control_owner != peer.id or not isinstance(event, dict):
            return
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(self.input_worker, self.bridge.handle, event)

    async def on_ping(self, peer: Peer, message: dict) -> None:
        await peer.send({"type": "pong", "t": message.get("t")})

    async def on_closed(self, peer: Peer) -> None:
        if not peer.room_id:
            return
        room = self.registry.leave(peer)
        if room is None:
            log.info("room closed after %s left", peer.id)
            return
        await send_all(room.peers, {"type": "peer-left", "peer": peer.id, "role": peer.role,
                                    "viewers": room.viewer_count, "control": room.control_owner})

    async def sweep(self, interval: float) -> None:
        """Prunes idle rooms every `interval` seconds until cancelled."""
        while True:
            await asyncio.sleep(interval)
            for code in self.registry.prune():
                log.info("pruned idle room %s", code)

    def _probe(self) -> tuple[bool, list[str]]:
        return self.bridge.available, share_urls(self.settings)

    async def status(self, token: str) -> dict:
        """The status object; TURN credentials only for a caller that shows the token.

        Loading the input package and looking up the host name may block, so they run
        on a thread; the registry is read on the loop, where it changes.
        """
        available, urls = await asyncio.to_thread(self._probe)
        servers = self.settings.ice_servers()
        if self.settings.token and not tokens_match(token, self.settings.token):
            servers = [{k: v for k, v in entry.items() if k == "urls"} for entry in servers]
        return {"version": __version__, "input": available, "input_error": self.bridge.error,
                "input_events": self.bridge.events, "allow_input": self.settings.allow_input,
                "auto_control": self.settings.auto_control,
                "max_viewers": self.settings.max_viewers,
                "urls": urls, "ice_servers": servers,
                **self.registry.stats()}


# ---------------------------------------------------------------------------
# Application


def qr_svg(text: str) -> str:
    import qrcode
    import qrcode.image.svg

    image = qrcode.make(text, image_factory=qrcode.image.svg.SvgPathImage, box_size=10, border=2)
    out = io.BytesIO()
    image.save(out)
    return out.getvalue().decode("utf-8")


def _page(path: Path, media_type: Optional[str] = None) -> FileResponse:
    if not path.is_file():
        raise HTTPException(status_code=404, detail="Not Found")
    return FileResponse(path, media_type=media_type)


def create_app(settings: Optional[Settings] = None, *, web_root: Optional[Path] = None,
               registry: Optional[RoomRegistry] = None, bridge: Optional[InputBridge] = None,
               prune_interval: float = PRUNE_INTERVAL) -> FastAPI:
    """Builds the application. The keyword arguments replace parts for tests."""
    settings = (settings if settings is not None else Settings()).clamp()
    web_root = Path(web_root) if web_root is not None else WEB_ROOT
    registry = registry or RoomRegistry(settings.max_viewers, settings.room_ttl, settings.auto_control)
    bridge = bridge or InputBridge(enabled=settings.allow_input, rate=settings.input_rate)
    server = SignalingServer(settings, registry, bridge)
    install_log_redaction(settings.token)

    @contextlib.asynccontextmanager
    async def lifespan(_app: FastAPI):
        install_log_redaction(settings.token)
        sweeper = asyncio.create_task(server.sweep(prune_interval))
        try:
            yield
        finally:
            sweeper.cancel()
            bridge.close()
            server.input_worker.shutdown(wait=False, cancel_futures=True)

    app = FastAPI(title="Remote Desktop", version=__version__, lifespan=lifespan,
                  docs_url=None, redoc_url=None)
    app.state.server = server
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
        token = request.query_params.get("token", "")
        return await server.status(token)

    @app.get("/api/qr.svg", **hidden)
    async def qr(url: str = Query(...)):
        if len(url) > QR_MAX_CHARS:
            raise HTTPException(status_code=400, detail="url too long")
        return Response(await asyncio.to_thread(qr_svg, url), media_type="image/svg+xml")

    @app.websocket("/ws")
    async def signaling(websocket: WebSocket):
        await server.serve(websocket)

    if web_root.is_dir():
        app.mount("/static", StaticFiles(directory=web_root), name="static")
    return app
