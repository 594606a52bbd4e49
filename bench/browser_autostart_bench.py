#!/usr/bin/env python3
"""What the browser autostart adds to the start of an application run.

    python3 bench/browser_autostart_bench.py [--binary build/kelvra-run] [--runs 10]

Provisions a runtime (the fixture CPython, through a file:// manifest) and the test
`kelvra` package (from the fixture index, through a file:// index URL) into a temporary
config directory, installs the fixture browser (tests/fixtures/fixture_browser.cpp,
built beside the launcher) as the browser release, and then times `kelvra-run hello`
with the autostart on (the browser is started and its endpoint answers before the
application starts) and off (KELVRA_BROWSER_HEADLESS=false), interleaved. The runs
end with the application's exit, after the stop action ended the browser.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from scripts import fixtures  # noqa: E402


def write_json(path: Path, doc: dict) -> Path:
    path.write_text(json.dumps(doc))
    return path


def prepare(binary: Path, work: Path) -> dict[str, str]:
    runtime = fixtures.build("runtime")
    wheels = fixtures.build("wheels")
    browser = binary.parent / "fixtures" / "fixture_browser"
    data = browser.read_bytes()
    manifest = write_json(work / "runtime.json", {
        "version": 1, "python": "3.14.7", "pbs_tag": "20260805",
        "platforms": {"linux-x64": {"kind": "pbs", "arch": "amd64", "url": "file://" + runtime["path"],
                                    "size": runtime["size"], "sha256": runtime["sha256"]}}})
    release = write_json(work / "browser.json", {
        "url": browser.as_uri(), "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
        "version": "1.0.0"})
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVRA", "PIP_", "PYTHON"))}
    env.update(KELVRA_CONFIG_DIR=str(work / "config"), KELVRA_RUNTIME_MANIFEST=str(manifest),
               KELVRA_BROWSER_RELEASE=str(release), PIP_INDEX_URL=Path(wheels["simple"]).as_uri() + "/",
               PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1", PIP_CONFIG_FILE=os.devnull)
    for args in (["hello"], ["browser", "install"]):
        subprocess.run([str(binary), *args], env=env, check=True, capture_output=True, timeout=600)
    return env


def time_run(binary: Path, env: dict[str, str], autostart: bool) -> float:
    run_env = dict(env, KELVRA_BROWSER_HEADLESS="true" if autostart else "false")
    start = time.perf_counter()
    res = subprocess.run([str(binary), "hello"], env=run_env, capture_output=True, text=True, timeout=120)
    elapsed = (time.perf_counter() - start) * 1000
    started = "browser: started Lightpanda on 127.0.0.1:" in res.stdout
    if res.returncode != 0 or started != autostart or '"KELVRA_BROWSER_PORT"' not in res.stdout:
        raise SystemExit(f"unexpected run (autostart {autostart}):\n{res.stdout}\n{res.stderr}")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(REPO / "build" / "kelvra-run"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    binary = Path(args.binary).resolve()
    work = Path(tempfile.mkdtemp(prefix="kelvra-browser-bench-"))
    try:
        env = prepare(binary, work)
        for autostart in (True, False):  # warm-up: page cache, compiled bytecode
            time_run(binary, env, autostart)
        on, off = [], []
        for _ in range(args.runs):
            on.append(time_run(binary, env, True))
            off.append(time_run(binary, env, False))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    m_on, m_off = statistics.median(on), statistics.median(off)
    print(f"runs: {args.runs} each, interleaved")
    print(f"application run, autostart off  median {m_off:8.1f} ms   min {min(off):8.1f} ms")
    print(f"application run, autostart on   median {m_on:8.1f} ms   min {min(on):8.1f} ms")
    print(f"added by the autostart (to a ready endpoint, and the stop): {m_on - m_off:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
