"""Relays, peers and clients for the TURN interop tests and the TURN benchmark.

A relay here is either our own (`kelvra-run turn serve`) or coturn's `turnserver`,
both started as real processes on 127.0.0.1 with time-limited shared-secret (TURN
REST) authentication, their own listening ports and their own relay port range.
Both are driven by coturn's client tools and by the small STUN/TURN client below.

Everything talks to 127.0.0.1 only; every wait is bounded and every process started
here is stopped by its owner (the `close` methods kill what is left).
"""
from __future__ import annotations

import base64
import contextlib
import hashlib
import hmac
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import procs
import runner
import servers

HOST = "127.0.0.1"
UCLIENT = "/usr/bin/turnutils_uclient"
STUNCLIENT = "/usr/bin/turnutils_stunclient"
PEER = "/usr/bin/turnutils_peer"
TURNSERVER = "/usr/bin/turnserver"

MAGIC = 0x2112A442
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def relay_kind() -> str:
    """Which relay the interop tests run against: ours unless the developer switch says coturn."""
    kind = os.environ.get("KELVRA_TURN_TEST_RELAY", "").strip().lower() or "kelvra"
    if kind not in ("kelvra", "coturn"):
        raise ValueError(f"KELVRA_TURN_TEST_RELAY must be kelvra or coturn, not {kind!r}")
    return kind


def coturn_tools_missing() -> str | None:
    missing = [p for p in (UCLIENT, STUNCLIENT, PEER, TURNSERVER) if not os.access(p, os.X_OK)]
    return f"coturn's tools are not installed ({', '.join(missing)}); run scripts/install-deps.sh" if missing else None


# ---------------------------------------------------------------------------
# Credentials


def rest_credentials(secret: str, user: str = "kelvra", ttl: int = 3600, now: float | None = None) -> tuple[str, str]:
    """A TURN REST username "<expiry>:<user>" and its password, base64(HMAC-SHA1(secret, username))."""
    expiry = int(now if now is not None else time.time()) + ttl
    username = f"{expiry}:{user}"
    password = base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()
    return username, password


# ---------------------------------------------------------------------------
# Ports


def _udp_and_tcp_free(port: int, host: str = HOST) -> bool:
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
        if _udp_and_tcp_free(port):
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


# ---------------------------------------------------------------------------
# A small STUN/TURN client


class StunError(Exception):
    def __init__(self, code: int, reason: str):
        super().__init__(f"error {code} ({reason})")
        self.code = code
        self.reason = reason


@dataclass
class StunMessage:
    type: int
    txid: bytes
    attrs: list[tuple[int, bytes]] = field(default_factory=list)

    def attr(self, kind: int) -> bytes | None:
        return next((v for t, v in self.attrs if t == kind), None)

    @property
    def error(self) -> StunError | None:
        v = self.attr(0x0009)
        if v is None:
            return None
        return StunError((v[2] & 0x7) * 100 + v[3], v[4:].decode(errors="replace"))


def _attr(kind: int, value: bytes) -> bytes:
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def encode(msg_type: int, txid: bytes, attrs: list[tuple[int, bytes]] = (), key: bytes | None = None) -> bytes:
    """A STUN message; with `key`, MESSAGE-INTEGRITY (HMAC-SHA1) is appended."""
    body = b"".join(_attr(t, v) for t, v in attrs)
    if key is not None:
        head = struct.pack("!HHI", msg_type, len(body) + 24, MAGIC) + txid
        mac = hmac.new(key, head + body, hashlib.sha1).digest()
        body += _attr(0x0008, mac)
    return struct.pack("!HHI", msg_type, len(body), MAGIC) + txid + body


def decode(data: bytes) -> StunMessage:
    if len(data) < 20:
        raise ValueError(f"short STUN message ({len(data)} bytes)")
    msg_type, length, magic = struct.unpack("!HHI", data[:8])
    if magic != MAGIC or len(data) < 20 + length:
        raise ValueError("not a STUN message")
    msg = StunMessage(msg_type, data[8:20])
    pos = 20
    while pos + 4 <= 20 + length:
        t, n = struct.unpack("!HH", data[pos:pos + 4])
        msg.attrs.append((t, data[pos + 4:pos + 4 + n]))
        pos += 4 + n + (-n % 4)
    return msg


