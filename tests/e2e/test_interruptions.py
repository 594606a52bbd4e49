"""A launcher killed in the middle of provisioning, and two first runs at the same time:
the next run must succeed with no manual step."""
from __future__ import annotations

import os
import re
import signal

import pytest

import archives
import checks
import procs
import runner


def assert_recovers(user: runner.Launcher) -> runner.Result:
    res = user.run("after", timeout=240)
    assert res.rc == 0, res
    report = checks.kelvra_report(res.out)
    assert (report["version"], report["args"]) == ("2.0.0", ["after"])
    assert (user.state_dir / ".installed").exists()
    assert not (user.state_dir / "runtime.download").exists()
    return res


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT])
def test_killed_during_download(launcher, mirror, fixture_runtime, sig):
    sent = len(fixture_runtime["bytes"]) // 3
    mirror.knobs.stall_after = sent
    proc = launcher.start("first")
    try:
        # Everything the mirror sent is on disk: the launcher waits for more on the socket.
        part = launcher.state_dir / "runtime.download"
        procs.wait_for(lambda: part.exists() and part.stat().st_size == sent, timeout=120,
                       what="the download to stall")
        # Ctrl-C before the application runs ends the launcher the ordinary way.
        os.killpg(proc.pid, sig)
        assert procs.wait_exit(proc) == -sig
    finally:
        procs.reap(proc)
    mirror.knobs.release.set()
    assert not (launcher.install_dir / "python-home").exists()

    mirror.knobs.stall_after = None
    res = assert_recovers(launcher)
    assert "runtime: downloading CPython" in res.out
    assert mirror.count() == 2


def test_killed_during_extraction(launcher, mirror, bulky_runtime, tmp_path):
    mirror.files["/" + archives.ARCHIVE_NAME] = bulky_runtime["bytes"]
    archives.write_manifest(launcher.manifest, mirror.url("/" + archives.ARCHIVE_NAME), bulky_runtime["size"],
                     bulky_runtime["sha256"])
    proc = launcher.start("first")
    try:
        seen = procs.read_until(proc.stdout, r"runtime: extracting", timeout=120)
        os.killpg(proc.pid, signal.SIGKILL)
        procs.wait_exit(proc)
    finally:
        rest, _ = procs.reap(proc)
    out = "".join(seen) + rest
    assert "runtime: extracted in" not in out, "the kill came too late to interrupt the extraction"
    # An interrupted extraction leaves no interpreter that a later run would trust.
    assert not (launcher.install_dir / "python-home" / "bin" / "python").exists()

    res = assert_recovers(launcher)
    checks.assert_in_order(res.lines, [r"runtime: using cached download .*", "runtime: sha256 verified",
                                  re.escape("runtime: extracting (this can take a minute)..."),
                                  rf"runtime: extracted in {checks.DURATION}"])
    assert mirror.count() == 1
    # Nothing of the interrupted attempt is left beside the python home.
    assert sorted(p.name for p in launcher.install_dir.iterdir() if p.name.startswith(".python-home")) == []


def test_killed_during_package_installation(with_runtime):
    proc = with_runtime.start("first")
    try:
        procs.read_until(proc.stdout, r"Installing kelvra", timeout=120)
        os.killpg(proc.pid, signal.SIGKILL)  # the launcher and pip with it
        procs.wait_exit(proc)
    finally:
        procs.reap(proc)
    assert not (with_runtime.state_dir / ".installed").exists()
    res = assert_recovers(with_runtime)
    assert "Installing kelvra into the Python runtime..." in res.lines


@pytest.mark.parametrize("command", [["hello"], ["-v", "1.5.0", "hello"]])
def test_two_first_runs_at_once(launcher, mirror, command):
    started = [launcher.start(*command) for _ in range(2)]
    results = [runner.finish(p, timeout=240) for p in started]
    for rc, out, err in results:
        assert rc == 0, (out, err)
        assert checks.kelvra_report(out)["args"] == ["hello"]
    combined = "".join(out for _, out, _ in results)
    # Said once, by the launcher that waited; never by the one that held the lock first.
    assert len(checks.WAITING_LINE.findall(combined)) == 1, combined
    assert mirror.count() == 1, "both launchers downloaded the runtime"
    assert combined.count("runtime: extracting") == 1
    assert (launcher.state_dir / ".installed").exists()
    if "-v" in command:
        assert (launcher.state_dir / ".kelvra-version").read_text() == "1.5.0\n"
