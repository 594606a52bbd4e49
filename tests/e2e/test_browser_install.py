"""`kelvra-run browser install|path|status|uninstall` against a local release mirror."""
from __future__ import annotations

import contextlib
import os
import re
import signal
import stat
import subprocess
import threading
import zipfile

import pytest

import archives
import checks
import procs
import runner
from browser_support import (ASSET, PIN, VERSION_LINE, browser_mirror, browser_user,  # noqa: F401
                             fixture_browser, write_release)

NOT_INSTALLED = "kelvra-run: browser not installed (run: kelvra-run browser install)"


def test_install_downloads_verifies_runs_and_stamps(browser_user, fixture_browser, browser_mirror):
    res = browser_user.run("browser", "install")
    assert res.rc == 0, str(res)
    size = checks.human_bytes(len(fixture_browser))
    checks.assert_in_order(res.lines, [
        r"browser: installing Lightpanda 1\.0\.0 for linux-x64",
        "  " + browser_mirror.url(ASSET),
        # The closing line continues the last progress line, as the runtime download's does.
        rf"  100\.0%  {size} / {size}  .*/s  eta 0sbrowser: downloaded {size} in {checks.DURATION}",
        "browser: sha256 verified",
        f"browser: {VERSION_LINE}",
        f"browser: installed to {browser_user.exe}",
    ])
    assert browser_user.exe.read_bytes() == fixture_browser
    assert stat.S_IMODE(browser_user.exe.stat().st_mode) == 0o755
    assert browser_user.stamp.read_text() == PIN + "\n"
    assert stat.S_IMODE(browser_user.stamp.stat().st_mode) == 0o644
    assert browser_user.leftovers() == []

    again = browser_user.run("browser", "install")
    assert again.rc == 0 and again.out == f"browser: already installed ({browser_user.exe})\n"
    assert browser_mirror.count(ASSET) == 1

    forced = browser_user.run("browser", "install", "--verbose", "-f")
    assert forced.rc == 0 and "browser: sha256 verified" in forced.out, str(forced)
    assert browser_mirror.count(ASSET) == 2


@pytest.mark.parametrize("stamp, downloads, exe_there", [
    (None, 1, True),                            # executable without a stamp: reinstalled
    ("linux-x64 0.9.0\n", 1, True),             # another version
    ("linux-arm64 1.0.0\n", 1, True),           # another platform
    ("  linux-x64 1.0.0  \r\n", 0, True),       # white space around the stamp still matches
    ("linux-x64 1.0.0\n", 1, False),            # the stamp without the executable it stands for
])
def test_install_skips_only_for_a_matching_stamp(browser_user, browser_mirror, stamp, downloads, exe_there):
    browser_user.install()
    browser_user.stamp.unlink()
    if not exe_there:
        browser_user.exe.unlink()
    if stamp is not None:
        browser_user.stamp.write_text(stamp)
    res = browser_user.run("browser", "install")
    assert res.rc == 0, str(res)
    assert browser_mirror.count(ASSET) == 1 + downloads
    assert browser_user.stamp.read_text().strip() == PIN
    assert browser_user.exe.is_file()


@pytest.mark.parametrize("case", ["size", "digest", "truncated", "http 404"])
def test_a_bad_download_leaves_no_temporary_file_and_the_earlier_install_intact(
        browser_user, browser_mirror, fixture_browser, tmp_path, case):
    browser_user.install()
    before = browser_user.exe.read_bytes()
    stamp = browser_user.stamp.read_text()
    bad = fixture_browser + b"tampered"
    browser_mirror.files[ASSET] = bad
    expected = {
        "size": f"kelvra-run: size mismatch: got {len(bad)}, expected {len(fixture_browser)}",
        "digest": f"kelvra-run: sha256 mismatch: got {archives.sha256_bytes(bad)}, want {archives.sha256_bytes(fixture_browser)}",
        "truncated": "kelvra-run: download interrupted: ",
        "http 404": "kelvra-run: download failed: HTTP 404 Not Found",
    }[case]
    if case == "digest":
        write_release(browser_user.release, browser_mirror.url(ASSET), fixture_browser, size=len(bad))
    if case == "truncated":
        browser_mirror.files[ASSET] = fixture_browser
        browser_mirror.knobs.truncate_to = len(fixture_browser) // 2
    if case == "http 404":
        write_release(browser_user.release, browser_mirror.url("/missing"), fixture_browser)
    res = browser_user.run("browser", "install", "--force")
    assert res.rc == 1, str(res)
    assert res.err.startswith(expected), str(res)
    assert browser_user.leftovers() == []
    assert browser_user.exe.read_bytes() == before
    assert browser_user.stamp.read_text() == stamp


