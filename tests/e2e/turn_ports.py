"""Ports for relays under test: listening ports from the kernel, relay port ranges from a
window each test process claims by locking it."""
from __future__ import annotations

import contextlib
import fcntl
import socket
import tempfile
from pathlib import Path

from scripts.fixtures import servers
from turn_wire import HOST


def udp_and_tcp_free(port: int, host: str = HOST) -> bool:
    with contextlib.ExitStack() as stack:
        try:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                s = stack.enter_context(socket.socket(socket.AF_INET, kind))
                s.bind((host, port))
        except OSError:
            return False
    return True


def free_listen_port() -> int:
    """A port free for both UDP and TCP on 127.0.0.1 (a relay serves both on one port)."""
    for _ in range(200):
        port = servers.free_port(HOST)
        if udp_and_tcp_free(port):
            return port
    raise AssertionError("no port free for both UDP and TCP")


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _udp_range_free(first: int, last: int) -> bool:
    with contextlib.ExitStack() as stack:
        try:
            for port in range(first, last + 1):
                s = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                s.bind((HOST, port))
        except OSError:
            return False
    return True


# Relay port ranges lie below the kernel's ephemeral range (32768 and up), so they never
# collide with the listening and client ports the tests get from the kernel. A test
# process claims a window of its own by locking it: the window's lock file is held
# (flock) for the life of the process, so xdist workers, and a second copy of the suite
# on the same machine, each get a different one, whatever their worker names. The
# benchmark owns 10000-19999.
_TEST_RANGE_BASE = 20000
_WINDOW = 600
_WINDOWS = 20
_LOCK_DIR = Path(tempfile.gettempdir()) / "kelvra-turn-port-windows"
_next_offset: dict[int, int] = {}
_claimed: tuple[int, object] | None = None  # (window base, its open lock file)


def _claim_window() -> int:
    """The base of this process's window: the first one nobody holds whose ports are free."""
    global _claimed
    if _claimed is not None:
        return _claimed[0]
    _LOCK_DIR.mkdir(parents=True, exist_ok=True)
    for index in range(_WINDOWS):
        base = _TEST_RANGE_BASE + index * _WINDOW
        lock = open(_LOCK_DIR / f"window-{base}.lock", "a+")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if _udp_range_free(base, base + _WINDOW - 1):
            _claimed = (base, lock)
            return base
        lock.close()  # someone outside the suite uses these ports
    raise AssertionError(f"no free relay port window: all {_WINDOWS} of {_WINDOW} ports from "
                         f"{_TEST_RANGE_BASE} are held by other test processes or in use")


def relay_port_range(size: int = 100, base: int | None = None, window: int = _WINDOW) -> tuple[int, int]:
    """A free UDP port range of `size` ports inside this process's window (or the given one).

    Ranges are handed out one after the other through the window, so relays of one
    process that run at the same time never share a port, whatever their sizes."""
    if base is None:
        base = _claim_window()
    if size > window:
        raise AssertionError(f"a range of {size} ports does not fit a window of {window}")
    offset = _next_offset.get(base, 0)
    for _ in range(window // size + 1):
        if offset + size > window:
            offset = 0
        first = base + offset
        offset += size
        if _udp_range_free(first, first + size - 1):
            _next_offset[base] = offset
            return first, first + size - 1
    raise AssertionError(f"no free relay port range of {size} ports in {base}-{base + window - 1}")
