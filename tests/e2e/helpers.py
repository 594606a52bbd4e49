"""Building blocks of the end-to-end tests: local servers, manifests, the launcher runner.

Everything here talks to 127.0.0.1 (or ::1) only. Every wait is bounded and every
process or thread a helper starts is stopped by whoever started it.
"""
from __future__ import annotations

import contextlib
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tarfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

REPO = Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "scripts"

LAUNCHER_VERSION = "0.1.0"
CPYTHON_VERSION = "3.14.7"
PLATFORM_KEY = "linux-x64"
# The mirror serves the archive under the name the real manifest uses, so the cache
# file is named as it is for users.
ARCHIVE_NAME = "cpython-3.14.7+20260805-x86_64-unknown-linux-gnu-install_only.tar.gz"
CACHE_FILE = "runtime-" + ARCHIVE_NAME

DURATION = r"-?(?:\d+h)?(?:\d+m)?\d+s"
WAITING_LINE = re.compile(r"waiting for another kelvra-run")


def binary_path() -> Path:
    return Path(os.environ.get("KELVRA_RUN_BINARY") or REPO / "build" / "kelvra-run").resolve()


# ---------------------------------------------------------------------------
# Text helpers


def human_bytes(n: int) -> str:
    """The launcher's size text: "%d B" below 1 KiB, else one decimal and a binary unit."""
    if n < 1024:
        return f"{n} B"
    div, idx, q = 1024, 0, n // 1024
    while q >= 1024:
        q //= 1024
        div *= 1024
        idx += 1
    return f"{n / div:.1f} {'KMGTPE'[idx]}iB"


def screen_lines(text: str) -> list[str]:
    """Output as a reader sees it in a log: split at line ends and carriage returns."""
    return [seg for line in text.split("\n") for seg in line.split("\r") if seg.strip()]


def kelvra_reports(stdout: str) -> list[dict]:
    return [json.loads(line[len("KELVRA "):]) for line in stdout.splitlines() if line.startswith("KELVRA {")]


def kelvra_report(stdout: str) -> dict:
    reports = kelvra_reports(stdout)
    assert len(reports) == 1, f"expected one KELVRA line in:\n{stdout}"
    return reports[0]


def assert_in_order(lines: list[str], patterns: list[str]) -> None:
    """Each regex must match a line, each after the previous one's line."""
    pos = 0
    for pat in patterns:
        rx = re.compile(pat)
        for i in range(pos, len(lines)):
            if rx.fullmatch(lines[i]):
                pos = i + 1
                break
        else:
            raise AssertionError(f"no line matching {pat!r} after line {pos} in:\n" + "\n".join(lines))


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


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


# ---------------------------------------------------------------------------
# HTTP servers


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
            request.settimeout(10)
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


# ---------------------------------------------------------------------------
# TLS material


@dataclass
class TestCA:
    ca_cert: Path
    server_cert: Path
    server_key: Path

    def server_context(self, cert: Path | None = None, key: Path | None = None) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert or self.server_cert, key or self.server_key)
        return ctx

    def issue(self, stem: str, names: Iterable[str] = (), ips: Iterable[str] = ()) -> tuple[Path, Path]:
        """Another server certificate from the same CA (for example one for the wrong name)."""
        return _issue(self.ca_cert.parent, stem, names, ips)


def _issue(d: Path, stem: str, names: Iterable[str], ips: Iterable[str]) -> tuple[Path, Path]:
    def ossl(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=d, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.csr",
         "-subj", f"/CN={next(iter(names), 'server')}")
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{ip}" for ip in ips])
    (d / f"{stem}.cnf").write_text(
        f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n")
    ossl("x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", f"{stem}.pem", "-days", "2", "-extfile", f"{stem}.cnf")
    return d / f"{stem}.pem", d / f"{stem}.key"


def make_test_ca(directory: Path, names: Iterable[str] = ("localhost",),
                 ips: Iterable[str] = ("127.0.0.1", "::1")) -> TestCA:
    """A throw-away CA and a server certificate for the loopback names, made with openssl."""
    directory.mkdir(parents=True, exist_ok=True)
    d = directory

    def ossl(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=d, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=kelvra-run test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    cert, key = _issue(d, "server", list(names), list(ips))
    return TestCA(d / "ca.pem", cert, key)


# ---------------------------------------------------------------------------
# Manifests


def manifest_doc(url: str, size: int, sha256: str, platform: str = PLATFORM_KEY) -> dict:
    return {
        "comment": "test manifest",
        "version": 1,
        "python": CPYTHON_VERSION,
        "pbs_tag": "20260805",
        "platforms": {
            platform: {"kind": "pbs", "arch": "amd64", "url": url, "size": size, "sha256": sha256},
        },
    }


def write_manifest(path: Path, url: str | None = None, size: int = 0, sha256: str = "",
                   platform: str = PLATFORM_KEY, doc: dict | str | None = None) -> Path:
    """Writes a runtime manifest; `doc` (an object or raw text) replaces the usual one."""
    if doc is None:
        doc = manifest_doc(url or "", size, sha256, platform)
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc, indent=2))
    return path


# ---------------------------------------------------------------------------
# Running the launcher

# Inherited variables that would change what the launcher or pip does.
_SCRUB = re.compile(r"^(PIP_|PYTHON|KELVRA|SSL_CERT_|REQUESTS_CA|CURL_CA|TERMUX|PORTABLE$|"
                    r"(HTTP|HTTPS|ALL|NO|FTP)_PROXY$|(http|https|all|no|ftp)_proxy$|VIRTUAL_ENV)")


