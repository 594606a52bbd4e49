"""Throw-away TLS material made with openssl: a CA and server certificates it signs."""
from __future__ import annotations

import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable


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
