"""The signaling WebSocket against a real uvicorn server, with real WebSocket clients."""
import json
import logging
import re
import time

import httpx
import pytest
from websockets.exceptions import ConnectionClosed

from conftest import WAIT, FakeBridge, RawWebSocket
from remote_desktop.app import MAX_FRAME_BYTES, create_app
from remote_desktop.config import Settings
from remote_desktop.rooms import RoomRegistry

TOKEN = "s3cret"


@pytest.fixture
def bridge():
    return FakeBridge()


@pytest.fixture
def server(serve, bridge):
    return serve(create_app(Settings(token=TOKEN), bridge=bridge))


def host_member(peer):
    return {"peer": peer, "role": "host", "name": "Host"}


class Room:
    """A host and its viewers, joined through real hellos."""

    def __init__(self, server, clients, viewers=0, **hello):
        self.server, self.clients = server, clients
        self.host = self.connect()
        room = self.host.request({"type": "hello", "role": "host", "token": TOKEN, **hello})
        self.code, self.host_id, self.pin = room["room"], room["peer"], room["pin"]
        assert re.fullmatch(r"[0-9]{6}", self.pin)
        assert room == {"type": "room", "room": self.code, "peer": self.host_id, "role": "host",
                        "control": None, "viewers": 0, "pin": self.pin,
                        "members": [host_member(self.host_id)]}
        self.viewers, self.ids = [], []
        for _ in range(viewers):
            self.join()

    def connect(self):
        self.clients.append(self.server.client())
        return self.clients[-1]

    def join(self, **hello):
        viewer = self.connect()
        hello = {"token": TOKEN, **hello}
        joined = viewer.request({"type": "hello", "role": "viewer", "room": self.code, **hello})
        assert joined["type"] == "joined" and joined["host"] == self.host_id, joined
        for other in [self.host, *self.viewers]:
            note = other.recv()
            assert note["type"] == "viewer-joined" and note["peer"] == joined["peer"]
        self.viewers.append(viewer)
        self.ids.append(joined["peer"])
        return joined

    @property
    def everyone(self):
        return [self.host, *self.viewers]


def status(server):
    return httpx.get(server.base + "/api/status", timeout=WAIT).json()


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def test_ping_works_before_hello(server, clients):
    c = server.client()
    clients.append(c)
    assert c.request({"type": "ping", "t": 5}) == {"type": "pong", "t": 5}
    assert c.request({"type": "ping"}) == {"type": "pong", "t": None}
    assert c.request({"type": "ping", "t": {"nested": [1]}}) == {"type": "pong", "t": {"nested": [1]}}


@pytest.mark.parametrize("frame, answer", [
    ("hello", {"type": "error", "code": "bad-json", "message": "Malformed message"}),
    ("[" * 30000 + "]" * 30000, {"type": "error", "code": "bad-json", "message": "Malformed message"}),
    ('{"type":"nope"}', {"type": "error", "code": "unknown-type", "message": "Unknown type 'nope'"}),
    ('{"t":1}', {"type": "error", "code": "unknown-type", "message": "Unknown type None"}),
    ('{"type":7}', {"type": "error", "code": "unknown-type", "message": "Unknown type 7"}),
    ('{"type":["hello"]}', {"type": "error", "code": "unknown-type", "message": "Unknown type ['hello']"}),
    ("[1, 2]", None),
    ('"text"', None),
    (b"\x00binary", None),
    ('{"type":"signal","data":{"kind":"request"}}', None),
    ('{"type":"control","action":"request"}', None),
    ('{"type":"input","event":{"type":"text","text":"x"}}', None),
    ('{"type":"kick","target":"00000000"}', None),
])
def test_bad_frames_get_their_answer_or_silence_and_the_connection_lives_on(server, clients, frame, answer):
    c = server.client()
    clients.append(c)
    c.send(frame)
    if answer is not None:
        assert c.recv() == answer
    c.quiet()
    assert c.request({"type": "hello", "role": "host", "token": TOKEN})["type"] == "room"


