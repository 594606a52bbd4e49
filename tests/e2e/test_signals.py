"""Exit statuses of the application and what the launcher does with signals."""
from __future__ import annotations

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

import checks
import procs
import runner


# The launcher's grace period between asking its child to stop and killing it.
GRACE = 5.0


def start_sleeper(user: runner.Launcher, tmp_path, terminal: bool = False, **env) -> tuple:
    """Starts the application sleeping; with `terminal`, on a pty of its own (see ctrl_c)."""
    pidfile = tmp_path / "kelvra.pid"
    env = {"KELVRA_TEST_SLEEP": "120", "KELVRA_TEST_PIDFILE": str(pidfile), **{k: str(v) for k, v in env.items()}}
    if terminal:
        proc, master = runner.start_on_terminal(user, "sleep", env=env)
        proc.terminal = master
    else:
        proc = user.start("sleep", env=env)
    try:
        procs.wait_for(lambda: pidfile.exists() or proc.poll() is not None, timeout=90, what="kelvra to start")
    except AssertionError:
        procs.kill_group(proc)
        raise
    if proc.poll() is not None:
        rc, out, err = runner.finish(proc)
        raise AssertionError(f"launcher ended early ({rc}):\n{out}\n{err}")
    return proc, int(pidfile.read_text())


@pytest.fixture
def cleanup():
    started = []
    yield started.append
    for p in started:
        procs.kill_group(p)
        procs.wait_exit(p)
        if hasattr(p, "terminal"):
            os.close(p.terminal)


def ctrl_c(proc) -> None:
    """Types Ctrl-C on the launcher's terminal: the kernel signals its foreground group.

    Returns once the terminal has echoed "^C", which it does after sending the signal.
    """
    os.write(proc.terminal, b"\x03")
    seen = b""
    deadline = time.monotonic() + 10
    while b"^C" not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"the terminal did not echo Ctrl-C: {seen!r}"
        if select.select([proc.terminal], [], [], left)[0]:
            seen += os.read(proc.terminal, 1024)


@pytest.mark.parametrize("status", [0, 3, 42, 255])
def test_application_exit_status_is_the_launchers(provisioned, status):
    res = provisioned.run("go", env={"KELVRA_TEST_EXIT": str(status)})
    assert res.rc == status, res
    assert checks.kelvra_report(res.out)["args"] == ["go"]


def test_application_inherits_the_environment(provisioned):
    res = provisioned.run("go", env={"KELVRA_TEST_VAR": "a b=c"})
    assert checks.kelvra_report(res.out)["env"]["KELVRA_TEST_VAR"] == "a b=c"


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_child_killed_from_outside_gives_255(provisioned, tmp_path, cleanup, sig):
    proc, child = start_sleeper(provisioned, tmp_path)
    cleanup(proc)
    os.kill(child, sig)
    rc, out, err = runner.finish(proc)
    assert rc == 255, (out, err)


@pytest.mark.parametrize("child_mode, expected", [
    ("default", 130),           # the terminal's SIGINT ends the child itself
    ("cleans-up", 130),         # its KeyboardInterrupt handling runs to the end, undisturbed
    ("ignores-int", 130),       # SIGKILL after the grace period ends it
    ("ignores-term", 130),      # likewise
])
def test_ctrl_c_while_the_application_runs(provisioned, tmp_path, cleanup, child_mode, expected):
    env = {"default": {}, "cleans-up": {"KELVRA_TEST_INT_CLEANUP": 1},
           "ignores-int": {"KELVRA_TEST_IGNORE_INT": 1},
           "ignores-term": {"KELVRA_TEST_IGNORE_INT": 1, "KELVRA_TEST_IGNORE_TERM": 1}}[child_mode]
    proc, child = start_sleeper(provisioned, tmp_path, terminal=True, **env)
    cleanup(proc)
    ctrl_c(proc)
    rc, out, err = runner.finish(proc, timeout=60)
    assert rc == expected, (out, err)
    procs.wait_for(lambda: not procs.pid_alive(child), timeout=10, what="the application to be gone")
    if child_mode == "cleans-up":
        assert "KELVRA-CLEANUP-START" in out and "KELVRA-CLEANUP-DONE" in out, out


def test_second_ctrl_c_kills_at_once(provisioned, tmp_path, cleanup):
    proc, child = start_sleeper(provisioned, tmp_path, terminal=True, KELVRA_TEST_IGNORE_INT=1,
                                KELVRA_TEST_IGNORE_TERM=1)
    cleanup(proc)
    first = time.monotonic()
    ctrl_c(proc)
    # Two signals pending at once would count as one.
    procs.wait_for(lambda: not procs.signal_pending(proc.pid, signal.SIGINT), timeout=GRACE,
                   what="the launcher to take the first Ctrl-C")
    # Inside the grace period the stubborn child is still there.
    assert procs.pid_alive(child) and proc.poll() is None
    ctrl_c(proc)
    rc, out, err = runner.finish(proc)
    assert rc == 130, (out, err)
    assert time.monotonic() - first < GRACE, "the child lived until the grace period ended"
    procs.wait_for(lambda: not procs.pid_alive(child), timeout=10, what="the application to be gone")


