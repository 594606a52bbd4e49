"""The relay process under hostile load: clients that never read their answers, and a
descriptor table that runs full. Each test starts its own `kelvra-run turn serve` on
free loopback ports and stops it afterwards."""
from __future__ import annotations

import contextlib
import os
import socket
import time

import procs
import turn_support as ts

# Memory figures are VmRSS in KiB.
MIB = 1024


def _rss(relay: ts.Relay) -> int:
    return ts.proc_memory_kib(relay.pid)["VmRSS"]


class _LimitedRelay(ts.KelvraRelay):
    """The relay with a descriptor limit it cannot raise (soft and hard alike)."""

    def __init__(self, workdir, nofile: int, **kw):
        super().__init__(workdir, **kw)
        self.nofile = nofile

    def command(self) -> list[str]:
        return ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--"] + super().command()


def _pipeline(sock: socket.socket, burst: bytes, cap: int) -> int:
    """Sends Binding requests until the relay stops taking them (or `cap` bytes went).

    A connection the relay has closed takes nothing more either: it cuts one that has not
    authenticated after 15 s, which a loaded machine can reach before every queue is full.
    """
    sent = 0
    with contextlib.suppress(BlockingIOError, InterruptedError, ConnectionResetError, BrokenPipeError):
        while sent < cap:
            sent += sock.send(burst)
    return sent


def test_clients_that_never_read_cost_bounded_memory_and_give_it_back(binary, tmp_path):
    # One event-loop thread: each further one adds an allocator arena whose leftovers
    # (a few hundred KiB) would blur the figure this is about.
    with ts.KelvraRelay(tmp_path, binary=binary, log_level="error", threads=1).start() as relay:
        assert ts.answers_binding(relay.port, "tcp")  # idle, but warm: one stream client came and went
        time.sleep(1.5)
        idle = _rss(relay)
        burst = b"".join(ts.encode(0x0001, os.urandom(12)) for _ in range(2000))
        clients = []
        for _ in range(100):
            s = socket.create_connection((ts.HOST, relay.port), timeout=5)
            s.setblocking(False)
            clients.append(s)
        # Each client pipelines requests and never reads: round after round, until the
        # relay has stopped taking them from every one (well before the relay would cut
        # them for never authenticating).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if sum(_pipeline(s, burst, 256 << 10) for s in clients) == 0:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        loaded = _rss(relay)
        assert loaded - idle < 64 * MIB, f"idle {idle} KiB, with 100 non-reading clients {loaded} KiB"
        for s in clients:
            s.close()
        # Their memory goes back to the system once they are gone. The bound leaves room
        # for the allocator's own leftovers, which vary by a few hundred KiB from run to
        # run; a relay that kept the clients' buffers stays tens of MiB above idle.
        kept = max(2 * MIB, (loaded - idle) // 4)
        with contextlib.suppress(AssertionError):
            procs.wait_for(lambda: _rss(relay) - idle <= kept, timeout=10, interval=0.2)
        after = _rss(relay)
        assert after - idle <= kept, f"idle {idle} KiB, peak {loaded} KiB, after the clients left {after} KiB"
        assert ts.answers_binding(relay.port, "tcp")


def test_out_of_descriptors_the_acceptor_waits_instead_of_spinning(binary, tmp_path):
    with _LimitedRelay(tmp_path, nofile=64, binary=binary, log_level="error").start() as relay:
        clients = [socket.create_connection((ts.HOST, relay.port), timeout=5) for _ in range(96)]
        try:
            time.sleep(0.5)  # the relay has taken what it can and hit the limit
            before = ts.proc_cpu_seconds(relay.pid)
            time.sleep(2)
            used = ts.proc_cpu_seconds(relay.pid) - before
            assert used < 0.4, f"{used:.2f} s of CPU in 2 s with the descriptor table full"
        finally:
            for s in clients:
                s.close()
        procs.wait_for(lambda: ts.answers_binding(relay.port, "tcp"), timeout=10, what="TCP served again")
        assert relay.alive()
