import re

import httpx
import pytest

from conftest import LOCAL_STUN, Recorder, recording_bridge
import logging

from remote_desktop.app import WEB_ROOT, create_app
from remote_desktop.redaction import RedactTokens, encoded_forms, redact_token
from remote_desktop.config import Settings
from remote_desktop.input_bridge import InputBridge

PAGES = {
    "host.html": "<!doctype html><title>host</title>",
    "view.html": "<!doctype html><title>view</title>",
    "manifest.webmanifest": '{"name": "Remote Desktop"}',
    "sw.js": "self.addEventListener('fetch', () => {});",
    "js/viewer.js": "console.log('viewer');",
    "css/app.css": "body { color: #e6edf5; }",
}


@pytest.fixture
def web_root(tmp_path):
    for name, text in PAGES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    return tmp_path


def get(server, path, **kw):
    return httpx.get(server.base + path, follow_redirects=False, timeout=5, **kw)


@pytest.mark.parametrize("path, status, media_type, body", [
    ("/host", 200, "text/html", PAGES["host.html"]),
    ("/view", 200, "text/html", PAGES["view.html"]),
    ("/manifest.webmanifest", 200, "application/manifest+json", PAGES["manifest.webmanifest"]),
    ("/sw.js", 200, "application/javascript", PAGES["sw.js"]),
    ("/static/js/viewer.js", 200, "javascript", PAGES["js/viewer.js"]),
    ("/static/css/app.css", 200, "text/css", PAGES["css/app.css"]),
    ("/static/host.html", 200, "text/html", PAGES["host.html"]),
    ("/static/js/missing.js", 404, None, None),
    ("/static/../config.py", 404, None, None),
])
def test_web_client_files(serve, web_root, path, status, media_type, body):
    server = serve(create_app(Settings(), web_root=web_root))
    response = get(server, path)
    assert response.status_code == status
    if media_type:
        assert media_type in response.headers["content-type"] and response.text == body


def test_root_redirects_to_the_host_page(serve, web_root):
    response = get(serve(create_app(Settings(), web_root=web_root)), "/")
    assert response.status_code == 307 and response.headers["location"] == "/host"


def test_missing_web_root_answers_404_for_every_file(serve, tmp_path):
    server = serve(create_app(Settings(), web_root=tmp_path / "absent"))
    assert [get(server, p).status_code for p in ("/host", "/view", "/sw.js", "/static/x.css")] == [404] * 4
    assert get(server, "/api/status").status_code == 200


@pytest.mark.skipif(not (WEB_ROOT / "js" / "viewer.js").is_file(), reason="web client not in the bundle yet")
def test_bundled_web_client_is_served(serve):
    server = serve(create_app(Settings()))
    for path in ("/host", "/view", "/static/js/viewer.js", "/sw.js", "/manifest.webmanifest"):
        assert get(server, path).status_code == 200, path


def test_status_object(serve, monkeypatch):
    monkeypatch.setenv("RD_MAX_VIEWERS", "7")
    monkeypatch.setenv("RD_PUBLIC_URL", "https://desk.example.test//")
    settings = Settings(auto_control=False)
    server = serve(create_app(settings, bridge=recording_bridge(Recorder())))
    status = get(server, "/api/status").json()
    assert list(status) == ["version", "input", "input_error", "input_events", "allow_input",
                            "auto_control", "max_viewers", "urls", "ice_servers", "rooms", "hosts",
                            "viewers"]
    assert status == {"version": "0.1.0", "input": True, "input_error": None, "input_events": 0,
                      "allow_input": True, "auto_control": False, "max_viewers": 7,
                      "urls": ["https://desk.example.test"], "ice_servers": [{"urls": [LOCAL_STUN]}],
                      "rooms": 0, "hosts": 0, "viewers": 0}


def test_share_urls_without_public_url_are_lan_addresses_with_the_port(serve, monkeypatch):
    monkeypatch.delenv("RD_PUBLIC_URL")
    server = serve(create_app(Settings(port=4321)))
    urls = get(server, "/api/status").json()["urls"]
    assert urls and all(re.fullmatch(r"http://\d+\.\d+\.\d+\.\d+:4321", u) for u in urls)
    assert urls == sorted(urls)


def test_status_shows_turn_credentials_only_to_token_holders(serve, monkeypatch):
    monkeypatch.setenv("RD_TURN_URL", "turn:127.0.0.1:3478")
    monkeypatch.setenv("RD_TURN_SECRET", "shared")
    server = serve(create_app(Settings(token="tok+en/é")))
    def turn_entry(**params):
        return get(server, "/api/status", params=params).json()["ice_servers"][1]

    assert turn_entry() == {"urls": ["turn:127.0.0.1:3478"]}
    assert turn_entry(token="wrong") == {"urls": ["turn:127.0.0.1:3478"]}
    first, second = turn_entry(token="tok+en/é"), turn_entry(token="tok+en/é")
    assert set(first) == {"urls", "username", "credential"}
    assert first["username"] != second["username"]


