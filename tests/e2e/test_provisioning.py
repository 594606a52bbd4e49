"""Provisioning of the CPython runtime: first run, cache and repair, download failures,
manifests, TLS, proxies and file:// URLs."""
from __future__ import annotations

import os
import re
import shutil
import subprocess

import pytest

import archives
import checks
import runner
from scripts.fixtures import servers

VERSION_LINE = f"kelvra-run {runner.LAUNCHER_VERSION} (CPython {archives.CPYTHON_VERSION})\n"
RETRY_LINE = re.compile(r"runtime: .*(retr|attempt)", re.I)


def set_manifest(user: runner.Launcher, url: str, size: int, sha256: str) -> None:
    archives.write_manifest(user.manifest, url, size, sha256)


def dead_url(name: str = archives.ARCHIVE_NAME) -> str:
    return f"http://127.0.0.1:{servers.free_port()}/{name}"


def assert_provisioned_from_download(res: runner.Result, url: str, size: int, declared: int | None = None) -> None:
    shown = checks.human_bytes(declared if declared is not None else size)
    # A manifest without a size says so rather than "0 B".
    listed = checks.human_bytes(size) if size > 0 else "size unknown"
    checks.assert_in_order(res.lines, [
        re.escape(f"runtime: downloading CPython {archives.CPYTHON_VERSION} ({listed})"),
        re.escape(f"  {url}"),
        # The closing message follows the last progress line on the same line.
        rf".*runtime: downloaded {re.escape(shown)} in {checks.DURATION}",
        "runtime: sha256 verified",
        re.escape("runtime: extracting (this can take a minute)..."),
        rf"runtime: extracted in {checks.DURATION}",
    ])


def assert_no_download_left(user: runner.Launcher) -> None:
    assert not (user.state_dir / "runtime.download").exists()


