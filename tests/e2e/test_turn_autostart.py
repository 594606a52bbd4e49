"""`kelvra-run -m remote_desktop` with the relay started beside the real server: the
server hands out credentials the relay accepts, the switches that keep the relay from
starting, a taken port, and nothing left behind after Ctrl-C or the server's own exit.

Every run advertises 127.0.0.1 and listens on ports of its own (KELVRA_TURN_*), asks
no STUN server but a dead local port, and the server names no public STUN server.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

import procs
import runner
from scripts.fixtures import servers
import turn_support as ts
from runner import run_turn, turn_dir

LOCAL_STUN = "stun:127.0.0.1:9"
WEBRTC = runner.REPO / "tests" / "web" / "turn_webrtc.mjs"
CHROMIUM = "/usr/bin/chromium"


@pytest.fixture
def desktop(binary, tmp_path) -> runner.Launcher:
    """A user; its runs take the shared install directory (see private_config_dir)."""
    return runner.Launcher(binary, tmp_path / "home", Path(os.devnull), "http://127.0.0.1:9/simple/")


def private_config_dir(install: Path, workdir: Path) -> Path:
    """A config directory of the run's own (so a TURN directory of its own) whose install
    directory is the shared one."""
    config = workdir / "config"
    config.mkdir(parents=True)
    (config / "python-embed").symlink_to(install)
    return config


class DesktopRun:
    """`kelvra-run -m remote_desktop` on 127.0.0.1, read up to its banner's ICE line."""

    def __init__(self, user: runner.Launcher, install: Path, workdir: Path,
                 env: dict[str, str | None] | None = None, args: tuple[str, ...] = ()):
        config = private_config_dir(install, workdir)
        self.turn_port = ts.free_listen_port()
        self.min_port, self.max_port = ts.relay_port_range(20)
        self.port = servers.free_port()
        self.env = {
            "KELVRA_CONFIG_DIR": str(config),
            "KELVRA_TURN_PUBLIC_IP": ts.HOST, "KELVRA_TURN_BIND": ts.HOST, "KELVRA_TURN_PORT": str(self.turn_port),
            "KELVRA_TURN_MIN_PORT": str(self.min_port), "KELVRA_TURN_MAX_PORT": str(self.max_port),
            "KELVRA_TURN_STUN_SERVERS": f"{ts.HOST}:{ts.free_udp_port()}",
            "KELVRA_TURN_ALLOW_LOOPBACK_PEERS": "1",  # both relayed addresses of a test are on 127.0.0.1
            "RD_STUN_URL": LOCAL_STUN, "RD_LOG_LEVEL": "warning", "DISPLAY": None,
            **(env or {})}
        self.turn_urls = [f"turn:{ts.HOST}:{self.turn_port}?transport={t}" for t in ("udp", "tcp")]
        if args:  # a run to its end
            self.result = user.run("-m", "remote_desktop", *args, env=self.env)
            return
        self.proc = user.start("-m", "remote_desktop", "--host", ts.HOST, "--port", str(self.port), env=self.env)
        try:
            self.out = "".join(procs.read_until(self.proc.stdout, r"^  ICE servers\s+: ", timeout=120))
        except AssertionError:
            procs.kill_group(self.proc)
            raise
        self.token = re.search(r"^  Access token\s+: (\S+)$", self.out, re.M).group(1)
        self.ice_line = re.search(r"^  ICE servers\s+: (.*)$", self.out, re.M).group(1)
        procs.wait_for(self._serving, timeout=60, interval=0.05, what="the server to answer")

    def _serving(self) -> bool:
        try:
            self.status()
            return True
        except OSError:
            return False

    @property
    def state_file(self) -> Path:
        return Path(self.env["KELVRA_CONFIG_DIR"]) / "turn" / "state.json"

    def status(self, token: str | None = None) -> dict:
        query = f"?token={token}" if token else ""
        with urllib.request.urlopen(f"http://{ts.HOST}:{self.port}/api/status{query}", timeout=10) as resp:
            return json.loads(resp.read())

    def ctrl_c(self) -> tuple[int, str, str]:
        os.killpg(self.proc.pid, signal.SIGINT)  # what a terminal does
        return self.finish()

    def finish(self) -> tuple[int, str, str]:
        try:
            rc, out, err = runner.finish(self.proc, timeout=60)
        finally:
            procs.kill_group(self.proc)
        procs.wait_for(lambda: not procs.group_members(self.proc.pid), timeout=10, what="every process to be gone")
        return rc, self.out + out, err

    def assert_nothing_left(self) -> None:
        assert not self.state_file.exists()
        assert ts.udp_and_tcp_free(self.turn_port)