@pytest.mark.parametrize("asset, env, reason", [
    (b"\x7fELF garbage that no loader accepts", {}, r"fork/exec .*lightpanda: Exec format error \(\)"),
    (None, {"FIXTURE_BROWSER_VERSION_EXIT": "3"}, r"exit status 3 \(fixture browser: version check failed\)"),
])
def test_a_binary_that_fails_to_run_stays_unstamped(browser_user, browser_mirror, fixture_browser,
                                                    asset, env, reason):
    data = asset if asset is not None else fixture_browser
    browser_mirror.files[ASSET] = data
    write_release(browser_user.release, browser_mirror.url(ASSET), data)
    res = browser_user.run("browser", "install", env=env)
    assert res.rc == 1, str(res)
    assert res.err.startswith("kelvra-run: installed binary failed to run: "), str(res)
    assert re.search(reason, res.err), str(res)
    assert browser_user.exe.read_bytes() == data
    assert not browser_user.stamp.exists()
    path = browser_user.run("browser", "path")
    assert (path.rc, path.out) == (0, f"{browser_user.exe}\n")


def test_path_status_and_uninstall_with_and_without_an_install(browser_user, fixture_browser):
    path = browser_user.run("browser", "path")
    assert (path.rc, path.out, path.err.strip()) == (1, "", NOT_INSTALLED)
    status = browser_user.run("browser", "status")
    assert status.rc == 0
    assert status.out == (
        "browser:     Lightpanda 1.0.0 (linux-x64)\n"
        f"install dir: {browser_user.dir}\n"
        "binary:      not installed (run: kelvra-run browser install)\n")

    browser_user.install()
    status = browser_user.run("browser", "status")
    assert status.rc == 0
    assert status.out == (
        "browser:     Lightpanda 1.0.0 (linux-x64)\n"
        f"install dir: {browser_user.dir}\n"
        f"binary:      {browser_user.exe} ({checks.human_bytes(len(fixture_browser))})\n"
        f"version:     {VERSION_LINE}\n"
        f"stamp:       {PIN}\n")

    # The HTTP cache lies outside the browser directory and survives an uninstall.
    cache = browser_user.launcher.home / ".kelvra" / "cache" / "http_cache"
    cache.mkdir(parents=True)
    first = browser_user.run("browser", "uninstall")
    assert (first.rc, first.out) == (0, f"browser: removed {browser_user.dir}\n")
    assert not browser_user.dir.exists() and cache.is_dir()
    second = browser_user.run("browser", "remove")
    assert (second.rc, second.out) == (0, f"browser: not installed ({browser_user.dir})\n")


@pytest.mark.parametrize("doc, error", [
    ('{"url": "http://127.0.0.1:1/x", "size": 1, "version": "1.0.0", "sha256": "abc"}',
     'sha256 "abc" is not 64 hexadecimal digits'),
    ('{"url": "ftp://127.0.0.1/x", "version": "1.0.0", "sha256": "' + "a" * 64 + '"}',
     'url "ftp://127.0.0.1/x" is not an http, https or file URL'),
    ('{"url": "file:///x", "version": "1.0.0", "sha256": "' + "a" * 64 + '", "binary": "../evil"}',
     'binary "../evil" is not a plain file name'),
    ('{"url": "file:///x", "version": "1.0.0", "sha256": "' + "a" * 64 + '", "key": "darwin-arm64"}',
     'key "darwin-arm64" does not name this platform "linux-x64"'),
    ("[1, 2]", "the document is not a JSON object"),
])
def test_an_invalid_release_file_is_refused(browser_user, doc, error):
    browser_user.release.write_text(doc)
    for command in ("install", "path", "status"):
        res = browser_user.run("browser", command)
        assert res.rc == 1, str(res)
        assert res.err == f"kelvra-run: browser release {browser_user.release}: {error}\n", str(res)
    assert not browser_user.dir.exists()


