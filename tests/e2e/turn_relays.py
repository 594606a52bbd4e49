"""Relay processes for the interop tests and the benchmark: our own (`kelvra-run turn
serve`) or coturn's `turnserver`, started on 127.0.0.1 with time-limited shared-secret
(TURN REST) authentication, their own listening ports and relay port range, plus a UDP
peer and /proc readings of a relay process. Every process started here is stopped by its
owner (the `close` methods kill what is left)."""
from __future__ import annotations

import contextlib
import os
import re
import secrets
import signal
import socket
import subprocess
from pathlib import Path

import procs
import runner
from coturn_tools import PEER, TURNSERVER
from turn_ports import free_listen_port, free_udp_port, relay_port_range
from turn_wire import HOST, answers_binding, rest_credentials

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def relay_kind() -> str:
    """Which relay the interop tests run against: ours unless the developer switch says coturn."""
    kind = os.environ.get("KELVRA_TURN_TEST_RELAY", "").strip().lower() or "kelvra"
    if kind not in ("kelvra", "coturn"):
        raise ValueError(f"KELVRA_TURN_TEST_RELAY must be kelvra or coturn, not {kind!r}")
    return kind


def proc_cpu_seconds(pid: int) -> float:
    """User plus system CPU time of a process (all its threads), from /proc/<pid>/stat."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def proc_memory_kib(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM of a process in KiB."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0])
    return out


def proc_udp_drops(pid: int) -> int:
    """Datagrams the kernel dropped on a process's UDP sockets (full receive buffers), so far."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
                if m:
                    inodes.add(m.group(1))
    drops = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with contextlib.suppress(OSError):
            for line in Path(table).read_text().splitlines()[1:]:
                f = line.split()
                if len(f) > 12 and f[9] in inodes:
                    drops += int(f[12])
    return drops


