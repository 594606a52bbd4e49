"""`kelvra-run -m <bundled module>`: the compiled-in bundle unpacked into the install
directory, the remote desktop server's packages installed from a package index, and
the server reached over HTTP and its signaling WebSocket.

The packages come from a local index built once from the Python package index
(scripts/fixtures/wheelhouse.py). No test lets the server name a public STUN
server: RD_STUN_URL and RD_ICE_SERVERS point at the loopback address.
"""
from __future__ import annotations

import hashlib
import json
import os
import signal
import urllib.request
from pathlib import Path

import pytest
from websockets.sync.client import connect

import procs
import runner
from scripts.fixtures import servers

REQUIREMENTS = runner.SERVER_REQUIREMENTS
LOCAL_ICE = [{"urls": ["stun:127.0.0.1:3478"]}]
PYTHON_CACHES = ("__pycache__",)


@pytest.fixture
def desktop_user(with_runtime, server_index) -> runner.Launcher:
    """A user with the runtime unpacked, nothing of the server installed yet."""
    with_runtime.index_url = server_index
    with_runtime.extra_env.update({
        "RD_STUN_URL": LOCAL_ICE[0]["urls"][0],
        "RD_ICE_SERVERS": json.dumps(LOCAL_ICE),
        "DISPLAY": None,  # the server must serve viewing without a desktop to drive
    })
    return with_runtime


def repo_bundle() -> set[str]:
    root = runner.REPO / "bundle"
    return {p for p in runner.files_under(root)
            if not any(part in PYTHON_CACHES for part in Path(p).parts) and not p.endswith(".pyc")}


def repo_bundle_revision() -> str:
    """What `sha256sum` prints for the bundle's files in bytewise path order, hashed once more."""
    root = runner.REPO / "bundle"
    files = sorted(p for p in repo_bundle() if (root / p).is_file())
    listing = "".join(f"{hashlib.sha256((root / p).read_bytes()).hexdigest()}  {p}\n" for p in files)
    return hashlib.sha256(listing.encode()).hexdigest()


def snapshot(root: Path) -> dict[str, tuple[int, int]]:
    """(inode, modification time) of every entry: a rewrite by rename changes the inode."""
    return {rel: ((st := (root / rel).stat()).st_ino, st.st_mtime_ns) for rel in runner.files_under(root)}


def get_json(url: str) -> dict:
    with urllib.request.urlopen(url, timeout=10) as resp:
        return json.loads(resp.read())


def hello(port: int, token: str) -> dict:
    with connect(f"ws://127.0.0.1:{port}/ws", open_timeout=10, close_timeout=5) as ws:
        ws.send(json.dumps({"type": "hello", "role": "host", "token": token}))
        return json.loads(ws.recv(timeout=10))


def test_first_run_installs_and_serves_until_ctrl_c_and_the_next_run_only_starts(desktop_user):
    user = desktop_user
    port = servers.free_port()
    proc = user.start("-m", "remote_desktop", "--host", "127.0.0.1", "--port", str(port))
    try:
        seen = "".join(procs.read_until(proc.stdout, r"^  Access token\s+: ", timeout=600))
        assert f"Installing extra dependencies for remote_desktop: {', '.join(REQUIREMENTS)}\n" in seen, seen
        token = seen.rsplit(": ", 1)[1].strip()
        assert f"  Host page (this computer) : http://127.0.0.1:{port}/host?token={token}\n" in seen, seen

        # The whole bundle was unpacked beside the stamp.
        assert runner.files_under(user.install_dir / "bundle") == repo_bundle()
        assert (user.state_dir / ".bundle-revision").read_text() == repo_bundle_revision()

        status = _wait_for_status(proc, port)
        assert status["version"] == "0.1.0"
        assert status["ice_servers"] == LOCAL_ICE
        assert hello(port, "not the token")["code"] == "bad-token"
        room = hello(port, token)
        assert (room["type"], room["role"]) == ("room", "host"), room

        server = procs.children_of(proc.pid)
        assert len(server) == 1, server
        os.killpg(proc.pid, signal.SIGINT)  # what a terminal does on Ctrl-C
        rc, out, err = runner.finish(proc, timeout=60)
    finally:
        procs.kill_group(proc)
    assert rc == 130, (seen + out, err)
    procs.wait_for(lambda: not procs.group_members(proc.pid), timeout=10, what="every process to be gone")
    assert not procs.pid_alive(server[0])

    # The next run finds the bundle current and the packages present.
    before = snapshot(user.install_dir / "bundle")
    stamp = (user.state_dir / ".bundle-revision").stat().st_ino
    again = user.run("-m", "remote_desktop", "--help")
    assert again.rc == 0, again
    assert "usage: remote-desktop" in again.out, again
    assert "Installing" not in again.out, again
    assert snapshot(user.install_dir / "bundle") == before
    assert (user.state_dir / ".bundle-revision").stat().st_ino == stamp


def _wait_for_status(proc, port: int) -> dict:
    """/api/status once the server answers; a server that ends or never answers fails with
    what it printed on stderr."""
    def status_or_none() -> dict | None:
        if proc.poll() is not None:
            raise AssertionError(f"the launcher ended with {proc.returncode} before serving")
        try:
            return get_json(f"http://127.0.0.1:{port}/api/status")
        except OSError:
            return None

    try:
        return procs.wait_for(status_or_none, timeout=30, what="/api/status")
    except AssertionError as err:
        procs.kill_group(proc)
        _, err_text = proc.communicate(timeout=30)
        raise AssertionError(f"{err}; its stderr ends:\n{err_text[-4000:]}") from None


def test_web_is_bundled_but_only_the_interpreter_can_say_it_does_not_run(desktop_user):
    res = desktop_user.run("-m", "web")
    assert res.rc == 1, res
    assert "No module named web.__main__; 'web' is a package and cannot be directly executed" in res.err, res
    assert not res.err.startswith("kelvra-run:"), res
    # The bundle was unpacked for it, and nothing was installed.
    assert runner.files_under(desktop_user.install_dir / "bundle") == repo_bundle()
    assert "Installing" not in res.out
