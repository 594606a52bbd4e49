"""The signaling protocol, written down once: message types, error codes, close codes and
the constructors of every message the server sends.

Adding a field to a message touches its constructor here and nothing else on the server.
Room-dependent fields (`viewers`, `control`, `members`) are read from the room when the
message is made, so every message about a change reports the room after the change.
"""
from __future__ import annotations

from typing import Any, Optional

ROLE_HOST = "host"
ROLE_VIEWER = "viewer"
ROLE_UNKNOWN = "unknown"
HOST_NAME = "Host"

# Client to server.
HELLO = "hello"
SIGNAL = "signal"
CONTROL = "control"
INPUT = "input"
PING = "ping"
KICK = "kick"

# Control actions.
REQUEST = "request"
RELEASE = "release"
GRANT = "grant"
TAKE = "take"

ERRORS = {
    "bad-json": "Malformed message",
    "already-joined": "Already joined",
    "bad-token": "Invalid access token",
    "bad-pin": "Wrong PIN",
    "bad-role": "role must be host or viewer",
    "no-room": "Unknown room code",
    "no-host": "The host is not sharing right now",
    "room-full": "Too many viewers in this room",
    "removed": "Removed by the host",
    "rate-limited": "Too many attempts, try again later",
}

# Close codes. A page treats CLOSE_REMOVED and CLOSE_REFUSED as final and shows the error;
# after CLOSE_NOT_NOW it keeps retrying (the host may come back after a restart).
CLOSE_REMOVED = 4001
CLOSE_REFUSED = 4003
CLOSE_NOT_NOW = 4004
# A connection that did not say hello in time, and one whose send queue stayed full.
CLOSE_POLICY = 1008
CLOSE_TRY_AGAIN = 1013

_CLOSE_AFTER_REFUSAL = {"bad-token": CLOSE_REFUSED, "bad-pin": CLOSE_REFUSED, "bad-role": CLOSE_REFUSED,
                        "rate-limited": CLOSE_REFUSED, "no-room": CLOSE_NOT_NOW,
                        "no-host": CLOSE_NOT_NOW, "room-full": CLOSE_NOT_NOW}


def close_code_after(error_code: str) -> Optional[int]:
    """The close code that follows a refused hello with `error_code`; None keeps the socket."""
    return _CLOSE_AFTER_REFUSAL.get(error_code)


def error(code: str, message: Optional[str] = None) -> dict:
    return {"type": "error", "code": code, "message": message or ERRORS[code]}


def unknown_type(kind: Any) -> dict:
    return error("unknown-type", f"Unknown type {kind!r}")


def members(room) -> list[dict]:
    """Who is in the room, host first: `peer`, `role` and `name` of each."""
    return [{"peer": p.id, "role": p.role, "name": p.name} for p in room.peers]


def room_opened(room, host) -> dict:
    return {"type": "room", "room": room.id, "peer": host.id, "role": ROLE_HOST,
            "control": room.control_owner, "viewers": room.viewer_count, "pin": room.pin,
            "members": members(room)}


def joined(room, viewer) -> dict:
    return {"type": "joined", "room": room.id, "peer": viewer.id, "role": ROLE_VIEWER,
            "host": room.host.id if room.host else None, "control": room.control_owner,
            "viewers": room.viewer_count, "name": viewer.name, "members": members(room)}


def viewer_joined(room, viewer) -> dict:
    return {"type": "viewer-joined", "peer": viewer.id, "viewers": room.viewer_count,
            "control": room.control_owner, "name": viewer.name, "members": members(room)}


def host_joined(room) -> dict:
    return {"type": "host-joined", "peer": room.host.id, "control": room.control_owner,
            "viewers": room.viewer_count, "members": members(room)}


def peer_left(room, peer) -> dict:
    return {"type": "peer-left", "peer": peer.id, "role": peer.role, "viewers": room.viewer_count,
            "control": room.control_owner, "members": members(room)}


def control(owner: Optional[str], denied: bool = False) -> dict:
    message: dict[str, Any] = {"type": "control", "owner": owner}
    if denied:
        message["denied"] = True
    return message


def signal(sender: str, data: dict) -> dict:
    return {"type": "signal", "from": sender, "data": data}


def pong(t: Any) -> dict:
    return {"type": "pong", "t": t}


def screen(state: str) -> dict:
    """To a host on this desktop: its picture "changed" after a still spell, or is "still"."""
    return {"type": "screen", "state": state}
