#!/usr/bin/env python3
"""Builds the test `kelvra` wheels and a PEP 503 simple index that serves them.

The distributions are pure Python and are written directly as wheel zips (with
METADATA, WHEEL and RECORD), so no build backend and no network is needed:

  kelvra 1.0.0, 1.5.0, 2.0.0 (by default)  extra `slim` -> kelvra-tiny>=1.0
  kelvra-tiny 1.0.0                       the extra's one dependency

Sources live in tests/e2e/fixtures/wheel-src/; "@VERSION@" in them is replaced by
the version being built.

The output is cached under ${KELVRA_FIXTURE_CACHE:-~/.cache/kelvra-run-fixtures}/
wheels-<key>/, the key hashing the sources, the versions and this file; it holds
packages/*.whl and index/simple/<project>/index.html (links carry #sha256=
fragments). Concurrent builders are serialised by a lock file and the directory
appears by an atomic rename. Prints the cache directory (or, with --json, a
description of it).

Importable too: `build_wheel()` and `write_index()` let tests lay out indexes of
their own (for example one that gains a newer release during a test).
"""
from __future__ import annotations

import argparse
import base64
import fcntl
import hashlib
import html
import json
import os
import re
import shutil
import sys
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SRC = REPO / "tests" / "e2e" / "fixtures" / "wheel-src"
DEFAULT_VERSIONS = ("1.0.0", "1.5.0", "2.0.0")
TINY_VERSION = "1.0.0"
# Fixed zip entry times keep the wheels, and so their digests, stable.
ZIP_TIME = (2025, 1, 1, 0, 0, 0)


def cache_root() -> Path:
    env = os.environ.get("KELVRA_FIXTURE_CACHE")
    return Path(env) if env else Path.home() / ".cache" / "kelvra-run-fixtures"


def normalize(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={digest}"


def build_wheel(out_dir: Path, name: str, version: str, src_dir: Path,
                requires: dict[str, list[str]] | None = None) -> Path:
    """Writes `<name>-<version>-py3-none-any.whl` from the packages in `src_dir`.

    `requires` maps an extra name ("" for none) to its requirement strings.
    """
    dist = name.replace("-", "_")
    files: list[tuple[str, bytes]] = []
    for p in sorted(src_dir.rglob("*")):
        if p.is_file() and "__pycache__" not in p.parts and not p.name.endswith(".pyc"):
            data = p.read_bytes().replace(b"@VERSION@", version.encode())
            files.append((p.relative_to(src_dir).as_posix(), data))

    meta = [f"Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
            "Summary: test stand-in used by the kelvra-run end-to-end tests",
            "Requires-Python: >=3.8"]
    for extra, reqs in (requires or {}).items():
        if extra:
            meta.append(f"Provides-Extra: {extra}")
        for r in reqs:
            meta.append(f'Requires-Dist: {r}; extra == "{extra}"' if extra else f"Requires-Dist: {r}")
    info = f"{dist}-{version}.dist-info"
    files.append((f"{info}/METADATA", ("\n".join(meta) + "\n").encode()))
    files.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: kelvra-run-fixtures\n"
                                    b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    top = sorted({f.split("/")[0] for f, _ in files if not f.startswith(info)})
    files.append((f"{info}/top_level.txt", ("\n".join(top) + "\n").encode()))
    record = "".join(f"{n},{_record_hash(d)},{len(d)}\n" for n, d in files) + f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode()))

    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for n, d in files:
            zi = zipfile.ZipInfo(n, ZIP_TIME)
            zi.external_attr = 0o644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(zi, d)
    return path


def _sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def project_of(wheel: Path) -> str:
    return normalize(wheel.name.split("-")[0])


