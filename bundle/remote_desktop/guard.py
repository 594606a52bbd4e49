"""Which requests the server answers, and the headers that keep its pages to themselves.

Host check: a page of another site can make the desktop's browser talk to this server
under the other site's name (DNS rebinding) and read what it answers. The server answers
only Host values that name this machine: localhost, IP literals of this machine, its host
names, and the public URL's host.

Origin check: a browser says which page opened a WebSocket. A page of another site in
the desktop user's browser could otherwise try tokens at full speed; only the server's
own pages (the Host they reached, or the public URL) may open one. Programs that send no
Origin at all are no browsers and are let through: they cannot act for a user.
"""
from __future__ import annotations

import ipaddress
import re
import socket
import time
from typing import Optional
from urllib.parse import urlsplit

# Local IP literals are found by binding a socket to them; an address's answer is kept
# this long (addresses come and go with networks).
_IP_ANSWER_SECONDS = 30.0
_IP_CACHE_SIZE = 256
_DEFAULT_PORTS = {"http": 80, "https": 443, "ws": 80, "wss": 443}
_SAFE_HOST = re.compile(r"[A-Za-z0-9.\-:\[\]]{1,260}")


def split_host(value: str) -> tuple[str, Optional[int]]:
    """The lower-cased host name or IP literal of a Host header value, and its port."""
    value = value.strip()
    if value.startswith("["):
        host, _, rest = value[1:].partition("]")
        port_text = rest[1:] if rest.startswith(":") else ""
    elif value.count(":") == 1:
        host, _, port_text = value.partition(":")
    else:
        host, port_text = value, ""
    port = int(port_text) if port_text.isdigit() else None
    return host.lower().rstrip("."), port


def _binds(ip: str) -> bool:
    family = socket.AF_INET6 if ":" in ip else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            probe.bind((ip, 0))
        return True
    except OSError:
        return False


def _host_names() -> set[str]:
    name = socket.gethostname().lower().rstrip(".")
    short = name.split(".", 1)[0]
    return {"localhost", name, short, f"{short}.local"} - {""}


class HostCheck:
    def __init__(self, public_url: str = ""):
        self.names = _host_names()
        self.public = urlsplit(public_url) if public_url else None
        self._public_key = None
        if self.public is not None and self.public.hostname:
            self.names.add(self.public.hostname.lower().rstrip("."))
            try:
                port = self.public.port or _DEFAULT_PORTS.get(self.public.scheme, 80)
                self._public_key = (self.public.scheme, (self.public.hostname.lower().rstrip("."), port))
            except ValueError:
                pass
        self._ips: dict[str, tuple[bool, float]] = {}

    def is_local_ip(self, ip: str) -> bool:
        now = time.monotonic()
        known = self._ips.get(ip)
        if known is not None and now - known[1] < _IP_ANSWER_SECONDS:
            return known[0]
        answer = _binds(ip)
        if len(self._ips) >= _IP_CACHE_SIZE:
            self._ips.clear()
        self._ips[ip] = (answer, now)
        return answer

    def host_allowed(self, value: Optional[str]) -> bool:
        """Whether a Host header names this server; a request without one passes."""
        if value is None:
            return True
        if not _SAFE_HOST.fullmatch(value):
            return False
        host, _ = split_host(value)
        if host in self.names or host.endswith(".localhost"):
            return True
        try:
            ip = ipaddress.ip_address(host)
        except ValueError:
            return False
        return self.is_local_ip(str(ip))

    def origin_allowed(self, origin: Optional[str], host_value: Optional[str]) -> bool:
        """Whether a WebSocket's Origin is one of the server's own pages."""
        if origin is None:
            return True
        parts = urlsplit(origin)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            return False
        default = _DEFAULT_PORTS[parts.scheme]
        try:
            key = (parts.hostname.lower().rstrip("."), parts.port or default)
        except ValueError:          # a port out of range
            return False
        if (parts.scheme, key) == self._public_key:
            return True
        if host_value is None or not self.host_allowed(host_value):
            return False
        host, port = split_host(host_value)
        return key == (host, port or default)


def content_security_policy(host_value: Optional[str]) -> str:
    """Only the server's own scripts, styles, images and connections; no framing."""
    connect = "'self'"
    if host_value and _SAFE_HOST.fullmatch(host_value):
        # Older browsers do not count ws: and wss: URLs of the page's own host as 'self'.
        connect += f" ws://{host_value} wss://{host_value}"
    return ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
            f"connect-src {connect}; media-src 'self' blob:; worker-src 'self'; "
            "manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
            "frame-ancestors 'none'")


# Pages and answers that carry the access token (in their URL or their body) are never
# stored by the browser or a proxy.
NO_STORE_PATHS = frozenset({"/", "/host", "/view", "/api/status", "/api/qr.svg"})


def security_headers(path: str, host_value: Optional[str]) -> list[tuple[bytes, bytes]]:
    headers = [(b"content-security-policy", content_security_policy(host_value).encode("latin-1")),
               (b"x-content-type-options", b"nosniff"),
               (b"referrer-policy", b"no-referrer"),
               (b"x-frame-options", b"DENY"),
               (b"cross-origin-opener-policy", b"same-origin")]
    if path in NO_STORE_PATHS:
        headers.append((b"cache-control", b"no-store"))
    return headers


def header(scope: dict, name: bytes) -> Optional[str]:
    for key, value in scope.get("headers", ()):
        if key == name:
            return value.decode("latin-1")
    return None