@pytest.mark.parametrize("child_mode, expected", [
    ("default", 130),      # the SIGTERM passed on ends it
    ("term-exit0", 0),     # it ends cleanly with 0 on that SIGTERM
])
def test_sigterm_to_the_launcher_is_passed_on(provisioned, tmp_path, cleanup, child_mode, expected):
    env = {"default": {}, "term-exit0": {"KELVRA_TEST_TERM_EXIT0": 1}}[child_mode]
    proc, child = start_sleeper(provisioned, tmp_path, **env)
    cleanup(proc)
    sent = time.monotonic()
    os.kill(proc.pid, signal.SIGTERM)  # the launcher alone, as a service manager would
    rc, out, err = runner.finish(proc)
    assert rc == expected, (out, err)
    assert time.monotonic() - sent < GRACE, "the child lived until the grace period ended"
    procs.wait_for(lambda: not procs.pid_alive(child), timeout=10, what="the application to be gone")
    if child_mode == "term-exit0":
        assert "KELVRA-TERM" in out


@pytest.mark.parametrize("child_mode", ["default", "cleans-up"])
def test_sigint_sent_to_the_launcher_alone_is_passed_on(provisioned, tmp_path, cleanup, child_mode):
    # A supervisor's, a container stop's or a user's `kill -INT`: no terminal told the
    # child, so the launcher must, at once and as SIGINT (not SIGKILL after the grace).
    env = {"default": {}, "cleans-up": {"KELVRA_TEST_INT_CLEANUP": 1}}[child_mode]
    proc, child = start_sleeper(provisioned, tmp_path, **env)
    cleanup(proc)
    sent = time.monotonic()
    os.kill(proc.pid, signal.SIGINT)
    rc, out, err = runner.finish(proc, timeout=60)
    assert rc == 130, (out, err)
    assert time.monotonic() - sent < GRACE, "the child lived until the grace period ended"
    if child_mode == "cleans-up":
        assert "KELVRA-CLEANUP-START" in out and "KELVRA-CLEANUP-DONE" in out, out
    procs.wait_for(lambda: not procs.pid_alive(child), timeout=10, what="the application to be gone")



@pytest.mark.parametrize("target", ["launcher", "group"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_stop_signal_reaches_the_application_once(provisioned, tmp_path, cleanup, target, sig):
    # The application shares the launcher's process group: a signal to the group
    # (`kill -- -PGID`, timeout) reaches it directly and must not be passed on as well;
    # one to the launcher alone reaches it only through the launcher. A server would
    # take a second SIGTERM as "stop now" and skip its clean shutdown.
    log = tmp_path / "stops.log"
    proc, child = start_sleeper(provisioned, tmp_path, KELVRA_TEST_STOP_LOG=log)
    cleanup(proc)
    if target == "group":
        # A run becomes a long one a moment after the start; from then on the launcher
        # keeps a helper in its group that tells group signals apart.
        procs.wait_for(lambda: procs.helpers_of(proc.pid), timeout=30, what="the launcher's signal helper")
        # The launcher is held until the application has taken the group's copy, so
        # that a copy passed on could not merge with it into one delivery.
        os.kill(proc.pid, signal.SIGSTOP)
        os.killpg(proc.pid, sig)  # the launcher leads its group here
        procs.wait_for(lambda: log.exists() and log.read_text(), timeout=30, what="the application to hear it")
        os.kill(proc.pid, signal.SIGCONT)
    else:
        os.kill(proc.pid, sig)
    rc, out, err = runner.finish(proc, timeout=60)
    assert log.read_text().split() == [sig.name], (out, err)
    assert rc == 0, (out, err)


@pytest.mark.parametrize("how", ["name", "command line"])
def test_a_signal_to_every_kelvra_run_process_reaches_the_application(provisioned, tmp_path, cleanup, how):
    # `pkill -x kelvra-run` or `pkill -f 'kelvra-run sleep'` (here only in this launcher's
    # session): the group-signal helper must not pass for a second launcher, by its name
    # or by its command line, or its copy makes the launcher believe the signal went to
    # the whole group and keep it from the application.
    log = tmp_path / "stops.log"
    proc, child = start_sleeper(provisioned, tmp_path, KELVRA_TEST_STOP_LOG=log)
    cleanup(proc)
    helpers = procs.helpers_of(proc.pid)
    assert helpers, "the group-signal helper runs from the application's start"
    match = ["-x", "kelvra-run"] if how == "name" else ["-f", f"{provisioned.binary} sleep"]
    found = subprocess.run(["pgrep", "-s", str(proc.pid), *match], capture_output=True, text=True, timeout=10)
    assert found.stdout.split() == [str(proc.pid)], f"pgrep {match} finds more than the launcher"
    sent = time.monotonic()
    subprocess.run(["pkill", "-TERM", "-s", str(proc.pid), *match], check=True, timeout=10)
    rc, out, err = runner.finish(proc, timeout=60)
    assert log.read_text().split() == ["SIGTERM"], (out, err)
    assert time.monotonic() - sent < GRACE, "the application only ended when the grace period did"
    assert rc == 0, (out, err)


def test_a_hang_up_sent_to_the_launcher_alone_ends_the_application(provisioned, tmp_path, cleanup):
    # Treated like SIGTERM: passed on, not the launcher's own end with the child left running.
    proc, child = start_sleeper(provisioned, tmp_path)
    cleanup(proc)
    os.kill(proc.pid, signal.SIGHUP)
    rc, out, err = runner.finish(proc, timeout=60)
    assert rc == 130, (rc, out, err)
    procs.wait_for(lambda: not procs.pid_alive(child), timeout=10, what="the application to be gone")
