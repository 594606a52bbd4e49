#!/usr/bin/env python3
"""Shows kelvra-run's first-run road offline, against a local mirror and package index.

    python3 scripts/demo.py --binary build/kelvra-run

It builds (or reuses) the fixture CPython runtime and the test kelvra wheels,
serves them from 127.0.0.1, points the launcher at them with a runtime manifest
(KELVRA_RUNTIME_MANIFEST) and the package index (PIP_INDEX_URL), and runs the
launcher in a throw-away HOME:

  1. kelvra-run               the usage text; nothing is downloaded
  2. kelvra-run hello world   first run: download with progress, SHA-256 check,
                              extraction, pip install of kelvra, then kelvra runs
  3. kelvra-run hello world   second run: starts at once, no network
  4. kelvra-run status        where everything lives

The mirror sends the archive at a limited rate so the progress display can be
seen. Everything is removed afterwards (unless --keep).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from scripts import fixtures  # noqa: E402
from scripts.fixtures.servers import StaticServer  # noqa: E402

ARCHIVE_NAME = "cpython-3.14.7+20260805-x86_64-unknown-linux-gnu-install_only.tar.gz"
SCRUB = re.compile(r"^(PIP_|PYTHON|KELVRA|SSL_CERT_|REQUESTS_CA|CURL_CA|TERMUX|PORTABLE$|"
                   r"(HTTP|HTTPS|ALL|NO|FTP)_PROXY$|(http|https|all|no|ftp)_proxy$|VIRTUAL_ENV)")

BOLD = "\033[1m" if sys.stdout.isatty() else ""
DIM = "\033[2m" if sys.stdout.isatty() else ""
RESET = "\033[0m" if sys.stdout.isatty() else ""


def say(text: str) -> None:
    print(f"\n{BOLD}== {text}{RESET}", flush=True)


def note(text: str) -> None:
    for line in text.strip("\n").splitlines():
        print(f"{DIM}   {line}{RESET}", flush=True)


def build_fixture(builder: str) -> dict:
    try:
        return fixtures.build(builder, timeout=600)
    except fixtures.FixtureError as e:
        sys.exit(f"demo: {e}")


def run(binary: list[str], args: list[str], env: dict, cwd: Path) -> float:
    shown = " ".join(["kelvra-run", *args])
    print(f"{BOLD}$ {shown}{RESET}", flush=True)
    start = time.monotonic()
    rc = subprocess.call([*binary, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL, timeout=600)
    took = time.monotonic() - start
    note(f"(exit status {rc}, {took:.2f}s)")
    if rc != 0:
        raise SystemExit(f"demo: `{shown}` failed with status {rc}")
    return took


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "kelvra-run"), help="the launcher to run")
    ap.add_argument("--rate", type=float, default=8.0, help="mirror speed in MiB/s (0: unlimited)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary HOME afterwards")
    ap.add_argument("--emulator", default="",
                    help="runs the launcher through this command (e.g. \"qemu-aarch64-static -L /\")")
    args = ap.parse_args()

    path = Path(args.binary).resolve()
    if not path.is_file():
        sys.exit(f"demo: {path} not found; build it first (make build)")
    binary = [*args.emulator.split(), str(path)]

    say("Preparing the local mirror and package index")
    runtime = build_fixture("runtime")
    wheels = build_fixture("wheels")
    note(f"""
runtime archive: {runtime['path']}
  a real CPython {runtime['python_version']} tree packed like a python-build-standalone install_only
  archive ({runtime['size']} bytes, sha256 {runtime['sha256'][:16]}...)
package index:   {wheels['simple']}
  a test `kelvra` ({', '.join(wheels['versions'])}) that prints its arguments
""")

    tmp = Path(tempfile.mkdtemp(prefix="kelvra-run-demo-"))
    server = None
    try:
        www = tmp / "www"
        www.mkdir()
        os.symlink(runtime["path"], www / ARCHIVE_NAME)
        os.symlink(wheels["index"] + "/simple", www / "simple")
        os.symlink(wheels["index"] + "/packages", www / "packages")
        # The runtime archive goes out at a limited rate so its progress shows.
        server = StaticServer(www, rate=int(args.rate * 1024 * 1024))
        base = server.url("")

        manifest = tmp / "runtime.json"
        manifest.write_text(json.dumps({
            "version": 1, "python": "3.14.7", "pbs_tag": "20260805",
            # The fixture is this machine's CPython, whichever launcher (x86-64, or ARM64
            # under an emulator, which starts this machine's programs natively) asks.
            "platforms": {key: {"kind": "pbs", "arch": arch, "url": f"{base}/{ARCHIVE_NAME}",
                                "size": runtime["size"], "sha256": runtime["sha256"]}
                          for key, arch in (("linux-x64", "amd64"), ("linux-arm64", "arm64"))},
        }, indent=2))
        home = tmp / "home"
        home.mkdir()
        env = {k: v for k, v in os.environ.items() if not SCRUB.match(k)}
        env.update({
            "HOME": str(home),
            "KELVRA_RUNTIME_MANIFEST": str(manifest),
            "PIP_INDEX_URL": f"{base}/simple/",
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_NO_CACHE_DIR": "1",
            "PIP_ROOT_USER_ACTION": "ignore",
        })
        note(f"""
mirror and index: {base}  (127.0.0.1 only)
HOME:             {home}
KELVRA_RUNTIME_MANIFEST={manifest}
  replaces the compiled-in manifest, so the launcher downloads from the local mirror
PIP_INDEX_URL={base}/simple/
""")

        say("1. No arguments: the usage text, and nothing is downloaded")
        run(binary, [], env, home)

        say("2. status on a bare machine: the runtime is provisioned first")
        note("""
Every command that needs Python first makes sure the runtime is there: the launcher
downloads the pinned archive into ~/.kelvra/python-embed/.kelvra-runtime, checks its
size and SHA-256 and unpacks it into python-home (beside it first, then moved into
place). The report then shows kelvra as not installed yet.
""")
        provision = run(binary, ["status"], env, home)

        say("3. First application run: kelvra is installed, then run")
        note("pip installs kelvra[slim] from the index, then `python -m kelvra hello world` runs.")
        first = run(binary, ["hello", "world"], env, home)

        say("4. Second run: the runtime and kelvra are already there")
        note("No download, no unpacking, no pip: the interpreter starts directly.")
        server.close()
        server = None
        note("(the mirror is stopped now, to show that no network is needed)")
        second = run(binary, ["hello", "world"], env, home)
        note(f"provisioning {provision:.1f}s, installing and running kelvra {first:.1f}s, "
             f"second run {second:.2f}s")

        if args.keep:
            note(f"kept {tmp}")
        say("Done")
        return 0
    finally:
        if server:
            server.close()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