def _stop(proc: subprocess.Popen, sig: int = signal.SIGTERM, timeout: float = 15) -> int:
    """Signals a process started in its own session and waits; kills its group if it overstays."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            procs.kill_group(proc)
            proc.wait(timeout=10)
    procs.kill_group(proc)  # anything the process itself left behind in its group
    return proc.returncode


class Relay:
    """A running relay process; `kind` is "kelvra" or "coturn"."""

    kind = ""

    def __init__(self, workdir: Path, *, secret: str | None = None, tcp: bool = True, tls: bool = False,
                 allow_loopback_peers: bool = True, port_range: tuple[int, int] | None = None,
                 quota: int | None = None, log_level: str = "info", cpus: set[int] | None = None):
        self.workdir = workdir
        self.cpus = cpus  # the CPUs the relay may run on (the benchmark pins it); None: any
        workdir.mkdir(parents=True, exist_ok=True)
        self.secret = secret or secrets.token_urlsafe(24)
        self.tcp = tcp
        self.tls = tls
        self.allow_loopback_peers = allow_loopback_peers
        self.port = free_listen_port()
        self.tls_port = free_listen_port() if tls else 0
        self.min_port, self.max_port = port_range or relay_port_range()
        self.quota = quota
        self.log_level = log_level
        self.stdout_path = workdir / f"{self.kind}.out"
        self.stderr_path = workdir / f"{self.kind}.err"
        self.proc: subprocess.Popen | None = None

    # Subclasses build the command line and the environment and say when they are ready.
    def command(self) -> list[str]:
        raise NotImplementedError

    def environment(self) -> dict[str, str]:
        return {k: v for k, v in os.environ.items() if not k.startswith("KELVRA_")}

    def ready(self) -> bool:
        return answers_binding(self.port)

    def start(self, timeout: float = 30) -> "Relay":
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(), env=self.environment(), cwd=self.workdir,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True, preexec_fn=self._pin if self.cpus else None)
        try:
            procs.wait_for(self._ready_or_dead, timeout=timeout, interval=0.05, what=f"{self.kind} relay to serve")
        except AssertionError as exc:
            self.close()
            raise AssertionError(f"{exc}\n{self.logs()}") from None
        return self

    def _pin(self) -> None:
        os.sched_setaffinity(0, self.cpus)  # in the child before exec: every thread it starts inherits it

    def _ready_or_dead(self) -> bool:
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.kind} relay exited with {self.proc.returncode} while starting")
        return self.ready()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def logs(self, tail: int = 60) -> str:
        def last(text: str) -> str:
            return "\n".join(text.splitlines()[-tail:])
        return f"--- {self.kind} stdout\n{last(self.stdout())}\n--- {self.kind} stderr\n{last(self.stderr())}"

    def credentials(self, user: str = "kelvra", ttl: int = 3600) -> tuple[str, str]:
        return rest_credentials(self.secret, user, ttl)

    def stop(self) -> int:
        """SIGTERM, bounded wait; returns the exit status (a kill as a negative signal)."""
        if self.proc is None:
            return 0
        return _stop(self.proc)

    def close(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            _stop(self.proc, signal.SIGKILL, timeout=10)

    def __enter__(self) -> "Relay":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class KelvraRelay(Relay):
    """`kelvra-run turn serve` with a private config directory (so its TURN directory is private)."""

    kind = "kelvra"
    LISTENERS = re.compile(r"^  listeners   : (.+)$", re.M)

    def __init__(self, workdir: Path, binary: Path | None = None, threads: int | None = None, **kw):
        super().__init__(workdir, **kw)
        self.binary = binary or runner.binary_path()
        self.threads = threads
        self.config_dir = workdir / "config"

    @property
    def turn_dir(self) -> Path:
        return self.config_dir / "turn"

    def command(self) -> list[str]:
        cmd = [str(self.binary), "turn", "serve", "--public-ip", HOST, "--bind", HOST,
               "--port", str(self.port), "--min-port", str(self.min_port), "--max-port", str(self.max_port),
               "--secret", self.secret, "--log-level", self.log_level]
        if self.allow_loopback_peers:
            cmd.append("--allow-loopback-peers")
        if not self.tcp:
            cmd.append("--no-tcp")
        if self.tls:
            cmd += ["--tls-port", str(self.tls_port), "--tls-self-signed"]
        if self.quota is not None:
            cmd += ["--max-allocations", str(self.quota)]
        if self.threads is not None:
            cmd += ["--threads", str(self.threads)]
        return cmd

    def environment(self) -> dict[str, str]:
        env = super().environment()
        home = self.workdir / "home"
        home.mkdir(exist_ok=True)
        # The public address is given, so nothing is discovered; should that ever change, the
        # only STUN server it could ask is a dead local port.
        env.update(HOME=str(home), KELVRA_CONFIG_DIR=str(self.config_dir), KELVRA_TURN_PUBLIC_IP=HOST,
                   KELVRA_TURN_STUN_SERVERS=f"{HOST}:{free_udp_port()}", LANG="C.UTF-8")
        return env

    def expected_listeners(self) -> str:
        parts = [f"udp {HOST}:{self.port}"]
        if self.tcp:
            parts.append(f"tcp {HOST}:{self.port}")
        if self.tls:
            parts.append(f"tls {HOST}:{self.tls_port}")
        return ", ".join(parts)

    def ready(self) -> bool:
        # The banner is printed once the relay serves; its listener line must name our ports.
        m = self.LISTENERS.search(self.stdout())
        if not m:
            return False
        if m.group(1).strip() != self.expected_listeners():
            raise AssertionError(f"banner lists {m.group(1)!r}, expected {self.expected_listeners()!r}")
        return answers_binding(self.port)


class Coturn(Relay):
    """coturn's turnserver with the same scheme: REST secret, loopback peers on request."""

    kind = "coturn"

    def __init__(self, workdir: Path, relay_threads: int | None = None, **kw):
        super().__init__(workdir, **kw)
        self.relay_threads = relay_threads

    def command(self) -> list[str]:
        d = self.workdir
        cmd = [TURNSERVER, "-n", "--listening-ip", HOST, "--relay-ip", HOST, "--external-ip", HOST,
               "--listening-port", str(self.port), "--min-port", str(self.min_port),
               "--max-port", str(self.max_port), "--use-auth-secret", f"--static-auth-secret={self.secret}",
               "--realm", HOST, "--no-cli", "--no-dtls", "--no-software-attribute", "--no-rfc5780",
               "--log-file", str(d / "turnserver.log"), "--simple-log", "--no-stdout-log",
               "--pidfile", str(d / "turnserver.pid"), "--userdb", str(d / "turndb")]
        if self.allow_loopback_peers:
            cmd.append("--allow-loopback-peers")
        if not self.tcp:
            cmd.append("--no-tcp")
        if self.tls:
            cert, key = self._certificate()
            cmd += ["--tls-listening-port", str(self.tls_port), "--cert", str(cert), "--pkey", str(key)]
        else:
            cmd.append("--no-tls")
        if self.quota:
            cmd += ["--user-quota", str(self.quota)]
        if self.relay_threads is not None:
            cmd += ["--relay-threads", str(self.relay_threads)]
        if self.log_level in ("debug", "trace"):
            cmd.append("--verbose")
        return cmd

    def _certificate(self) -> tuple[Path, Path]:
        cert, key = self.workdir / "tls.crt", self.workdir / "tls.key"
        if not cert.exists():
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2",
                            "-subj", "/CN=coturn test"], check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return cert, key

    def stderr(self) -> str:
        log = self.workdir / "turnserver.log"
        return (super().stderr() + (log.read_text(errors="replace") if log.exists() else ""))


def start_relay(kind: str, workdir: Path, **kw) -> Relay:
    cls = {"kelvra": KelvraRelay, "coturn": Coturn}[kind]
    return cls(workdir, **kw).start()


class UdpPeer:
    """turnutils_peer: a UDP echo server on 127.0.0.1 that relayed traffic is sent to."""

    def __init__(self, workdir: Path):
        self.port = free_udp_port()
        self.log_path = workdir / "peer.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([PEER, "-L", HOST, "-p", str(self.port)], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            procs.wait_for(self._echoes, timeout=15, interval=0.05, what="turnutils_peer to echo")
        except AssertionError:
            self.close()
            raise

    def _echoes(self) -> bool:
        if self.proc.poll() is not None:
            raise AssertionError(f"turnutils_peer exited with {self.proc.returncode}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.3)
            s.sendto(b"ping", (HOST, self.port))
            try:
                return s.recv(64) == b"ping"
            except socket.timeout:
                return False

    def close(self) -> None:
        _stop(self.proc, signal.SIGKILL, timeout=10)