def port_holders(port: int) -> set[int]:
    """The processes holding a UDP or TCP socket bound to the port on 127.0.0.1."""
    listed = subprocess.run(["ss", "-Hlunpt", f"sport = :{port}"], capture_output=True, text=True,
                            timeout=10, check=True).stdout
    return {int(pid) for pid in re.findall(r"pid=(\d+)", listed)}


@pytest.fixture
def start(desktop, desktop_install, tmp_path):
    runs: list[DesktopRun] = []

    def start(*args: str, **env: str | None) -> DesktopRun:
        run = DesktopRun(desktop, desktop_install, tmp_path / f"run{len(runs)}", env, args)
        runs.append(run)
        return run

    yield start
    for run in runs:
        if hasattr(run, "proc"):
            procs.kill_group(run.proc)


def test_the_server_hands_out_the_relays_credentials_and_the_relay_goes_with_it(start):
    run = start()
    udp, tcp = run.turn_urls
    assert f"Embedded TURN relay: {udp}, {tcp} (realm 127.0.0.1)\n" in run.out
    assert run.ice_line == f"stun:127.0.0.1:{run.turn_port}, {udp}, {tcp}"

    stun, relay = run.status(run.token)["ice_servers"]
    assert stun == {"urls": [f"stun:127.0.0.1:{run.turn_port}"]}
    assert relay["urls"] == [udp, tcp]
    client = ts.TurnClient(run.turn_port, relay["username"], relay["credential"])
    try:
        host, port = client.allocate()
        assert host == ts.HOST and run.min_port <= port <= run.max_port
    finally:
        client.release()
        client.close()
    assert "username" not in run.status()["ice_servers"][1], "credentials only for the token's holder"

    # The relay's ports are the launcher's alone: neither the server nor the launcher's
    # signal helper holds a copy of its sockets.
    assert port_holders(run.turn_port) == {run.proc.pid}

    # Another invocation finds the relay through its state file.
    state = json.loads(run.state_file.read_text())
    assert (state["pid"], state["urls"]) == (run.proc.pid, [udp, tcp])
    shared = run_turn(run.proc.args[0], {**os.environ, "KELVRA_CONFIG_DIR": run.env["KELVRA_CONFIG_DIR"]}, "env")
    assert shared.stdout.splitlines()[0] == f"export RD_TURN_URL='{udp},{tcp}'", shared

    rc, _, err = run.ctrl_c()
    assert rc == 130 and "warning" not in err, err
    run.assert_nothing_left()


def test_the_relay_closes_when_the_server_exits_by_itself(start):
    run = start("--help")
    res = run.result
    assert res.rc == 0, res
    udp, tcp = run.turn_urls
    assert res.out.startswith(f"Embedded TURN relay: {udp}, {tcp} (realm 127.0.0.1)\nusage: remote-desktop"), res
    run.assert_nothing_left()


USERS_RELAY = "turn:127.0.0.1:9?transport=udp"
USERS_ICE = [{"urls": ["stun:127.0.0.1:7"]}]


@pytest.mark.parametrize("env, started, ice_line", [
    ({"KELVRA_TURN_AUTOSTART": "0"}, False, LOCAL_STUN),
    ({"KELVRA_TURN_AUTOSTART": "false"}, False, LOCAL_STUN),
    ({"KELVRA_TURN_AUTOSTART": "2"}, False, LOCAL_STUN),
    ({"KELVRA_TURN_AUTOSTART": " Yes "}, True, None),
    ({"KELVRA_TURN_AUTOSTART": ""}, True, None),
    ({"RD_TURN_URL": USERS_RELAY}, False, f"{LOCAL_STUN}, {USERS_RELAY}"),
    ({"RD_TURN_URL": "   "}, True, None),
    ({"RD_ICE_SERVERS": json.dumps(USERS_ICE)}, False, "stun:127.0.0.1:7"),
], ids=["off-0", "off-false", "off-2", "on-yes", "on-empty", "users-relay", "blank-relay", "users-ice"])
def test_what_keeps_the_relay_from_starting(start, env, started, ice_line):
    run = start(**env)
    assert ("Embedded TURN relay: " in run.out) == started, run.out
    if started:
        assert run.ice_line == ", ".join([f"stun:127.0.0.1:{run.turn_port}", *run.turn_urls])
        assert run.state_file.exists()
    else:
        assert run.ice_line == ice_line
        assert not turn_dir(run.env).exists(), "not even a secret is made"
    rc, _, err = run.ctrl_c()
    assert rc == 130 and "warning" not in err, err
    run.assert_nothing_left()


