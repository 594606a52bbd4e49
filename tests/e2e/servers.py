"""Servers the tests start on loopback: HTTP(S) mirrors with failure knobs, a static
package index and tinyproxy. Each runs on a free port and stops when its owner closes it.
"""
from __future__ import annotations

import contextlib
import http.server
import re
import socket
import ssl
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable

from procs import wait_for


def free_port(host: str = "127.0.0.1") -> int:
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def url_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def loopback_alias() -> str | None:
    """A host name other than "localhost" that resolves to 127.0.0.1, if the machine has one.

    HTTP clients commonly never send loopback literals and "localhost" through a
    proxy; a test that wants its request to go through the proxy names the mirror
    this way instead.
    """
    try:
        text = Path("/etc/hosts").read_text()
    except OSError:
        return None
    for line in text.splitlines():
        parts = line.split("#")[0].split()
        if len(parts) >= 2 and parts[0] == "127.0.0.1":
            for name in parts[1:]:
                if "localhost" in name or not re.fullmatch(r"[A-Za-z][A-Za-z0-9.-]*", name):
                    continue
                try:
                    if socket.gethostbyname(name) == "127.0.0.1":
                        return name
                except OSError:
                    continue
    return None


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, tls: ssl.SSLContext | None = None):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.tls = tls
        super().__init__(addr, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a client that
        # never finishes it cannot hold up the server.
        if self.tls is not None:
            request.settimeout(60)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-body are part of the tests


class ServerThread:
    """A ThreadingHTTPServer on a random loopback port, run in a daemon thread."""

    def __init__(self, handler, host: str = "127.0.0.1", tls: ssl.SSLContext | None = None):
        self.host = host
        self.server = _QuietServer((host, 0), handler, tls=tls)
        self.server.owner = self  # type: ignore[attr-defined]
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def url(self, path: str = "/", host: str | None = None) -> str:
        return f"{self.scheme}://{url_host(host or self.host)}:{self.port}{path}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def static_handler(root: Path):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(root), **kw)

        def log_message(self, *a):
            pass

    return Handler


class StaticServer(ServerThread):
    """Serves a directory (the package index)."""

    def __init__(self, root: Path, host: str = "127.0.0.1"):
        super().__init__(static_handler(root), host=host)


@dataclass
class MirrorKnobs:
    """How the mirror misbehaves. All counts apply per path."""

    fail_times: int = 0            # answer the first N requests with fail_status
    fail_status: int = 503
    no_content_length: bool = False
    truncate_to: int | None = None  # declare the full length, send only this many bytes, close
    stall_after: int | None = None  # send this many bytes, then wait for `release` (bounded)
    release: threading.Event = field(default_factory=threading.Event)
    stall_limit: float = 60.0


class Mirror(ServerThread):
    """Serves in-memory files at given paths, counting requests, with failure knobs."""

    def __init__(self, files: dict[str, bytes] | None = None, host: str = "127.0.0.1",
                 tls: ssl.SSLContext | None = None):
        self.files: dict[str, bytes] = dict(files or {})
        self.redirects: dict[str, tuple[int, str]] = {}  # path -> (status, Location)
        self.knobs = MirrorKnobs()
        self.requests: list[tuple[str, str]] = []  # (method, path)
        self.headers_seen: list[dict[str, str]] = []
        self._lock = threading.Lock()
        super().__init__(_MirrorHandler, host=host, tls=tls)

    def count(self, path: str | None = None) -> int:
        with self._lock:
            return sum(1 for _, p in self.requests if path is None or p == path)

    def _record(self, method: str, path: str, headers) -> int:
        with self._lock:
            self.requests.append((method, path))
            self.headers_seen.append({k.lower(): v for k, v in headers.items()})
            return sum(1 for _, p in self.requests if p == path)

    def close(self) -> None:
        self.knobs.release.set()
        super().close()


class _MirrorHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        mirror: Mirror = self.server.owner  # type: ignore[attr-defined]
        path = self.path.split("?")[0]
        nth = mirror._record("GET", path, self.headers)
        k = mirror.knobs
        if path in mirror.redirects:
            status, location = mirror.redirects[path]
            self.send_response(status)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if nth <= k.fail_times:
            self._plain(k.fail_status)
            return
        body = mirror.files.get(path)
        if body is None:
            self._plain(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if k.no_content_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if k.truncate_to is not None:
                self.wfile.write(body[:k.truncate_to])
                self.wfile.flush()
                self.close_connection = True
                return
            if k.stall_after is not None:
                self.wfile.write(body[:k.stall_after])
                self.wfile.flush()
                k.release.wait(k.stall_limit)
                self.close_connection = True
                return
            view = memoryview(body)
            for off in range(0, len(body), 1 << 20):
                self.wfile.write(view[off:off + (1 << 20)])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _plain(self, status: int):
        text = f"{status}\n".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class TinyProxy:
    """tinyproxy in the foreground on a free loopback port, logging every request."""

    def __init__(self, directory: Path, connect_ports: Iterable[int] = ()):
        self.dir = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = directory / "tinyproxy.log"
        conf = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            "Timeout 60",
            f'LogFile "{self.log}"',
            "LogLevel Connect",
            "MaxClients 50",
            "Allow 127.0.0.1",
            "DisableViaHeader Yes",
        ] + [f"ConnectPort {p}" for p in connect_ports]
        self.conf = directory / "tinyproxy.conf"
        self.conf.write_text("\n".join(conf) + "\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for(self._listening, timeout=60, what="tinyproxy to listen")
        except AssertionError:
            self.close()
            raise

    def _listening(self) -> bool:
        if self.proc.poll() is not None:
            raise AssertionError(f"tinyproxy exited with {self.proc.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
            return True
        return False

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def log_text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
