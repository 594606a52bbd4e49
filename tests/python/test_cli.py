import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from urllib.parse import quote

import httpx
import pytest

from conftest import BUNDLE, LOCAL_STUN, WAIT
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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    assert not [line for line in log_lines if token in line]
