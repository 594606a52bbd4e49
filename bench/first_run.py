#!/usr/bin/env python3
"""First runs, interleaved: kelvra-run against other launchers of the same application.

    python3 bench/first_run.py LAUNCHER [--peer NAME=COMMAND]... [--runs N] [--mirror-port PORT]

Each first run starts in an empty HOME, with every XDG directory inside it, against the
same local mirror (the fixture CPython archive) and the same local package index (the
fixture kelvra wheels), and runs `<launcher> hello` until the application's report line.
The launchers take turns, and the order within a round alternates, so a change in the
machine's load hits all of them alike. Each first run is followed by warm runs in the
same HOME, whose median counts as the round's warm run. Prints each launcher's median wall times with their spread, and the ratios of
kelvra-run's run to the peer's run of the same round (below 1: kelvra-run was faster).

A peer's COMMAND is a shell command run with HOME, XDG_*, KELVRA_ARCHIVE_URL and
PIP_INDEX_URL set; `hello` is appended. A peer with the archive's URL built in (a pyapp
launcher built with PYAPP_DISTRIBUTION_SOURCE) needs the mirror on the port of that URL:
`--mirror-port`. Run the whole bench under `taskset` to choose the cores.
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

# Where a launcher may keep data, caches or settings: all of them inside the run's fresh
# HOME, so no run finds what an earlier one (or the user running the bench) left.
XDG_DIRS = {"XDG_DATA_HOME": ".local/share", "XDG_CACHE_HOME": ".cache", "XDG_CONFIG_HOME": ".config",
            "XDG_STATE_HOME": ".local/state", "XDG_RUNTIME_DIR": ".run"}


def fresh_env(env: dict[str, str], home: Path) -> dict[str, str]:
    env = {k: v for k, v in env.items() if not k.startswith("XDG_")}
    for name, where in XDG_DIRS.items():
        (home / where).mkdir(parents=True, exist_ok=True, mode=0o700)
        env[name] = str(home / where)
    return env


def timed_run(cmd: list[str], env: dict[str, str], cwd: Path) -> float:
    start = time.monotonic()
    res = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=600,
                         stdin=subprocess.DEVNULL)
    took = time.monotonic() - start
    if res.returncode != 0 or "KELVRA {" not in res.stdout:
        raise SystemExit(f"{cmd[0]} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    return took


def spread(values: list[float]) -> str:
    if len(values) < 4:
        return f"min {min(values):.3f} max {max(values):.3f}"
    q = statistics.quantiles(values, n=4)
    return f"quartiles {q[0]:.3f}-{q[2]:.3f}, min {min(values):.3f} max {max(values):.3f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("launcher", type=Path)
    parser.add_argument("--peer", action="append", default=[], help="NAME=COMMAND")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--mirror-port", type=int, default=0, help="serve the archive on this port")
    parser.add_argument("--warm-runs", type=int, default=5, help="warm runs after each first run (their median counts)")
    args = parser.parse_args()

    runtime, wheels = fixtures.build("runtime"), fixtures.build("wheels")
    data = Path(runtime["path"]).read_bytes()
    peers = dict(p.split("=", 1) for p in args.peer)
    names = ["kelvra-run", *peers]
    times: dict[str, list[float]] = {name: [] for name in names}
    warm: dict[str, list[float]] = {name: [] for name in names}
    launcher = args.launcher.resolve()
    with servers.Mirror({"/" + archives.ARCHIVE_NAME: data}, port=args.mirror_port) as mirror, \
            servers.StaticServer(Path(wheels["index"])) as index, tempfile.TemporaryDirectory() as tmp:
        url, index_url = mirror.url("/" + archives.ARCHIVE_NAME), index.url("/simple/")
        manifest = archives.write_manifest(Path(tmp) / "runtime.json", url, runtime["size"], runtime["sha256"])

        def run(name: str, i: int) -> None:
            home = Path(tmp) / f"{name}-{i}"
            user = runner.Launcher(launcher, home, manifest, index_url)
            env = fresh_env(user.env({"KELVRA_ARCHIVE_URL": url}), home)
            cmd = [str(launcher), "hello"] if name == "kelvra-run" else ["sh", "-c", peers[name] + " hello"]
            times[name].append(timed_run(cmd, env, home))
            warm[name].append(statistics.median(timed_run(cmd, env, home) for _ in range(args.warm_runs)))

        for i in range(args.runs):
            for name in names if i % 2 == 0 else names[::-1]:
                run(name, i)

    load = os.getloadavg()[0]
    print(f"{args.runs} rounds on {len(os.sched_getaffinity(0))} cores (load {load:.1f} at the end):")
    for title, runs in (("first run", times), ("warm run", warm)):
        print(f"{title}:")
        report(runs, bool(peers))


def report(times: dict[str, list[float]], peers: bool) -> None:
    ours = times["kelvra-run"]
    for name, runs in times.items():
        print(f"  {name:<12} median {statistics.median(runs):6.3f} s   {spread(runs)}")
    if not peers:
        print("  no peer launcher given (--peer NAME=COMMAND): no comparison")
    for name, runs in times.items():
        if name == "kelvra-run":
            continue
        ratios = [a / b for a, b in zip(ours, runs)]
        print(f"  kelvra-run / {name}: ratio of medians {statistics.median(ours) / statistics.median(runs):.3f}, "
              f"paired ratios median {statistics.median(ratios):.3f} ({spread(ratios)})")
        print(f"    rounds: {' '.join(f'{a:.3f}/{b:.3f}' for a, b in zip(ours, runs))}")


if __name__ == "__main__":
    main()
