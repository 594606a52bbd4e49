"""The signaling WebSocket: one connection per page, the room messages, and input.

Each connection has one reader (the task that runs `serve`) and one `Outbox`. Handling a
message never waits for another socket: messages to other peers are queued on their
outboxes. The only wait inside a handler is the delay that `HelloLimiter` puts on hellos
from an address that failed too often, and it holds up that one connection alone.
"""
from __future__ import annotations

import asyncio
import hmac
import ipaddress
import json
import logging
from typing import Any, Optional

from . import protocol as p
from .config import Settings
from .connection import Outbox, abort_hook, encode
from .limits import FREE_FAILURES, HelloLimiter
from .rooms import Peer, RoomError, RoomRegistry, new_peer_id, pins_match

log = logging.getLogger("remote_desktop.app")

# A connection that has not joined a room this long after it opened is closed: idle
# sockets cost descriptors and memory that joined pages need.
HELLO_DEADLINE = 10.0


def tokens_match(given: str, expected: str) -> bool:
    """Constant-time comparison of two tokens of any characters."""
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


def _text(value: Any) -> str:
    return "" if value is None else str(value)


def same_machine(address: Optional[str], server_address: Optional[str]) -> bool:
    """Whether a client at `address` runs on this machine: a loopback address, or the very
    address it reached the server at."""
    if not address:
        return False
    try:
        return ipaddress.ip_address(address).is_loopback or address == server_address
    except ValueError:
        return False


def send_all(peers: list[Peer], message: dict) -> None:
    """Queues one message for each peer, encoded once."""
    text = encode(message)
    for peer in peers:
        peer.send(text)


