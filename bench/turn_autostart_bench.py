#!/usr/bin/env python3
"""What the relay beside the remote desktop server adds to its start: the time from
starting `kelvra-run -m remote_desktop` to the first answer of its /api/status, with
the relay switched off (KELVRA_TURN_AUTOSTART=0), with it started on a given public
address (KELVRA_TURN_PUBLIC_IP, no discovery), and with it discovering the address
against local STUN servers that never answer: a closed port, and three silent
servers (a bound socket that reads nothing), which is the worst a user waits when the
three public servers are unreachable and their packets are dropped.

    bench/turn_autostart_bench.py [--binary build/kelvra-run] [--runs 10]

Set up as bench/remote_desktop_start.py does (fixture runtime, local wheelhouse).
Runs alternate between the variants so that drift in machine load hits all alike.
Everything listens on 127.0.0.1; the relay's ports are this benchmark's own.
"""
from __future__ import annotations

import argparse
import contextlib
import socket
import statistics
import sys
import tempfile

from remote_desktop_start import REPO, free_port, provision, time_to_status


def closed_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_and_tcp_port() -> int:
    while True:
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            with contextlib.suppress(OSError):
                u.bind(("127.0.0.1", port))
                return port


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "kelvra-run"))
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvra-turn-autostart-bench-") as work, \
            contextlib.ExitStack() as silent_servers:
        env, _ = provision(args.binary, work)
        for name in ("RD_ICE_SERVERS", "RD_STUN_URL"):
            env.pop(name)  # the relay starts only when the browsers' servers are not configured
        # 10000-19999 is the benchmarks' relay port range (tests use 20000 and up).
        env.update(KELVRA_TURN_BIND="127.0.0.1", KELVRA_TURN_MIN_PORT="10000", KELVRA_TURN_MAX_PORT="10019")
        silent = []
        for _ in range(3):
            s = silent_servers.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            s.bind(("127.0.0.1", 0))
            silent.append(f"127.0.0.1:{s.getsockname()[1]}")
        variants = {
            "KELVRA_TURN_AUTOSTART=0": {"KELVRA_TURN_AUTOSTART": "0", "RD_STUN_URL": "stun:127.0.0.1:3478"},
            "relay, KELVRA_TURN_PUBLIC_IP set": {"KELVRA_TURN_PUBLIC_IP": "127.0.0.1"},
            "relay, discovery: closed STUN port": {"KELVRA_TURN_STUN_SERVERS": f"127.0.0.1:{closed_udp_port()}"},
            "relay, discovery: 3 silent STUN servers": {"KELVRA_TURN_STUN_SERVERS": ",".join(silent)},
        }
        argv = [args.binary, "-m", "remote_desktop"]
        times: dict[str, list[float]] = {label: [] for label in variants}
        for _ in range(args.runs):
            for label, extra in variants.items():
                run_env = dict(env, KELVRA_TURN_PORT=str(free_udp_and_tcp_port()), **extra)
                times[label].append(time_to_status(argv, run_env, free_port()))

    print(f"time to a server answering /api/status, warm, {args.runs} runs each:")
    base = statistics.median(times["KELVRA_TURN_AUTOSTART=0"])
    for label, values in times.items():
        ms = sorted(v * 1000 for v in values)
        added = (statistics.median(values) - base) * 1000
        print(f"  {label:40} median {statistics.median(ms):7.1f} ms   min {ms[0]:7.1f}   max {ms[-1]:7.1f}"
              f"   added {added:+7.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
