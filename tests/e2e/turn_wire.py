"""A small STUN/TURN client for the relay tests, and TURN REST credentials.

Everything talks to 127.0.0.1 only, with bounded waits.
"""
from __future__ import annotations

import base64
import contextlib
import hashlib
import hmac
import secrets
import socket
import ssl
import struct
import time
from dataclasses import dataclass, field

HOST = "127.0.0.1"
MAGIC = 0x2112A442


def rest_credentials(secret: str, user: str = "kelvra", ttl: int = 3600, now: float | None = None) -> tuple[str, str]:
    """A TURN REST username "<expiry>:<user>" and its password, base64(HMAC-SHA1(secret, username))."""
    expiry = int(now if now is not None else time.time()) + ttl
    username = f"{expiry}:{user}"
    password = base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()
    return username, password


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
