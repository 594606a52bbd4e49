"""The Termux road: system Python, Termux packages through stub pkg and dpkg commands."""
from __future__ import annotations

from pathlib import Path

import pytest


REQUIRED = ["python", "clang", "make", "libxml2", "libxslt", "libjpeg-turbo", "libpng"]


STUBS = {
    "dpkg": '[ "$1" = "-s" ] && [ -e "$STUB_INSTALLED/$2" ] && exit 0\nexit 1\n',
    "pkg": 'echo "$*" >> "$STUB_PKG_LOG"\necho "pkg output"\nexit ${STUB_PKG_EXIT:-0}\n',
    "python3": 'echo "STUB-${0##*/} $*"\n',
    "python": 'echo "STUB-${0##*/} $*"\n',
}


@pytest.fixture(scope="session")
def stub_scripts(tmp_path_factory) -> Path:
    """The stub programs, written once: a test links them into its own PATH directory,
    so nothing is executed right after it was written (which can fail with ETXTBSY)."""
    d = tmp_path_factory.mktemp("termux-stubs")
    for name, body in STUBS.items():
        p = d / name
        p.write_text("#!/bin/sh\n" + body)
        p.chmod(0o755)
    return d


class Termux:
    """A PATH with stub `pkg`, `dpkg` and `python3`, recording what was asked of them."""

    def __init__(self, root: Path, stubs: Path):
        self.stubs = stubs
        self.bin = root / "bin"
        self.installed = root / "installed"
        self.pkg_log = root / "pkg.log"
        self.bin.mkdir(parents=True)
        self.installed.mkdir()
        for name in ("dpkg", "pkg", "python3"):
            self.add(name)

    def add(self, name: str) -> None:
        (self.bin / name).symlink_to(self.stubs / name)

    def install(self, *names: str) -> None:
        for n in names:
            (self.installed / n).touch()

    def env(self, **extra: str) -> dict:
        return {"TERMUX_VERSION": "0.118.0", "PATH": str(self.bin), "STUB_INSTALLED": str(self.installed),
                "STUB_PKG_LOG": str(self.pkg_log), **extra}

    def pkg_calls(self) -> list[str]:
        return self.pkg_log.read_text().splitlines() if self.pkg_log.exists() else []


@pytest.fixture
def termux(tmp_path, stub_scripts) -> Termux:
    return Termux(tmp_path / "termux", stub_scripts)


def test_all_packages_installed(launcher, termux, mirror):
    termux.install(*REQUIRED)
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1"))
    assert (res.rc, res.out, res.err) == (0, f"{termux.bin / 'python3'}\n", ""), res
    assert termux.pkg_calls() == []
    assert mirror.count() == 0
    assert not (launcher.home / ".kelvra").exists(), "the Termux road writes nothing under the install dir"


@pytest.mark.parametrize("missing", [["clang", "libpng"], ["libpng", "python", "make"], REQUIRED])
def test_missing_packages_are_installed_in_order(launcher, termux, missing):
    termux.install(*[p for p in REQUIRED if p not in missing])
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1"))
    in_order = [p for p in REQUIRED if p in missing]
    assert res.rc == 0, res
    assert res.out == (f"Installing Termux packages: {', '.join(in_order)}\n"
                       f"pkg output\n{termux.bin / 'python3'}\n")
    assert termux.pkg_calls() == ["install -y " + " ".join(in_order)]


def test_without_dpkg_every_package_counts_as_missing(launcher, termux):
    (termux.bin / "dpkg").unlink()
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1"))
    assert res.rc == 0, res
    assert termux.pkg_calls() == ["install -y " + " ".join(REQUIRED)]


def test_failing_pkg(launcher, termux):
    termux.install("python")
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1", STUB_PKG_EXIT="3"))
    assert res.rc == 1, res
    assert res.err.startswith("kelvra-run: pkg install failed: "), res
    assert res.err.count("\n") == 1


@pytest.mark.parametrize("interpreters, expected", [
    (["python3", "python"], "python3"),
    (["python"], "python"),
    ([], None),
])
def test_interpreter_lookup(launcher, termux, interpreters, expected):
    termux.install(*REQUIRED)
    (termux.bin / "python3").unlink()
    for name in interpreters:
        termux.add(name)
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1"))
    if expected:
        assert (res.rc, res.out) == (0, f"{termux.bin / expected}\n"), res
    else:
        assert res.rc == 1, res
        assert res.err == "kelvra-run: python not found in Termux PATH (run 'pkg install python')\n"


def test_application_runs_on_the_system_python_without_pip(launcher, termux):
    termux.install(*REQUIRED)
    res = launcher.run("client", "hi", env=termux.env())
    assert res.rc == 0, res
    assert res.out == "STUB-python3 -m kelvra client hi\n"
    assert not (launcher.home / ".kelvra").exists()


def test_termux_is_chosen_by_any_non_empty_value(launcher, termux):
    termux.install(*REQUIRED)
    res = launcher.run("x", env=termux.env(KELVRA_PYTHON_ONLY="1", TERMUX_VERSION="x"))
    assert res.out == f"{termux.bin / 'python3'}\n", res
