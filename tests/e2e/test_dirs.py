"""Where the launcher keeps things: portable mode, KELVRA_CONFIG_DIR, and the cache command."""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

import archives
import checks
import runner
from scripts.fixtures import servers

CACHE_USAGE = "usage: kelvra-run cache clear   remove all cached kelvra data"


@pytest.fixture
def offline(launcher, fixture_runtime):
    """The manifest points at a dead port: any attempt to provision fails loudly."""
    archives.write_manifest(launcher.manifest, f"http://127.0.0.1:{servers.free_port()}/{archives.ARCHIVE_NAME}",
                     fixture_runtime["size"], fixture_runtime["sha256"])
    return launcher


@pytest.fixture
def app_dir(tmp_path, binary) -> Path:
    """A copy of the binary in a directory of its own."""
    d = tmp_path / "app"
    d.mkdir()
    shutil.copy2(binary, d / "kelvra-run")
    return d


def interpreter_of(user: runner.Launcher, binary: Path | None = None, **env) -> runner.Result:
    return user.run("x", env={"KELVRA_PYTHON_ONLY": "1", **env}, binary=binary)


class TestPortable:
    @pytest.mark.parametrize("marker, kind", [
        (".portable", "file"), ("portable", "dir"), ("portable.txt", "file"), (".kelvra-portable", "file"),
        ("kelvra-portable", "file"), ("kelvra.portable", "dir"),
    ])
    def test_marker_beside_the_binary(self, offline, templates, app_dir, tmp_path, marker, kind):
        (app_dir / marker).mkdir() if kind == "dir" else (app_dir / marker).touch()
        runner.copy_tree(templates["runtime"], app_dir / ".kelvra" / "python-embed")
        res = interpreter_of(offline, app_dir / "kelvra-run", KELVRA_CONFIG_DIR=str(tmp_path / "ignored"))
        assert (res.rc, res.out) == (0, f"{app_dir}/.kelvra/python-embed/python-home/bin/python\n"), res
        res = offline.run("cache", binary=app_dir / "kelvra-run",
                          env={"KELVRA_CONFIG_DIR": str(tmp_path / "ignored")})
        assert res.out.splitlines()[0] == f"cache dir: {app_dir}/.kelvra/cache", res

    @pytest.mark.parametrize("variable, value, portable", [
        ("KELVRA_PORTABLE", " Yes ", True),
        ("KELVRARUN_PORTABLE", "on", True),
        ("PORTABLE", "1", True),
        ("KELVRA_RUN_PORTABLE", "TRUE", True),
        ("KELVRA_PORTABLE", "y", False),
        ("KELVRA_PORTABLE", "0", False),
    ])
    def test_portable_variables(self, offline, templates, app_dir, variable, value, portable):
        runner.copy_tree(templates["runtime"], app_dir / ".kelvra" / "python-embed")
        runner.copy_tree(templates["runtime"], offline.install_dir)
        res = interpreter_of(offline, app_dir / "kelvra-run", **{variable: value})
        root = app_dir / ".kelvra" / "python-embed" if portable else offline.install_dir
        assert (res.rc, res.out) == (0, f"{root}/python-home/bin/python\n"), res

    def test_a_false_variable_does_not_switch_a_marker_off(self, offline, templates, app_dir):
        (app_dir / ".portable").touch()
        runner.copy_tree(templates["runtime"], app_dir / ".kelvra" / "python-embed")
        res = interpreter_of(offline, app_dir / "kelvra-run", KELVRA_PORTABLE="0")
        assert res.out == f"{app_dir}/.kelvra/python-embed/python-home/bin/python\n", res

    @pytest.mark.parametrize("started_by", ["a link to the binary", "a path through a linked directory",
                                            "a relative path"])
    def test_the_binary_is_found_in_its_real_directory(self, offline, templates, app_dir, tmp_path, started_by):
        (app_dir / ".portable").touch()
        runner.copy_tree(templates["runtime"], app_dir / ".kelvra" / "python-embed")
        links = tmp_path / "links"
        links.mkdir()
        (links / "kr").symlink_to(app_dir / "kelvra-run")
        (links / "app").symlink_to(app_dir, target_is_directory=True)
        binary = {"a link to the binary": links / "kr", "a path through a linked directory": links / "app" / "kelvra-run",
                  "a relative path": Path("app") / "kelvra-run"}[started_by]
        res = offline.run("x", env={"KELVRA_PYTHON_ONLY": "1"}, binary=binary, cwd=tmp_path)
        assert res.out == f"{app_dir.resolve()}/.kelvra/python-embed/python-home/bin/python\n", res

    def test_portable_first_run_provisions_beside_the_binary(self, launcher, app_dir):
        res = launcher.run("hello", binary=app_dir / "kelvra-run", env={"KELVRA_PORTABLE": "1"})
        assert res.rc == 0, res
        report = checks.kelvra_report(res.out)
        assert report["executable"] == f"{app_dir}/.kelvra/python-embed/python-home/bin/python"
        assert not launcher.install_dir.exists()


