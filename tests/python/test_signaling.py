"""The signaling WebSocket against a real uvicorn server, with real WebSocket clients."""
import json
import logging
import threading
import time

import httpx
import pytest
from websockets.exceptions import ConnectionClosed

from conftest import WAIT, Recorder, recording_backend, recording_bridge
from remote_desktop.app import MAX_FRAME_BYTES, create_app
from remote_desktop.config import Settings
from remote_desktop.input_bridge import InputBridge
from remote_desktop.rooms import RoomRegistry

TOKEN = "s3cret"


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def server(serve, recorder):
    return serve(create_app(Settings(token=TOKEN), bridge=recording_bridge(recorder)))


class Room:
    """A host and its viewers, joined through real hellos."""

    def __init__(self, server, clients, viewers=0):
        self.server, self.clients = server, clients
        self.host = self.connect()
        room = self.host.request({"type": "hello", "role": "host", "token": TOKEN})
        self.code, self.host_id = room["room"], room["peer"]
        assert room == {"type": "room", "room": self.code, "peer": self.host_id, "role": "host",
                        "control": None, "viewers": 0}
        self.viewers, self.ids = [], []
        for _ in range(viewers):
            self.join()

    def connect(self):
        self.clients.append(self.server.client())
        return self.clients[-1]

    def join(self):
        viewer = self.connect()
        joined = viewer.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": self.code})
        assert joined["type"] == "joined" and joined["host"] == self.host_id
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
    ('{"type":"hello","role":"host"}', {"type": "error", "code": "bad-token", "message": "Invalid access token"}),
    ('{"type":"hello","role":"host","token":"s3cret "}',
     {"type": "error", "code": "bad-token", "message": "Invalid access token"}),
    ('{"type":"hello","role":"host","token":"s3crét"}',
     {"type": "error", "code": "bad-token", "message": "Invalid access token"}),
    ('{"type":"hello","role":"admin","token":"s3cret"}',
     {"type": "error", "code": "bad-role", "message": "role must be host or viewer"}),
    ('{"type":"hello","role":"viewer","token":"s3cret","room":"nothere"}',
     {"type": "error", "code": "no-room", "message": "Unknown room code"}),
    ('{"type":"hello","role":"viewer","token":"s3cret","room":{"a":1}}',
     {"type": "error", "code": "no-room", "message": "Unknown room code"}),
    ("[1, 2]", None),
    ('"text"', None),
    (b"\x00binary", None),
    ('{"type":"signal","data":{"kind":"request"}}', None),
    ('{"type":"control","action":"request"}', None),
    ('{"type":"input","event":{"type":"text","text":"x"}}', None),
])
def test_bad_frames_get_their_answer_or_silence_and_the_connection_lives_on(server, clients, frame, answer):
    c = server.client()
    clients.append(c)
    c.send(frame)
    if answer is not None:
        assert c.recv() == answer
    c.quiet()
    assert c.request({"type": "hello", "role": "host", "token": TOKEN})["type"] == "room"


def test_refused_hello_leaves_the_connection_unjoined(server, clients):
    room = Room(server, clients)
    c = room.connect()
    assert c.request({"type": "hello", "role": "viewer", "room": room.code})["code"] == "bad-token"
    joined = c.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": f" {room.code.lower()} "})
    assert joined["room"] == room.code
    assert room.host.recv()["type"] == "viewer-joined"
    assert c.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code}) == \
        {"type": "error", "code": "already-joined", "message": "Already joined"}
    assert room.host.request({"type": "hello", "role": "host", "token": TOKEN})["code"] == "already-joined"


