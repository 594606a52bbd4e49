import re

import pytest

from remote_desktop.rooms import Peer, RoomError, RoomRegistry, new_peer_id


def _discard(message):
    return True


def peer() -> Peer:
    return Peer(id=new_peer_id(), send_fn=_discard)


def room_with(registry: RoomRegistry, viewers: int = 0):
    host = peer()
    room = registry.create_room(host)
    joined = [peer() for _ in range(viewers)]
    for v in joined:
        registry.join(room.id, v)
    return room, host, joined


def test_rooms_get_distinct_codes_and_their_host():
    registry = RoomRegistry()
    (a, host_a, _), (b, _, _) = room_with(registry), room_with(registry)
    assert a.id != b.id and all(re.fullmatch(r"[0-9A-F]{6}", r.id) for r in (a, b))
    assert host_a.room_id == a.id and registry.get(a.id) is a
    # Lookups are exact (the signaling layer upper-cases what a person typed); a code
    # of digits only has no other case.
    assert registry.get(a.id.lower()) is (a if a.id.isdigit() else None)
    assert registry.stats() == {"rooms": 2, "hosts": 2, "viewers": 0}


def test_join_refusals_in_order():
    registry = RoomRegistry(max_viewers=1)
    room, host, _ = room_with(registry, viewers=1)
    with pytest.raises(RoomError) as full:
        registry.join(room.id, peer())
    assert (full.value.code, full.value.message) == ("room-full", "Too many viewers in this room")
    with pytest.raises(RoomError) as missing:
        registry.join("ZZZZZZ", peer())
    assert (missing.value.code, missing.value.message) == ("no-room", "Unknown room code")
    registry.leave(host)
    with pytest.raises(RoomError) as hostless:  # no-host is checked before room-full
        registry.join(room.id, peer())
    assert (hostless.value.code, hostless.value.message) == ("no-host", "The host is not sharing right now")


def test_automatic_control_goes_to_the_first_viewer_and_is_not_inherited():
    registry = RoomRegistry()
    room, _, (first, second) = room_with(registry, viewers=2)
    assert room.control_owner == first.id
    registry.leave(first)
    assert room.control_owner is None
    assert registry.grant_control(room, second.id) and room.control_owner == second.id


def test_control_requests_releases_and_grants():
    registry = RoomRegistry(auto_control=False)
    room, host, (a, b) = room_with(registry, viewers=2)
    assert room.control_owner is None
    assert registry.grant_control(room, a.id)
    assert not registry.grant_control(room, b.id)           # held by another
    assert registry.grant_control(room, a.id)               # the owner again: no change
    assert not registry.release_control(room, b.id)         # not the owner
    assert room.control_owner == a.id
    assert registry.release_control(room, a.id) and room.control_owner is None
    assert not registry.release_control(room, a.id)
    assert registry.grant_control(room, host.id)            # the host may hold control too
    assert registry.release_control(room, host.id)


def test_control_is_never_granted_to_a_peer_outside_the_room():
    registry = RoomRegistry(auto_control=False)
    room, _, _ = room_with(registry, viewers=1)
    _, _, (stranger,) = room_with(registry, viewers=1)
    assert not registry.grant_control(room, stranger.id)
    assert not registry.grant_control(room, "")
    assert room.control_owner is None


def test_a_host_that_leaves_takes_control_with_it_and_control_waits_for_a_host():
    registry = RoomRegistry()
    room, host, (a, b) = room_with(registry, viewers=2)
    assert room.control_owner == a.id
    registry.leave(host)
    assert room.control_owner is None
    before = room.last_activity
    assert not registry.grant_control(room, b.id) and not registry.take_control(room)
    assert not registry.release_control(room, a.id)
    assert room.last_activity == before and room.control_owner is None


def test_the_host_takes_control_from_anybody():
    registry = RoomRegistry()
    room, host, (a,) = room_with(registry, viewers=1)
    assert registry.take_control(room) and room.control_owner == host.id
    assert not registry.take_control(room)                  # already the owner
    assert not registry.grant_control(room, a.id)
    assert registry.release_control(room, host.id) and registry.grant_control(room, a.id)


def test_a_host_opens_its_old_code_or_takes_over_its_hostless_room():
    registry = RoomRegistry()
    reopened, fresh = registry.open_for_host(peer(), "ABC123", "654321")
    assert (reopened.id, reopened.pin, fresh) == ("ABC123", "654321", False)
    room, host, (a, b) = room_with(registry, viewers=2)
    registry.leave(host)
    # The PIN must match, and the room must have lost its host.
    for code, pin in [(room.id, "x"), (room.id, ""), (reopened.id, reopened.pin)]:
        other, taken = registry.open_for_host(peer(), code, pin)
        assert not taken and other.id not in (room.id, reopened.id)
    wrong = f"{(int(room.pin) + 1) % 10**6:06d}"
    assert registry.open_for_host(peer(), room.id, wrong)[0] is not room
    newcomer = peer()
    taken_room, taken = registry.open_for_host(newcomer, room.id, room.pin)
    assert taken and taken_room is room and room.host is newcomer and room.viewer_count == 2
    assert room.control_owner is None and newcomer.name == "Host"


def test_leaving_keeps_the_room_until_its_last_peer_goes():
    registry = RoomRegistry()
    room, host, (a, b) = room_with(registry, viewers=2)
    before = room.last_activity
    assert registry.leave(host) is room and room.host is None and room.viewer_count == 2
    assert room.last_activity >= before
    assert registry.leave(a) is room
    assert registry.leave(a) is None                        # already gone: nothing changes
    assert registry.leave(b) is None and registry.get(room.id) is None
    assert registry.stats() == {"rooms": 0, "hosts": 0, "viewers": 0}


def test_prune_removes_only_idle_rooms_without_host():
    registry = RoomRegistry(room_ttl=10.0)
    hosted, _, _ = room_with(registry, viewers=1)
    orphaned, orphan_host, (left_behind,) = room_with(registry, viewers=1)
    fresh, fresh_host, _ = room_with(registry, viewers=1)
    registry.leave(orphan_host)
    registry.leave(fresh_host)
    for room in (hosted, orphaned):
        room.last_activity -= 11.0
    assert registry.prune() == [orphaned.id]
    assert registry.stats() == {"rooms": 2, "hosts": 1, "viewers": 2}
    # The pruned room's viewer is a stranger now, even if the code is drawn again.
    assert registry.leave(left_behind) is None
    registry.rooms[orphaned.id] = fresh
    fresh.id = orphaned.id
    assert registry.room_of(left_behind) is None and registry.leave(left_behind) is None
    assert fresh.viewer_count == 1


def test_snapshots_and_failed_sends():
    def broken(message):
        raise ConnectionError("gone")

    registry = RoomRegistry()
    room, host, (viewer,) = room_with(registry, viewers=1)
    viewer.role = "viewer"
    snap = room.snapshot()
    assert snap["room"] == room.id and snap["host"] == host.id and snap["viewer_count"] == 1
    assert snap["viewers"][0]["id"] == viewer.id and snap["control_owner"] == viewer.id
    assert snap["viewers"][0]["role"] == "viewer"
    assert Peer(id="deadbeef", send_fn=broken).send({"type": "x"}) is False
    assert Peer(id="deadbeef", send_fn=lambda m: False).send({"type": "x"}) is False
    assert host.send({"type": "x"}) is True
