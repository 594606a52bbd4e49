#!/usr/bin/env python3
"""Builds the fixture CPython runtime archive used by the end-to-end tests and the demo.

The archive is packed the way python-build-standalone packs its install_only
archives: a gzip'd tar whose single top directory is `python/`, holding
`bin/python3.X` with the relative links `bin/python3` and `bin/python`,
`lib/python3.X/...` with pip in site-packages, and `lib/libpython3.X.so*`.

It is made from a CPython prefix found on this machine (a pyenv-style tree): the
prefix is copied without the test suite, idle, tkinter, bytecode caches, static
libraries and the build configuration, shared objects are stripped of debug info,
and the interpreter gets an `$ORIGIN`-relative run path so the unpacked tree works
from any directory. Before it is published the archive is unpacked elsewhere and
its interpreter must import pip with an empty environment.

The result is cached outside the source tree in
${KELVRA_FIXTURE_CACHE:-~/.cache/kelvra-run-fixtures}/runtime-<key>/, where the key
hashes the source prefix, its version, the options and this file. Concurrent
builders are serialised by a lock file and the cache directory appears by an
atomic rename, so a half-built fixture is never visible.

Prints the archive path on standard output (and writes fixture.json beside it with
the size and SHA-256).
"""
from __future__ import annotations

import argparse
import fcntl
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

# Fixed metadata so the archive's digest depends only on the files.
FIXED_MTIME = 1735689600  # 2025-01-01T00:00:00Z
DROP_STDLIB_DIRS = {"test", "idlelib", "tkinter", "turtledemo", "__pycache__", "tests"}
SITE_PACKAGES_KEEP = re.compile(
    r"^(pip|pip-[^/]*\.dist-info|setuptools|setuptools-[^/]*\.dist-info|wheel|"
    r"wheel-[^/]*\.dist-info|_distutils_hack|pkg_resources|distutils-precedence\.pth|README\.txt)$"
)


def log(msg: str) -> None:
    print(f"build-fixture-runtime: {msg}", file=sys.stderr, flush=True)


def cache_root() -> Path:
    env = os.environ.get("KELVRA_FIXTURE_CACHE")
    if env:
        return Path(env)
    return Path.home() / ".cache" / "kelvra-run-fixtures"


def version_of(prefix: Path) -> tuple[int, int, int] | None:
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", prefix.name)
    if m:
        return tuple(int(x) for x in m.groups())  # type: ignore[return-value]
    # Not named like a pyenv version: ask the interpreter itself.
    for exe in sorted(prefix.glob("bin/python3.*")):
        if re.fullmatch(r"python3\.\d+", exe.name):
            try:
                out = subprocess.run([str(exe), "-c", "import sys; print(*sys.version_info[:3])"],
                                     capture_output=True, text=True, timeout=30, check=True).stdout
                return tuple(int(x) for x in out.split())  # type: ignore[return-value]
            except (OSError, subprocess.SubprocessError, ValueError):
                return None
    return None


def usable(prefix: Path, ver: tuple[int, int, int]) -> bool:
    xy = f"{ver[0]}.{ver[1]}"
    return (prefix / "bin" / f"python{xy}").is_file() and (prefix / "lib" / f"python{xy}" / "os.py").is_file()


def find_prefix(explicit: str | None) -> tuple[Path, tuple[int, int, int]]:
    """The newest CPython 3.10+ prefix under pyenv; older 3.x only when nothing newer exists."""
    if explicit:
        p = Path(explicit).resolve()
        ver = version_of(p)
        if not ver or not usable(p, ver):
            sys.exit(f"build-fixture-runtime: {p} is not a usable CPython prefix")
        return p, ver
    roots = []
    if os.environ.get("PYENV_ROOT"):
        roots.append(Path(os.environ["PYENV_ROOT"]) / "versions")
    roots += [Path.home() / ".pyenv" / "versions", Path("/root/.pyenv/versions")]
    found: dict[Path, tuple[int, int, int]] = {}
    for root in roots:
        if not root.is_dir():
            continue
        for p in root.iterdir():
            p = p.resolve()
            ver = version_of(p)
            if ver and ver[0] == 3 and usable(p, ver):
                found[p] = ver
    if not found:
        sys.exit("build-fixture-runtime: no CPython 3 prefix found (looked under pyenv's versions); "
                 "pass --prefix")
    modern = {p: v for p, v in found.items() if v >= (3, 10, 0)}
    pool = modern or found
    best = max(pool, key=lambda p: pool[p])
    return best, pool[best]


