import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import quote

import httpx
import pytest

from conftest import BUNDLE, LOCAL_STUN, WAIT
from scripts.fixtures.servers import free_port
from remote_desktop.__main__ import NO_ICE, banner, build_parser
from remote_desktop.config import Settings

RULE = "  " + "-" * 46


def run_module(*args, env=None, **kw):
    env = {**os.environ, "PYTHONPATH": str(BUNDLE), **(env or {})}
    return subprocess.Popen([sys.executable, "-m", "remote_desktop", *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


@pytest.mark.parametrize("args, status, expected", [
    (["--help"], 0, "Share this screen with a phone using the browser's native screencast API."),
    (["--port", "abc"], 2, "argument --port: invalid int value: 'abc'"),
    (["--verbose"], 2, "unrecognized arguments: --verbose"),
    (["--no"], 2, "ambiguous option: --no could match --no-input, --no-auto-control"),
])
def test_usage_and_bad_options(args, status, expected):
    proc = run_module(*args)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == status
    assert out.startswith("usage: remote-desktop") and expected in out


def test_abbreviated_and_equals_options_reach_the_settings():
    args = build_parser().parse_args(["--pub=http://x/", "--turn-s", "k", "--no-a", "--stun-url="])
    settings = Settings.from_args(args)
    assert (settings.public_url, settings.turn_secret, settings.stun_url) == ("http://x/", "k", "")
    assert (settings.auto_control, settings.allow_input) == (False, True)


@pytest.mark.parametrize("settings, urls, phone_lines, ice", [
    (Settings(port=9000, token="t/k", stun_url=""), ["http://10.0.0.5:9000"],
     ["  Phone (same Wi-Fi)        : http://10.0.0.5:9000/view"], NO_ICE),
    (Settings(stun_url=" stun:a:1 ,", turn_url="turn:b:3478,turns:b:5349", turn_secret="s"),
     ["http://10.0.0.5:8765", "http://192.168.1.2:8765"],
     ["  Phone (same Wi-Fi)        : http://10.0.0.5:8765/view",
      "  Phone (same Wi-Fi)        : http://192.168.1.2:8765/view"],
     "stun:a:1, turn:b:3478, turns:b:5349"),
    (Settings(ice_servers_json='[{"urls": "stun:c:1"}, {"urls": ["", "turn:d:1"]}, {}]'), [], [],
     "stun:c:1, turn:d:1"),
])
def test_banner(settings, urls, phone_lines, ice):
    lines = banner(settings, urls).split("\n")
    token_lines = [f"  Access token              : {settings.token}"] if settings.token else []
    assert lines == ["", "  Remote Desktop is running", RULE,
                     "  Host page (this computer) : http://127.0.0.1:%d/host?token=%s"
                     % (settings.port, quote(settings.token, safe="")),
                     *phone_lines, *token_lines,
                     f"  ICE servers               : {ice}", RULE,
                     "  Open the host page, press Share, then scan the QR code on your phone.", ""]


def read_banner(proc) -> list[str]:
    lines = []
    deadline = time.monotonic() + WAIT * 2
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        assert line, "server ended before its banner:\n" + "".join(lines)
        lines.append(line.rstrip("\n"))
        if line.startswith("  Open the host page"):
            return lines
    raise AssertionError("no banner")


def test_server_runs_without_display_and_keeps_its_token_out_of_the_log():
    port = free_port()
    env = {"DISPLAY": "", "RD_STUN_URL": LOCAL_STUN, "RD_LOG_LEVEL": "debug"}
    proc = run_module("--host", "127.0.0.1", "--port", str(port), "--public-url", "http://phone.test/",
                      env=env)
    try:
        lines = read_banner(proc)
        token = re.search(r"Access token +: (\S+)$", "\n".join(lines), re.M).group(1)
        assert re.fullmatch(r"[A-Za-z0-9_-]{22}", token)
        assert f"  Host page (this computer) : http://127.0.0.1:{port}/host?token={token}" in lines
        assert "  Phone (same Wi-Fi)        : http://phone.test/view" in lines
        assert f"  ICE servers               : {LOCAL_STUN}" in lines

        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + WAIT
        while True:
            try:
                status = httpx.get(f"{base}/api/status", params={"token": token}, timeout=WAIT).json()
                break
            except httpx.TransportError:
                assert time.monotonic() < deadline, "server does not answer"
                time.sleep(0.05)
        assert status["input"] is False and status["input_error"].startswith("pynput unavailable:")
        # The server runs on the C library's allocator, which gives memory back.
        assert b"PYTHONMALLOC=malloc" in Path(f"/proc/{proc.pid}/environ").read_bytes().split(b"\0")
        link = f"http://phone.test/view?room=ABC123&token={token}"
        assert httpx.get(f"{base}/api/qr.svg", params={"url": link}, timeout=WAIT).status_code == 200
        httpx.get(f"{base}/host", params={"token": token}, timeout=WAIT)

        from websockets.sync.client import connect
        with connect(f"ws://127.0.0.1:{port}/ws?token={token}", open_timeout=WAIT) as ws:
            ws.send(json.dumps({"type": "hello", "role": "host", "token": token}))
            assert json.loads(ws.recv(timeout=WAIT))["type"] == "room"
    finally:
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0
    log_lines = out.splitlines()
    assert any('"GET /api/qr.svg?url=' in line for line in log_lines)
    assert any("/ws?token=***" in line for line in log_lines)
    assert "Logging error" not in out
    # Not even a part of the token shows (a frame logged cut short would show most of it).
    pieces = {token[i:i + 8] for i in range(len(token) - 7)}
    assert not [line for line in log_lines if any(piece in line for piece in pieces)]


def wait_for_status(base: str, **kw) -> dict:
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return httpx.get(f"{base}/api/status", timeout=WAIT, **kw).json()
        except httpx.TransportError:
            assert time.monotonic() < deadline, "server does not answer"
            time.sleep(0.05)


@pytest.fixture
def certificate(tmp_path):
    """A certificate for 127.0.0.1 and localhost, and its key, made with openssl."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=desk",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def test_https_with_a_certificate(certificate):
    import ssl

    from websockets.sync.client import connect

    cert, key = certificate
    port = free_port()
    proc = run_module("--host", "127.0.0.1", "--port", str(port), "--token", "tk",
                      env={"RD_STUN_URL": LOCAL_STUN, "RD_PUBLIC_URL": "", "RD_TLS_CERT": str(cert),
                           "RD_TLS_KEY": str(key)})
    try:
        lines = read_banner(proc)
        assert f"  Host page (this computer) : https://127.0.0.1:{port}/host?token=tk" in lines
        phone_lines = [line for line in lines if "Phone (same Wi-Fi)" in line]
        assert phone_lines and all(re.search(r": https://[0-9.]+:%d/view$" % port, line) for line in phone_lines)
        trust = ssl.create_default_context(cafile=str(cert))
        status = wait_for_status(f"https://127.0.0.1:{port}", verify=trust)
        assert all(url.startswith("https://") for url in status["urls"])
        with pytest.raises(httpx.TransportError):
            httpx.get(f"http://127.0.0.1:{port}/api/status", timeout=WAIT)
        # The server's first WebSocket: on a loaded machine its handshake once took over 5 s.
        with connect(f"wss://localhost:{port}/ws", ssl=trust, open_timeout=4 * WAIT,
                     origin=f"https://localhost:{port}") as ws:
            ws.send(json.dumps({"type": "hello", "role": "host", "token": "tk"}))
            assert json.loads(ws.recv(timeout=WAIT))["type"] == "room"
    except Exception as err:
        err.add_note(f"the server printed:\n{_interrupt(proc)[-4000:]}")
        raise
    out = _interrupt(proc)
    assert proc.returncode == 0, out


def _interrupt(proc) -> str:
    """Ctrl-C to the server; what it printed after its banner."""
    proc.send_signal(signal.SIGINT)
    return proc.communicate(timeout=30)[0]


def test_ctrl_c_stops_the_server_promptly_with_a_viewer_that_stopped_reading():
    from conftest import RawWebSocket
    from websockets.sync.client import connect

    port = free_port()
    proc = run_module("--host", "127.0.0.1", "--port", str(port), "--token", "tk",
                      env={"RD_STUN_URL": LOCAL_STUN})
    try:
        read_banner(proc)
        wait_for_status(f"http://127.0.0.1:{port}")
        with connect(f"ws://127.0.0.1:{port}/ws", open_timeout=WAIT, max_size=None) as host:
            host.send(json.dumps({"type": "hello", "role": "host", "token": "tk"}))
            code = json.loads(host.recv(timeout=WAIT))["room"]
            stuck = RawWebSocket(port)
            stuck.send({"type": "hello", "role": "viewer", "token": "tk", "room": code})
            stuck_id = json.loads(host.recv(timeout=WAIT))["peer"]
            # Enough to fill every buffer between the two, not enough to get it dropped.
            for _ in range(100):
                host.send(json.dumps({"type": "signal", "to": stuck_id, "data": {"sdp": "x" * 40_000}}))
            host.send(json.dumps({"type": "ping", "t": 1}))
            assert json.loads(host.recv(timeout=WAIT)) == {"type": "pong", "t": 1}
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=15)
            stuck.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0


def test_descriptor_exhaustion_is_logged_once_per_episode():
    import resource

    port = free_port()

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    proc = run_module("--host", "127.0.0.1", "--port", str(port), "--token", "tk",
                      env={"RD_STUN_URL": LOCAL_STUN}, preexec_fn=few_descriptors)
    held = []
    try:
        read_banner(proc)
        wait_for_status(f"http://127.0.0.1:{port}")
        for _ in range(60):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
        time.sleep(2.5)         # the loop retries accept() once a second
        for sock in held:
            sock.close()
        held.clear()
        assert wait_for_status(f"http://127.0.0.1:{port}")["version"]
    finally:
        for sock in held:
            sock.close()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    assert out.count("cannot accept connections") == 1, out
    assert "Traceback" not in out and "out of system resource" not in out, out


def test_the_soft_descriptor_limit_is_raised_to_the_hard_one():
    import resource

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY:
        hard = min(hard, 4096)
    code = ("import resource; from remote_desktop.serving import raise_descriptor_limit; "
            "raise_descriptor_limit(); print(*resource.getrlimit(resource.RLIMIT_NOFILE))")
    env = {**os.environ, "PYTHONPATH": str(BUNDLE)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
    assert out.stdout.split() == [str(hard), str(hard)]