class TestConfigDir:
    def test_config_dir_holds_install_and_cache(self, offline, templates, tmp_path):
        k = tmp_path / "data" / "k"
        runner.copy_tree(templates["kelvra"], k / "python-embed")
        res = interpreter_of(offline, KELVRA_CONFIG_DIR=str(k))
        assert res.out == f"{k}/python-embed/python-home/bin/python\n", res
        res = offline.run("cache", env={"KELVRA_CONFIG_DIR": str(k)})
        assert res.out == f"cache dir: {k}/cache\n{CACHE_USAGE}\n", res
        res = offline.run("go", env={"KELVRA_CONFIG_DIR": str(k)})
        assert res.rc == 0, res
        assert checks.kelvra_report(res.out)["env"]["KELVRA_CONFIG_DIR"] == str(k)

    def test_cache_dir_variable_wins(self, provisioned, tmp_path):
        c = tmp_path / "elsewhere-cache"
        res = provisioned.run("cache", env={"KELVRA_CACHE_DIR": str(c)})
        assert res.out == f"cache dir: {c}\n{CACHE_USAGE}\n", res
        res = provisioned.run("go", env={"KELVRA_CACHE_DIR": str(c)})
        assert checks.kelvra_report(res.out)["env"]["KELVRA_CACHE_DIR"] == str(c)

    def test_application_sees_no_config_variables_unless_set(self, provisioned):
        res = provisioned.run("go")
        env = checks.kelvra_report(res.out)["env"]
        assert env["KELVRA_CONFIG_DIR"] is None and env["KELVRA_CACHE_DIR"] is None


class TestCacheCommand:
    @pytest.mark.parametrize("args", [["cache"], ["cache", "list"], ["cache", "CLEAR"]])
    def test_cache_shows_dir_and_usage(self, provisioned, args):
        res = provisioned.run(*args)
        assert (res.rc, res.out, res.err) == (0, f"cache dir: {provisioned.home}/.kelvra/cache\n{CACHE_USAGE}\n", ""), res

    def test_clear_missing_dir(self, provisioned):
        res = provisioned.run("cache", "clear")
        assert (res.rc, res.out) == (0, f"cache dir: {provisioned.home}/.kelvra/cache (already empty)\n"), res
        assert not (provisioned.home / ".kelvra" / "cache").exists()

    def test_clear_empty_dir(self, provisioned):
        cache = provisioned.home / ".kelvra" / "cache"
        cache.mkdir()
        res = provisioned.run("cache", "clear")
        assert (res.rc, res.out) == (0, f"cleared 0 item(s) from {cache}\n"), res

    def test_clear_removes_entries_but_not_what_links_point_to(self, provisioned, tmp_path):
        cache = provisioned.home / ".kelvra" / "cache"
        (cache / "http_cache" / "deep").mkdir(parents=True)
        (cache / "http_cache" / "deep" / "page").write_text("x")
        (cache / "models.json").write_text("{}")
        outside = tmp_path / "keep"
        outside.mkdir()
        (outside / "precious.txt").write_text("keep me")
        (cache / "link-to-dir").symlink_to(outside)
        (cache / "dangling").symlink_to(tmp_path / "nothing-here")
        res = provisioned.run("cache", "clear")
        assert (res.rc, res.out) == (0, f"cleared 4 item(s) from {cache}\n"), res
        assert cache.is_dir() and list(cache.iterdir()) == []
        assert (outside / "precious.txt").read_text() == "keep me"


class TestInstallTreeSafety:
    def test_directories_are_not_writable_by_others_under_umask_000(self, launcher, mirror):
        old = os.umask(0)
        try:
            res = launcher.run("--version")
        finally:
            os.umask(old)
        assert res.rc == 0, res
        made = [launcher.home / ".kelvra", *[p for p in (launcher.home / ".kelvra").rglob("*")
                                             if p.is_dir() and not p.is_symlink()]]
        assert launcher.install_dir / "python-home" / "bin" in made
        loose = {str(p.relative_to(launcher.home)): oct(p.stat().st_mode & 0o777) for p in made
                 if p.stat().st_mode & 0o022}
        assert loose == {}, "directories others may write to"

    def test_a_colon_in_the_install_path_is_refused_before_any_download(self, launcher, mirror, tmp_path):
        config = tmp_path / "a:b"
        res = launcher.run("hello", env={"KELVRA_CONFIG_DIR": str(config)})
        assert res.rc == 1, res
        assert res.err == (f'kelvra-run: install directory "{config}/python-embed" contains \':\', which Python '
                           "takes for a path separator (PYTHONHOME); set KELVRA_CONFIG_DIR to a directory whose "
                           "path has no ':'\n"), res
        assert mirror.count() == 0
        # The companions need no Python and still run there.
        assert launcher.run("turn", "--help", env={"KELVRA_CONFIG_DIR": str(config)}).rc == 0
