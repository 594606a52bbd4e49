#!/usr/bin/env python3
"""Prepares a user of `kelvra-run -m remote_desktop` for the browser tests and prints
the environment that names it, as shell assignments:

    eval "$(python3 tests/web/launcher_env.py --binary build/kelvra-run --dir DIR)"

The runtime is the fixture CPython, installed from its archive through a file://
manifest; the server's packages come from the local wheelhouse index (built once from
the Python package index and cached outside the clone). Both are installed here, before
the tests enter their network namespace, by a first `-m remote_desktop --help`.
"""
from __future__ import annotations

import argparse
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from scripts import fixtures  # noqa: E402

REQUIREMENTS = ["qrcode", "pynput", "fastapi", "uvicorn", "websockets"]


def run(cmd: list[str], env: dict[str, str] | None = None) -> str:
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=900)
    if res.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    return res.stdout


def build(builder: str, *args: str) -> dict:
    try:
        return fixtures.build(builder, *args)
    except fixtures.FixtureError as e:
        sys.exit(str(e))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--dir", required=True, type=Path)
    args = parser.parse_args()

    fixture = build("runtime")
    manifest = args.dir / "runtime.json"
    spec = {"kind": "pbs", "arch": "amd64", "url": "file://" + fixture["path"],
            "size": fixture["size"], "sha256": fixture["sha256"]}
    manifest.write_text(json.dumps({"version": 1, "python": "3.14.7", "pbs_tag": "20260805",
                                    "platforms": {"linux-x64": spec}}))
    env = dict(os.environ, KELVRA_CONFIG_DIR=str(args.dir / "config"), KELVRA_RUNTIME_MANIFEST=str(manifest))
    python = run([args.binary, "python"], dict(env, KELVRA_PYTHON_ONLY="1")).strip().splitlines()[-1]
    index = build("wheelhouse", "--python", python, *REQUIREMENTS)["index"]
    env["PIP_INDEX_URL"] = Path(index, "simple").as_uri() + "/"
    run([args.binary, "-m", "remote_desktop", "--help"], env)
    for key in ("KELVRA_CONFIG_DIR", "KELVRA_RUNTIME_MANIFEST", "PIP_INDEX_URL"):
        print(f"export {key}={shlex.quote(env[key])}")
    print(f"export KELVRA_RUN={shlex.quote(str(Path(args.binary).resolve()))}")
    print("export KELVRA_WEB_SERVER=launcher")


if __name__ == "__main__":
    main()