def test_status_reports_an_unusable_input_package(serve):
    def loader():
        raise ImportError("this platform is not supported")

    server = serve(create_app(Settings(), bridge=InputBridge(loader=loader)))
    status = get(server, "/api/status").json()
    assert (status["input"], status["input_error"]) == (False, "pynput unavailable: this platform is not supported")
    disabled = serve(create_app(Settings(allow_input=False)))
    status = get(disabled, "/api/status").json()
    assert (status["input"], status["input_error"], status["allow_input"]) == (False, None, False)


def test_qr_code(serve):
    server = serve(create_app(Settings()))
    ok = get(server, "/api/qr.svg", params={"url": "h" * 512})
    assert ok.status_code == 200 and ok.headers["content-type"].startswith("image/svg+xml")
    assert ok.text.count("<path") == 1
    size = int(re.search(r'viewBox="0 0 (\d+) \1"', ok.text).group(1))
    assert (size - 2 * 2 - 17) % 4 == 0          # 4 * version + 17 modules and a 2-module border
    too_long = get(server, "/api/qr.svg", params={"url": "h" * 513})
    assert (too_long.status_code, too_long.json()) == (400, {"detail": "url too long"})
    assert get(server, "/api/qr.svg").status_code == 422


def test_only_the_status_route_is_described():
    paths = create_app(Settings()).openapi()["paths"]
    assert list(paths) == ["/api/status"]


@pytest.mark.parametrize("line, expected", [
    ("/host?token=abc", "/host?token=***"),
    ("/host?x=1&token=abc&y=2", "/host?x=1&token=***&y=2"),
    ("/api/status?tok%65n=abc", "/api/status?tok%65n=***"),
    ("/api/qr.svg?url=http%3A%2F%2Fh%2Fview%3Froom%3DA%26token%3Dsecret", None),
    ("/view?tokens=1&mytoken=2", None),
    ("/host", None),
])
def test_redact_token(line, expected):
    assert redact_token(line) == (expected or line)


@pytest.mark.parametrize("token, message, expected", [
    ("t", "Started server process", None),
    ("t", '< TEXT \'{"type": "hello", "token": "t"}\'', '< TEXT \'{"type": "hello", "token": "***"}\''),
    ("t", "GET /api/qr.svg?url=http%3A%2F%2Fh%2Fview%3Froom%3DA%26token%3Dt HTTP/1.1",
     "GET /api/qr.svg?url=http%3A%2F%2Fh%2Fview%3Froom%3DA%26token%3D*** HTTP/1.1"),
    ("a b/é", "GET /view?room=A&token=a%20b%2F%C3%A9 HTTP/1.1", "GET /view?room=A&token=*** HTTP/1.1"),
    ("a b/é", "url=x%3Ftoken%3Da%2520b%252F%25C3%25A9", "url=x%3Ftoken%3D***"),
    ("a b/é", '{"token": "a b/\\u00e9"}', '{"token": "***"}'),
    ("abcdef", "abcdefg xabcdef", None),
])
def test_log_lines_hide_the_servers_token(token, message, expected):
    redactor = RedactTokens()
    redactor.add_secrets(encoded_forms(token))
    record = logging.LogRecord("uvicorn.error", logging.INFO, __file__, 1, "%s", (message,), None)
    assert redactor.filter(record) and record.getMessage() == (expected or message)


@pytest.mark.parametrize("path", [
    "/api/qr.svg?url=http%3A%2F%2Fh%2Fview%3Froom%3DA%26token%3Dtok123",
    "/host?token=tok123",
    "/view?room=A&token=tok%31%323",
])
def test_access_lines_through_the_web_servers_own_formatter(path):
    from uvicorn.logging import AccessFormatter

    redactor = RedactTokens()
    redactor.add_secrets(encoded_forms("tok123"))
    # The access line exactly as the web server logs it.
    record = logging.LogRecord("uvicorn.access", logging.INFO, __file__, 1, '%s - "%s %s HTTP/%s" %d',
                               ("10.0.0.2:5000", "GET", path, "1.1", 200), None)
    assert redactor.filter(record)
    line = AccessFormatter(fmt='%(client_addr)s - "%(request_line)s" %(status_code)s', use_colors=False).format(record)
    assert line.startswith('10.0.0.2:5000 - "GET /') and line.endswith('HTTP/1.1" 200 OK')
    assert "tok123" not in line and "***" in line


def test_websocket_frames_are_never_logged():
    redactor = RedactTokens()
    redactor.add_secrets(encoded_forms("tok123"))
    frame = logging.LogRecord("uvicorn.error", logging.DEBUG, __file__, 1, "< %s",
                              ("TEXT '{\"type\":\"hello\",\"token\":\"tok12...' [40 bytes]",), None)
    assert not redactor.filter(frame)


def test_qr_codes_are_rendered_once_per_text(serve, monkeypatch):
    import remote_desktop.app as app_module

    rendered = []
    real = app_module.qr_svg
    monkeypatch.setattr(app_module, "qr_svg", lambda text: rendered.append(text) or real(text))
    server = serve(create_app(Settings()))
    answers = [get(server, "/api/qr.svg", params={"url": url}).text for url in ("a", "b", "a", "a")]
    assert rendered == ["a", "b"]
    assert answers[0] == answers[2] == answers[3] != answers[1]
