"""Session fixtures of the end-to-end suite.

The suite runs the built launcher (build/kelvra-run, or $KELVRA_RUN_BINARY) as a
user would, against servers it starts on 127.0.0.1: a mirror serving a real CPython
runtime archive (see scripts/fixtures/runtime.py), a PEP 503 index serving a
test `kelvra` (scripts/fixtures/wheels.py), an HTTPS mirror with a throw-away
CA, and tinyproxy. Each test gets its own HOME; tests that do not exercise the
first run start from a copy of an install directory provisioned once per session
(shared by the xdist workers through a lock).
"""
from __future__ import annotations

import fcntl
import json
import os
import signal
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import archives  # noqa: E402
import certs  # noqa: E402
import checks  # noqa: E402
import runner  # noqa: E402
from scripts import fixtures  # noqa: E402
from scripts.fixtures import servers, wheels as wheel_tools  # noqa: E402

# Fixture builders read the real home's cache, so it is resolved before any test
# replaces HOME for the launcher.
FIXTURE_CACHE = os.environ.get("KELVRA_FIXTURE_CACHE") or str(Path.home() / ".cache" / "kelvra-run-fixtures")


def pytest_configure(config):
    # A shell without job control starts background commands with SIGINT ignored, and
    # an ignored signal stays ignored across exec: every launcher the suite starts would
    # shrug off Ctrl-C. The tests send it as a terminal does to a foreground job, so
    # each test process (the xdist workers too) takes SIGINT back.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _run_builder(builder: str, *args: str) -> dict:
    try:
        return fixtures.build(builder, *args, env=dict(os.environ, KELVRA_FIXTURE_CACHE=FIXTURE_CACHE))
    except fixtures.FixtureError as e:
        pytest.fail(str(e), pytrace=False)


@pytest.fixture(scope="session")
def binary() -> Path:
    path = runner.binary_path()
    if not path.is_file() or not os.access(path, os.X_OK):
        pytest.fail(f"launcher binary not found at {path}: build it first (make build) "
                    "or point KELVRA_RUN_BINARY at one", pytrace=False)
    return path


@pytest.fixture(scope="session")
def fixture_runtime() -> dict:
    """The packed CPython archive: path, size, sha256, python_version, and its bytes."""
    meta = _run_builder("runtime")
    meta["bytes"] = Path(meta["path"]).read_bytes()
    return meta


@pytest.fixture(scope="session")
def bulky_runtime() -> dict:
    """The same runtime with many extra small files, so that unpacking takes a while."""
    meta = _run_builder("runtime", "--filler-files", "60000")
    meta["bytes"] = Path(meta["path"]).read_bytes()
    return meta


@pytest.fixture(scope="session")
def wheels() -> dict:
    return _run_builder("wheels")


@pytest.fixture(scope="session")
def index_server(wheels):
    server = servers.StaticServer(Path(wheels["index"]))
    yield server
    server.close()


@pytest.fixture(scope="session")
def index_url(index_server) -> str:
    return index_server.url("/simple/")


