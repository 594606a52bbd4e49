"""`kelvra-run turn`: help, dispatch errors, `serve` as a process with its banner and
shutdown, the self-signed certificate, and `status` with live, stale and no state."""
from __future__ import annotations

import json
import os
import queue
import random
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from scripts.fixtures import servers
from runner import run_turn, turn_dir


def free_udp_tcp_port() -> int:
    for _ in range(50):
        port = servers.free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no port free for both UDP and TCP")


class Serve:
    """A `turn serve` process on 127.0.0.1 with its own ports, read up to its banner."""

    def __init__(self, binary, env, *extra: str, tls=False):
        self.port = free_udp_tcp_port()
        self.tls_port = servers.free_port() if tls else 5349
        self.min_port = random.randrange(20000, 60000, 20)
        args = [str(binary), "turn", "serve", "--public-ip", "127.0.0.1", "--bind", "127.0.0.1",
                "--port", str(self.port), "--tls-port", str(self.tls_port),
                "--min-port", str(self.min_port), "--max-port", str(self.min_port + 19), *extra]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.banner = self._read_banner()

    def _read_banner(self) -> list[str]:
        lines: queue.Queue = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in iter(self.proc.stdout.readline, "")],
                         daemon=True).start()
        got, deadline = [], time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            got.append(line.rstrip("\n"))
            if line.startswith("  Forward on your router"):
                self.rest = lines
                return got
        self.stop(signal.SIGKILL)
        raise AssertionError(f"no banner; stdout={got}")

    def field(self, name: str) -> str:
        for line in self.banner:
            if line.startswith(f"  {name}"):
                return line.split(": ", 1)[1]
        raise KeyError(name)

    def stop(self, sig=signal.SIGINT) -> tuple[int, str, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()  # stdout belongs to the reader thread
        # What came after the banner (its closing empty line first).
        out = []
        while True:
            try:
                out.append(self.rest.get(timeout=1))
            except (queue.Empty, AttributeError):
                break
        return self.proc.returncode, "".join(out[1:]), err


@pytest.fixture
def serve(binary, turn_env):
    started: list[Serve] = []

    def start(*extra: str, env: dict | None = None, tls=False) -> Serve:
        s = Serve(binary, env or turn_env, *extra, tls=tls)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop(signal.SIGKILL)


def binding_ok(port: int) -> bool:
    """A STUN Binding request over UDP answered with a success response."""
    tid = os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(b"\x00\x01\x00\x00\x21\x12\xa4\x42" + tid, ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(2048)
        except OSError:
            return False
    return data[:2] == b"\x01\x01" and data[8:20] == tid


def port_free(port: int, kind=socket.SOCK_DGRAM) -> bool:
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_help_and_path(binary, turn_env):
    bare = run_turn(binary, turn_env)
    helped = run_turn(binary, turn_env, "help")
    assert bare.returncode == helped.returncode == 0
    assert bare.stdout == helped.stdout
    lines = bare.stdout.splitlines()
    assert lines[0].startswith("kelvra-run turn - ")
    assert "  --port <PORT>        UDP/TCP port (default 3478)" in lines
    assert "  --max-allocations N  per-IP allocation quota, 0 disables (default 100)" in lines
    assert lines[-1] == f"State: {turn_dir(turn_env)}"
    path = run_turn(binary, turn_env, "path", "ignored")
    assert (path.returncode, path.stdout) == (0, f"{turn_dir(turn_env)}\n")
    assert not turn_dir(turn_env).exists()


@pytest.mark.parametrize("args, stderr, status", [
    (["bogus"], 'kelvra-run: unknown turn subcommand "bogus"\n', 2),
    (["serve", "extra"], 'kelvra-run: unexpected argument "extra"\n', 2),
    (["serve", "--public-ip", "127.0.0.1", "--cert", "a.pem"], "kelvra-run: --cert and --key must be given together\n", 2),
    (["serve", "--public-ip", "127.0.0.1", "--key", "a.pem"], "kelvra-run: --cert and --key must be given together\n", 2),
    (["serve", "--public-ip", "not-an-ip"], 'kelvra-run: invalid public IP "not-an-ip"\n', 1),
    (["serve", "--public-ip", "127.0.0.1", "--min-port", "0"], "kelvra-run: invalid relay port range 0-49200\n", 1),
    (["serve", "--public-ip", "127.0.0.1", "--port", "70000"], "kelvra-run: invalid port 70000: not in 1-65535\n", 1),
])
def test_usage_and_start_errors(binary, turn_env, args, stderr, status):
    res = run_turn(binary, turn_env, *args)
    assert (res.returncode, res.stderr) == (status, stderr)
    if args[0] == "bogus":
        assert res.stdout.startswith("kelvra-run turn - ")
    assert not (turn_dir(turn_env) / "state.json").exists()


@pytest.mark.parametrize("args, status", [(["serve", "--help"], 0), (["serve", "-no-such-flag"], 2),
                                          (["serve", "--port", "abc"], 2), (["serve", "--port"], 2)])
def test_serve_flag_parser(binary, turn_env, args, status):
    res = run_turn(binary, turn_env, *args)
    assert res.returncode == status
    assert res.stdout == ""
    assert "Usage of turn serve:" in res.stderr
    assert "-max-allocations" in res.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_serve_runs_until_signalled_and_cleans_up(serve, turn_env, sig):
    s = serve()
    state_file = turn_dir(turn_env) / "state.json"
    state = json.loads(state_file.read_text())
    assert list(state) == ["urls", "stun_url", "realm", "public_ip", "port", "tls_port", "pid", "started"]
    assert state["urls"] == [f"turn:127.0.0.1:{s.port}?transport=udp", f"turn:127.0.0.1:{s.port}?transport=tcp"]
    assert state["pid"] == s.proc.pid
    assert s.field("listeners") == f"udp 127.0.0.1:{s.port}, tcp 127.0.0.1:{s.port}"
    assert s.field("realm") == "127.0.0.1"
    secret = (turn_dir(turn_env) / "secret").read_text()
    assert len(secret) == 43
    assert f'    RD_TURN_SECRET="{secret}" \\' in s.banner
    assert s.banner[-1] == f"  Forward on your router: UDP {s.port}, UDP {s.min_port}-{s.min_port + 19}, TCP {s.port}"
    assert binding_ok(s.port)

    status, out, _ = s.stop(sig)
    assert (status, out) == (0, "kelvra-run: shutting down the TURN server\n")
    assert not state_file.exists()
    assert port_free(s.port) and port_free(s.port, socket.SOCK_STREAM)


def test_serve_no_tcp_and_secret_flag(serve, turn_env):
    s = serve("--no-tcp", "--secret", " s3cret ")
    assert s.field("listeners") == f"udp 127.0.0.1:{s.port}"
    assert '    RD_TURN_SECRET="s3cret" \\' in s.banner
    assert f'    RD_TURN_URL="turn:127.0.0.1:{s.port}?transport=udp" \\' in s.banner
    assert s.banner[-1] == f"  Forward on your router: UDP {s.port}, UDP {s.min_port}-{s.min_port + 19}"
    assert not (turn_dir(turn_env) / "secret").exists()
    assert port_free(s.port, socket.SOCK_STREAM)


def test_self_signed_certificate_is_made_once_and_serves_tls(serve, turn_env):
    crt, key = turn_dir(turn_env) / "tls.crt", turn_dir(turn_env) / "tls.key"
    first = serve("--tls-self-signed", tls=True)
    assert f"tls 127.0.0.1:{first.tls_port}" in first.field("listeners")
    assert first.banner[-1].endswith(f", TCP {first.port}, TCP {first.tls_port}")
    made = crt.read_bytes(), key.read_bytes()
    assert oct(crt.stat().st_mode & 0o777) == "0o600" and oct(key.stat().st_mode & 0o777) == "0o600"

    # A client that trusts the certificate completes a handshake and gets a Binding answer.
    ctx = ssl.create_default_context(cafile=str(crt))
    ctx.check_hostname = False
    tid = os.urandom(12)
    with socket.create_connection(("127.0.0.1", first.tls_port), timeout=5) as raw:
        with ctx.wrap_socket(raw) as tls:
            tls.sendall(b"\x00\x01\x00\x00\x21\x12\xa4\x42" + tid)
            answer = tls.recv(2048)
    assert answer[:2] == b"\x01\x01" and answer[8:20] == tid
    status, _, err = first.stop()
    assert status == 0
    assert "kelvra-run: using a self-signed TLS certificate; browsers reject it unless it is trusted\n" in err

    second = serve("--tls-self-signed", tls=True)
    assert (crt.read_bytes(), key.read_bytes()) == made
    _, _, err = second.stop()
    assert "using a self-signed TLS certificate" in err


def test_status_without_live_and_stale_state(binary, serve, turn_env):
    res = run_turn(binary, turn_env, "status")
    d = turn_dir(turn_env)
    assert (res.returncode, res.stdout) == (0, f"config dir:  {d}\n"
                                               f"secret:      {d / 'secret'} (not generated yet)\n"
                                               "server:      not running (no state file)\n")
    assert not d.exists()

    s = serve()
    live = run_turn(binary, turn_env, "status").stdout.splitlines()
    assert live[1] == f"secret:      {d / 'secret'} (present)"
    assert live[2].startswith(f"server:      running (pid {s.proc.pid}, started ")
    assert live[3:] == ["public IP:   127.0.0.1", "realm:       127.0.0.1",
                        f"urls:        turn:127.0.0.1:{s.port}?transport=udp, turn:127.0.0.1:{s.port}?transport=tcp",
                        f"stun:        stun:127.0.0.1:{s.port}"]

    s.stop(signal.SIGKILL)  # no clean-up: the state file stays behind
    stale = run_turn(binary, turn_env, "status").stdout.splitlines()
    assert stale[2] == f"server:      not running (stale state file, pid {s.proc.pid})"
    assert stale[3] == "public IP:   127.0.0.1"


def test_a_state_file_of_a_later_relay_survives_the_earlier_ones_shutdown(serve, turn_env):
    s = serve()
    state_file = turn_dir(turn_env) / "state.json"
    other = json.loads(state_file.read_text())
    other["pid"] = 1
    state_file.write_text(json.dumps(other))
    status, _, _ = s.stop()
    assert status == 0
    assert json.loads(state_file.read_text())["pid"] == 1


def test_port_in_use_fails_start_and_leaves_nothing_open(binary, turn_env):
    port = free_udp_tcp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        res = run_turn(binary, turn_env, "serve", "--public-ip", "127.0.0.1", "--bind", "127.0.0.1",
                       "--port", str(port))
    assert res.returncode == 1
    assert res.stderr.startswith(f"kelvra-run: listening on tcp 127.0.0.1:{port}: ")
    assert port_free(port)
    assert not (turn_dir(turn_env) / "state.json").exists()
