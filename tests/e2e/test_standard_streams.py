"""The launcher's own standard streams: full, closed, or a pipe nobody reads."""
from __future__ import annotations

import json
import os
import subprocess

import pytest

from browser_support import (browser_mirror, browser_user, fixture_browser,  # noqa: F401
                             wait_gone)
from runner import run_turn, turn_dir

WRITE_ERROR = "kelvra-run: write error on standard output"


@pytest.mark.parametrize("args", [["secret"], ["secret", "--new"], ["credentials"], ["env"]])
def test_a_turn_command_whose_output_is_lost_fails(binary, turn_env, args):
    assert run_turn(binary, turn_env, "secret").returncode == 0
    state = {"urls": ["turn:127.0.0.1:3478"], "stun_url": "stun:127.0.0.1:3478", "pid": 1}
    (turn_dir(turn_env) / "state.json").write_text(json.dumps(state))
    secret = (turn_dir(turn_env) / "secret").read_text()
    with open("/dev/full", "w") as full:
        res = subprocess.run([str(binary), "turn", *args], env=turn_env, stdout=full, stderr=subprocess.PIPE,
                             text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert res.returncode == 1 and WRITE_ERROR + ": No space left on device" in res.stderr, res.stderr
    # A rotation whose only printout was lost would lock its user out: it does not happen.
    assert (turn_dir(turn_env) / "secret").read_text() == secret


@pytest.mark.parametrize("args", [["--version"], ["help"]])
def test_a_launcher_command_whose_output_is_lost_fails(with_runtime, args):
    with open("/dev/full", "w") as full:
        res = subprocess.run([str(with_runtime.binary), *args], env=with_runtime.env(), stdout=full,
                             stderr=subprocess.PIPE, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert res.returncode == 1 and WRITE_ERROR in res.stderr, res.stderr


# Leaves a mark and says nothing: what happens to the launcher's own start line decides.
MARKER_APP = "import pathlib, sys\npathlib.Path(sys.argv[1]).write_text('ran')\n"


def test_a_closed_pipe_on_stdout_still_runs_the_program_and_ends_the_browser(browser_user, with_runtime, tmp_path):
    browser_user.install()
    app, marker = tmp_path / "app.py", tmp_path / "ran"
    app.write_text(MARKER_APP)
    read_end, write_end = os.pipe()
    os.close(read_end)  # `kelvra-run app.py | true`: nobody reads the launcher's output
    try:
        proc = browser_user.start(str(app), str(marker), stdout=write_end)
    finally:
        os.close(write_end)
    _, err = proc.communicate(timeout=60)
    assert marker.read_text() == "ran", err
    assert proc.returncode == 1 and WRITE_ERROR + ": Broken pipe" in err, err
    assert browser_user.pid_files() == []
    for pid, _ in browser_user.started():
        assert wait_gone(pid, timeout=5), f"browser {pid} still runs"


def test_a_closed_stdout_does_not_let_progress_into_the_launchers_files(browser_user):
    # `kelvra-run browser install >&-`: the first file opened must not become stdout.
    proc = subprocess.run([str(browser_user.launcher.binary), "browser", "install"],
                          env=browser_user.launcher.env(browser_user._env(None)), stdin=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=lambda: os.close(1))
    assert proc.returncode == 0, proc.stderr
    version = subprocess.run([str(browser_user.exe), "version"], capture_output=True, text=True, timeout=10)
    assert version.returncode == 0, version
    for path in browser_user.dir.rglob("*"):
        if path.is_file() and path != browser_user.exe:
            assert b"browser" not in path.read_bytes(), f"progress went into {path}"
