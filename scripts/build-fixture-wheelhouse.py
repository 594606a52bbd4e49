#!/usr/bin/env python3
"""Builds a local package index holding real packages from the Python package index.

The remote desktop tests install the server's dependencies the way a user's first
`kelvra-run -m remote_desktop` does, but from a local index: this script fetches
the requirements once with `pip wheel` (source-only releases such as evdev are
built into wheels here, so installing them later needs no compiler) and lays the
wheels out as a PEP 503 index.

The wheels are made by the interpreter given with --python, which must be the one
that later installs them (the fixture runtime): binary wheels carry its version
and platform. The result is cached outside the source tree in
${KELVRA_FIXTURE_CACHE:-~/.cache/kelvra-run-fixtures}/wheelhouse-<key>/, keyed by
the requirement list, that interpreter's version and platform, and this file (the
cache of build-fixture-wheels.py: locked, and renamed into place when complete).

Prints the index directory (or, with --json, a description of it).
"""
from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent


def _wheel_tools():
    """The index writer and the cache of build-fixture-wheels.py."""
    spec = importlib.util.spec_from_file_location("build_fixture_wheels", SCRIPTS / "build-fixture-wheels.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def interpreter_tag(python: str) -> str:
    """The interpreter's cache tag and platform, e.g. "cpython-313 linux-x86_64"."""
    out = subprocess.run([python, "-c", "import sys, sysconfig; "
                          "print(sys.implementation.cache_tag, sysconfig.get_platform())"],
                         env=_clean_env(), capture_output=True, text=True, check=True, timeout=60)
    return out.stdout.strip()


def _clean_env() -> dict[str, str]:
    """The caller's environment without what points an interpreter elsewhere."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("PYTHON", "VIRTUAL_ENV", "PIP_FIND_LINKS", "PIP_NO_INDEX"))}


def cache_key(requirements: list[str], tag: str) -> str:
    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update("\n".join(requirements).encode() + b"\0" + tag.encode())
    return h.hexdigest()[:20]


def build(work: Path, python: str, requirements: list[str]) -> dict:
    wheels = work / "wheels"
    env = dict(_clean_env(), PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    res = subprocess.run([python, "-m", "pip", "wheel", "--quiet", "--wheel-dir", str(wheels), *requirements],
                         env=env, capture_output=True, text=True, timeout=900)
    if res.returncode != 0:
        raise SystemExit(f"pip wheel failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    _wheel_tools().write_index(work / "index", sorted(wheels.glob("*.whl")))
    return {"requirements": requirements, "index": str(work / "index"),
            "wheels": sorted(p.name for p in wheels.glob("*.whl"))}


def ensure_cached(python: str, requirements: list[str]) -> dict:
    key = cache_key(requirements, interpreter_tag(python))
    return _wheel_tools().cached_build(f"wheelhouse-{key}", lambda work: build(work, python, requirements))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", required=True, help="the interpreter that will install the wheels")
    ap.add_argument("--json", action="store_true", help="print a JSON description")
    ap.add_argument("requirements", nargs="+")
    args = ap.parse_args()
    meta = ensure_cached(args.python, args.requirements)
    print(json.dumps(meta) if args.json else meta["index"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
