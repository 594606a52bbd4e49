import argparse
import base64
import hashlib
import hmac
import json
import math
import re

import pytest

from conftest import LOCAL_STUN
from remote_desktop.__main__ import build_parser
from remote_desktop.config import DEFAULT_STUN_URL, Settings, clamp, turn_credentials


def test_defaults_without_any_variable(monkeypatch):
    monkeypatch.delenv("RD_STUN_URL")
    monkeypatch.delenv("RD_PUBLIC_URL")
    s = Settings()
    assert (s.host, s.port, s.token, s.allow_input, s.auto_control) == ("0.0.0.0", 8765, "", True, True)
    assert (s.max_viewers, s.room_ttl, s.input_rate, s.turn_ttl) == (4, 120.0, 240.0, 3600)
    assert (s.log_level, s.open_browser, s.public_url, s.stun_url) == ("info", False, "", DEFAULT_STUN_URL)
    assert (s.ice_servers_json, s.turn_url, s.turn_secret) == ("", "", "")


@pytest.mark.parametrize("variable, value, field, expected", [
    ("RD_PORT", "0", "port", 1),
    ("RD_PORT", "70000", "port", 65535),
    ("RD_PORT", "abc", "port", 8765),
    ("RD_PORT", "8765.0", "port", 8765),
    ("RD_PORT", " +9000 ", "port", 9000),
    ("RD_MAX_VIEWERS", "0", "max_viewers", 1),
    ("RD_MAX_VIEWERS", "99", "max_viewers", 32),
    ("RD_ROOM_TTL", "5", "room_ttl", 10.0),
    ("RD_ROOM_TTL", "1e9", "room_ttl", 86400.0),
    ("RD_ROOM_TTL", "nan", "room_ttl", 86400.0),
    ("RD_ROOM_TTL", "soon", "room_ttl", 120.0),
    ("RD_INPUT_RATE", "-3", "input_rate", 0.0),
    ("RD_INPUT_RATE", "inf", "input_rate", 2000.0),
    ("RD_TURN_TTL", "30", "turn_ttl", 60),
    ("RD_ALLOW_INPUT", "Off", "allow_input", False),
    ("RD_ALLOW_INPUT", " no ", "allow_input", False),
    ("RD_ALLOW_INPUT", "disabled", "allow_input", True),
    ("RD_ALLOW_INPUT", "", "allow_input", True),
    ("RD_AUTO_CONTROL", "FALSE", "auto_control", False),
    ("RD_OPEN_BROWSER", " ", "open_browser", True),
    ("RD_HOST", " 127.0.0.1", "host", " 127.0.0.1"),
    ("RD_STUN_URL", "", "stun_url", DEFAULT_STUN_URL),
    ("RD_STUN_URL", " ", "stun_url", " "),
])
def test_settings_from_the_environment(monkeypatch, variable, value, field, expected):
    monkeypatch.setenv(variable, value)
    assert getattr(Settings().clamp(), field) == expected


def test_clamp_is_idempotent_and_keeps_field_types():
    s = Settings(port=70000.0, max_viewers=0, room_ttl=3, input_rate=5000, turn_ttl=10**9)
    once = vars(s.clamp()).copy()
    assert once == vars(s.clamp())
    assert [type(once[k]) for k in ("port", "max_viewers", "room_ttl", "input_rate", "turn_ttl")] == \
        [int, int, float, float, int]
    assert clamp(math.nan, 0, 1) == 1 and clamp(-5, 0, 1) == 0


def test_resolve_token_makes_a_url_safe_token_only_when_none_is_set():
    s = Settings()
    token = s.resolve_token()
    assert re.fullmatch(r"[A-Za-z0-9_-]{22}", token) and s.token == token
    assert s.resolve_token() == token
    assert Settings(token="given").resolve_token() == "given"


