"""The browser started beside application and script runs, and ended after them."""
from __future__ import annotations

import fcntl
import json
import signal
import subprocess
import time
from pathlib import Path

import pytest

import checks
import procs
import runner
from scripts.fixtures import servers
from browser_support import (browser_mirror, browser_user, fixture_browser, kill_quietly,  # noqa: F401
                             wait_gone)

STARTED = "browser: started Lightpanda on 127.0.0.1:{} (headless)"

# Reports the endpoint it was handed and whether it answers, before and after an
# optional pause (PROBE_SLEEP seconds).
PROBE = '''
import json, os, sys, time, urllib.request

def answer():
    host, port = os.environ.get("KELVRA_BROWSER_HOST"), os.environ.get("KELVRA_BROWSER_PORT")
    if not host:
        return None
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://{host}:{port}/json/version", timeout=5) as r:
            return json.load(r)["Browser"]
    except OSError as e:
        return f"error: {e}"

before = answer()
time.sleep(float(os.environ.get("PROBE_SLEEP", "0")))
print("PROBE " + json.dumps({"host": os.environ.get("KELVRA_BROWSER_HOST"),
                             "port": os.environ.get("KELVRA_BROWSER_PORT"),
                             "args": sys.argv[1:], "before": before, "after": answer()}), flush=True)
'''


def probe_report(out: str) -> dict:
    lines = [line for line in out.splitlines() if line.startswith("PROBE ")]
    assert len(lines) == 1, out
    return json.loads(lines[0][len("PROBE "):])


@pytest.fixture
def probe(browser_user, with_runtime) -> Path:
    path = browser_user.launcher.home / "probe.py"
    path.write_text(PROBE)
    return path


def assert_nothing_left(user) -> None:
    assert user.pid_files() == []
    for pid, _ in user.started():
        assert wait_gone(pid, timeout=5), f"browser {pid} still runs"


# (environment, arguments, whether a browser starts)
RULES = [
    ({}, [], True),
    ({"KELVRA_BROWSER_HEADLESS": " TRUE "}, ["--no-headless"], True),
    ({"KELVRA_BROWSER_HEADLESS": "false"}, [], False),
    ({"KELVRA_BROWSER_HEADLESS": "0"}, [], False),
    ({"KELVRA_BROWSER_HEADLESS": "no"}, [], False),
    ({"KELVRA_BROWSER_HEADLESS": "off"}, [], False),
    ({}, ["--no-headless"], False),
    ({"KELVRA_BROWSER_HEADLESS": ""}, ["x", "--no-headless"], False),
    ({"KELVRA_BROWSER_PORT": "9333", "KELVRA_BROWSER_HEADLESS": "1"}, [], False),
    ({"KELVRA_BROWSER_MODE": "cdp"}, [], True),
    ({"KELVRA_BROWSER_MODE": "CDP"}, [], False),
    ({"KELVRA_BROWSER_MODE": "playwright"}, [], False),
]


def test_the_autostart_rules(browser_user, probe):
    res = browser_user.run(str(probe))
    assert res.rc == 0 and "browser:" not in res.out + res.err, str(res)  # not installed: silent
    browser_user.install()
    for env, args, starts in RULES:
        case = f"env={env} args={args}"
        before = len(browser_user.started())
        res = browser_user.run(str(probe), *args, env=env)
        assert res.rc == 0, f"{case}\n{res}"
        report = probe_report(res.out)
        assert report["args"] == args, case  # --no-headless reaches the program unchanged
        if starts:
            port = int(report["port"])
            assert res.out.splitlines()[0] == STARTED.format(port), f"{case}\n{res}"
            assert report["host"] == "127.0.0.1" and report["before"] == "Lightpanda/fixture", case
            assert len(browser_user.started()) == before + 1, case
        else:
            assert "browser:" not in res.out, f"{case}\n{res}"
            assert report["host"] is None and report["port"] == env.get("KELVRA_BROWSER_PORT"), case
            assert len(browser_user.started()) == before, case
        assert_nothing_left(browser_user)


def test_the_application_gets_the_endpoint_and_modules_do_not(browser_user, provisioned):
    browser_user.install()
    res = browser_user.run("hello", "--no-headless", env={"KELVRA_BROWSER_HEADLESS": "yes"})
    assert res.rc == 0, str(res)
    report = checks.kelvra_report(res.out)
    port = int(report["env"]["KELVRA_BROWSER_PORT"])
    assert report["env"]["KELVRA_BROWSER_HOST"] == "127.0.0.1"
    assert STARTED.format(port) in res.out.splitlines()
    [(pid, args)] = browser_user.started()
    assert args[:5] == ["serve", "--host", "127.0.0.1", "--port", str(port)] and len(args) == 12
    assert_nothing_left(browser_user)

    for road in (["-m", "site"], ["status"], ["--version"]):
        res = browser_user.run(*road)
        assert res.rc == 0 and "started Lightpanda" not in res.out, str(res)
        if road == ["status"]:
            assert f"browser:    {browser_user.exe}" in res.out.splitlines(), str(res)
    assert len(browser_user.started()) == 1


# A browser that runs but never answers is given its 10 s; one that has exited is
# given up at once, so its run is bounded well below that.
@pytest.mark.parametrize("mode, timeout", [("mute", 180), ("exit:3", 8)])
def test_an_endpoint_that_never_answers_is_given_up_silently(browser_user, probe, mode, timeout):
    browser_user.install()
    res = browser_user.run(str(probe), env={"FIXTURE_BROWSER_MODE": mode}, timeout=timeout)
    assert res.rc == 0, str(res)
    assert "browser:" not in res.out + res.err
    assert probe_report(res.out)["host"] is None
    assert len(browser_user.started()) == 1
    assert_nothing_left(browser_user)


