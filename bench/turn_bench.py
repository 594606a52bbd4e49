#!/usr/bin/env python3
"""The embedded TURN relay against coturn under the same turnutils_uclient load.

    python3 bench/turn_bench.py [--binary build/kelvra-run] [--quick]

Both relays run on this machine, one after the other, on 127.0.0.1 with time-limited
shared-secret authentication, loopback peers allowed, no per-IP quota and the same
size of relay port range. The load is coturn's turnutils_uclient over UDP, client to
client (a message goes from a client through its allocation to the peer's allocation
on the same relay and on to the other client) unless said otherwise. Printed:

1. the base load on two paths side by side: client to client, and to an external peer
   (turnutils_peer echoing every message back through the client's allocation, so that
   both legs go through the kernel on either relay): packets lost, average round trip,
   and the relay process's CPU time (utime + stime from /proc/<pid>/stat around the
   run), with the ratios ours/coturn per path (--repeats N runs N paired rounds); "drops"
   counts datagrams the kernel dropped on the relay's own sockets (receive buffer full,
   from /proc/net/udp), which tells a relay that fell behind from loss elsewhere; "peer
   us/msg" is the echo peer's own CPU per message: one receive, one send and one
   wake-up, so twice it is about the least any relay can spend on the external path,
   printed as the floor beside the ratios; "load" is the 1-minute load average;
2. a ramp of heavier loads (more uclient processes at a 1 ms interval) until each relay
   loses packets, and the step where each one broke;
3. memory (VmRSS, VmHWM) with 1,000 live allocations held open by a small client;
4. memory while 100 TCP clients pipeline Binding requests and never read the answers,
   and after they have gone, against the idle figure;
5. the kernel path's floor (bench/udp_relay_floor.c, built beside the launcher): a UDP
   relay that only forwards, waiting with epoll or on an io_uring, its CPU per message.

Every server is local and every run bounded; the relays are stopped at the end.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests" / "e2e")]

import turn_support as ts  # noqa: E402

KINDS = ("kelvra", "coturn")
RANGE_BASE, RANGE_SIZE = 10000, 10000  # below the kernel's ephemeral ports, same size for both
MESSAGE_BYTES = 160


@dataclass
class Load:
    pairs: int  # client pairs per uclient process
    interval_ms: int
    messages: int  # per client
    processes: int = 1  # uclient processes run side by side (one alone cannot load a relay much)
    # The external peer's UDP port: every client sends through its allocation to this
    # echo server outside the relay and hears the echo back, so both legs go through
    # the kernel. None: client to client, where the relay can cross in-process.
    peer_port: int | None = None

    def flags(self) -> list[str]:
        # -c: no RTCP sessions, so -m counts clients exactly; -y pairs them up.
        to = ["-y"] if self.peer_port is None else ["-e", ts.HOST, "-r", str(self.peer_port), "-X", "-g"]
        return [*to, "-c", "-m", str(2 * self.pairs), "-l", str(MESSAGE_BYTES), "-z", str(self.interval_ms),
                "-n", str(self.messages)]

    @property
    def path(self) -> str:
        return "client to client" if self.peer_port is None else "external peer"

    def __str__(self) -> str:
        procs = f"{self.processes} x " if self.processes > 1 else ""
        peer = ", peer" if self.peer_port is not None else ""
        return f"{procs}{self.pairs} pairs, {self.interval_ms} ms, {self.messages}{peer}"

    @property
    def timeout(self) -> float:
        return 120 + self.messages * self.interval_ms / 1000 * 5


@dataclass
class Outcome:
    kind: str
    load: Load
    sent: int | None = None
    received: int | None = None
    lost: int | None = None
    lost_percent: float | None = None
    rtt_ms: float | None = None
    cpu_s: float | None = None
    wall_s: float | None = None
    drops: int | None = None  # datagrams the kernel dropped on the relay's own sockets
    peer_cpu_s: float | None = None  # the echo peer's CPU time (external-peer path only)
    load_avg: float | None = None  # the machine's 1-minute load average at the end of the run
    connect_s: int | None = None  # the slowest uclient's time to set up its clients
    transmit_s: int | None = None  # and to send and receive its messages
    error: str = ""

    @property
    def broke(self) -> bool:
        return bool(self.error) or not self.sent or (self.lost or 0) > 0

    @property
    def rate(self) -> float | None:
        """Messages a second while transmitting (uclient times in whole seconds, so rough)."""
        return self.sent / self.transmit_s if self.sent and self.transmit_s else None

    @property
    def cpu_percent(self) -> float | None:
        return 100 * self.cpu_s / self.wall_s if self.cpu_s is not None and self.wall_s else None

    @property
    def cpu_us_per_msg(self) -> float | None:
        return self.cpu_s / self.sent * 1e6 if self.cpu_s is not None and self.sent else None

    @property
    def peer_us_per_msg(self) -> float | None:
        return self.peer_cpu_s / self.sent * 1e6 if self.peer_cpu_s is not None and self.sent else None


THREADS: int | None = None  # ours: the relay's own default unless --threads is given
CPUS: set[int] | None = None  # where both relays run (--cpus); the load generators run anywhere


def start(kind: str, work: Path, binary: Path, coturn_threads: int | None) -> ts.Relay:
    first, last = ts.relay_port_range(RANGE_SIZE, base=RANGE_BASE, window=RANGE_SIZE)
    kw = dict(port_range=(first, last), quota=0, log_level="error", cpus=CPUS)
    if kind == "kelvra":
        return ts.start_relay(kind, work, binary=binary, threads=THREADS, **kw)
    return ts.start_relay(kind, work, relay_threads=coturn_threads, **kw)


def run_load(relay: ts.Relay, load: Load, peer: ts.UdpPeer | None = None) -> Outcome:
    out = Outcome(relay.kind, load)
    peer0 = ts.proc_cpu_seconds(peer.proc.pid) if peer else None
    cpu0, drops0, t0 = ts.proc_cpu_seconds(relay.pid), ts.proc_udp_drops(relay.pid), time.monotonic()
    with ThreadPoolExecutor(load.processes) as pool:
        futures = [pool.submit(ts.uclient, relay, *load.flags(), timeout=load.timeout) for _ in range(load.processes)]
        runs, errors = [], []
        for f in futures:
            try:
                runs.append(f.result())
            except AssertionError as exc:
                errors.append(str(exc).splitlines()[0])
    out.wall_s = time.monotonic() - t0
    out.load_avg = os.getloadavg()[0]
    if peer:
        out.peer_cpu_s = ts.proc_cpu_seconds(peer.proc.pid) - peer0
    if not relay.alive():
        last = (relay.stdout().strip().splitlines() or [""])[-1]
        out.error = f"relay exited with {relay.proc.returncode} (last line: {last!r})"
        return out
    out.cpu_s = ts.proc_cpu_seconds(relay.pid) - cpu0
    out.drops = ts.proc_udp_drops(relay.pid) - drops0
    for run in runs:
        if run.rc != 0 or run.sent is None:
            last = run.output.strip().splitlines()[-1] if run.output.strip() else ""
            errors.append(f"uclient exit {run.rc}: {last}")
    if errors:
        out.error = f"{len(errors)} of {load.processes} uclient runs failed, first: {errors[0]}"
    done = [r for r in runs if r.sent is not None]
    if done:
        out.sent = sum(r.sent for r in done)
        out.received = sum(r.received for r in done)
        out.lost = sum(r.lost or 0 for r in done)
        out.lost_percent = 100 * out.lost / out.sent if out.sent else None
        out.connect_s = max((r.connect_s for r in done if r.connect_s is not None), default=None)
        out.transmit_s = max((r.transmit_s for r in done if r.transmit_s is not None), default=None)
        rtts = [r.rtt_ms for r in done if r.rtt_ms is not None]
        out.rtt_ms = sum(rtts) / len(rtts) if rtts else None
    return out


def fmt(v, spec: str = "") -> str:
    return "-" if v is None else format(v, spec)


def ratio(a, b) -> str:
    if a is None or b is None:
        return "-"
    if b == 0:
        return "=" if a == 0 else "inf"
    return f"{a / b:.2f}"


def print_outcomes(rows: list[Outcome]) -> None:
    print(f"  {'relay':<8}{'load':<30}{'sent':>9}{'recv':>9}{'lost':>7}{'loss %':>8}{'rtt ms':>8}"
          f"{'cpu s':>8}{'cpu us/msg':>11}{'wall s':>8}{'conn/tx s':>10}{'msg/s':>8}{'cpu %':>7}{'drops':>7}{'load':>6}{'peer us/msg':>12}")
    for r in rows:
        print(f"  {r.kind:<8}{str(r.load):<30}{fmt(r.sent):>9}{fmt(r.received):>9}{fmt(r.lost):>7}"
              f"{fmt(r.lost_percent, '.2f'):>8}{fmt(r.rtt_ms, '.3f'):>8}{fmt(r.cpu_s, '.2f'):>8}"
              f"{fmt(r.cpu_us_per_msg, '.1f'):>11}{fmt(r.wall_s, '.1f'):>8}{fmt(r.connect_s) + '/' + fmt(r.transmit_s):>10}{fmt(r.rate, '.0f'):>8}{fmt(r.cpu_percent, '.0f'):>7}"
              f"{fmt(r.drops):>7}{fmt(r.load_avg, '.1f'):>6}{fmt(r.peer_us_per_msg, '.1f'):>12}" + (f"  ! {r.error}" if r.error else ""))


def base_load(work: Path, binary: Path, load: Load, coturn_threads: int | None, repeats: int = 1) -> None:
    print(f"== TURN relay: uclient over UDP, {load.pairs} client pairs, {MESSAGE_BYTES}-byte messages, "
          f"{load.interval_ms} ms interval, {load.messages} messages each; client to client (the relay "
          "may cross in-process) and to an external peer (turnutils_peer echoing: both legs through the kernel)")
    rows: dict[tuple[str, str], list[Outcome]] = {}
    for _ in range(repeats):
        for kind in KINDS:  # paired: each round runs both relays one after the other
            with start(kind, work / f"base-{kind}", binary, coturn_threads) as relay:
                rows.setdefault((kind, load.path), []).append(run_load(relay, load))
                peer = ts.UdpPeer(work / f"base-{kind}")
                try:
                    to_peer = Load(load.pairs, load.interval_ms, load.messages, load.processes, peer.port)
                    rows.setdefault((kind, to_peer.path), []).append(run_load(relay, to_peer, peer))
                finally:
                    peer.close()
                relay.stop()
    print_outcomes([r for runs in rows.values() for r in runs])
    for path in ("client to client", "external peer"):
        ours, theirs = rows[("kelvra", path)], rows[("coturn", path)]
        per_msg = [ratio(o.cpu_us_per_msg, t.cpu_us_per_msg) for o, t in zip(ours, theirs)]
        o, t = ours[-1], theirs[-1]
        # uclient measures round trips in whole milliseconds; averages of a few hundredths are noise.
        rtt = (ratio(o.rtt_ms, t.rtt_ms) if max(o.rtt_ms or 0, t.rtt_ms or 0) >= 0.05
               else "below uclient's 1 ms resolution")
        print(f"  {path:<17} ours/coturn: lost {sum(r.lost or 0 for r in ours)}/{sum(r.lost or 0 for r in theirs)}, "
              f"round trip {rtt}, CPU per message {', '.join(per_msg)}")
    # The echo peer pays one receive, one send and one wake-up per message, all in the
    # kernel; a relay pays two of each, so twice the echo is about the least any relay
    # can spend on this path, whatever it does in user space.
    ours, theirs = rows[("kelvra", "external peer")], rows[("coturn", "external peer")]
    # Twice the mean of the echo's figure in the two runs of a round.
    floors = [ratio(o.peer_us_per_msg + t.peer_us_per_msg, t.cpu_us_per_msg)
              if o.peer_us_per_msg and t.peer_us_per_msg else "-" for o, t in zip(ours, theirs)]
    print(f"  {'external peer':<17} floor (twice the echo peer's CPU per message)/coturn: {', '.join(floors)}")


def ramp(work: Path, binary: Path, steps: list[Load], coturn_threads: int | None) -> None:
    print("== TURN relay: raising the load until packets are lost (client-to-client over UDP; "
          "load = uclient processes x pairs, interval, messages per client)")
    rows: list[Outcome] = []
    broke: dict[str, Outcome | None] = {}
    for kind in KINDS:
        broke[kind] = None
        with start(kind, work / f"ramp-{kind}", binary, coturn_threads) as relay:
            for load in steps:
                outcome = run_load(relay, load)
                rows.append(outcome)
                if outcome.broke:
                    broke[kind] = outcome
                    break
                if not relay.alive():
                    break
            relay.stop()
    print_outcomes(rows)
    for kind in KINDS:
        b = broke[kind]
        print(f"  {kind}: " + (f"first loss at {b.load} ({fmt(b.lost)} lost{', ' + b.error if b.error else ''})"
                               if b else f"no loss up to {steps[-1]}"))


def memory(work: Path, binary: Path, allocations: int, coturn_threads: int | None) -> None:
    print(f"== TURN relay: memory with {allocations} live allocations (UDP, one client socket each)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, allocations + 256)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    print(f"  {'relay':<8}{'idle RSS KiB':>14}{'live':>7}{'RSS KiB':>10}{'HWM KiB':>10}{'KiB/alloc':>11}")
    for kind in KINDS:
        with start(kind, work / f"mem-{kind}", binary, coturn_threads) as relay:
            idle = ts.proc_memory_kib(relay.pid)
            username, password = relay.credentials()
            clients, error = [], ""
            try:
                for _ in range(allocations):
                    c = ts.TurnClient(relay.port, username, password)
                    clients.append(c)
                    c.allocate()
            except (OSError, ts.StunError, AssertionError) as exc:
                error = f"allocation {len(clients)} failed: {exc}"
            live = len(clients) - (1 if error else 0)
            mem = ts.proc_memory_kib(relay.pid)
            per = (mem["VmRSS"] - idle["VmRSS"]) / live if live else None
            print(f"  {kind:<8}{idle['VmRSS']:>14}{live:>7}{mem['VmRSS']:>10}{mem['VmHWM']:>10}{fmt(per, '.2f'):>11}"
                  + (f"  ! {error}" if error else ""))
            for c in clients:
                c.release()
                c.close()
            relay.stop()


def _pipeline(sock: socket.socket, burst: bytes, cap: int) -> int:
    sent = 0
    with contextlib.suppress(BlockingIOError, InterruptedError, ConnectionError):
        while sent < cap:
            sent += sock.send(burst)
    return sent


def non_reading(work: Path, binary: Path, coturn_threads: int | None, count: int = 100) -> None:
    print(f"== TURN relay: memory with {count} TCP clients that pipeline Bindings and never read, "
          "and after they have gone")
    print(f"  {'relay':<8}{'idle RSS KiB':>14}{'loaded KiB':>12}{'after KiB':>11}{'after/idle':>12}")
    burst = b"".join(ts.encode(0x0001, os.urandom(12)) for _ in range(2000))
    for kind in KINDS:
        with start(kind, work / f"nonreading-{kind}", binary, coturn_threads) as relay:
            ts.answers_binding(relay.port, "tcp")
            time.sleep(1.5)
            idle = ts.proc_memory_kib(relay.pid)["VmRSS"]
            clients = []
            for _ in range(count):
                s = socket.create_connection((ts.HOST, relay.port), timeout=5)
                s.setblocking(False)
                clients.append(s)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and sum(_pipeline(s, burst, 256 << 10) for s in clients):
                time.sleep(0.05)
            time.sleep(0.5)
            loaded = ts.proc_memory_kib(relay.pid)["VmRSS"]
            for s in clients:
                s.close()
            time.sleep(3)
            after = ts.proc_memory_kib(relay.pid)["VmRSS"]
            print(f"  {kind:<8}{idle:>14}{loaded:>12}{after:>11}{after / idle:>12.3f}")
            relay.stop()


def udp_floor(binary: Path) -> None:
    tool = binary.parent / "bench" / "udp_relay_floor"
    print("== UDP relay floor: a relay that only forwards (client -> relay -> echo -> relay -> client), "
          "16 clients, 160-byte messages every 80 us, epoll and recvmmsg against io_uring")
    if not tool.is_file():
        print(f"  skipped, no {tool}")
        return
    cpu = min(CPUS) if CPUS else 2
    out = subprocess.run([str(tool), "50000", "80", "3", str(cpu)], capture_output=True, text=True, timeout=300)
    for line in out.stdout.splitlines():
        print(f"  {line}")


def parse_cpus(text: str) -> set[int]:
    cpus: set[int] = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", type=Path, default=REPO / "build" / "kelvra-run")
    ap.add_argument("--quick", action="store_true", help="a short run (fewer messages, fewer steps)")
    ap.add_argument("--coturn-threads", type=int, default=None,
                    help="coturn's relay threads (default: its own, one per CPU)")
    ap.add_argument("--allocations", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=1, help="paired rounds of the base load")
    ap.add_argument("--only-base", action="store_true", help="the base load only (both paths), and the floor")
    ap.add_argument("--threads", type=int, default=None,
                    help="our relay's event-loop threads (default: its own, one per core up to 8)")
    ap.add_argument("--cpus", default=None,
                    help="pin both relays to these CPUs, e.g. 2-4 or 2,3 (default: any)")
    args = ap.parse_args()
    global THREADS, CPUS
    THREADS = args.threads
    CPUS = parse_cpus(args.cpus) if args.cpus else None
    missing = ts.coturn_tools_missing()
    if missing:
        print(f"== TURN relay: skipped, {missing}")
        return 0
    if not args.binary.is_file():
        print(f"== TURN relay: skipped, no launcher at {args.binary}")
        return 0
    messages = 400 if args.quick else 2000
    base = Load(50, 5, messages)
    # One uclient paces itself well below its nominal rate (a few thousand messages a
    # second), so the load grows by running more of them side by side at 1 ms.
    steps = [Load(10, 1, messages // 2, n) for n in (1, 2, 4, 8, 16, 32)]
    if args.quick:
        steps = steps[::2]
    print(f"coturn relay threads: {args.coturn_threads or 'default (one per CPU)'}; "
          f"ours: {args.threads or 'default (one per core, at most 8)'} event-loop threads; "
          f"relays on CPUs {args.cpus or 'any'}; load = 1-minute load average after each run")
    with tempfile.TemporaryDirectory(prefix="kelvra-turn-bench-") as tmp:
        work = Path(tmp)
        base_load(work, args.binary.resolve(), base, args.coturn_threads, args.repeats)
        udp_floor(args.binary.resolve())
        if args.only_base:
            return 0
        ramp(work, args.binary.resolve(), steps, args.coturn_threads)
        memory(work, args.binary.resolve(), args.allocations, args.coturn_threads)
        non_reading(work, args.binary.resolve(), args.coturn_threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