def test_from_args_takes_over_given_options_and_switches(monkeypatch):
    monkeypatch.setenv("RD_TOKEN", "from-env")
    monkeypatch.setenv("RD_PUBLIC_URL", "http://env")
    args = build_parser().parse_args(["--port", "0", "--stun-url", "", "--no-input", "--open-b"])
    s = Settings.from_args(args)
    assert (s.port, s.stun_url, s.token, s.public_url) == (1, "", "from-env", "http://env")
    assert (s.allow_input, s.auto_control, s.open_browser) == (False, True, True)

    # Switches only ever move a flag one way: absent switches keep the environment's value.
    monkeypatch.setenv("RD_ALLOW_INPUT", "0")
    monkeypatch.setenv("RD_OPEN_BROWSER", "1")
    s = Settings.from_args(argparse.Namespace(no_input=False, no_auto_control=False, open_browser=False))
    assert (s.allow_input, s.open_browser) == (False, True)


def expected_password(secret: str, username: str) -> str:
    return base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()


def test_turn_credentials_follow_the_rest_scheme():
    names = set()
    for _ in range(3):
        username, password = turn_credentials("s3cret-é", 600, now=1_700_000_000.9)
        assert re.fullmatch(r"1700000600:[0-9a-f]{8}", username)
        assert password == expected_password("s3cret-é", username) and len(password) == 28
        names.add(username)
    assert len(names) == 3


@pytest.mark.parametrize("env, expected", [
    ({"RD_STUN_URL": " "}, []),
    ({"RD_STUN_URL": " stun:a:1 , ,stun:b:2"}, [{"urls": ["stun:a:1", "stun:b:2"]}]),
    ({"RD_TURN_URL": "turn:h:3478"}, [{"urls": [LOCAL_STUN]}, {"urls": ["turn:h:3478"]}]),
    ({"RD_ICE_SERVERS": '[{"urls": "stun:x:1"}, 5]', "RD_TURN_URL": "turn:h:3478", "RD_TURN_SECRET": "k"},
     [{"urls": "stun:x:1"}]),
    ({"RD_ICE_SERVERS": "[]", "RD_TURN_URL": "turn:h:3478"}, []),
    ({"RD_ICE_SERVERS": '{"urls": "stun:x:1"}'}, [{"urls": [LOCAL_STUN]}]),
    ({"RD_ICE_SERVERS": "[not json"}, [{"urls": [LOCAL_STUN]}]),
    ({"RD_ICE_SERVERS": "[" * 200_000 + "]" * 200_000}, [{"urls": [LOCAL_STUN]}]),
    ({"RD_ICE_SERVERS": '[{"a":' * 50_000 + "1" + "}" * 50_000 + "]"}, [{"urls": [LOCAL_STUN]}]),
])
def test_ice_servers_without_credentials(monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert Settings().ice_servers() == expected


def test_a_bad_ice_server_list_is_ignored_with_one_warning(monkeypatch, caplog):
    monkeypatch.setenv("RD_ICE_SERVERS", "[" * 100_001 + "]" * 100_001)
    with caplog.at_level("WARNING", logger="remote_desktop.config"):
        for _ in range(3):
            assert Settings().ice_servers() == [{"urls": [LOCAL_STUN]}]
    assert caplog.text.count("ignoring RD_ICE_SERVERS") == 1


def test_tls_settings_and_scheme(monkeypatch):
    assert Settings().scheme == "http"
    monkeypatch.setenv("RD_TLS_CERT", "/etc/cert.pem")
    monkeypatch.setenv("RD_TLS_KEY", "/etc/key.pem")
    settings = Settings.from_args(build_parser().parse_args(["--cert", "/other.pem"]))
    assert (settings.tls_cert, settings.tls_key, settings.scheme) == ("/other.pem", "/etc/key.pem", "https")


def test_ice_servers_mint_fresh_turn_credentials_for_all_turn_urls(monkeypatch):
    monkeypatch.setenv("RD_TURN_URL", "turn:h:3478?transport=udp,turn:h:3478?transport=tcp")
    monkeypatch.setenv("RD_TURN_SECRET", "shared")
    monkeypatch.setenv("RD_TURN_TTL", "120")
    first, second = Settings().ice_servers(), Settings().ice_servers()
    stun, turn = first
    assert stun == {"urls": [LOCAL_STUN]}
    assert turn["urls"] == ["turn:h:3478?transport=udp", "turn:h:3478?transport=tcp"]
    assert turn["credential"] == expected_password("shared", turn["username"])
    assert turn["username"] != second[1]["username"]
    assert json.loads(json.dumps(first)) == first