@pytest.fixture
def mirror(fixture_runtime):
    """A plain HTTP mirror serving the runtime archive at /<archive name>."""
    m = servers.Mirror({"/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]})
    yield m
    m.close()


@pytest.fixture
def archive_url(mirror) -> str:
    return mirror.url("/" + archives.ARCHIVE_NAME)


@pytest.fixture
def launcher(binary, tmp_path, mirror, archive_url, fixture_runtime, index_url) -> runner.Launcher:
    """A fresh user: empty HOME, a manifest pinning the mirror's archive, the local index."""
    manifest = archives.write_manifest(tmp_path / "runtime.json", archive_url, fixture_runtime["size"],
                                fixture_runtime["sha256"])
    return runner.Launcher(binary, tmp_path / "home", manifest, index_url)


def _shared_dir(tmp_path_factory) -> Path:
    """A directory all xdist workers of this run see (the base temp of a plain run)."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


@pytest.fixture(scope="session")
def templates(binary, tmp_path_factory, fixture_runtime, index_url) -> dict[str, Path]:
    """Install directories provisioned once for all workers.

    "runtime": after `kelvra-run --version` (CPython unpacked, no kelvra);
    "kelvra": after `kelvra-run hello` (kelvra 2.0.0 installed, no pin).
    """
    shared = _shared_dir(tmp_path_factory)
    done = shared / "templates.json"
    with open(shared / "templates.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if done.is_file():
            return {k: Path(v) for k, v in json.loads(done.read_text()).items()}
        work = shared / f"template-work-{uuid.uuid4().hex[:8]}"
        work.mkdir()
        with servers.Mirror({"/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]}) as m:
            manifest = archives.write_manifest(work / "runtime.json", m.url("/" + archives.ARCHIVE_NAME),
                                        fixture_runtime["size"], fixture_runtime["sha256"])
            user = runner.Launcher(binary, work / "home", manifest, index_url)
            res = user.run("--version")
            if res.rc != 0 or not user.python.exists():
                pytest.fail(f"provisioning the session template failed:\n{res}", pytrace=False)
            runner.rmtree(shared / "template-runtime")  # left by a worker that failed earlier
            runner.copy_tree(user.install_dir, shared / "template-runtime")
            res = user.run("hello")
            if res.rc != 0 or not checks.kelvra_reports(res.out):
                pytest.fail(f"installing kelvra into the session template failed:\n{res}", pytrace=False)
            runner.rmtree(shared / "template-kelvra")
            runner.copy_tree(user.install_dir, shared / "template-kelvra")
        runner.rmtree(work)
        result = {"runtime": str(shared / "template-runtime"), "kelvra": str(shared / "template-kelvra")}
        done.write_text(json.dumps(result))
        return {k: Path(v) for k, v in result.items()}


def _from_template(launcher: runner.Launcher, template: Path) -> runner.Launcher:
    runner.copy_tree(template, launcher.install_dir)
    return launcher


@pytest.fixture
def with_runtime(launcher, templates) -> runner.Launcher:
    """A user whose runtime is already unpacked (kelvra not installed)."""
    return _from_template(launcher, templates["runtime"])


@pytest.fixture
def provisioned(launcher, templates) -> runner.Launcher:
    """A user with the runtime unpacked and kelvra 2.0.0 installed, unpinned."""
    return _from_template(launcher, templates["kelvra"])


@pytest.fixture(scope="session")
def server_index(templates):
    """A local package index with the remote desktop server's packages, built by the fixture runtime."""
    python = templates["runtime"] / "python-home" / "bin" / "python"
    index = _run_builder("wheelhouse", "--python", str(python), *runner.SERVER_REQUIREMENTS)["index"]
    server = servers.StaticServer(Path(index))
    yield server.url("/simple/")
    server.close()


@pytest.fixture(scope="session")
def desktop_install(binary, tmp_path_factory, templates, fixture_runtime, server_index) -> Path:
    """An install directory with the runtime, the bundle and the remote desktop server's
    packages, made once for all workers. Runs use it read-only (through a symbolic link
    from a config directory of their own): the bundle is current and nothing is missing."""
    shared = _shared_dir(tmp_path_factory)
    target = shared / "template-desktop"
    with open(shared / "template-desktop.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (target / "bundle").is_dir():
            return target
        work = shared / f"template-work-{uuid.uuid4().hex[:8]}"
        work.mkdir()
        manifest = archives.write_manifest(work / "runtime.json", "http://127.0.0.1:9/unused",
                                           fixture_runtime["size"], fixture_runtime["sha256"])
        user = runner.Launcher(binary, work / "home", manifest, server_index)
        runner.copy_tree(templates["runtime"], user.install_dir)
        res = user.run("-m", "remote_desktop", "--help", env={"KELVRA_TURN_AUTOSTART": "0"}, timeout=600)
        if res.rc != 0:
            pytest.fail(f"installing the remote desktop server's packages failed:\n{res}", pytrace=False)
        runner.rmtree(target)
        runner.copy_tree(user.install_dir, target)
        runner.rmtree(work)
        return target


@pytest.fixture
def turn_env(tmp_path) -> dict:
    """An environment for `kelvra-run turn ...` with a config directory of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVRA_", "RD_"))}
    env.update(HOME=str(tmp_path / "home"), KELVRA_CONFIG_DIR=str(tmp_path / "config"), LANG="C.UTF-8",
               # Discovery must never leave the machine: a server nobody answers on.
               KELVRA_TURN_STUN_SERVERS=f"127.0.0.1:{servers.free_port()}")
    return env


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory) -> certs.TestCA:
    names = ["localhost"]
    alias = servers.loopback_alias()
    if alias:
        names.append(alias)
    return certs.make_test_ca(tmp_path_factory.mktemp("ca"), names=names)


@pytest.fixture
def https_mirror(fixture_runtime, test_ca):
    m = servers.Mirror({"/" + archives.ARCHIVE_NAME: fixture_runtime["bytes"]}, tls=test_ca.server_context())
    yield m
    m.close()


@pytest.fixture
def start_tinyproxy(tmp_path):
    """Starts tinyproxy allowing CONNECT to the given ports; stopped after the test."""
    proxies: list[servers.TinyProxy] = []

    def start(*connect_ports: int) -> servers.TinyProxy:
        p = servers.TinyProxy(tmp_path / f"tinyproxy{len(proxies)}", connect_ports)
        proxies.append(p)
        return p

    yield start
    for p in proxies:
        p.close()


class OwnIndex:
    """A package index of the test's own that can gain releases while the test runs."""

    def __init__(self, root: Path, wheels: dict):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self._all = {Path(p).name: Path(p) for p in wheels["wheels"].values()}
        self.server = servers.StaticServer(root)
        self.url = self.server.url("/simple/")

    def add(self, *versions: str) -> None:
        names = [f"kelvra-{v}-py3-none-any.whl" for v in versions]
        wheel_tools.write_index(self.root, [self._all[n] for n in names] +
                                [p for n, p in self._all.items() if n.startswith("kelvra_tiny-")])


    def add_broken(self, version: str) -> None:
        """A release whose wheel is not a zip at all, so installing it fails."""
        pkgs = self.root / "packages"
        pkgs.mkdir(parents=True, exist_ok=True)
        (pkgs / f"kelvra-{version}-py3-none-any.whl").write_bytes(b"this is not a wheel\n")
        wheel_tools.write_index(self.root, [])


@pytest.fixture
def own_index(tmp_path, wheels):
    idx = OwnIndex(tmp_path / "own-index", wheels)
    yield idx
    idx.server.close()
