"""Ports for relays under test: listening ports from the kernel, relay port ranges per xdist worker."""
from __future__ import annotations

import contextlib
import os
import re
import socket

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
# collide with the listening and client ports the tests get from the kernel. Each xdist
# worker owns a window of its own; the benchmark owns 10000-19999.
_TEST_RANGE_BASE = 20000
_WINDOW = 600
_WINDOWS = 20
_next_block: dict[int, int] = {}


def _worker_index() -> int:
    m = re.fullmatch(r"gw(\d+)", os.environ.get("PYTEST_XDIST_WORKER", ""))
    return int(m.group(1)) % _WINDOWS if m else 0


def relay_port_range(size: int = 100, base: int | None = None, window: int = _WINDOW) -> tuple[int, int]:
    """A free UDP port range of `size` ports inside this worker's window."""
    if base is None:
        base = _TEST_RANGE_BASE + _worker_index() * _WINDOW
    blocks = max(1, window // size)
    start = _next_block.get(base, 0)
    for i in range(blocks):
        block = (start + i) % blocks
        first = base + block * size
        if _udp_range_free(first, first + size - 1):
            _next_block[base] = block + 1
            return first, first + size - 1
    raise AssertionError(f"no free relay port range of {size} ports in {base}-{base + window - 1}")
