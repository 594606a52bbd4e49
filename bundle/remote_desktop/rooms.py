"""Rooms of one host and its viewers, and the control lock of each room.

No network code lives here: the signaling server makes the peers, calls the registry and
turns `RoomError`s into messages. Everything runs on the server's one event loop and no
registry operation waits, so each runs whole; only `Peer.send` awaits.

Membership is checked by identity, not by room code alone: a pruned room's code may be
drawn again for a new room, and the stale peers that still carry it must never reach
the new room's members.
"""
from __future__ import annotations

import logging
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Optional

log = logging.getLogger(__name__)

ROLE_HOST = "host"
ROLE_VIEWER = "viewer"
ROLE_UNKNOWN = "unknown"

SendFn = Callable[[dict], Awaitable[Any]]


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


@dataclass(eq=False)
class Peer:
    """One WebSocket connection; `send_fn` writes one JSON message to it."""

    id: str
    send_fn: SendFn
    role: str = ROLE_UNKNOWN
    room_id: str = ""
    connected_at: float = field(default_factory=time.monotonic)
    last_seen: float = 0.0

    def __post_init__(self) -> None:
        self.last_seen = self.connected_at

    async def send(self, message: dict) -> bool:
        """Sends one message; a failure is logged at debug level and reported as False."""
        try:
            await self.send_fn(message)
            return True
        except Exception:
            log.debug("dropping peer %s: send failed", self.id)
            return False

    def touch(self) -> None:
        self.last_seen = time.monotonic()

    def snapshot(self) -> dict:
        return {"id": self.id, "role": self.role,
                "connected_at": round(self.connected_at, 3),
                "last_seen": round(self.last_seen, 3)}


@dataclass(eq=False)
class Room:
    id: str
    host: Optional[Peer] = None
    viewers: dict[str, Peer] = field(default_factory=dict)
    control_owner: Optional[str] = None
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

    def create_room(self, host: Peer) -> Room:
        room = Room(id=self._new_code(), host=host)
        host.room_id = room.id
        self.rooms[room.id] = room
        return room

    def get(self, code: str) -> Optional[Room]:
        return self.rooms.get(code)

    def room_of(self, peer: Peer) -> Optional[Room]:
        """The live room that `peer` belongs to, or None."""
        room = self.rooms.get(peer.room_id) if peer.room_id else None
        return room if room is not None and room.has(peer) else None

    def join(self, code: str, peer: Peer) -> Room:
        """Adds `peer` as a viewer; raises RoomError. Does not set the peer's role."""
        room = self.rooms.get(code)
        if room is None:
            raise _no_room()
        if room.host is None:
            raise _no_host()
        if room.viewer_count >= self.max_viewers:
            raise _room_full()
        room.viewers[peer.id] = peer
        peer.room_id = room.id
        room.touch()
        if self.auto_control and room.control_owner is None:
            room.control_owner = peer.id
        return room

    def leave(self, peer: Peer) -> Optional[Room]:
        """Removes `peer`; returns its room while the room lives on, else None."""
        room = self.room_of(peer)
        if room is None:
            return None
        if room.host is peer:
            room.host = None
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
        """Makes `peer_id` the owner unless another peer holds control or it is no member."""
        if room.control_owner not in (None, peer_id) or room.get(peer_id) is None:
            return False
        room.control_owner = peer_id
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
