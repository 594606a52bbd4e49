"""Rooms of one host and its viewers, and the control lock of each room.

No network code lives here: the signaling server makes the peers, calls the registry and
turns `RoomError`s into messages. Everything runs on the server's one event loop and no
registry operation waits, so each runs whole; `Peer.send` only queues.

Membership is checked by identity, not by room code alone: a pruned room's code may be
drawn again for a new room, and the stale peers that still carry it must never reach
the new room's members.
"""
from __future__ import annotations

import hmac
import logging
import re
import secrets
import time
import unicodedata
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from .protocol import HOST_NAME, ROLE_HOST, ROLE_UNKNOWN, ROLE_VIEWER

log = logging.getLogger(__name__)

__all__ = ["ROLE_HOST", "ROLE_UNKNOWN", "ROLE_VIEWER", "Peer", "Room", "RoomError", "RoomRegistry",
           "clean_name", "new_peer_id", "well_formed_code", "well_formed_pin"]

# Queues one message (a dict, or its JSON text) for the peer's connection; False when the
# connection refused it.
SendFn = Callable[[Union[dict, str]], bool]
# Closes the peer's connection with a WebSocket close code after what is queued.
CloseFn = Callable[[int], None]

NAME_MAX_CHARS = 24
_CODE = re.compile(r"[0-9A-F]{6}")
_PIN = re.compile(r"[0-9]{6}")
# Control characters, and the format characters that can reorder or hide the text
# around them (bidirectional overrides, zero-width joiners): a name shows as typed.
_DROPPED_CATEGORIES = frozenset({"Cc", "Cf", "Zl", "Zp"})