def test_stale_pid_files(browser_user, probe, tmp_path):
    browser_user.install()
    d = browser_user.dir
    bystander = subprocess.Popen(["sleep", "60"], start_new_session=True)
    leftover = subprocess.Popen([str(browser_user.exe), "serve", "--host", "127.0.0.1", "--port",
                                 str(servers.free_port())], start_new_session=True, stdout=subprocess.DEVNULL)
    guarded = subprocess.Popen([str(browser_user.exe), "serve", "--host", "127.0.0.1", "--port",
                                str(servers.free_port())], start_new_session=True, stdout=subprocess.DEVNULL)
    dead = subprocess.Popen(["true"])
    dead.wait()
    files = {
        "bystander": (d / f".autostart-{bystander.pid}.pid", f"{bystander.pid}\n"),
        "leftover": (d / f".autostart-{leftover.pid}.pid", f" {leftover.pid} \n"),
        "dead": (d / f".autostart-{dead.pid}.pid", f"{dead.pid}\n"),
        "garbage": (d / ".autostart-1.pid", "abc\n"),
        "guarded": (d / f".autostart-{guarded.pid}.pid", f"{guarded.pid}\n"),
    }
    for path, text in files.values():
        path.write_text(text)
    # A live launcher holds the lock on its browser's pid file.
    with open(files["guarded"][0]) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            res = browser_user.run(str(probe))
            assert res.rc == 0 and probe_report(res.out)["before"] == "Lightpanda/fixture", str(res)
            assert wait_gone(leftover.pid), "the leftover browser was not ended"
            assert procs.pid_alive(bystander.pid), "an unrelated process was killed"
            assert procs.pid_alive(guarded.pid), "another launcher's browser was killed"
            assert browser_user.pid_files() == [files["guarded"][0].name]
        finally:
            for p in (bystander, leftover, guarded):
                kill_quietly(p.pid)
                p.wait(timeout=10)


def test_two_runs_at_once_keep_their_own_browsers(browser_user, probe):
    browser_user.install()
    first = browser_user.start(str(probe), env={"PROBE_SLEEP": "3"})
    second = None
    try:
        procs.read_until(first.stdout, r"started Lightpanda", timeout=30)
        second = browser_user.start(str(probe), env={"PROBE_SLEEP": "1"})
        reports = []
        for proc in (first, second):
            rc, out, err = runner.finish(proc, timeout=60)
            assert rc == 0, err
            reports.append(probe_report(out))
        assert reports[0]["port"] != reports[1]["port"]
        for report in reports:
            assert report["before"] == report["after"] == "Lightpanda/fixture", reports
        assert len(browser_user.started()) == 2
        assert_nothing_left(browser_user)
    finally:
        for proc in (first, second):
            if proc:
                procs.kill_group(proc)
        for pid, _ in browser_user.started():
            kill_quietly(pid)


def test_an_interrupt_while_waiting_for_the_endpoint_ends_the_run(browser_user, probe):
    browser_user.install()
    proc = browser_user.start(str(probe), env={"FIXTURE_BROWSER_MODE": "mute"})
    try:
        procs.wait_for(browser_user.started, timeout=30, what="the fixture browser to start")
        proc.send_signal(signal.SIGTERM)
        # Well within the 10 s the endpoint would otherwise be given.
        rc, out, err = runner.finish(proc, timeout=6)
    finally:
        procs.kill_group(proc)
    assert rc == 130, err
    assert "PROBE" not in out and "browser:" not in out + err
    assert_nothing_left(browser_user)


# A reinstall in between replaces the file the leftover runs: it must still be known.
@pytest.mark.parametrize("reinstalled", [False, True], ids=["as-installed", "reinstalled"])
def test_uninstall_leaves_a_running_applications_browser_alone_and_ends_a_leftover(browser_user, probe, reinstalled):
    browser_user.install()
    proc = browser_user.start(str(probe), env={"PROBE_SLEEP": "120"})
    try:
        procs.read_until(proc.stdout, r"started Lightpanda", timeout=30)
        [(pid, _)] = browser_user.started()
        refused = browser_user.run("browser", "uninstall")
        assert (refused.rc, refused.out) == (1, ""), str(refused)
        assert refused.err == (f"kelvra-run: cannot remove {browser_user.dir}: Lightpanda (pid {pid}) serves a "
                               "running kelvra; try again when that run has ended\n")
        assert procs.pid_alive(pid) and browser_user.exe.is_file() and browser_user.pid_files()

        # The launcher dies without stopping its browser (its whole group, the program
        # and every helper that shares its descriptors and so its lock, is gone): a
        # leftover, ended by the uninstall.
        procs.kill_group(proc)
        proc.wait(timeout=10)
        procs.wait_for(lambda: not procs.group_members(proc.pid), timeout=10, what="the launcher's group to end")
        if reinstalled:
            forced = browser_user.run("browser", "install", "--force")
            assert forced.rc == 0, str(forced)
        removed = browser_user.run("browser", "uninstall")
        assert (removed.rc, removed.out) == (0, f"browser: removed {browser_user.dir}\n"), str(removed)
        assert wait_gone(pid), "the leftover browser still runs"
        assert not browser_user.dir.exists()
    finally:
        procs.kill_group(proc)
        for pid, _ in browser_user.started():
            kill_quietly(pid)