def xor_address(value: bytes, txid: bytes) -> tuple[str, int]:
    family, xport = struct.unpack("!xBH", value[:4])
    port = xport ^ (MAGIC >> 16)
    if family == 1:
        ip = struct.unpack("!I", value[4:8])[0] ^ MAGIC
        return socket.inet_ntoa(struct.pack("!I", ip)), port
    mask = struct.pack("!I", MAGIC) + txid
    return socket.inet_ntop(socket.AF_INET6, bytes(a ^ b for a, b in zip(value[4:20], mask))), port


def _recv_stream_message(sock: socket.socket) -> bytes:
    def exactly(n: int) -> bytes:
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("stream closed mid-message")
            buf += chunk
        return buf

    head = exactly(20)
    return head + exactly(struct.unpack("!H", head[2:4])[0])


@dataclass
class Binding:
    mapped: tuple[str, int]  # XOR-MAPPED-ADDRESS of the success response
    local: tuple[str, int]  # the address the request was sent from


def stun_binding(port: int, host: str = HOST, transport: str = "udp", timeout: float = 2.0,
                 attempts: int = 3) -> Binding:
    """Sends a Binding request and returns the mapped address of the success response.

    `transport` is udp, tcp or tls (the certificate is not checked). UDP retransmits up to
    `attempts` times; every attempt waits at most `timeout` seconds.
    """
    txid = secrets.token_bytes(12)
    request = encode(0x0001, txid)
    if transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.bind((HOST, 0))
            local = s.getsockname()
            for attempt in range(attempts):
                s.sendto(request, (host, port))
                try:
                    while True:
                        data = s.recv(2048)
                        with contextlib.suppress(ValueError):
                            reply = decode(data)
                            if reply.txid == txid:
                                break
                except socket.timeout:
                    if attempt == attempts - 1:
                        raise
                    continue
                break
    else:
        with contextlib.ExitStack() as stack:
            sock = stack.enter_context(socket.create_connection((host, port), timeout=timeout))
            local = sock.getsockname()
            if transport == "tls":
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                sock = stack.enter_context(ctx.wrap_socket(sock))
            sock.sendall(request)
            reply = decode(_recv_stream_message(sock))
    if reply.type != 0x0101:
        raise AssertionError(f"Binding answered with type {reply.type:#06x} {reply.error or ''}")
    value = reply.attr(0x0020)
    if value is None:
        raise AssertionError("Binding success without XOR-MAPPED-ADDRESS")
    return Binding(xor_address(value, reply.txid), local)


def answers_binding(port: int, transport: str = "udp") -> bool:
    try:
        stun_binding(port, transport=transport, timeout=0.5, attempts=1)
        return True
    except (OSError, ValueError, AssertionError):
        return False


class TurnClient:
    """One TURN allocation over UDP with the long-term credential mechanism.

    Just enough of a client to open allocations and keep them (the memory benchmark),
    independent of coturn's tools.
    """

    def __init__(self, port: int, username: str, password: str, host: str = HOST, timeout: float = 3.0):
        self.server = (host, port)
        self.username = username
        self.password = password
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.sock.bind((HOST, 0))
        self.realm = b""
        self.nonce = b""
        self.relayed: tuple[str, int] | None = None

    def _key(self) -> bytes:
        return hashlib.md5(f"{self.username}:{self.realm.decode()}:{self.password}".encode()).digest()

    def _transact(self, msg_type: int, attrs: list[tuple[int, bytes]]) -> StunMessage:
        """Sends a request (authenticated once a nonce is known, retried after 401/438)."""
        for _ in range(3):
            txid = secrets.token_bytes(12)
            if self.nonce:
                full = attrs + [(0x0006, self.username.encode()), (0x0014, self.realm), (0x0015, self.nonce)]
                data = encode(msg_type, txid, full, key=self._key())
            else:
                data = encode(msg_type, txid, attrs)
            reply = self._exchange(data, txid)
            err = reply.error
            if err is not None and err.code in (401, 438) and reply.attr(0x0015) is not None:
                stale = bool(self.nonce) and err.code == 401
                self.realm = reply.attr(0x0014) or self.realm
                self.nonce = reply.attr(0x0015)
                if stale:
                    raise err  # credentials were sent and refused
                continue
            if err is not None:
                raise err
            return reply
        raise AssertionError("no answer other than 401/438 after three tries")

    def _exchange(self, data: bytes, txid: bytes) -> StunMessage:
        for attempt in range(3):
            self.sock.sendto(data, self.server)
            try:
                while True:
                    reply = decode(self.sock.recv(4096))
                    if reply.txid == txid:
                        return reply
            except socket.timeout:
                if attempt == 2:
                    raise
            except ValueError:
                continue
        raise AssertionError("unreachable")

    def allocate(self, lifetime: int = 600) -> tuple[str, int]:
        reply = self._transact(0x0003, [(0x0019, bytes([17, 0, 0, 0])), (0x000D, struct.pack("!I", lifetime))])
        value = reply.attr(0x0016)
        if value is None:
            raise AssertionError("Allocate success without XOR-RELAYED-ADDRESS")
        self.relayed = xor_address(value, reply.txid)
        return self.relayed

    def release(self) -> None:
        with contextlib.suppress(OSError, StunError, AssertionError):
            self._transact(0x0004, [(0x000D, struct.pack("!I", 0))])

    def close(self) -> None:
        self.sock.close()