class SignalingServer:
    def __init__(self, settings: Settings, registry: RoomRegistry, bridge,
                 limiter: Optional[HelloLimiter] = None):
        self.settings = settings
        self.registry = registry
        self.bridge = bridge
        self.limiter = limiter or HelloLimiter()
        self.closed = False
        # What the desktop's screen does (screen_watch.ScreenWatch, set by the app), and
        # the hosts on this machine that hear about it, by peer id.
        self.screen = None
        self.screen_hosts: dict[str, Peer] = {}
        self._handlers = {p.SIGNAL: self.on_signal, p.CONTROL: self.on_control,
                          p.INPUT: self.on_input, p.PING: self.on_ping, p.KICK: self.on_kick}

    # -- one connection ----------------------------------------------------------------

    async def serve(self, scope: dict, receive, send) -> None:
        """Runs one WebSocket from its connect event to its end (raw ASGI)."""
        if (await receive())["type"] != "websocket.connect":
            return
        await send({"type": "websocket.accept"})
        # The request's headers were checked before; an idle connection need not keep them.
        scope["headers"] = ()
        client = scope.get("client")
        address = client[0] if client else None
        local = same_machine(address, (scope.get("server") or (None,))[0])
        peer_id = new_peer_id()
        outbox = Outbox(send, abort_hook(scope), label=peer_id)
        peer = Peer(id=peer_id, send_fn=outbox.put, close_fn=outbox.close)
        overdue = asyncio.get_running_loop().call_later(HELLO_DEADLINE, self._hello_overdue, peer, address)
        try:
            while True:
                message = await receive()
                if message["type"] == "websocket.disconnect":
                    break
                text = message.get("text")
                if text is not None and not outbox.closing:
                    await self.on_text(peer, address, text)
                    if local and peer.role == p.ROLE_HOST and peer.id not in self.screen_hosts:
                        self._watch_screen(peer)
        finally:
            overdue.cancel()
            outbox.close(1000)
            self.screen_hosts.pop(peer.id, None)
            self.on_closed(peer)

    def _hello_overdue(self, peer: Peer, address: Optional[str]) -> None:
        if peer.role == p.ROLE_UNKNOWN:
            log.debug("closing connection %s from %s: no hello in %gs", peer.id, address, HELLO_DEADLINE)
            peer.close(p.CLOSE_POLICY)

    async def on_text(self, peer: Peer, address: Optional[str], text: str) -> None:
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            peer.send(p.error("bad-json"))
            return
        if not isinstance(message, dict):
            return
        peer.touch()
        kind = message.get("type")
        if kind == p.HELLO:
            await self.on_hello(peer, address, message)
            return
        handler = self._handlers.get(kind) if isinstance(kind, str) else None
        if handler is None:
            peer.send(p.unknown_type(kind))
            return
        handler(peer, message)

    # -- the screen's changes, for hosts on this machine -------------------------------

    def _watch_screen(self, peer: Peer) -> None:
        """A host on this machine captures, in all likelihood, the desktop the server
        watches: it hears whether the screen is still, from now on."""
        if self.screen is None or not self.screen.available:
            return
        self.screen_hosts[peer.id] = peer
        peer.send(p.screen(self.screen.state))

    def screen_changed(self, state: str) -> None:
        send_all(list(self.screen_hosts.values()), p.screen(state))

    # -- hello -------------------------------------------------------------------------

    async def on_hello(self, peer: Peer, address: Optional[str], message: dict) -> None:
        if peer.role != p.ROLE_UNKNOWN:
            peer.send(p.error("already-joined"))
            return
        wait = self.limiter.wait_before_hello(address)
        if wait is None:
            self._refuse(peer, address, "rate-limited")
            return
        if wait:
            await asyncio.sleep(wait)
        role, token = message.get("role"), _text(message.get("token"))
        token_ok = not self.settings.token or tokens_match(token, self.settings.token)
        if role == p.ROLE_VIEWER and not token_ok and message.get("pin") is not None:
            self._join_with_pin(peer, address, message)
        elif not token_ok:
            self._fail(peer, address, "bad-token", "token:" + token)
        elif role == p.ROLE_HOST:
            self._open_room(peer, message)
        elif role == p.ROLE_VIEWER:
            self._join_room(peer, address, message)
        else:
            self._refuse(peer, address, "bad-role")

    def _refuse(self, peer: Peer, address: Optional[str], code: str) -> None:
        """Sends the error of a refused hello and closes the socket after it."""
        log.log(logging.DEBUG if code == "rate-limited" else logging.INFO,
                "refused hello from %s: %s", address, code)
        peer.send(p.error(code))
        peer.close(p.close_code_after(code))

    def _fail(self, peer: Peer, address: Optional[str], code: str, attempt: str) -> None:
        """A refusal that counts as a guess: the address is slowed down after a few."""
        if self.limiter.failed(address, attempt) == FREE_FAILURES:
            log.info("slowing down hellos from %s after %d failed ones", address, FREE_FAILURES)
        self._refuse(peer, address, code)

    def _open_room(self, peer: Peer, message: dict) -> None:
        code = _text(message.get("room")).strip().upper()
        room, taken_over = self.registry.open_for_host(peer, code, _text(message.get("pin")).strip())
        if taken_over:
            log.info("host %s took over room %s", peer.id, room.id)
        else:
            log.info("room %s opened by host %s", room.id, peer.id)
        peer.send(p.room_opened(room, peer))
        if taken_over:
            send_all(list(room.viewers.values()), p.host_joined(room))

    def _join_with_pin(self, peer: Peer, address: Optional[str], message: dict) -> None:
        code = _text(message.get("room")).strip().upper()
        pin = _text(message.get("pin")).strip()
        room = self.registry.get(code)
        if room is None:
            self._fail(peer, address, "no-room", "room:" + code)
        elif not pins_match(pin, room.pin):
            self._fail(peer, address, "bad-pin", f"pin:{code}:{pin}")
        else:
            self._join_room(peer, address, message)

    def _join_room(self, peer: Peer, address: Optional[str], message: dict) -> None:
        code = _text(message.get("room")).strip().upper()
        try:
            room = self.registry.join(code, peer, message.get("name"))
        except RoomError as refusal:
            if refusal.code == "no-room":
                self._fail(peer, address, refusal.code, "room:" + code)
            else:
                self._refuse(peer, address, refusal.code)
            return
        peer.role = p.ROLE_VIEWER
        log.info("viewer %s joined room %s", peer.id, room.id)
        peer.send(p.joined(room, peer))
        send_all([other for other in room.peers if other is not peer], p.viewer_joined(room, peer))

    # -- messages of joined peers ------------------------------------------------------

    def on_signal(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        data = message.get("data")
        if room is None or not isinstance(data, dict):
            return
        envelope = p.signal(peer.id, data)
        to = message.get("to")
        if to is None or to == "":
            send_all([other for other in room.peers if other is not peer], envelope)
            return
        target = room.get(_text(to))
        if target is not None:
            target.send(envelope)

    def on_control(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        if room is None:
            return
        before = room.control_owner
        action = message.get("action")
        is_host = room.host is peer
        if action == p.REQUEST:
            if not self.registry.grant_control(room, peer.id):
                peer.send(p.control(room.control_owner, denied=True))
                return
        elif action == p.RELEASE:
            # The host releases whoever holds control; a viewer only its own.
            self.registry.release_control(room, room.control_owner if is_host else peer.id)
        elif action == p.GRANT and is_host:
            self.registry.grant_control(room, _text(message.get("target")))
        elif action == p.TAKE and is_host:
            self.registry.take_control(room)
        else:
            return
        if room.control_owner != before:
            self.bridge.release_all(room.id)
        if room.control_owner != before or action == p.REQUEST:
            send_all(room.peers, p.control(room.control_owner))

    def on_input(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        event = message.get("event")
        if (self.closed or room is None or room.host is None or room.control_owner != peer.id
                or not isinstance(event, dict)):
            return
        self.bridge.submit(room.id, event)

    def on_ping(self, peer: Peer, message: dict) -> None:
        peer.send(p.pong(message.get("t")))

    def on_kick(self, peer: Peer, message: dict) -> None:
        room = self.registry.room_of(peer)
        if room is None or room.host is not peer:
            return
        target = room.viewers.get(_text(message.get("target")))
        if target is None:
            return
        log.info("host %s removed viewer %s from room %s", peer.id, target.id, room.id)
        target.send(p.error("removed"))
        target.close(p.CLOSE_REMOVED)
        self._leave(target)
        target.room_id = ""

    # -- leaving -----------------------------------------------------------------------

    def on_closed(self, peer: Peer) -> None:
        if peer.room_id:
            self._leave(peer)

    def _leave(self, peer: Peer) -> None:
        room = self.registry.room_of(peer)
        code = room.id if room else peer.room_id
        owner_before = room.control_owner if room else None
        left = self.registry.leave(peer)
        if room is not None and owner_before is not None and (left is None or left.control_owner != owner_before):
            self.bridge.release_all(code)
        if left is None:
            log.info("room closed after %s left", peer.id)
            return
        send_all(left.peers, p.peer_left(left, peer))

    async def sweep(self, interval: float) -> None:
        """Prunes idle rooms every `interval` seconds until cancelled."""
        while True:
            await asyncio.sleep(interval)
            for code in self.registry.prune():
                self.bridge.release_all(code)
                log.info("pruned idle room %s", code)

    def close(self) -> None:
        """Stops input replay (once; the server calls it when shutdown begins)."""
        if not self.closed:
            self.closed = True
            self.bridge.close()