def write_index(index_root: Path, wheels: list[Path]) -> Path:
    """Lays out a PEP 503 index under `index_root`: packages/ and simple/<project>/.

    The wheels are copied next to the index so the directory can be served alone.
    Returns the `simple` directory.
    """
    pkgs = index_root / "packages"
    simple = index_root / "simple"
    pkgs.mkdir(parents=True, exist_ok=True)
    by_project: dict[str, list[Path]] = {}
    for w in wheels:
        dst = pkgs / w.name
        if w.resolve() != dst.resolve():
            shutil.copyfile(w, dst)
        by_project.setdefault(project_of(w), []).append(dst)
    # Keep wheels already present (an index that gains a release keeps the old ones).
    for w in pkgs.glob("*.whl"):
        lst = by_project.setdefault(project_of(w), [])
        if w not in lst:
            lst.append(w)
    for project, lst in by_project.items():
        d = simple / project
        d.mkdir(parents=True, exist_ok=True)
        links = "\n".join(
            f'    <a href="../../packages/{html.escape(w.name)}#sha256={_sha256(w)}">{html.escape(w.name)}</a><br/>'
            for w in sorted(lst, key=lambda p: p.name))
        _write_atomic(d / "index.html", f"<!DOCTYPE html>\n<html>\n  <body>\n{links}\n  </body>\n</html>\n")
    projects = sorted(p.name for p in simple.iterdir() if p.is_dir())
    links = "\n".join(f'    <a href="{p}/">{p}</a><br/>' for p in projects)
    _write_atomic(simple / "index.html", f"<!DOCTYPE html>\n<html>\n  <body>\n{links}\n  </body>\n</html>\n")
    return simple


def _write_atomic(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def build_all(out: Path, versions: list[str]) -> dict:
    wheels_dir = out / "wheels"
    wheels = [build_wheel(wheels_dir, "kelvra", v, SRC / "kelvra",
                          {"slim": [f"kelvra-tiny>={TINY_VERSION}"]}) for v in versions]
    wheels.append(build_wheel(wheels_dir, "kelvra-tiny", TINY_VERSION, SRC / "kelvra-tiny"))
    write_index(out / "index", wheels)
    return {
        "wheels": {w.name: str(w) for w in wheels},
        "versions": list(versions),
        "index": str(out / "index"),
        "simple": str(out / "index" / "simple"),
    }


def cache_key(versions: list[str]) -> str:
    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update(",".join(versions).encode())
    for p in sorted(SRC.rglob("*")):
        if p.is_file() and "__pycache__" not in p.parts:
            h.update(p.relative_to(SRC).as_posix().encode() + b"\0" + p.read_bytes())
    return h.hexdigest()[:20]


def cached_build(name: str, build) -> dict:
    """The fixture directory <cache>/<name>, made by `build(work_dir) -> description`
    when missing. Builders are serialised by a lock file and the directory appears by
    an atomic rename, so a half-built fixture is never visible."""
    root = cache_root()
    root.mkdir(parents=True, exist_ok=True)
    final = root / name
    if not (final / "fixture.json").is_file():
        with open(root / f"{final.name}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (final / "fixture.json").is_file():
                work = Path(tempfile.mkdtemp(prefix=".build-", dir=root))
                try:
                    meta = build(work)
                    # Paths inside the description name the final place.
                    text = json.dumps(meta, indent=2).replace(str(work), str(final))
                    (work / "fixture.json").write_text(text + "\n")
                    os.chmod(work, 0o755)  # mkdtemp makes it private
                    os.rename(work, final)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
    meta = json.loads((final / "fixture.json").read_text())
    meta["dir"] = str(final)
    return meta


def ensure_cached(versions: list[str]) -> dict:
    return cached_build(f"wheels-{cache_key(versions)}", lambda work: build_all(work, versions))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--versions", default=",".join(DEFAULT_VERSIONS),
                    help="comma-separated kelvra versions (default: %(default)s)")
    ap.add_argument("--json", action="store_true", help="print a JSON description")
    args = ap.parse_args()
    meta = ensure_cached([v.strip() for v in args.versions.split(",") if v.strip()])
    print(json.dumps(meta) if args.json else meta["dir"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