@pytest.mark.parametrize("archive", [False, True])
def test_a_file_url_release_installs_offline(browser_user, fixture_browser, tmp_path, archive):
    asset = tmp_path / "offline" / ("lightpanda.zip" if archive else "lightpanda")
    asset.parent.mkdir()
    if archive:
        with zipfile.ZipFile(asset, "w") as z:
            z.writestr("lightpanda-1.0.0/", "")
            z.writestr("lightpanda-1.0.0/lightpanda", fixture_browser)
            z.writestr("lightpanda-1.0.0/LICENSE", "license text")
    else:
        asset.write_bytes(fixture_browser)
    write_release(browser_user.release, asset.as_uri(), asset.read_bytes(), archive=archive)
    res = browser_user.run("browser", "install")
    assert res.rc == 0, str(res)
    assert f"browser: {VERSION_LINE}" in res.out.splitlines()
    assert browser_user.exe.read_bytes() == fixture_browser
    assert stat.S_IMODE(browser_user.exe.stat().st_mode) == 0o755
    if archive:
        assert (browser_user.dir / "LICENSE").read_text() == "license text"
        assert stat.S_IMODE((browser_user.dir / "LICENSE").stat().st_mode) == 0o644
    assert browser_user.leftovers() == []


def test_unknown_subcommands_and_the_help(browser_user):
    help_text = browser_user.run("browser").out
    assert help_text.startswith("kelvra-run browser - manage the headless browser kelvra drives over CDP\n")
    assert help_text.endswith(f"\nInstalled to: {browser_user.dir}\n")
    for word in ("-h", "help", "--help"):
        assert browser_user.run("browser", word).out == help_text
    res = browser_user.run("browser", "Install")
    assert (res.rc, res.err, res.out) == (2, 'kelvra-run: unknown browser subcommand "Install"\n', help_text)


# A Ctrl-C, and a hang-up (the terminal closed), which ends an install the same way.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_an_interrupt_during_a_stalled_download_keeps_the_earlier_install(browser_user, browser_mirror,
                                                                          fixture_browser, sig):
    browser_user.install()
    before = browser_user.exe.read_bytes()
    browser_mirror.knobs.stall_after = len(fixture_browser) // 3
    proc = browser_user.start("browser", "install", "--force")
    try:
        procs.wait_for(lambda: any(p.stat().st_size > 0 for p in browser_user.dir.glob(".download-*")),
                       timeout=30, what="the download to begin")
        os.killpg(proc.pid, sig)
        # Well before the server's stall limit (60 s): the launcher does not wait for it.
        rc, out, err = runner.finish(proc, timeout=20)
    finally:
        procs.kill_group(proc)
    assert rc == 130, err
    assert err.startswith("kelvra-run: download interrupted: "), err
    assert browser_user.leftovers() == []
    assert browser_user.exe.read_bytes() == before
    assert browser_user.stamp.read_text() == PIN + "\n"


def test_concurrent_forced_installs_all_succeed(browser_user):
    # Each install runs the executable that another may have just renamed into place:
    # it must be runnable from the moment it has its name, which a watcher checks too.
    browser_user.install()
    env = browser_user.launcher.env(browser_user._env(None))
    seen_modes, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            with contextlib.suppress(FileNotFoundError):
                seen_modes.add(stat.S_IMODE(os.stat(browser_user.exe).st_mode))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(4):
            installs = [subprocess.Popen([str(browser_user.launcher.binary), "browser", "install", "--force"],
                                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True) for _ in range(5)]
            for p in installs:
                out, err = p.communicate(timeout=60)
                assert p.returncode == 0, out + err
    finally:
        done.set()
        watcher.join()
    assert seen_modes == {0o755}, [oct(m) for m in seen_modes]
    assert browser_user.leftovers() == []