class TestFirstRun:
    def test_first_run_provisions_installs_and_runs_then_second_run_is_silent(self, launcher, mirror,
                                                                               archive_url, fixture_runtime):
        res = launcher.run("hello", "big world")
        assert res.rc == 0, res
        size = fixture_runtime["size"]
        assert_provisioned_from_download(res, archive_url, size)
        checks.assert_in_order(res.lines, [
            re.escape("runtime: extracting (this can take a minute)..."),
            re.escape("Installing kelvra into the Python runtime..."),
            r"kelvra installed in \d+\.\ds",
            r"KELVRA \{.*\}",
        ])
        # The progress display overwrites itself and ends at 100 %.
        assert re.search(r"\r  100\.0%  " + re.escape(f"{checks.human_bytes(size)} / {checks.human_bytes(size)}"), res.out)
        assert "kelvra-run:" not in res.err, res

        report = checks.kelvra_report(res.out)
        assert report["version"] == "2.0.0"
        assert report["args"] == ["hello", "big world"]
        assert report["tiny"] == "1.0.0", "the slim extra was not installed"
        assert report["executable"] == str(launcher.python)
        assert report["env"]["PYTHONHOME"] is None and report["env"]["PYTHONPATH"] is None

        assert mirror.count() == 1
        cached = launcher.state_dir / archives.CACHE_FILE
        assert archives.sha256_file(cached) == fixture_runtime["sha256"]
        assert_no_download_left(launcher)
        assert (launcher.state_dir / ".runtime-ok").read_bytes() == b"ok"
        assert (launcher.state_dir / ".installed").read_bytes() == b"kelvra installed"
        assert not (launcher.state_dir / ".kelvra-version").exists()

        # Second run: the server is gone and nothing is printed but the application's line.
        mirror.close()
        set_manifest(launcher, dead_url(), fixture_runtime["size"], fixture_runtime["sha256"])
        again = launcher.run("again")
        assert again.rc == 0, again
        assert again.out.splitlines() == [line for line in again.out.splitlines() if line.startswith("KELVRA ")]
        assert checks.kelvra_report(again.out)["args"] == ["again"]
        assert again.err == ""

    def test_launcher_script_runs_the_runtime_from_anywhere(self, provisioned, tmp_path):
        script = provisioned.install_dir / "python"
        assert script.read_text() == (
            "#!/bin/sh\n"
            "# kelvra-run launcher for the downloaded CPython runtime.\n"
            'DIR=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)\n'
            'PY="$DIR/python-home/bin/python"\n'
            'export PYTHONHOME="$DIR/python-home"\n'
            "export PYTHONNOUSERSITE=1\n"
            "export PYTHONDONTWRITEBYTECODE=1\n"
            "export PYTHONUTF8=1\n"
            'exec "$PY" "$@"\n')
        assert script.stat().st_mode & 0o777 == 0o755
        moved = tmp_path / "elsewhere"
        shutil.move(str(provisioned.install_dir), moved)
        out = subprocess.run([str(moved / "python"), "-c", "import sys, kelvra; print(sys.prefix)"],
                             capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == str(moved / "python-home")

    def test_size_unknown_and_no_content_length(self, launcher, mirror, archive_url, fixture_runtime):
        mirror.knobs.no_content_length = True
        set_manifest(launcher, archive_url, 0, fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert_provisioned_from_download(res, archive_url, 0, declared=0)
        # Without any total the progress shows only the count.
        shown = re.escape(checks.human_bytes(fixture_runtime["size"]))
        assert re.search(rf"\r  {shown} downloadedruntime: downloaded 0 B in ", res.out), res
        assert not re.search(r"\d%", res.out)
        assert res.out.endswith(VERSION_LINE)

    def test_size_unknown_uses_content_length_for_progress(self, launcher, archive_url, fixture_runtime):
        set_manifest(launcher, archive_url, 0, fixture_runtime["sha256"].upper())
        res = launcher.run("--version")
        assert res.rc == 0, res
        size = fixture_runtime["size"]
        assert_provisioned_from_download(res, archive_url, 0, declared=size)
        assert re.search(r"\r  100\.0%  ", res.out)


class TestCacheAndRepair:
    def test_python_home_deleted_is_repaired_from_the_cache_without_network(self, provisioned, mirror,
                                                                              fixture_runtime):
        assert (provisioned.state_dir / ".runtime-ok").exists()
        shutil.rmtree(provisioned.install_dir / "python-home")
        set_manifest(provisioned, dead_url(), fixture_runtime["size"], fixture_runtime["sha256"])
        res = provisioned.run("hello")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, [
            re.escape(f"runtime: using cached download ({checks.human_bytes(fixture_runtime['size'])})"),
            "runtime: sha256 verified",
            re.escape("runtime: extracting (this can take a minute)..."),
            rf"runtime: extracted in {checks.DURATION}",
            r"KELVRA \{.*\}",
        ])
        assert "runtime: downloading" not in res.out
        assert checks.kelvra_report(res.out)["args"] == ["hello"]
        assert provisioned.python.exists()

    def test_missing_interpreter_is_repaired_keeping_installed_packages(self, provisioned, mirror,
                                                                         fixture_runtime):
        site = next((provisioned.install_dir / "python-home" / "lib").glob("python3.*/site-packages"))
        (site / "usermod.py").write_text("VALUE = 42\n")
        pip = next(site.glob("pip/__init__.py"))
        pip.write_text(pip.read_text() + "# changed by the user\n")
        provisioned.python.unlink()
        set_manifest(provisioned, dead_url(), fixture_runtime["size"], fixture_runtime["sha256"])
        res = provisioned.run("-m", "usermod")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, [
            "runtime: the interpreter is missing; repairing the runtime, keeping installed packages",
            re.escape("runtime: extracting (this can take a minute)..."),
            rf"runtime: extracted in {checks.DURATION}",
        ])
        assert (site / "usermod.py").read_text() == "VALUE = 42\n"
        assert "# changed by the user" not in pip.read_text(), "the archive's files win over the old tree's"
        # kelvra is still installed: the next run starts it without installing.
        again = provisioned.run("hello")
        assert again.rc == 0, again
        assert "Installing" not in again.out
        assert checks.kelvra_report(again.out)["args"] == ["hello"]

    def test_state_dir_deleted_runs_at_once(self, with_runtime, mirror):
        shutil.rmtree(with_runtime.state_dir)
        res = with_runtime.run("--version")
        assert (res.rc, res.out) == (0, VERSION_LINE), res
        assert mirror.count() == 0

    @pytest.mark.parametrize("leftover", ["partial-download", "empty-cache-file"])
    def test_leftovers_do_not_stop_a_download(self, launcher, mirror, archive_url, fixture_runtime, leftover):
        launcher.state_dir.mkdir(parents=True)
        if leftover == "partial-download":
            (launcher.state_dir / "runtime.download").write_bytes(b"half an archive")
        else:
            (launcher.state_dir / archives.CACHE_FILE).write_bytes(b"")
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert_provisioned_from_download(res, archive_url, fixture_runtime["size"])
        assert "using cached download" not in res.out
        assert mirror.count() == 1
        assert_no_download_left(launcher)

    def test_cached_archive_of_wrong_size_is_downloaded_again(self, launcher, mirror, archive_url,
                                                               fixture_runtime):
        launcher.state_dir.mkdir(parents=True)
        (launcher.state_dir / archives.CACHE_FILE).write_bytes(fixture_runtime["bytes"][:1000])
        res = launcher.run("--version")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, ["runtime: cached download incomplete, re-downloading",
                                      r"runtime: downloading CPython .*", "runtime: sha256 verified"])
        assert mirror.count() == 1
        assert archives.sha256_file(launcher.state_dir / archives.CACHE_FILE) == fixture_runtime["sha256"]

    def test_digest_mismatch_deletes_the_cache_and_the_next_run_downloads(self, launcher, mirror, archive_url,
                                                                         fixture_runtime):
        wrong = "ab" * 32
        set_manifest(launcher, archive_url, fixture_runtime["size"], wrong)
        res = launcher.run("--version")
        assert res.rc == 1, res
        assert res.err == f"kelvra-run: sha256 mismatch: got {fixture_runtime['sha256']}, want {wrong}\n"
        assert not (launcher.state_dir / archives.CACHE_FILE).exists()
        assert not (launcher.install_dir / "python-home").exists()
        assert_no_download_left(launcher)

        set_manifest(launcher, archive_url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert_provisioned_from_download(res, archive_url, fixture_runtime["size"])
        assert mirror.count() == 2

    def test_size_mismatch_keeps_the_archive_for_a_corrected_manifest(self, launcher, mirror, archive_url,
                                                                     fixture_runtime):
        size = fixture_runtime["size"]
        set_manifest(launcher, archive_url, size + 1, fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 1, res
        assert res.err == f"kelvra-run: size mismatch: got {size}, expected {size + 1} (update runtime.json)\n"
        assert not (launcher.install_dir / "python-home").exists()

        set_manifest(launcher, archive_url, size, fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert f"runtime: using cached download ({checks.human_bytes(size)})" in res.lines
        assert mirror.count() == 1


class TestDownloadFailures:
    @pytest.mark.parametrize("case, expected, requests", [
        ("missing", r"download failed: HTTP 404 Not Found", 1),
        ("always-503", r"download failed: HTTP 503 Service Unavailable", 3),
        ("truncated", r"download interrupted: .+", None),
        ("refused", r"download failed: .+", 0),
    ])
    def test_failed_download_leaves_nothing_behind(self, launcher, mirror, fixture_runtime, case, expected,
                                                   requests):
        url = mirror.url("/" + archives.ARCHIVE_NAME)
        if case == "missing":
            url = mirror.url("/not-there.tar.gz")
        elif case == "always-503":
            mirror.knobs.fail_times = 100
        elif case == "truncated":
            mirror.knobs.truncate_to = len(fixture_runtime["bytes"]) // 2
        elif case == "refused":
            url = dead_url()
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version", timeout=240)
        assert res.rc == 1, res
        assert re.fullmatch(rf"kelvra-run: {expected}\n", res.err), res
        if requests is not None:
            assert mirror.count() == requests
        assert_no_download_left(launcher)
        assert not [p for p in launcher.state_dir.glob("runtime-*")], "a failed download left a cache file"
        assert not (launcher.install_dir / "python-home").exists()

    def test_two_503_answers_then_success(self, launcher, mirror, archive_url, fixture_runtime):
        mirror.knobs.fail_times = 2
        res = launcher.run("--version", timeout=240)
        assert res.rc == 0, res
        assert mirror.count() == 3
        retries = [line for line in res.lines if RETRY_LINE.search(line)]
        assert len(retries) == 2, res
        assert_provisioned_from_download(res, archive_url, fixture_runtime["size"])


class TestManifest:
    @pytest.mark.parametrize("case, doc, message", [
        ("not-json", '{"version": 1, "platforms": ', None),
        ("empty-platforms", {"version": 1, "platforms": {}}, "{file}: no platforms defined"),
        ("no-platforms", {"version": 1, "python": "3.14.7"}, "{file}: no platforms defined"),
        ("other-platform", "other", 'no runtime in manifest for platform "linux-x64"'),
        ("size-as-string", ("size", "12"), "{file}: platforms.linux-x64.size: expected a number"),
        ("size-past-64-bits", ("size", 1e30),
         "{file}: platforms.linux-x64.size: 1e+30 is not a whole number in the 64-bit range"),
        ("size-with-a-fraction", ("size", 218.5),
         "{file}: platforms.linux-x64.size: 218.5 is not a whole number in the 64-bit range"),
        # Found before the download, not after it on every run.
        ("short-digest", ("sha256", "abc123"), "{file}: platforms.linux-x64.sha256: expected 64 hexadecimal digits"),
    ])
    def test_bad_manifest(self, launcher, mirror, archive_url, fixture_runtime, case, doc, message):
        if doc == "other":
            doc = archives.manifest_doc(archive_url, fixture_runtime["size"], fixture_runtime["sha256"], "linux-arm64")
        elif isinstance(doc, tuple):
            key, value = doc
            doc = archives.manifest_doc(archive_url, fixture_runtime["size"], fixture_runtime["sha256"])
            doc["platforms"]["linux-x64"][key] = value
        archives.write_manifest(launcher.manifest, doc=doc)
        res = launcher.run("--version")
        assert res.rc == 1, res
        assert res.out == ""
        if message:
            assert res.err == f"kelvra-run: {message.format(file=launcher.manifest)}\n"
        else:
            assert res.err.startswith("kelvra-run: ") and res.err.count("\n") == 1, res
        assert mirror.count() == 0
        assert not (launcher.install_dir / "python-home").exists()

    def test_missing_manifest_file(self, launcher, mirror, tmp_path):
        res = launcher.run("--version", env={"KELVRA_RUNTIME_MANIFEST": str(tmp_path / "nope.json")})
        assert res.rc == 1, res
        assert res.err.startswith("kelvra-run: ")
        assert mirror.count() == 0

    def test_file_url(self, launcher, mirror, fixture_runtime):
        url = "file://" + fixture_runtime["path"]
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert f"  {url}" in res.lines
        assert "runtime: sha256 verified" in res.lines
        assert mirror.count() == 0
        cache = launcher.state_dir / ("runtime-" + os.path.basename(fixture_runtime["path"]))
        assert archives.sha256_file(cache) == fixture_runtime["sha256"]

    def test_file_url_to_a_missing_file(self, launcher, tmp_path, fixture_runtime):
        set_manifest(launcher, f"file://{tmp_path}/absent.tar.gz", 0, fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 1, res
        assert res.err.startswith("kelvra-run: download failed: "), res
        assert_no_download_left(launcher)


class TestTLS:
    @pytest.mark.parametrize("trust", ["test-ca", "none", "system-bundle"])
    @pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
    def test_https_mirror(self, launcher, https_mirror, test_ca, fixture_runtime, trust, host):
        url = https_mirror.url("/" + archives.ARCHIVE_NAME, host=host)
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        env = {}
        if trust == "test-ca":
            env["SSL_CERT_FILE"] = str(test_ca.ca_cert)
        elif trust == "system-bundle":
            if not os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
                pytest.skip("no system CA bundle")
            env["SSL_CERT_FILE"] = "/etc/ssl/certs/ca-certificates.crt"
        res = launcher.run("--version", env=env)
        if trust == "test-ca":
            assert res.rc == 0, res
            assert_provisioned_from_download(res, url, fixture_runtime["size"])
        else:
            assert res.rc == 1, res
            assert res.err.startswith("kelvra-run: download failed: "), res
            assert res.err.count("\n") == 1
            assert_no_download_left(launcher)
            assert not (launcher.install_dir / "python-home").exists()


PROXY_HOST = servers.loopback_alias() or "127.0.0.1"


class TestProxies:
    """Requests through tinyproxy; its log shows which ones went through it.

    The mirror is named by a loopback alias when the machine has one, because
    loopback literals and "localhost" are commonly exempt from proxying.
    """

    @pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
    def test_http_url_through_proxy(self, launcher, mirror, start_tinyproxy, fixture_runtime, variable):
        proxy = start_tinyproxy(mirror.port)
        url = mirror.url("/" + archives.ARCHIVE_NAME, host=PROXY_HOST)
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version", env={variable: proxy.url})
        assert res.rc == 0, res
        assert f"GET {url}" in proxy.log_text(), proxy.log_text()
        assert mirror.count() == 1

    @pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy"])
    def test_https_url_through_connect_tunnel(self, launcher, https_mirror, start_tinyproxy, test_ca,
                                              fixture_runtime, variable):
        proxy = start_tinyproxy(https_mirror.port)
        url = https_mirror.url("/" + archives.ARCHIVE_NAME, host=PROXY_HOST)
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version", env={variable: proxy.url, "SSL_CERT_FILE": str(test_ca.ca_cert)})
        assert res.rc == 0, res
        assert f"CONNECT {PROXY_HOST}:{https_mirror.port}" in proxy.log_text(), proxy.log_text()
        assert https_mirror.count() == 1

    @pytest.mark.parametrize("no_proxy", ["NO_PROXY", "no_proxy"])
    def test_no_proxy_bypasses(self, launcher, mirror, start_tinyproxy, fixture_runtime, no_proxy):
        proxy = start_tinyproxy(mirror.port)
        url = mirror.url("/" + archives.ARCHIVE_NAME, host=PROXY_HOST)
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version", env={"HTTP_PROXY": proxy.url, no_proxy: f"example.invalid,{PROXY_HOST}"})
        assert res.rc == 0, res
        assert "Request" not in proxy.log_text() and "GET " not in proxy.log_text()
        assert mirror.count() == 1

    def test_unreachable_proxy_is_used_not_skipped(self, launcher, mirror, fixture_runtime):
        url = mirror.url("/" + archives.ARCHIVE_NAME, host=PROXY_HOST)
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version", env={"HTTP_PROXY": f"http://127.0.0.1:{servers.free_port()}"}, timeout=240)
        assert res.rc == 1, res
        assert res.err.startswith("kelvra-run: download failed: "), res
        assert mirror.count() == 0


def _ipv6_loopback() -> bool:
    import socket
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class TestUrls:
    @pytest.mark.parametrize("status", [301, 302, 307, 308])
    def test_redirect_is_followed_and_the_cache_is_named_by_the_manifest_url(self, launcher, mirror,
                                                                            fixture_runtime, status):
        mirror.redirects["/latest/runtime-alias.tar.gz"] = (status, "/" + archives.ARCHIVE_NAME)
        url = mirror.url("/latest/runtime-alias.tar.gz")
        set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 0, res
        assert_provisioned_from_download(res, url, fixture_runtime["size"])
        assert mirror.count("/" + archives.ARCHIVE_NAME) == 1
        assert archives.sha256_file(launcher.state_dir / "runtime-runtime-alias.tar.gz") == fixture_runtime["sha256"]

    def test_redirect_to_another_server(self, launcher, mirror, fixture_runtime):
        with servers.Mirror({"/store/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]}) as store:
            mirror.redirects["/r.tar.gz"] = (302, store.url("/store/" + archives.ARCHIVE_NAME))
            set_manifest(launcher, mirror.url("/r.tar.gz"), fixture_runtime["size"], fixture_runtime["sha256"])
            res = launcher.run("--version")
            assert res.rc == 0, res
            assert store.count() == 1

    def test_redirect_loop_fails(self, launcher, mirror, fixture_runtime):
        mirror.redirects["/a.tar.gz"] = (302, "/b.tar.gz")
        mirror.redirects["/b.tar.gz"] = (302, "/a.tar.gz")
        set_manifest(launcher, mirror.url("/a.tar.gz"), fixture_runtime["size"], fixture_runtime["sha256"])
        res = launcher.run("--version")
        assert res.rc == 1, res
        assert res.err.startswith("kelvra-run: download failed: "), res
        assert 2 <= mirror.count() <= 50
        assert_no_download_left(launcher)

    @pytest.mark.skipif(not _ipv6_loopback(), reason="no IPv6 loopback here")
    def test_ipv6_literal_url(self, launcher, fixture_runtime):
        with servers.Mirror({"/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]}, host="::1") as m6:
            url = m6.url("/" + archives.ARCHIVE_NAME)
            assert url.startswith("http://[::1]:")
            set_manifest(launcher, url, fixture_runtime["size"], fixture_runtime["sha256"])
            res = launcher.run("--version")
            assert res.rc == 0, res
            assert m6.count() == 1


def test_https_certificate_for_another_name_is_refused(launcher, fixture_runtime, test_ca):
    cert, key = test_ca.issue("wrong-name", names=["wrong.invalid"])
    with servers.Mirror({"/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]}, tls=test_ca.server_context(cert, key)) as m:
        set_manifest(launcher, m.url("/" + archives.ARCHIVE_NAME, host="localhost"), fixture_runtime["size"],
                     fixture_runtime["sha256"])
        res = launcher.run("--version", env={"SSL_CERT_FILE": str(test_ca.ca_cert)})
        assert res.rc == 1, res
        assert res.err.startswith("kelvra-run: download failed: "), res
        assert m.count() == 0, "the request was sent over an unverified connection"
        assert_no_download_left(launcher)
