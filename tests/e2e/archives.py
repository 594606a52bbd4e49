"""The runtime the tests pin: its manifest, digests and hand-made tar archives."""
from __future__ import annotations

import hashlib
import io
import json
import tarfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable


CPYTHON_VERSION = "3.14.7"
PLATFORM_KEY = "linux-x64"
# The mirror serves the archive under the name the real manifest uses, so the cache
# file is named as it is for users.
ARCHIVE_NAME = "cpython-3.14.7+20260805-x86_64-unknown-linux-gnu-install_only.tar.gz"
CACHE_FILE = "runtime-" + ARCHIVE_NAME


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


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