# Runs inside a private network namespace, where the default port is surely free to
# take: holds UDP 0.0.0.0:3478, starts the launcher, reads its banner, presses Ctrl-C.
IN_NAMESPACE = r"""
import json, os, signal, socket, subprocess, sys, threading
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
cmd, env, cwd = json.loads(sys.argv[1])
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
    taken.bind(("0.0.0.0", 3478))
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    watchdog = threading.Timer(120, os.killpg, (proc.pid, signal.SIGKILL))
    watchdog.start()
    out = ""
    for line in proc.stdout:
        out += line
        if line.startswith("  ICE servers"):
            break
    os.killpg(proc.pid, signal.SIGINT)
    rest, err = proc.communicate()
    watchdog.cancel()
print(json.dumps({"rc": proc.returncode, "out": out + rest, "err": err}))
"""


def namespaces_unavailable() -> str | None:
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is not installed"
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return "no permission to make a network namespace"
    return None


@pytest.mark.skipif(namespaces_unavailable() is not None, reason=namespaces_unavailable() or "")
def test_a_taken_default_port_is_one_warning_and_the_server_starts_anyway(desktop, desktop_install, tmp_path):
    config = private_config_dir(desktop_install, tmp_path)
    env = desktop.env({"KELVRA_CONFIG_DIR": str(config), "KELVRA_TURN_PUBLIC_IP": "127.0.0.1",
                       "KELVRA_TURN_STUN_SERVERS": "127.0.0.1:9", "RD_STUN_URL": LOCAL_STUN,
                       "RD_LOG_LEVEL": "warning", "DISPLAY": None})
    cmd = [str(desktop.binary), "-m", "remote_desktop", "--host", "127.0.0.1", "--port", "8765"]
    res = subprocess.run(["unshare", "-n", sys.executable, "-c", IN_NAMESPACE, json.dumps([cmd, env, str(desktop.home)])],
                         capture_output=True, text=True, timeout=180)
    assert res.returncode == 0, res.stderr
    got = json.loads(res.stdout)
    warning = ("kelvra-run: warning: embedded TURN server not started: listening on 0.0.0.0:3478: "
               "listen udp 0.0.0.0:3478: bind: Address already in use\n")
    assert got["err"].count("kelvra-run: warning:") == 1 and warning in got["err"], got
    assert "Embedded TURN relay" not in got["out"], got
    assert re.search(rf"^  ICE servers\s+: {LOCAL_STUN}$", got["out"], re.M), got
    assert got["rc"] == 130, got
    assert not (config / "turn" / "state.json").exists()


@pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK), reason=f"{CHROMIUM} is not installed (Debian's chromium)")
@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_a_browser_relays_data_with_the_ice_servers_of_the_server(start, transport):
    run = start()
    cmd = ["node", str(WEBRTC), "--page", f"http://{ts.HOST}:{run.port}/host?token={run.token}",
           "--status", f"/api/status?token={run.token}", "--transport", transport,
           "--timeout", "45000", "--chromium", CHROMIUM]
    result, report = procs.run_browser_script(cmd, timeout=120)
    (entry,) = result["iceServers"]
    assert entry["urls"] == [f"turn:{ts.HOST}:{run.turn_port}?transport={transport}"], report
    for side in ("a", "b"):
        local = result["pairs"][side]["local"]
        assert (local["candidateType"], local["relayProtocol"]) == ("relay", transport), report
        assert local["address"] == ts.HOST and run.min_port <= local["port"] <= run.max_port, report
    rc, _, _ = run.ctrl_c()
    assert rc == 130
    run.assert_nothing_left()
