#!/usr/bin/env python3
"""Warm start of the remote desktop server: the time from starting
`kelvra-run -m remote_desktop` to the first answer of its /api/status, with the
bundle already unpacked and every package installed. For reference the same is
timed for the runtime's interpreter started directly with the bundle environment,
so the difference is what the launcher adds (bundle stamp check, package probe);
the same pair with --help, which imports no server, shows that part more sharply.

    bench/remote_desktop_start.py [--binary build/kelvra-run] [--runs 10]

Runs against the fixture runtime (scripts/fixtures/runtime.py) provisioned in a
temporary home, with the server's packages from the cached local wheelhouse
(scripts/fixtures/wheelhouse.py). Runs alternate between the two commands so
that drift in machine load hits both alike. Everything listens on 127.0.0.1; the
server is given a loopback STUN address.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from scripts import fixtures  # noqa: E402
from scripts.fixtures import servers  # noqa: E402

REQUIREMENTS = ["qrcode", "pynput", "fastapi", "uvicorn", "websockets"]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port: int) -> bool:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=1) as resp:
            return resp.status == 200
    except OSError:
        return False


def time_to_status(argv: list[str], env: dict[str, str], port: int, limit: float = 60) -> float:
    """Seconds from spawning `argv` until /api/status answers; the process group is then interrupted."""
    start = time.monotonic()
    proc = subprocess.Popen(argv + ["--host", "127.0.0.1", "--port", str(port)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        while not answers(port):
            if proc.poll() is not None or time.monotonic() - start > limit:
                raise SystemExit(f"{argv[0]} did not serve (exit {proc.returncode})")
            time.sleep(0.005)
        return time.monotonic() - start
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def time_to_exit(argv: list[str], env: dict[str, str]) -> float:
    start = time.monotonic()
    subprocess.run(argv, env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    return time.monotonic() - start


def report(title: str, times: dict[str, list[float]]) -> None:
    print(title)
    for label, values in times.items():
        ms = sorted(v * 1000 for v in values)
        print(f"  {label:42} median {statistics.median(ms):7.1f} ms   min {ms[0]:7.1f}   max {ms[-1]:7.1f}")
    launcher, direct = (statistics.median(v) for v in times.values())
    print(f"  launcher's share (difference of medians): {(launcher - direct) * 1000:.1f} ms")


def provision(binary: str, work: str) -> tuple[dict[str, str], Path]:
    """A home under `work` with the fixture runtime, the bundle and the server's packages;
    returns the launcher's environment (the server given only a loopback STUN address)
    and the install directory."""
    runtime = fixtures.build("runtime")
    home = Path(work) / "home"
    home.mkdir()
    manifest = Path(work) / "runtime.json"
    manifest.write_text(json.dumps({
        "version": 1, "python": "3.14.7", "pbs_tag": "20260805",
        "platforms": {"linux-x64": {"kind": "pbs", "arch": "amd64", "url": "file://" + runtime["path"],
                                    "size": runtime["size"], "sha256": runtime["sha256"]}}}))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "KELVRA", "RD_"))}
    env.update(HOME=str(home), KELVRA_RUNTIME_MANIFEST=str(manifest), PIP_DISABLE_PIP_VERSION_CHECK="1",
               RD_STUN_URL="stun:127.0.0.1:3478", RD_ICE_SERVERS='[{"urls": ["stun:127.0.0.1:3478"]}]')
    env.pop("DISPLAY", None)
    subprocess.run([binary, "--version"], env=env, check=True, capture_output=True, timeout=300)
    install = home / ".kelvra" / "python-embed"
    python = install / "python-home" / "bin" / "python"

    index = servers.StaticServer(Path(fixtures.build("wheelhouse", "--python", str(python), *REQUIREMENTS)["index"]))
    env["PIP_INDEX_URL"] = index.url("/simple/")
    # The warm-up run unpacks the bundle and installs the packages.
    subprocess.run([binary, "-m", "remote_desktop", "--help"], env=env, check=True,
                   capture_output=True, timeout=900)
    index.close()
    return env, install


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "kelvra-run"))
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvra-rd-bench-") as work:
        env, install = provision(args.binary, work)
        python = install / "python-home" / "bin" / "python"
        direct_env = dict(env, PYTHONHOME=str(install / "python-home"), PYTHONNOUSERSITE="1",
                          PYTHONDONTWRITEBYTECODE="1", PYTHONUTF8="1", PYTHONPATH=str(install / "bundle"))
        commands = {
            "kelvra-run -m remote_desktop": ([args.binary, "-m", "remote_desktop"], env),
            "python -m remote_desktop (direct)": ([str(python), "-m", "remote_desktop"], direct_env),
        }
        serving: dict[str, list[float]] = {label: [] for label in commands}
        helping: dict[str, list[float]] = {label + " --help": [] for label in commands}
        for _ in range(args.runs):
            for label, (argv, run_env) in commands.items():
                serving[label].append(time_to_status(argv, run_env, free_port()))
                helping[label + " --help"].append(time_to_exit(argv + ["--help"], run_env))

    report(f"time to a server answering /api/status, warm, {args.runs} runs each:", serving)
    # Without the server's imports the launcher's own part stands out of the noise.
    report(f"time to the end of --help, warm, {args.runs} runs each:", helping)
    return 0


if __name__ == "__main__":
    sys.exit(main())