# ---------------------------------------------------------------------------
# Processes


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
                 quota: int | None = None, log_level: str = "info"):
        self.workdir = workdir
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
                                         start_new_session=True)
        try:
            procs.wait_for(self._ready_or_dead, timeout=timeout, interval=0.05, what=f"{self.kind} relay to serve")
        except AssertionError as exc:
            self.close()
            raise AssertionError(f"{exc}\n{self.logs()}") from None
        return self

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

    def __init__(self, workdir: Path, binary: Path | None = None, **kw):
        super().__init__(workdir, **kw)
        self.binary = binary or runner.binary_path()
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


# ---------------------------------------------------------------------------
# turnutils_uclient


@dataclass
class UclientRun:
    args: list[str]
    rc: int | None
    output: str
    sent: int | None
    received: int | None
    lost: int | None
    lost_percent: float | None
    send_dropped: int | None
    rtt_ms: float | None
    connect_s: int | None = None  # uclient's own whole-second figures
    transmit_s: int | None = None

    def __str__(self) -> str:
        tail = "\n".join(self.output.splitlines()[-40:])
        return f"$ {' '.join(self.args)}\n[rc={self.rc}]\n{tail}"


_TOTALS = re.compile(r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", re.M)
_LOST = re.compile(r"Total lost packets (\d+) \(([\d.]+)%\), total send dropped (\d+)")
_RTT = re.compile(r"Average round trip delay ([\d.]+) ms")
_CONNECT = re.compile(r"Total connect time is (\d+)")
_TRANSMIT = re.compile(r"Total transmit time is (\d+)")


def parse_uclient(args: list[str], rc: int | None, output: str) -> UclientRun:
    def last(rx: re.Pattern) -> re.Match | None:
        found = list(rx.finditer(output))
        return found[-1] if found else None

    totals, lost, rtt, connect, transmit = last(_TOTALS), last(_LOST), last(_RTT), last(_CONNECT), last(_TRANSMIT)
    return UclientRun(args, rc, output,
                      int(totals.group(1)) if totals else None, int(totals.group(2)) if totals else None,
                      int(lost.group(1)) if lost else None, float(lost.group(2)) if lost else None,
                      int(lost.group(3)) if lost else None, float(rtt.group(1)) if rtt else None,
                      int(connect.group(1)) if connect else None, int(transmit.group(1)) if transmit else None)


def uclient(relay: Relay, *flags: str, port: int | None = None, user: str = "kelvra",
            timeout: float = 90, may_hang: bool = False) -> UclientRun:
    """Runs turnutils_uclient against a relay with its REST secret; output is kept whole.

    A run that overstays `timeout` is killed; that fails unless `may_hang` (some of its
    negative tests retry forever by design), in which case the status is None.
    """
    args = [UCLIENT, "-W", relay.secret, "-u", user, "-L", HOST, "-p", str(port or relay.port), *flags, HOST]
    # Line-buffered, so that a run killed at its timeout still shows what it was doing.
    line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
    try:
        proc = subprocess.run(line_buffered + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, start_new_session=True)
        return parse_uclient(args, proc.returncode, proc.stdout.decode(errors="replace"))
    except subprocess.TimeoutExpired as exc:
        out = (exc.output or b"").decode(errors="replace")
        if may_hang:
            return parse_uclient(args, None, out)
        raise AssertionError(f"turnutils_uclient did not finish within {timeout}s\n$ {' '.join(args)}\n{out[-4000:]}")


def stunclient(port: int, timeout: float = 30) -> tuple[int, str]:
    proc = subprocess.run([STUNCLIENT, "-L", HOST, "-p", str(port), HOST], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace")