def test_viewer_joining_a_room(server, clients):
    room = Room(server, clients)
    viewer = room.connect()
    joined = viewer.request({"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code})
    assert joined == {"type": "joined", "room": room.code, "peer": joined["peer"], "role": "viewer",
                      "host": room.host_id, "control": joined["peer"], "viewers": 1}
    assert room.host.recv() == {"type": "viewer-joined", "peer": joined["peer"], "viewers": 1,
                                "control": joined["peer"]}
    counts = status(server)
    assert (counts["rooms"], counts["hosts"], counts["viewers"]) == (1, 1, 1)


def test_room_full_and_no_host(serve, clients):
    server = serve(create_app(Settings(token=TOKEN, max_viewers=1)))
    room = Room(server, clients, viewers=1)
    extra = room.connect()
    hello = {"type": "hello", "role": "viewer", "token": TOKEN, "room": room.code}
    assert extra.request(hello) == {"type": "error", "code": "room-full",
                                    "message": "Too many viewers in this room"}
    room.host.close()
    assert room.viewers[0].recv()["type"] == "peer-left"
    assert extra.request(hello) == {"type": "error", "code": "no-host",
                                    "message": "The host is not sharing right now"}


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
    server = serve(create_app(Settings(token=TOKEN, auto_control=False)))
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, id2) = room.viewers, room.ids

    v1.send({"type": "control", "action": "request"})
    for c in room.everyone:
        assert c.recv() == {"type": "control", "owner": id1}
    assert v2.request({"type": "control", "action": "request"}) == \
        {"type": "control", "owner": id1, "denied": True}

    # Nobody takes control away from the owner: not a viewer's grant, not the host's.
    v2.send({"type": "control", "action": "grant", "target": id2})
    room.host.send({"type": "control", "action": "grant", "target": id2})
    v2.send({"type": "control", "action": "release"})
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


def test_peer_left_and_room_closed(server, clients, caplog):
    room = Room(server, clients, viewers=2)
    (v1, v2), (id1, id2) = room.viewers, room.ids
    v1.close()
    for c in (room.host, v2):
        assert c.recv() == {"type": "peer-left", "peer": id1, "role": "viewer", "viewers": 1, "control": None}
    # Nobody inherits control.
    assert v2.request({"type": "control", "action": "request"}) == {"type": "control", "owner": id2}
    assert room.host.recv() == {"type": "control", "owner": id2}

    room.host.close()
    assert v2.recv() == {"type": "peer-left", "peer": room.host_id, "role": "host", "viewers": 1,
                         "control": id2}
    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        v2.close()
        deadline = time.monotonic() + WAIT
        while status(server)["rooms"]:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    assert f"room closed after {id2} left" in caplog.text


def test_input_reaches_the_bridge_only_from_the_control_owner(server, clients, recorder):
    room = Room(server, clients, viewers=2)
    owner, other = room.viewers
    events = [{"type": "key", "key": k, "action": "down"} for k in "abcdefghij"]
    for event in events:
        owner.send({"type": "input", "event": event})
    other.send({"type": "input", "event": {"type": "key", "key": "z"}})
    room.host.send({"type": "input", "event": {"type": "key", "key": "y"}})
    owner.send({"type": "input", "event": "not an object"})
    for c in room.everyone:
        c.quiet()
    assert recorder.calls == [("press", k) for k in "abcdefghij"]
    assert status(server)["input_events"] == 10


def test_a_long_text_holds_up_only_the_connection_that_typed_it(serve, clients):
    typing, release = threading.Event(), threading.Event()

    class BlockingKeyboard(Recorder):
        def type(self, text):
            typing.set()
            assert release.wait(WAIT)
            super().type(text)

    keyboard = BlockingKeyboard()
    bridge = InputBridge(loader=lambda: recording_backend(keyboard))
    server = serve(create_app(Settings(token=TOKEN), bridge=bridge))
    busy = Room(server, clients, viewers=1)
    other = Room(server, clients, viewers=1)
    busy.viewers[0].send({"type": "input", "event": {"type": "text", "text": "hello"}})
    assert typing.wait(WAIT)
    try:
        for c in [busy.host, *other.everyone]:
            c.quiet()
        other.viewers[0].send({"type": "signal", "data": {"kind": "request"}})
        assert other.host.recv()["from"] == other.ids[0]
        assert keyboard.calls == []
    finally:
        release.set()
    busy.viewers[0].quiet()
    assert keyboard.calls == [("type", ch) for ch in "hello"]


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
    server = serve(create_app(Settings(token=TOKEN), registry=registry, prune_interval=0.05))
    kept = Room(server, clients, viewers=1)
    orphan = Room(server, clients, viewers=1)
    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        orphan.host.close()
        assert orphan.viewers[0].recv()["type"] == "peer-left"
        deadline = time.monotonic() + WAIT
        while status(server)["rooms"] != 1:
            assert time.monotonic() < deadline, "the hostless room was not pruned"
            time.sleep(0.05)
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
