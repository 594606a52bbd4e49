"""The fixture browser and its releases, for the browser manager's tests.

The fixture browser (tests/fixtures/fixture_browser.cpp, built beside the launcher)
stands in for Lightpanda: `version` prints a line, `serve --host H --port P` answers
HTTP on H:P. A release of it is a JSON file that KELVRA_BROWSER_RELEASE names,
pointing at a local mirror (or a file:// URL) with the fixture's own size and digest.
"""
from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import time
from dataclasses import dataclass
from pathlib import Path

import archives
import procs
import runner
from scripts.fixtures import servers

PIN = "linux-x64 1.0.0"
VERSION_LINE = "Lightpanda fixture 1.0.0"
USER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/136.0.0.0 Safari/537.36")
PID_FILE = re.compile(r"\.autostart-(\d+)\.pid")


def fixture_browser_path() -> Path:
    return Path(os.environ.get("KELVRA_FIXTURE_BROWSER") or
                runner.binary_path().parent / "fixtures" / "fixture_browser")


def write_release(path: Path, url: str, data: bytes, **overrides) -> Path:
    """A release file for `data` served at `url`; `overrides` replace fields."""
    doc = {"url": url, "size": len(data), "sha256": archives.sha256_bytes(data), "version": "1.0.0"}
    doc.update(overrides)
    path.write_text(json.dumps(doc))
    return path


@dataclass
class BrowserUser:
    """A launcher user with a browser release file and a log of the browsers started."""

    launcher: runner.Launcher
    release: Path
    log: Path

    @property
    def dir(self) -> Path:
        return self.launcher.home / ".kelvra" / "browser"

    @property
    def exe(self) -> Path:
        return self.dir / "lightpanda"

    @property
    def stamp(self) -> Path:
        return self.dir / ".version"

    def leftovers(self) -> list[str]:
        """Temporary downloads left in the browser directory."""
        return sorted(p.name for p in self.dir.glob(".download-*")) if self.dir.exists() else []

    def pid_files(self) -> list[str]:
        return sorted(p.name for p in self.dir.iterdir() if PID_FILE.fullmatch(p.name)) if self.dir.exists() else []

    def started(self) -> list[tuple[int, list[str]]]:
        """(pid, arguments) of every `serve` the fixture browser ran, in order."""
        if not self.log.exists():
            return []
        runs = []
        for line in self.log.read_text().splitlines():
            pid, *args = line.split("\t")
            runs.append((int(pid), args))
        return runs

    def run(self, *args: str, env: dict | None = None, **kw) -> runner.Result:
        return self.launcher.run(*args, env=self._env(env), **kw)

    def start(self, *args: str, env: dict | None = None, **kw):
        return self.launcher.start(*args, env=self._env(env), **kw)

    def _env(self, env: dict | None) -> dict:
        return {"KELVRA_BROWSER_RELEASE": str(self.release), "FIXTURE_BROWSER_LOG": str(self.log), **(env or {})}

    def install(self) -> None:
        res = self.run("browser", "install")
        assert res.rc == 0, str(res)


def expected_serve_args(host: str, port: int, home: Path) -> list[str]:
    return ["serve", "--host", host, "--port", str(port), "--block-private-networks", "--load-resources",
            "iframe", "--http-cache-dir", str(home / ".kelvra" / "cache" / "http_cache"), "--user-agent",
            USER_AGENT]


def kill_quietly(pid: int) -> None:
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def wait_gone(pid: int, timeout: float = 10) -> bool:
    deadline = time.monotonic() + timeout
    while procs.pid_alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


# ---------------------------------------------------------------------------
# Fixtures (imported by the browser test modules)

import pytest  # noqa: E402

ASSET = "/lightpanda-x86_64-linux"


@pytest.fixture(scope="session")
def fixture_browser() -> bytes:
    path = fixture_browser_path()
    if not path.is_file():
        pytest.fail(f"fixture browser not found at {path}: build it first (make build)", pytrace=False)
    return path.read_bytes()


@pytest.fixture
def browser_mirror(fixture_browser):
    m = servers.Mirror({ASSET: fixture_browser})
    yield m
    m.close()


@pytest.fixture
def browser_user(launcher, browser_mirror, fixture_browser, tmp_path) -> BrowserUser:
    release = write_release(tmp_path / "browser-release.json", browser_mirror.url(ASSET), fixture_browser)
    return BrowserUser(launcher, release, tmp_path / "browser-starts.log")