@dataclass
class Result:
    rc: int
    out: str
    err: str
    args: list[str]

    @property
    def lines(self) -> list[str]:
        return screen_lines(self.out)

    def __str__(self) -> str:
        return f"$ kelvra-run {' '.join(self.args)}\n[rc={self.rc}]\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Launcher:
    """One isolated user of kelvra-run: a home directory, a manifest, a package index."""

    def __init__(self, binary: Path, home: Path, manifest: Path, index_url: str):
        self.binary = binary
        self.home = home
        self.manifest = manifest
        self.index_url = index_url
        self.extra_env: dict[str, str] = {}
        home.mkdir(parents=True, exist_ok=True)

    @property
    def install_dir(self) -> Path:
        return self.home / ".kelvra" / "python-embed"

    @property
    def state_dir(self) -> Path:
        return self.install_dir / ".kelvra-runtime"

    @property
    def python(self) -> Path:
        return self.install_dir / "python-home" / "bin" / "python"

    def env(self, overrides: dict[str, str | None] | None = None) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not _SCRUB.match(k)}
        env.update({
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "KELVRA_RUNTIME_MANIFEST": str(self.manifest),
            "PIP_INDEX_URL": self.index_url,
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_NO_CACHE_DIR": "1",
            "PIP_ROOT_USER_ACTION": "ignore",
            "PIP_DEFAULT_TIMEOUT": "30",
            "PIP_RETRIES": "0",
        })
        for k, v in {**self.extra_env, **(overrides or {})}.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, *args: str, env: dict[str, str | None] | None = None, timeout: float = 180,
            cwd: Path | None = None, binary: Path | None = None) -> Result:
        cmd = [str(binary or self.binary), *args]
        # Bytes, decoded here: text mode would turn the progress display's "\r" into "\n".
        proc = subprocess.run(cmd, env=self.env(env), cwd=cwd or self.home, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return Result(proc.returncode, proc.stdout.decode(errors="replace"),
                      proc.stderr.decode(errors="replace"), list(args))

    def start(self, *args: str, env: dict[str, str | None] | None = None, cwd: Path | None = None,
              **popen) -> subprocess.Popen:
        """Starts the launcher in its own session (so a test can signal its process group)."""
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen([str(self.binary), *args], env=self.env(env), cwd=cwd or self.home,
                                stdin=subprocess.DEVNULL, text=True, errors="replace",
                                start_new_session=True, **popen)


def finish(proc: subprocess.Popen, timeout: float = 60) -> tuple[int, str, str]:
    """Waits for a started launcher (killing its group if it overstays) and returns its output."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, err = proc.communicate(timeout=10)
        raise AssertionError(f"launcher did not finish within {timeout}s\n{out}\n{err}")
    return proc.returncode, out or "", err or ""


def kill_group(proc: subprocess.Popen) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)


def wait_for(predicate: Callable[[], object], timeout: float = 30, interval: float = 0.02,
             what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def read_until(stream, pattern: str, timeout: float = 60) -> list[str]:
    """Reads lines from a text pipe until one matches; returns the lines read.

    Uses a helper thread so the wait stays bounded even if the process goes quiet.
    """
    rx = re.compile(pattern)
    seen: list[str] = []
    found = threading.Event()

    def pump():
        for line in stream:
            seen.append(line)
            if any(rx.search(seg) for seg in line.split("\r")):
                found.set()
                return
        found.set()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    if not found.wait(timeout):
        raise AssertionError(f"no output matching {pattern!r} within {timeout}s; got {''.join(seen)!r}")
    if not any(rx.search(seg) for line in seen for seg in line.split("\r")):
        raise AssertionError(f"output ended before {pattern!r}; got {''.join(seen)!r}")
    return seen


def pid_alive(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def files_under(root: Path) -> set[str]:
    if not root.exists():
        return set()
    return {p.relative_to(root).as_posix() for p in root.rglob("*")}


# ---------------------------------------------------------------------------
# Archives


@dataclass
class Entry:
    """One tar member for hand-made archives."""

    name: str
    kind: str = "file"  # file, dir, symlink, hardlink, chardev, fifo
    data: bytes = b""
    link: str = ""
    mode: int = 0o644


FAKE_PYTHON = b"#!/bin/sh\necho \"FAKE-PYTHON $*\"\n"


def make_tar_gz(entries: Iterable[Entry]) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            ti = tarfile.TarInfo(e.name)
            ti.mtime = 1735689600
            ti.mode = e.mode
            if e.kind == "file":
                ti.size = len(e.data)
                tar.addfile(ti, io.BytesIO(e.data))
                continue
            ti.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                       "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[e.kind]
            ti.linkname = e.link
            if e.kind == "chardev":
                ti.devmajor, ti.devminor = 1, 3
            tar.addfile(ti)
    return buf.getvalue()


def fake_runtime_entries() -> list[Entry]:
    """A minimal tree laid out like a runtime, whose `python` is a shell script."""
    return [
        Entry("python/", "dir", mode=0o755),
        Entry("python/bin/", "dir", mode=0o755),
        Entry("python/bin/python3.99", data=FAKE_PYTHON, mode=0o755),
        Entry("python/bin/python3", "symlink", link="python3.99", mode=0o777),
        Entry("python/bin/python", "symlink", link="python3.99", mode=0o777),
        Entry("python/lib/", "dir", mode=0o755),
    ]


# ---------------------------------------------------------------------------
# tinyproxy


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
            wait_for(self._listening, timeout=15, what="tinyproxy to listen")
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


def copy_tree(src: Path, dst: Path) -> None:
    dst.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", str(src), str(dst)], check=True, timeout=120)


def rmtree(p: Path) -> None:
    shutil.rmtree(p, ignore_errors=True)