def script_digest() -> str:
    return hashlib.sha256(Path(__file__).read_bytes()).hexdigest()


def cache_key(prefix: Path, ver: tuple[int, int, int], filler: int) -> str:
    h = hashlib.sha256()
    for part in (str(prefix), ".".join(map(str, ver)), f"filler={filler}", script_digest()):
        h.update(part.encode() + b"\0")
    return h.hexdigest()[:20]


def copy_tree(prefix: Path, stage: Path, xy: str) -> None:
    """Copies the parts of the prefix that an install_only archive holds."""
    (stage / "bin").mkdir(parents=True)
    (stage / "lib").mkdir()
    shutil.copy2(prefix / "bin" / f"python{xy}", stage / "bin" / f"python{xy}")
    os.symlink(f"python{xy}", stage / "bin" / "python3")
    os.symlink(f"python{xy}", stage / "bin" / "python")

    for lib in sorted((prefix / "lib").glob(f"libpython{xy}*.so*")) + sorted((prefix / "lib").glob("libpython3.so")):
        dst = stage / "lib" / lib.name
        if lib.is_symlink():
            os.symlink(os.readlink(lib), dst)
        else:
            shutil.copy2(lib, dst)

    src_std = prefix / "lib" / f"python{xy}"
    dst_std = stage / "lib" / f"python{xy}"

    def ignore(dirpath: str, names: list[str]) -> set[str]:
        rel = Path(dirpath).relative_to(src_std)
        skip = set()
        for n in names:
            full = Path(dirpath) / n
            if n in DROP_STDLIB_DIRS and full.is_dir():
                skip.add(n)
            elif n.startswith("config-") and rel == Path("."):
                skip.add(n)
            elif n.endswith((".a", ".pyc", ".pyo")):
                skip.add(n)
            elif rel == Path("site-packages") and not SITE_PACKAGES_KEEP.match(n):
                # Only the installer tools; nothing else that happens to be installed there.
                skip.add(n)
        return skip

    shutil.copytree(src_std, dst_std, symlinks=True, ignore=ignore)


def ensure_pip(stage: Path, xy: str) -> None:
    site = stage / "lib" / f"python{xy}" / "site-packages"
    site.mkdir(exist_ok=True)
    if (site / "pip" / "__init__.py").is_file():
        return
    log("no pip in the source prefix; installing it from the bundled ensurepip wheel")
    env = {"PATH": "/usr/bin:/bin", "PYTHONNOUSERSITE": "1"}
    subprocess.run([str(stage / "bin" / f"python{xy}"), "-m", "ensurepip", "--default-pip"],
                   check=True, env=env, stdout=subprocess.DEVNULL, timeout=300)
    for p in (stage / "bin").iterdir():
        if p.name.startswith("pip"):
            p.unlink()
    for p in site.rglob("__pycache__"):
        shutil.rmtree(p, ignore_errors=True)


def strip_and_relocate(stage: Path, xy: str) -> None:
    exe = stage / "bin" / f"python{xy}"
    sos = [p for p in (stage / "lib").rglob("*.so*") if p.is_file() and not p.is_symlink()]
    strip = shutil.which("strip")
    if strip:
        for so in sos + [exe]:
            subprocess.run([strip, "--strip-debug", str(so)], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    patchelf = shutil.which("patchelf")
    if not patchelf:
        sys.exit("build-fixture-runtime: patchelf is required (apt-get install patchelf)")
    subprocess.run([patchelf, "--set-rpath", "$ORIGIN/../lib", str(exe)], check=True)
    # Extension modules only need libraries of the system; drop run paths that name the source prefix.
    for so in sos:
        if "lib-dynload" in so.parts:
            out = subprocess.run([patchelf, "--print-rpath", str(so)], capture_output=True, text=True)
            if out.returncode == 0 and out.stdout.strip():
                subprocess.run([patchelf, "--remove-rpath", str(so)], check=True)


def add_filler(stage: Path, count: int) -> None:
    """Many small files, so that unpacking takes long enough to be interrupted."""
    root = stage / "share" / "kelvra-filler"
    for i in range(count):
        d = root / f"{i // 1000:03d}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:06d}.txt").write_text(f"filler file {i}\n" * 16)


