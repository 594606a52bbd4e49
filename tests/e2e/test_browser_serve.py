"""`kelvra-run browser serve`: flags, the readiness probe, the hint line and interrupts."""
from __future__ import annotations

import os
import re
import signal
import time

import pytest

import procs
import runner
from browser_support import (browser_mirror, browser_user, expected_serve_args,  # noqa: F401
                             fixture_browser, kill_quietly, wait_gone)


def started_browser(user) -> tuple[int, list[str]]:
    runs = procs.wait_for(user.started, timeout=30, what="the fixture browser to start")
    assert len(runs) == 1, runs
    return runs[0]


def assert_interrupted(proc, pid: int) -> None:
    """After a stop signal: the launcher exits 130 and its browser is gone."""
    rc, _, err = runner.finish(proc, timeout=30)
    assert rc == 130, err
    assert wait_gone(pid)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_serve_installs_picks_a_port_forwards_flags_and_ends_on_ctrl_c(browser_user, host):
    proc = browser_user.start("browser", "serve", "--host", host, "--port", "0", "--foo", "bar", "-x")
    try:
        seen = procs.read_until(proc.stdout, r"point kelvra at it", timeout=60)
        pid, args = started_browser(browser_user)
        port = int(args[4])
        assert args == expected_serve_args(host, port, browser_user.launcher.home) + ["--foo", "bar", "-x"]
        url_host = f"[{host}]" if ":" in host else host
        assert seen[-2:] == [
            f"browser: CDP endpoint ready at http://{url_host}:{port}\n",
            f"browser: point kelvra at it with KELVRA_BROWSER_HOST={host} KELVRA_BROWSER_PORT={port}\n",
        ]
        assert "browser: installed to " in "".join(seen)  # not installed yet: serve installed it first
        os.killpg(proc.pid, signal.SIGINT)  # the terminal's Ctrl-C reaches the whole group
        assert_interrupted(proc, pid)
    finally:
        procs.kill_group(proc)


def test_an_endpoint_answering_404_is_ready_and_sigterm_ends_the_browser(browser_user):
    browser_user.install()
    proc = browser_user.start("browser", "serve", "--port=0", env={"FIXTURE_BROWSER_MODE": "404"})
    try:
        seen = procs.read_until(proc.stdout, r"point kelvra at it", timeout=30)
        assert any(line.startswith("browser: CDP endpoint ready at http://127.0.0.1:") for line in seen), seen
        pid, _ = started_browser(browser_user)
        proc.send_signal(signal.SIGTERM)  # to the launcher alone: it passes the signal on
        assert_interrupted(proc, pid)
    finally:
        procs.kill_group(proc)


def test_a_browser_that_never_answers_gets_a_warning_and_the_launcher_keeps_waiting(browser_user):
    browser_user.install()
    start = time.monotonic()
    proc = browser_user.start("browser", "serve", "--port", "0", env={"FIXTURE_BROWSER_MODE": "mute"})
    try:
        warning = procs.read_until(proc.stderr, r"warning", timeout=60)
        waited = time.monotonic() - start
        pid, args = started_browser(browser_user)
        port = int(args[4])
        assert warning == [f"kelvra-run: warning: CDP endpoint http://127.0.0.1:{port}/json/version "
                           "did not become ready within 15s\n"]
        assert waited >= 14.5
        procs.read_until(proc.stdout, rf"KELVRA_BROWSER_PORT={port}$", timeout=10)
        time.sleep(0.5)
        assert proc.poll() is None and procs.pid_alive(pid)
        proc.send_signal(signal.SIGTERM)
        assert_interrupted(proc, pid)
    finally:
        procs.kill_group(proc)
        for pid, _ in browser_user.started():
            kill_quietly(pid)


# (fixture mode, the launcher's status, its error output)
EARLY_EXITS = [
    ("exit:3", 3, "kelvra-run: browser exited before its CDP endpoint was ready (exit status 3)\n"),
    ("signal:9", 255, "kelvra-run: browser exited before its CDP endpoint was ready (signal: killed)\n"),
    ("exit:0", 0, ""),  # it chose to stop (its own help, say): nothing went wrong
]


@pytest.mark.parametrize("mode, rc, err", EARLY_EXITS)
def test_a_browser_that_exits_at_once_ends_the_wait_for_its_endpoint(browser_user, mode, rc, err):
    browser_user.install()
    # Bounded well below the 15 s that the endpoint is given while the browser runs.
    res = browser_user.run("browser", "serve", "--port", "0", env={"FIXTURE_BROWSER_MODE": mode}, timeout=10)
    assert (res.rc, res.err) == (rc, err), str(res)
    assert "browser: " not in res.out, str(res)  # neither "ready" nor the hint: nothing serves
    assert len(browser_user.started()) == 1


@pytest.mark.parametrize("args, error", [
    (["--port"], "--port requires a value"),
    (["--host"], "--host requires a value"),
    (["--port=abc"], 'invalid port "--port=abc"'),
    (["--port", "abc"], 'invalid port "abc"'),
])
def test_bad_serve_flags_are_usage_errors(browser_user, args, error):
    res = browser_user.run("browser", "serve", *args)
    assert (res.rc, res.err) == (2, f"kelvra-run: {error}\n"), str(res)
    assert browser_user.started() == [] and not browser_user.dir.exists()


def test_serve_reports_a_failed_install(browser_user, browser_mirror):
    browser_mirror.files.clear()
    res = browser_user.run("browser", "serve", "--port", "0")
    assert res.rc == 1, str(res)
    assert res.err == "kelvra-run: download failed: HTTP 404 Not Found\n"
    assert re.search(r"browser: installing Lightpanda", res.out)
