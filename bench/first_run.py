#!/usr/bin/env python3
"""First runs, interleaved: kelvra-run against other launchers of the same application.

    python3 bench/first_run.py LAUNCHER [--peer NAME=COMMAND]... [--runs N]

Each first run starts in an empty HOME against the same local mirror (the fixture
CPython archive) and the same local package index (the fixture kelvra wheels), and
runs `<launcher> hello` until the application's report line. Runs of the launchers
alternate, so a change in the machine's load hits all of them alike. Prints each
launcher's median wall time and kelvra-run's median as a share of it (below 1: kelvra-run
was faster).

A peer's COMMAND is a shell command run with HOME, KELVRA_ARCHIVE_URL and
PIP_INDEX_URL set (for instance a pyapp launcher built with PYAPP_DISTRIBUTION_SOURCE
pointing at the mirror); `hello` is appended.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import archives  # noqa: E402
import runner  # noqa: E402
from scripts import fixtures  # noqa: E402
from scripts.fixtures import servers  # noqa: E402


def first_run(cmd: list[str], env: dict[str, str], cwd: Path) -> float:
    start = time.monotonic()
    res = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=600,
                         stdin=subprocess.DEVNULL)
    took = time.monotonic() - start
    if res.returncode != 0 or "KELVRA {" not in res.stdout:
        raise SystemExit(f"{cmd[0]} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("launcher", type=Path)
    parser.add_argument("--peer", action="append", default=[], help="NAME=COMMAND")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    runtime, wheels = fixtures.build("runtime"), fixtures.build("wheels")
    data = Path(runtime["path"]).read_bytes()
    times: dict[str, list[float]] = {"kelvra-run": []}
    peers = dict(p.split("=", 1) for p in args.peer)
    for name in peers:
        times[name] = []
    with servers.Mirror({"/" + archives.ARCHIVE_NAME: data}) as mirror, \
            servers.StaticServer(Path(wheels["index"])) as index, tempfile.TemporaryDirectory() as tmp:
        url, index_url = mirror.url("/" + archives.ARCHIVE_NAME), index.url("/simple/")
        manifest = archives.write_manifest(Path(tmp) / "runtime.json", url, runtime["size"], runtime["sha256"])
        for i in range(args.runs):
            home = Path(tmp) / f"kelvra-run-{i}"
            user = runner.Launcher(args.launcher.resolve(), home, manifest, index_url)
            times["kelvra-run"].append(first_run([str(user.binary), "hello"], user.env(), home))
            for name, command in peers.items():
                peer_home = Path(tmp) / f"{name}-{i}"
                peer_home.mkdir()
                env = runner.Launcher(args.launcher, peer_home, manifest, index_url).env(
                    {"KELVRA_ARCHIVE_URL": url})
                times[name].append(first_run(["sh", "-c", command + " hello"], env, peer_home))
    ours = statistics.median(times["kelvra-run"])
    print(f"first run, median of {args.runs} (load {os.getloadavg()[0]:.1f}):")
    for name, runs in times.items():
        median = statistics.median(runs)
        print(f"  {name:<12} {median:6.2f} s   kelvra-run / {name} {ours / median:.2f}   "
              f"runs {' '.join(f'{t:.2f}' for t in runs)}")


if __name__ == "__main__":
    main()
