"""The launcher alone on a fresh machine: a minimal Debian 12 system made by
`debootstrap --variant=minbase` (scripts/fresh-chroot.sh builds and caches it), which
has no Python, no TLS, HTTP or archive libraries and no CA certificates. The launcher is
copied in and has to provision everything itself: the fixture CPython archive comes from
servers on 127.0.0.1 (plain HTTP, and HTTPS with a test CA), kelvra from a local package
index.

Needs root (debootstrap, chroot, mount). Runs build/kelvra-run or $KELVRA_RUN_BINARY.
"""
from __future__ import annotations

import json
import os
import shutil
import ssl
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from machine import Machine
from scripts import fixtures
from scripts.fixtures import servers

REPO = Path(__file__).resolve().parents[2]
HOST_TOOLS = ("openssl", "chroot", "mount", "umount", "timeout", "tar", "ldd")


@pytest.fixture(scope="session")
def binary() -> Path:
    path = Path(os.environ.get("KELVRA_RUN_BINARY") or REPO / "build" / "kelvra-run").resolve()
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(f"no launcher binary at {path} (build it first: make build)", pytrace=False)
    return path


@pytest.fixture(scope="session")
def image() -> Path:
    if os.geteuid() != 0:
        pytest.fail("the fresh-machine tests need root (debootstrap, chroot and mount)", pytrace=False)
    missing = [t for t in HOST_TOOLS if not shutil.which(t)]
    if missing:
        pytest.fail(f"missing host tools: {' '.join(missing)}", pytrace=False)
    res = subprocess.run(["bash", str(REPO / "scripts" / "fresh-chroot.sh")], stdout=subprocess.PIPE,
                         text=True, timeout=1800)
    if res.returncode != 0:
        pytest.fail("could not make the fresh machine's image (scripts/fresh-chroot.sh)", pytrace=False)
    return Path(res.stdout.strip())


@pytest.fixture(scope="session")
def request_log() -> servers.RequestLog:
    return servers.RequestLog()


@pytest.fixture(scope="session")
def machine(image, binary, request_log):
    m = Machine(Path(tempfile.mkdtemp(prefix="kelvra-fresh.", dir=os.environ.get("TMPDIR", "/tmp"))),
                request_log)
    try:
        m.setup(image, binary)
        if m.removed:
            print(f"minbase ships {' '.join(m.removed)} (apt needs it); removed from this run's copy")
        yield m
    finally:
        m.close()


@dataclass
class Fixtures:
    archive: Path
    size: int
    sha256: str
    index: Path
    kelvra_version: str  # the newest in the index: unpinned, pip takes it
    tiny_version: str    # what the slim extra brings


@pytest.fixture(scope="session")
def fixture_files() -> Fixtures:
    try:
        runtime = fixtures.build("runtime")
        wheels = fixtures.build("wheels")
    except fixtures.FixtureError as e:
        pytest.fail(str(e), pytrace=False)
    return Fixtures(
        archive=Path(runtime["path"]), size=runtime["size"], sha256=runtime["sha256"],
        index=Path(wheels["index"]),
        kelvra_version=max(wheels["versions"], key=lambda v: tuple(map(int, v.split(".")))),
        tiny_version=[w.split("-")[1] for w in wheels["wheels"] if w.startswith("kelvra_tiny-")][0])


def make_test_ca(out: Path) -> None:
    """A test CA (ca.pem) and a certificate for 127.0.0.1 that it signs (server.pem, server.key)."""
    out.mkdir()
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    (out / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509", *ec, "-days", "2", "-keyout", "ca.key", "-out", "ca.pem",
         "-subj", "/CN=kelvra-run fresh-machine test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", "server.ext", "-out", "server.pem"],
    ]
    for step in steps:
        res = subprocess.run(["openssl", *step], cwd=out, capture_output=True, text=True, timeout=60)
        if res.returncode != 0:
            pytest.fail(f"openssl could not make the test certificates:\n{res.stdout}{res.stderr}", pytrace=False)


@dataclass
class Served:
    http_url: str    # the runtime directory over HTTP
    https_url: str   # the same over HTTPS, with a certificate from the test CA
    index_url: str   # the package index over HTTP


@pytest.fixture(scope="session")
def served(machine, fixture_files, request_log):
    """The servers on the host, the test CA and the manifests inside the machine:
    /opt/fresh/runtime-http.json, /opt/fresh/runtime-https.json, /opt/fresh/test-ca.pem.
    Servers log their requests to `request_log` as "runtime-http", "runtime-https" and
    "index-http"."""
    tls_dir = machine.work / "tls"
    make_test_ca(tls_dir)
    shutil.copy(tls_dir / "ca.pem", machine.path("/opt/fresh/test-ca.pem"))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(tls_dir / "server.pem", tls_dir / "server.key")
    runtime_dir = fixture_files.archive.parent
    started = [
        servers.StaticServer(runtime_dir, log=request_log, name="runtime-http"),
        servers.StaticServer(runtime_dir, tls=tls, log=request_log, name="runtime-https"),
        servers.StaticServer(fixture_files.index, log=request_log, name="index-http"),
    ]
    try:
        http, https, index = started
        urls = Served(http.url(""), https.url(""), index.url("/simple/"))
        for name, base in (("http", urls.http_url), ("https", urls.https_url)):
            write_manifest(machine.path(f"/opt/fresh/runtime-{name}.json"), f"{base}/{fixture_files.archive.name}",
                           fixture_files)
        yield urls
    finally:
        for s in started:
            s.close()


def write_manifest(out: Path, url: str, files: Fixtures) -> None:
    out.write_text(json.dumps({
        "version": 1, "python": "3.14.7", "pbs_tag": "20260805",
        "platforms": {"linux-x64": {"kind": "pbs", "arch": "amd64", "url": url, "size": files.size,
                                    "sha256": files.sha256}}}, indent=2))