@pytest.mark.parametrize("hello, code, message, close_code", [
    ({"role": "host"}, "bad-token", "Invalid access token", 4003),
    ({"role": "host", "token": "s3cret "}, "bad-token", "Invalid access token", 4003),
    ({"role": "host", "token": "s3crét"}, "bad-token", "Invalid access token", 4003),
    ({"role": "viewer", "room": "{code}"}, "bad-token", "Invalid access token", 4003),
    ({"role": "admin", "token": TOKEN}, "bad-role", "role must be host or viewer", 4003),
    ({"role": "viewer", "token": TOKEN, "room": "nothere"}, "no-room", "Unknown room code", 4004),
    ({"role": "viewer", "token": TOKEN, "room": {"a": 1}}, "no-room", "Unknown room code", 4004),
    ({"role": "viewer", "pin": "{wrong_pin}", "room": "{code}"}, "bad-pin", "Wrong PIN", 4003),
    ({"role": "viewer", "pin": "{pin}", "room": "ABCDEF"}, "no-room", "Unknown room code", 4004),
    ({"role": "viewer", "pin": "{pin}", "token": "wrong", "room": "{code}"}, "joined", None, None),
    ({"role": "viewer", "pin": " {pin} ", "room": " {code_lower} "}, "joined", None, None),
])
def test_hellos_are_refused_with_an_error_and_a_close_code(server, clients, hello, code, message, close_code):
    room = Room(server, clients)
    values = {"code": room.code, "code_lower": room.code.lower(), "pin": room.pin,
              "wrong_pin": f"{(int(room.pin) + 1) % 10**6:06d}"}
    hello = {k: v.format(**values) if isinstance(v, str) else v for k, v in hello.items()}
    c = room.connect()
    answer = c.request({"type": "hello", **hello})
    if code == "joined":
        assert answer["type"] == "joined" and answer["room"] == room.code
        assert room.host.recv()["type"] == "viewer-joined"
        return
    assert answer == {"type": "error", "code": code, "message": message}
    assert c.closed_with() == close_code
    room.host.quiet()


