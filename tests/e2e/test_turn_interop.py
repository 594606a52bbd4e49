"""The relay against TURN clients nobody here wrote: coturn's turnutils tools.

Each test starts its own relay (`kelvra-run turn serve`, or coturn's turnserver when
KELVRA_TURN_TEST_RELAY=coturn, which shows that the harness itself is right) on free
loopback ports with a relay port range of its own, and stops it afterwards. A relay
that died during a test, or that does not exit cleanly on SIGTERM, fails the test.
"""
from __future__ import annotations

import re

import pytest

import turn_support as ts

pytestmark = pytest.mark.skipif(ts.coturn_tools_missing() is not None,
                                reason=ts.coturn_tools_missing() or "")

KIND = ts.relay_kind()
MESSAGES = 10


@pytest.fixture
def start_relay(request, tmp_path):
    """Starts relays of the kind under test; checks on teardown that each survived and exits cleanly."""
    relays: list[ts.Relay] = []
    binary = request.getfixturevalue("binary") if KIND == "kelvra" else None

    def start(**kw) -> ts.Relay:
        extra = {"binary": binary} if binary else {}
        relay = ts.start_relay(KIND, tmp_path / f"relay{len(relays)}", **extra, **kw)
        relays.append(relay)
        return relay

    yield start
    problems = []
    for relay in relays:
        if not relay.alive():
            problems.append(f"{relay.kind} relay died during the test (status {relay.proc.returncode})\n"
                            f"{relay.logs()}")
            continue
        rc = relay.stop()
        if relay.kind == "kelvra" and (rc != 0 or "shutting down the TURN server" not in relay.stdout()):
            problems.append(f"relay did not shut down cleanly on SIGTERM (status {rc})\n{relay.logs()}")
    assert not problems, "\n".join(problems)


@pytest.fixture
def peer(tmp_path):
    p = ts.UdpPeer(tmp_path)
    yield p
    p.close()


TRANSPORTS = {
    "udp": [],
    "tcp": ["-t"],
    # At its default 20 ms pace uclient's TLS client loses a few messages client-to-client,
    # against coturn as well; paced at 50 ms it loses none, so a loss here is the relay's.
    "tls": ["-t", "-S", "-z", "50"],
}


def traffic_flags(relay: ts.Relay, transport: str, mode: str, method: str, peer_port: int | None,
                  messages: int = MESSAGES, clients: int = 4) -> tuple[list[str], int, int]:
    """uclient flags for one run, the port to use, and how many messages it must send.

    uclient rounds its client count up to whole groups (an RTP and an RTCP session per
    client, two clients per pair), so counts that are multiples of four are exact.
    """
    assert clients % 4 == 0
    flags = [*TRANSPORTS[transport], "-n", str(messages), "-m", str(clients), "-l", "160"]
    flags += ["-y"] if mode == "client-to-client" else ["-e", ts.HOST, "-r", str(peer_port), "-X", "-g"]
    if method == "send-indications":
        flags.append("-s")
    port = relay.tls_port if transport == "tls" else relay.port
    return flags, port, messages * clients


def assert_all_delivered(run: ts.UclientRun, expected: int, relay_drops: int | None = None) -> None:
    # Datagrams the kernel dropped on the relay's own sockets tell a relay that fell
    # behind from a loss anywhere else (the client's own timing included).
    note = "" if relay_drops is None else f"\n(the relay's sockets dropped {relay_drops} datagrams)"
    assert run.rc == 0, f"{run}{note}"
    assert run.sent == expected, f"expected {expected} messages sent\n{run}{note}"
    assert run.received == run.sent, f"{run}{note}"
    assert run.lost == 0 and run.send_dropped == 0, f"{run}{note}"


@pytest.mark.parametrize("method", ["channels", "send-indications"])
@pytest.mark.parametrize("mode", ["peer", "client-to-client"])
@pytest.mark.parametrize("transport", ["udp", "tcp", "tls"])
def test_relayed_messages_all_arrive(start_relay, tmp_path, transport, mode, method):
    relay = start_relay(tls=transport == "tls")
    peer = ts.UdpPeer(tmp_path) if mode == "peer" else None
    drops = ts.proc_udp_drops(relay.pid)
    try:
        flags, port, expected = traffic_flags(relay, transport, mode, method, peer and peer.port)
        run = ts.uclient(relay, *flags, port=port)
    finally:
        if peer:
            peer.close()
    assert_all_delivered(run, expected, ts.proc_udp_drops(relay.pid) - drops)


def test_stunclient_gets_its_address(start_relay):
    relay = start_relay()
    rc, out = ts.stunclient(relay.port)
    assert rc == 0, out
    assert re.search(r"UDP reflexive addr: 127\.0\.0\.1:\d+", out), out


@pytest.mark.parametrize("transport", ["udp", "tcp", "tls"])
def test_binding_on_every_listener(start_relay, transport):
    relay = start_relay(tls=transport == "tls")
    binding = ts.stun_binding(relay.tls_port if transport == "tls" else relay.port, transport=transport)
    assert binding.mapped == binding.local


@pytest.mark.parametrize("negative,transport,mode", [
    ("-N", "udp", "peer"),
    ("-N", "tcp", "client-to-client"),
    ("-R", "udp", "peer"),
    ("-R", "tcp", "client-to-client"),
])
def test_relay_survives_negative_tests(start_relay, peer, negative, transport, mode):
    relay = start_relay()
    flags, port, _ = traffic_flags(relay, transport, mode, "channels", peer.port, messages=5)
    # The negative runs report errors by design, and -R may retry for ever; whatever the
    # client makes of it, the relay must go on serving.
    ts.uclient(relay, negative, *flags, port=port, timeout=15, may_hang=True)
    assert relay.alive(), relay.logs()
    for listener in ("udp", "tcp"):
        binding = ts.stun_binding(relay.port, transport=listener)
        assert binding.mapped == binding.local
    flags, port, expected = traffic_flags(relay, transport, mode, "channels", peer.port)
    assert_all_delivered(ts.uclient(relay, *flags, port=port), expected)


@pytest.mark.parametrize("mode,method,refusal", [
    ("peer", "channels", "channel bind"),
    ("peer", "send-indications", "create permission"),
    ("client-to-client", "channels", "channel bind"),
])
def test_loopback_peers_refused_by_default(start_relay, peer, mode, method, refusal):
    relay = start_relay(allow_loopback_peers=False)
    flags, port, _ = traffic_flags(relay, "udp", mode, method, peer.port)
    run = ts.uclient(relay, *flags, port=port)
    assert re.search(rf"{refusal}.*error 403", run.output), run
    assert run.rc != 0 and not run.received, run
    # The refusal is the peer policy, not a broken relay: allocations and Binding still work.
    username, password = relay.credentials()
    client = ts.TurnClient(relay.port, username, password)
    try:
        assert client.allocate()[0] == ts.HOST
    finally:
        client.release()
        client.close()