class RoomError(Exception):
    """A refusal with a short hyphenated `code` for clients and a `message` for people."""

    def __init__(self, code: str, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


def _no_room() -> RoomError:
    return RoomError("no-room", "Unknown room code")


def _no_host() -> RoomError:
    return RoomError("no-host", "The host is not sharing right now")


def _room_full() -> RoomError:
    return RoomError("room-full", "Too many viewers in this room")


def new_peer_id() -> str:
    return secrets.token_hex(4)


def new_pin() -> str:
    return f"{secrets.randbelow(10**6):06d}"


def well_formed_code(code: object) -> bool:
    return isinstance(code, str) and _CODE.fullmatch(code) is not None


def well_formed_pin(pin: object) -> bool:
    return isinstance(pin, str) and _PIN.fullmatch(pin) is not None


def pins_match(given: str, expected: str) -> bool:
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


def clean_name(name: object) -> str:
    """A viewer's chosen name: trimmed, without control characters, at most 24 characters."""
    if not isinstance(name, str):
        return ""
    kept = "".join(ch for ch in name if unicodedata.category(ch) not in _DROPPED_CATEGORIES)
    return kept.strip()[:NAME_MAX_CHARS].strip()


def _keep_open(code: int) -> None:
    pass


@dataclass(eq=False, slots=True)
class Peer:
    """One WebSocket connection; `send_fn` queues one JSON message on it."""

    id: str
    send_fn: SendFn
    close_fn: CloseFn = _keep_open
    role: str = ROLE_UNKNOWN
    room_id: str = ""
    name: str = ""
    connected_at: float = field(default_factory=time.monotonic)
    last_seen: float = 0.0

    def __post_init__(self) -> None:
        self.last_seen = self.connected_at

    def send(self, message: Union[dict, str]) -> bool:
        """Queues one message without waiting; a refusal is logged at debug level and
        reported as False."""
        try:
            if self.send_fn(message) is not False:
                return True
        except Exception:
            pass
        log.debug("dropping peer %s: send failed", self.id)
        return False

    def close(self, code: int) -> None:
        self.close_fn(code)

    def touch(self) -> None:
        self.last_seen = time.monotonic()

    def snapshot(self) -> dict:
        return {"id": self.id, "role": self.role, "name": self.name,
                "connected_at": round(self.connected_at, 3),
                "last_seen": round(self.last_seen, 3)}


@dataclass(eq=False)
class Room:
    id: str
    host: Optional[Peer] = None
    viewers: dict[str, Peer] = field(default_factory=dict)
    control_owner: Optional[str] = None
    pin: str = field(default_factory=new_pin)
    viewers_named: int = 0
    created_at: float = field(default_factory=time.monotonic)
    last_activity: float = 0.0

    def __post_init__(self) -> None:
        self.last_activity = self.created_at

    @property
    def peers(self) -> list[Peer]:
        """The host first (when present), then the viewers in join order."""
        return ([self.host] if self.host else []) + list(self.viewers.values())

    @property
    def viewer_count(self) -> int:
        return len(self.viewers)

    def get(self, peer_id: str) -> Optional[Peer]:
        if self.host is not None and self.host.id == peer_id:
            return self.host
        return self.viewers.get(peer_id)

    def has(self, peer: Peer) -> bool:
        return self.get(peer.id) is peer

    def touch(self) -> None:
        self.last_activity = time.monotonic()

    def snapshot(self) -> dict:
        return {"room": self.id,
                "host": self.host.id if self.host else None,
                "viewers": [v.snapshot() for v in self.viewers.values()],
                "viewer_count": self.viewer_count,
                "control_owner": self.control_owner,
                "created_at": round(self.created_at, 3),
                "last_activity": round(self.last_activity, 3)}


class RoomRegistry:
    """The live rooms by code, in creation order."""

    def __init__(self, max_viewers: int = 4, room_ttl: float = 120.0, auto_control: bool = True):
        self.max_viewers = max_viewers
        self.room_ttl = room_ttl
        self.auto_control = auto_control
        self.rooms: dict[str, Room] = {}

    def _new_code(self) -> str:
        while True:
            code = secrets.token_hex(3).upper()
            if code not in self.rooms:
                return code

    def create_room(self, host: Peer, code: str = "", pin: str = "") -> Room:
        """A new room with `host`; with `code` when it is well-formed and free, and `pin`
        when it is well-formed (a host page coming back after a restart of the server)."""
        if not well_formed_code(code) or code in self.rooms:
            code = self._new_code()
        room = Room(id=code, host=host)
        if well_formed_pin(pin):
            room.pin = pin
        self._seat_host(room, host)
        self.rooms[room.id] = room
        return room

    def open_for_host(self, host: Peer, code: str = "", pin: str = "") -> tuple[Room, bool]:
        """The room a host hello opens: the hostless room with `code` when `pin` is its PIN
        (taken over: the viewers stay, control is nobody's), else a new room. The second
        value tells whether the room was taken over."""
        room = self.rooms.get(code) if well_formed_code(code) else None
        if room is not None and room.host is None and well_formed_pin(pin) and pins_match(pin, room.pin):
            self._seat_host(room, host)
            room.control_owner = None
            room.touch()
            return room, True
        return self.create_room(host, code, pin), False

    @staticmethod
    def _seat_host(room: Room, host: Peer) -> None:
        room.host = host
        host.room_id = room.id
        host.role = ROLE_HOST
        host.name = HOST_NAME

    def get(self, code: str) -> Optional[Room]:
        return self.rooms.get(code)

    def room_of(self, peer: Peer) -> Optional[Room]:
        """The live room that `peer` belongs to, or None."""
        room = self.rooms.get(peer.room_id) if peer.room_id else None
        return room if room is not None and room.has(peer) else None

    def join(self, code: str, peer: Peer, name: str = "") -> Room:
        """Adds `peer` as a viewer named `name` (cleaned; "Viewer N" when empty); raises
        RoomError. Does not set the peer's role."""
        room = self.rooms.get(code)
        if room is None:
            raise _no_room()
        if room.host is None:
            raise _no_host()
        if room.viewer_count >= self.max_viewers:
            raise _room_full()
        room.viewers[peer.id] = peer
        peer.room_id = room.id
        room.viewers_named += 1
        peer.name = clean_name(name) or f"Viewer {room.viewers_named}"
        room.touch()
        if self.auto_control and room.control_owner is None:
            room.control_owner = peer.id
        return room

    def leave(self, peer: Peer) -> Optional[Room]:
        """Removes `peer`; returns its room while the room lives on, else None. A host that
        leaves takes control with it: nobody steers a desktop whose owner has gone."""
        room = self.room_of(peer)
        if room is None:
            return None
        if room.host is peer:
            room.host = None
            room.control_owner = None
        else:
            del room.viewers[peer.id]
        if room.control_owner == peer.id:
            room.control_owner = None
        room.touch()
        if room.host is None and not room.viewers:
            del self.rooms[room.id]
            return None
        return room

    def grant_control(self, room: Room, peer_id: str) -> bool:
        """Makes `peer_id` the owner unless another peer holds control, it is no member,
        or the room has no host (a hostless room accepts no input and no control change
        keeps it alive)."""
        if room.host is None or room.control_owner not in (None, peer_id) or room.get(peer_id) is None:
            return False
        room.control_owner = peer_id
        room.touch()
        return True

    def take_control(self, room: Room) -> bool:
        """The host becomes the owner, whoever held control. False when nothing changed."""
        if room.host is None or room.control_owner == room.host.id:
            return False
        room.control_owner = room.host.id
        room.touch()
        return True

    def release_control(self, room: Room, peer_id: str) -> bool:
        if room.control_owner is None or room.control_owner != peer_id:
            return False
        room.control_owner = None
        room.touch()
        return True

    def prune(self) -> list[str]:
        """Removes empty rooms and hostless rooms idle for more than `room_ttl` seconds."""
        now = time.monotonic()
        removed = []
        for room in list(self.rooms.values()):
            empty = room.host is None and not room.viewers
            stale = room.host is None and now - room.last_activity > self.room_ttl
            if empty or stale:
                del self.rooms[room.id]
                removed.append(room.id)
        return removed

    def stats(self) -> dict:
        rooms = list(self.rooms.values())
        return {"rooms": len(rooms),
                "hosts": sum(1 for r in rooms if r.host is not None),
                "viewers": sum(r.viewer_count for r in rooms)}