def pack(stage: Path, out: Path) -> None:
    """A gzip'd tar with sorted names, fixed times and root ownership under `python/`."""
    entries: list[Path] = [stage]
    for dirpath, dirnames, filenames in os.walk(stage):
        dirnames.sort()
        for n in sorted(dirnames + filenames):
            entries.append(Path(dirpath) / n)
    entries = [entries[0]] + sorted(entries[1:], key=lambda p: p.relative_to(stage).as_posix())

    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=6) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as tar:
                for p in entries:
                    rel = p.relative_to(stage).as_posix()
                    name = "python" if rel == "." else f"python/{rel}"
                    ti = tar.gettarinfo(str(p), arcname=name)
                    ti.mtime = FIXED_MTIME
                    ti.uid = ti.gid = 0
                    ti.uname = ti.gname = ""
                    if ti.isdir():
                        ti.mode = 0o755
                    elif ti.isreg():
                        ti.mode = 0o755 if (p.stat().st_mode & stat.S_IXUSR) else 0o644
                    if ti.isreg():
                        with open(p, "rb") as f:
                            tar.addfile(ti, f)
                    else:
                        tar.addfile(ti)


def verify(archive: Path, xy: str) -> None:
    """Unpacks into a fresh directory and runs the interpreter there with no environment."""
    with tempfile.TemporaryDirectory(prefix="kelvra-fixture-check-") as tmp:
        with tarfile.open(archive) as tar:
            tar.extractall(tmp, filter="tar") if hasattr(tarfile, "data_filter") else tar.extractall(tmp)
        home = Path(tmp) / "python"
        probe = ("import sys, pip\n"
                 "libs = [l.split()[-1] for l in open('/proc/self/maps') if 'libpython' in l]\n"
                 "print(sys.prefix)\nprint(libs[0] if libs else '')\n")
        res = subprocess.run([str(home / "bin" / "python"), "-c", probe], env={}, capture_output=True,
                             text=True, timeout=120, cwd="/")
        if res.returncode != 0:
            sys.exit(f"build-fixture-runtime: unpacked interpreter failed:\n{res.stderr}")
        prefix, lib = (res.stdout.splitlines() + ["", ""])[:2]
        if Path(prefix).resolve() != home.resolve():
            sys.exit(f"build-fixture-runtime: unpacked interpreter reports prefix {prefix}, want {home}")
        if lib and not Path(lib).resolve().is_relative_to(home.resolve()):
            sys.exit(f"build-fixture-runtime: interpreter loaded {lib} from outside the unpacked tree")


def sha256_file(p: Path) -> str:
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def build(prefix: Path, ver: tuple[int, int, int], filler: int, final: Path) -> None:
    xy = f"{ver[0]}.{ver[1]}"
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix=".build-", dir=final.parent))
    try:
        stage = work / "python"
        copy_tree(prefix, stage, xy)
        ensure_pip(stage, xy)
        strip_and_relocate(stage, xy)
        if filler:
            add_filler(stage, filler)
        out_dir = work / "out"
        out_dir.mkdir()
        name = f"cpython-{'.'.join(map(str, ver))}-fixture-x86_64-unknown-linux-gnu-install_only.tar.gz"
        archive = out_dir / name
        pack(stage, archive)
        verify(archive, xy)
        meta = {
            "archive": name,
            "size": archive.stat().st_size,
            "sha256": sha256_file(archive),
            "python_version": ".".join(map(str, ver)),
            "source_prefix": str(prefix),
            "filler_files": filler,
        }
        (out_dir / "fixture.json").write_text(json.dumps(meta, indent=2) + "\n")
        os.rename(out_dir, final)
        log(f"built {final / name} ({meta['size']} bytes) in {time.monotonic() - started:.1f}s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--prefix", help="CPython prefix to pack (default: newest pyenv 3.10+)")
    ap.add_argument("--filler-files", type=int, default=0,
                    help="add this many small files under share/ (slow-to-unpack variant)")
    ap.add_argument("--json", action="store_true", help="print fixture.json instead of the path")
    args = ap.parse_args()

    prefix, ver = find_prefix(args.prefix)
    root = cache_root()
    root.mkdir(parents=True, exist_ok=True)
    key = cache_key(prefix, ver, args.filler_files)
    final = root / f"runtime-{key}"
    if not (final / "fixture.json").is_file():
        with open(root / f"runtime-{key}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (final / "fixture.json").is_file():
                log(f"packing CPython {'.'.join(map(str, ver))} from {prefix}")
                build(prefix, ver, args.filler_files, final)
    meta = json.loads((final / "fixture.json").read_text())
    meta["path"] = str(final / meta["archive"])
    print(json.dumps(meta) if args.json else meta["path"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