def test_room_full_and_no_host_close_with_the_waiting_code(serve, clients):
    server = serve(create_app(Settings(token=TOKEN, max_viewers=1), bridge=FakeBridge()))
    room = Room(server, clients, viewers=1)
    hello = {"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code}
    extra = room.connect()
    assert extra.request(hello) == {"type": "error", "code": "room-full",
                                    "message": "Too many viewers in this room"}
    assert extra.closed_with() == 4004
    room.host.close()
    assert room.viewers[0].recv()["type"] == "peer-left"
    late = room.connect()
    assert late.request(hello) == {"type": "error", "code": "no-host",
                                   "message": "The host is not sharing right now"}
    assert late.closed_with() == 4004


def test_a_second_hello_is_refused_and_the_connection_stays(server, clients):
    room = Room(server, clients, viewers=1)
    assert room.viewers[0].request({"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code}) == \
        {"type": "error", "code": "already-joined", "message": "Already joined"}
    assert room.host.request({"type": "hello", "role": "host", "token": TOKEN})["code"] == "already-joined"
    for c in room.everyone:
        c.quiet()


def test_viewer_joining_a_room_learns_names_and_members(server, clients):
    room = Room(server, clients)
    viewer = room.connect()
    joined = viewer.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code,
                             "name": "  Anna's phone  "})
    me = joined["peer"]
    members = [host_member(room.host_id), {"peer": me, "role": "viewer", "name": "Anna's phone"}]
    assert joined == {"type": "joined", "room": room.code, "peer": me, "role": "viewer",
                      "host": room.host_id, "control": me, "viewers": 1, "name": "Anna's phone",
                      "members": members}
    assert room.host.recv() == {"type": "viewer-joined", "peer": me, "viewers": 1, "control": me,
                                "name": "Anna's phone", "members": members}
    counts = status(server)
    assert (counts["rooms"], counts["hosts"], counts["viewers"]) == (1, 1, 1)


@pytest.mark.parametrize("given, expected", [
    (None, "Viewer 1"),
    ("", "Viewer 1"),
    ("   ", "Viewer 1"),
    ("\x00\x1b[31m\x7f", "[31m"),
    ("Bob\u202e\u200bgnp.exe", "Bobgnp.exe"),
    ("x" * 30, "x" * 24),
    ("  " + "é" * 23 + "  z", "é" * 23),
    (42, "Viewer 1"),
])
def test_viewer_names_are_cleaned_or_numbered(server, clients, given, expected):
    room = Room(server, clients)
    hello = {} if given is None else {"name": given}
    assert room.join(**hello)["name"] == expected


def test_unnamed_viewers_count_up_per_room(server, clients):
    room = Room(server, clients, viewers=2)
    room.viewers.pop(0).close()
    for c in room.everyone:
        left = c.recv()
        assert left["type"] == "peer-left" and [m["name"] for m in left["members"]] == ["Host", "Viewer 2"]
    assert room.join()["name"] == "Viewer 3"
    assert Room(server, clients, viewers=1).viewers and status(server)["rooms"] == 2


def test_signals_are_relayed_within_one_room_only(server, clients):
    a = Room(server, clients, viewers=2)
    b = Room(server, clients, viewers=1)
    offer = {"kind": "offer", "sdp": {"type": "offer", "sdp": "v=0"}}

    a.host.send({"type": "signal", "to": a.ids[1], "data": offer})
    assert a.viewers[1].recv() == {"type": "signal", "from": a.host_id, "data": offer}

    # A broadcast from a viewer reaches the host and the other viewer, not the sender.
    a.viewers[0].send({"type": "signal", "data": {"kind": "request"}})
    for peer in (a.host, a.viewers[1]):
        assert peer.recv() == {"type": "signal", "from": a.ids[0], "data": {"kind": "request"}}

    # Peers of another room, unknown ids and payloads that are no object go nowhere.
    a.viewers[0].send({"type": "signal", "to": b.host_id, "data": {"kind": "request"}})
    a.viewers[0].send({"type": "signal", "to": b.ids[0], "data": {"kind": "request"}})
    a.viewers[0].send({"type": "signal", "to": "00000000", "data": {"kind": "request"}})
    a.host.send({"type": "signal", "data": "not an object"})
    a.host.send({"type": "signal", "data": [1]})
    for c in a.everyone + b.everyone:
        c.quiet()


def test_control_request_release_and_grant(serve, clients):
    server = serve(create_app(Settings(token=TOKEN, auto_control=False), bridge=FakeBridge()))
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, id2) = room.viewers, room.ids

    v1.send({"type": "control", "action": "request"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": id1}
    assert v2.request({"type": "control", "action": "request"}) == \
        {"type": "control", "owner": id1, "denied": True}

    # Viewers take control from nobody: not by a grant, a release or a take.
    v2.send({"type": "control", "action": "grant", "target": id2})
    v2.send({"type": "control", "action": "take"})
    v2.send({"type": "control", "action": "release"})
    room.host.send({"type": "control", "action": "grant", "target": id2})
    v1.send({"type": "control", "action": "shrug"})
    for c in room.everyone:
        c.quiet()

    v1.send({"type": "control", "action": "release"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": None}

    # The host grants to members only.
    other = Room(server, clients, viewers=1)
    room.host.send({"type": "control", "action": "grant", "target": other.ids[0]})
    room.host.send({"type": "control", "action": "grant"})
    room.host.quiet()
    room.host.send({"type": "control", "action": "grant", "target": id2})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": id2}


def test_the_host_takes_and_releases_control(server, clients, bridge):
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, _) = room.viewers, room.ids
    v1.send({"type": "input", "event": {"type": "key", "key": "a"}})
    v1.quiet()
    assert bridge.submitted == [(room.code, {"type": "key", "key": "a"})]

    room.host.send({"type": "control", "action": "take"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": room.host_id}
    assert bridge.released == [room.code]         # keys the viewer held are let go
    assert v1.request({"type": "control", "action": "request"}) == \
        {"type": "control", "owner": room.host_id, "denied": True}
    v1.send({"type": "input", "event": {"type": "key", "key": "b"}})
    v1.quiet()
    assert len(bridge.submitted) == 1

    room.host.send({"type": "control", "action": "release"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": None}
    v2.send({"type": "control", "action": "request"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": room.ids[1]}
    # The host's release also ends a viewer's control.
    room.host.send({"type": "control", "action": "release"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": None}
    assert id1 not in [owner for owner in bridge.released]


def test_the_host_removes_a_viewer(server, clients, bridge, caplog):
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, id2) = room.viewers, room.ids
    # Neither a viewer nor a stranger can remove anybody.
    v2.send({"type": "kick", "target": id1})
    room.host.send({"type": "kick", "target": "00000000"})
    room.host.send({"type": "kick", "target": room.host_id})
    for c in room.everyone:
        c.quiet()

    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        room.host.send({"type": "kick", "target": id1})
        assert v1.recv() == {"type": "error", "code": "removed", "message": "Removed by the host"}
        assert v1.closed_with() == 4001
    members = [host_member(room.host_id), {"peer": id2, "role": "viewer", "name": "Viewer 2"}]
    for c in (room.host, v2):
        assert c.recv() == {"type": "peer-left", "peer": id1, "role": "viewer", "viewers": 1,
                            "control": None, "members": members}
        c.quiet()
    assert bridge.released == [room.code]           # the removed viewer held control
    assert "room closed" not in caplog.text
    assert status(server)["viewers"] == 1


def test_peer_left_and_room_closed(server, clients, caplog):
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, id2) = room.viewers, room.ids
    v1.close()
    for c in (room.host, v2):
        left = c.recv()
        assert left == {"type": "peer-left", "peer": id1, "role": "viewer", "viewers": 1, "control": None,
                        "members": [host_member(room.host_id),
                                    {"peer": id2, "role": "viewer", "name": "Viewer 2"}]}
    # Nobody inherits control.
    assert v2.request({"type": "control", "action": "request"}) == {"type": "control", "owner": id2}
    assert room.host.recv() == {"type": "control", "owner": id2}

    room.host.close()
    # The host takes control with it.
    assert v2.recv() == {"type": "peer-left", "peer": room.host_id, "role": "host", "viewers": 1,
                         "control": None, "members": [{"peer": id2, "role": "viewer", "name": "Viewer 2"}]}
    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        v2.close()
        wait_until(lambda: status(server)["rooms"] == 0, "the room did not close")
    assert f"room closed after {id2} left" in caplog.text


def test_a_room_without_host_refuses_input_and_control_and_is_pruned(serve, clients):
    bridge = FakeBridge()
    registry = RoomRegistry(room_ttl=0.5)
    server = serve(create_app(Settings(token=TOKEN), registry=registry, bridge=bridge, prune_interval=0.05))
    room = Room(server, clients, viewers=1)
    viewer = room.viewers[0]
    viewer.send({"type": "input", "event": {"type": "key", "key": "a"}})
    viewer.quiet()
    room.host.close()
    assert viewer.recv()["control"] is None
    assert bridge.released == [room.code]

    # Input is refused, control cannot be had, and asking for it does not keep the room.
    deadline = time.monotonic() + WAIT
    while status(server)["rooms"]:
        assert time.monotonic() < deadline, "control requests kept the hostless room alive"
        viewer.send({"type": "input", "event": {"type": "key", "key": "b"}})
        # A ping after the request: the room may be pruned between the look at the status
        # and the request, and a pruned room's peers hear nothing at all.
        viewer.send({"type": "control", "action": "request"})
        viewer.send({"type": "ping", "t": "after"})
        answer = viewer.recv()
        if answer == {"type": "pong", "t": "after"}:
            assert status(server)["rooms"] == 0, "a control request in a live room went unanswered"
            break
        assert answer == {"type": "control", "owner": None, "denied": True}
        assert viewer.recv() == {"type": "pong", "t": "after"}
        viewer.send({"type": "control", "action": "release"})
        time.sleep(0.05)
    assert bridge.submitted == [(room.code, {"type": "key", "key": "a"})]


def test_a_host_takes_its_room_back_after_leaving_or_a_restart(server, clients):
    room = Room(server, clients, viewers=2)
    room.host.close()
    for viewer in room.viewers:
        assert viewer.recv()["type"] == "peer-left"

    # A wrong PIN does not take the room: a new room opens.
    intruder = room.connect()
    other = intruder.request({"type": "hello", "role": "host", "token": TOKEN, "room": room.code, "pin": "000000"
                              if room.pin != "000000" else "111111"})
    assert other["type"] == "room" and other["room"] != room.code and other["members"][0]["peer"] == other["peer"]

    host = room.connect()
    back = host.request({"type": "hello", "role": "host", "token": TOKEN, "room": room.code.lower(), "pin": room.pin})
    members = [host_member(back["peer"]),
               *({"peer": i, "role": "viewer", "name": f"Viewer {n}"} for n, i in enumerate(room.ids, 1))]
    assert back == {"type": "room", "room": room.code, "peer": back["peer"], "role": "host", "control": None,
                    "viewers": 2, "pin": room.pin, "members": members}
    for viewer in room.viewers:
        assert viewer.recv() == {"type": "host-joined", "peer": back["peer"], "control": None, "viewers": 2,
                                 "members": members}
    room.viewers[0].send({"type": "signal", "data": {"kind": "request"}})
    assert host.recv() == {"type": "signal", "from": room.ids[0], "data": {"kind": "request"}}

    # After a restart no room has the code: the host opens it again, with its PIN.
    fresh = room.connect()
    code = "C0FFEE" if room.code != "C0FFEE" else "BEEF00"
    again = fresh.request({"type": "hello", "role": "host", "token": TOKEN, "room": code, "pin": "123456"})
    assert (again["room"], again["pin"]) == (code, "123456")
    late = room.connect()
    assert late.request({"type": "hello", "role": "viewer", "pin": "123456", "room": code})["type"] == "joined"
    # A malformed code or PIN is not taken over.
    odd = room.connect()
    opened = odd.request({"type": "hello", "role": "host", "token": TOKEN, "room": "<b>", "pin": "12"})
    assert re.fullmatch(r"[0-9A-F]{6}", opened["room"]) and re.fullmatch(r"[0-9]{6}", opened["pin"])
    # An occupied code is not taken over either.
    taken = room.connect()
    assert taken.request({"type": "hello", "role": "host", "token": TOKEN, "room": code,
                          "pin": "123456"})["room"] != code


def test_a_pruned_rooms_code_drawn_again_never_reaches_its_stale_viewers(serve, clients):
    registry = RoomRegistry(room_ttl=0.2)
    server = serve(create_app(Settings(token=TOKEN), registry=registry, bridge=FakeBridge(),
                              prune_interval=0.05))
    old = Room(server, clients, viewers=1)
    stale = old.viewers[0]
    old.host.close()
    assert stale.recv()["type"] == "peer-left"
    wait_until(lambda: status(server)["rooms"] == 0, "the hostless room was not pruned")

    new_host = old.connect()
    new = new_host.request({"type": "hello", "role": "host", "token": TOKEN, "room": old.code})
    assert new["room"] == old.code
    stale.send({"type": "signal", "data": {"kind": "offer"}})
    stale.send({"type": "signal", "to": new["peer"], "data": {"kind": "ice"}})
    stale.send({"type": "control", "action": "request"})
    stale.send({"type": "input", "event": {"type": "key", "key": "x"}})
    stale.quiet()
    new_host.quiet()
    stale.close()
    new_host.quiet()


def test_input_reaches_the_bridge_only_from_the_control_owner(server, clients, bridge):
    room = Room(server, clients, viewers=2)
    other_room = Room(server, clients, viewers=1)
    owner, other = room.viewers
    events = [{"type": "key", "key": k, "action": "down"} for k in "abcdefghij"]
    for event in events:
        owner.send({"type": "input", "event": event})
    other.send({"type": "input", "event": {"type": "key", "key": "z"}})
    room.host.send({"type": "input", "event": {"type": "key", "key": "y"}})
    owner.send({"type": "input", "event": "not an object"})
    other_room.viewers[0].send({"type": "input", "event": {"type": "key", "key": "o"}})
    for c in room.everyone + other_room.everyone:
        c.quiet()
    # Each room's events go to the bridge under the room's own code, in the order sent;
    # the two rooms' workers run side by side, so only each room's own order is fixed.
    by_room = {}
    for code, event in bridge.submitted:
        by_room.setdefault(code, []).append(event)
    assert by_room == {room.code: events, other_room.code: [{"type": "key", "key": "o"}]}
    assert status(server)["input_events"] == 11


def test_a_viewer_that_stops_reading_holds_up_nobody_and_is_dropped(serve, clients, caplog):
    server = serve(create_app(Settings(token=TOKEN, max_viewers=3), bridge=FakeBridge()))
    room = Room(server, clients, viewers=1)
    stuck = RawWebSocket(server.port)
    try:
        stuck.send({"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code})
        stuck_id = room.host.recv()["peer"]
        assert room.viewers[0].recv()["peer"] == stuck_id
        blob = {"kind": "offer", "sdp": "x" * 32_000}
        seen = {c: [] for c in room.everyone}
        with caplog.at_level(logging.WARNING, logger="remote_desktop.app"):
            for _ in range(400):
                room.host.send({"type": "signal", "to": stuck_id, "data": blob})
                # The host and the other viewer are answered at once all along.
                for c in room.everyone:
                    c.send({"type": "ping", "t": "alive"})
                    while (message := c.recv()) != {"type": "pong", "t": "alive"}:
                        seen[c].append(message)
                if "stopped reading" in caplog.text:
                    break
        assert f"closing peer {stuck_id}: it stopped reading" in caplog.text
        for c, messages in seen.items():
            left = messages[0] if messages else c.recv()
            assert (left["type"], left["peer"]) == ("peer-left", stuck_id)
    finally:
        stuck.close()


def test_oversized_frame_closes_only_its_connection(server, clients):
    room = Room(server, clients, viewers=2)
    padding = "x" * (MAX_FRAME_BYTES - 40)
    just_fits = json.dumps({"type": "ping", "t": padding})
    assert len(just_fits.encode()) <= MAX_FRAME_BYTES
    assert room.viewers[1].request(just_fits)["t"] == padding

    room.viewers[0].send("x" * (MAX_FRAME_BYTES + 1))
    with pytest.raises(ConnectionClosed) as closed:
        room.viewers[0].recv()
    assert closed.value.rcvd.code == 1009
    for c in (room.host, room.viewers[1]):
        assert c.recv()["type"] == "peer-left"
        c.quiet()


def test_idle_rooms_without_host_are_pruned(serve, clients, caplog):
    registry = RoomRegistry(room_ttl=0.3)
    server = serve(create_app(Settings(token=TOKEN), registry=registry, bridge=FakeBridge(),
                              prune_interval=0.05))
    kept = Room(server, clients, viewers=1)
    orphan = Room(server, clients, viewers=1)
    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        orphan.host.close()
        assert orphan.viewers[0].recv()["type"] == "peer-left"
        wait_until(lambda: status(server)["rooms"] == 1, "the hostless room was not pruned")
    assert f"pruned idle room {orphan.code}" in caplog.text
    assert f"pruned idle room {kept.code}" not in caplog.text

    # The stale viewer's messages are ignored from now on; its own pings still work.
    stale = orphan.viewers[0]
    stale.send({"type": "signal", "data": {"kind": "request"}})
    stale.send({"type": "control", "action": "request"})
    stale.quiet()
    kept.host.quiet()
    viewer = kept.connect()
    assert viewer.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": orphan.code})["code"] == "no-room"


def test_input_stops_when_the_server_begins_to_stop(serve, clients):
    class Bridge(FakeBridge):
        def close(self):
            super().close()
            self.viewers_at_close = registry.stats()["viewers"]

    bridge, registry = Bridge(), RoomRegistry()
    server = serve(create_app(Settings(token=TOKEN), bridge=bridge, registry=registry))
    room = Room(server, clients, viewers=1)
    room.viewers[0].send({"type": "input", "event": {"type": "text", "text": "typing"}})
    room.viewers[0].quiet()
    assert not bridge.closed
    server.server.should_exit = True
    assert room.viewers[0].closed_with() == 1012
    # The bridge was closed while the viewer was still connected: typing stops first.
    wait_until(lambda: bridge.closed, "the bridge was not closed")
    assert bridge.viewers_at_close == 1
