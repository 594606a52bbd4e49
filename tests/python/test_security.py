"""The server on a hostile network: Host and Origin checks, security headers, deadlines,
connection caps and the slowing down of guesses, against a real uvicorn server."""
import logging
import socket
import time

import httpx
import pytest
from websockets.exceptions import InvalidStatus

from conftest import WAIT, FakeBridge, RawWebSocket, WsClient
from remote_desktop import limits, serving, signaling
from remote_desktop.app import create_app
from remote_desktop.config import Settings
from remote_desktop.limits import ConnectionCap, HelloLimiter, address_key
from remote_desktop.serving import Housekeeping

TOKEN = "s3cret"


@pytest.fixture
def server(serve):
    return serve(create_app(Settings(token=TOKEN, public_url="https://desk.example.test:8443/"),
                            bridge=FakeBridge()))


def ws_from(server, source="127.0.0.1", **kw) -> WsClient:
    """A WebSocket client whose connection comes from `source` (any 127.x address)."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", server.port))
    return server.client(sock=sock, **kw)


def host_hello(client):
    return client.request({"type": "hello", "role": "host", "token": TOKEN})


@pytest.mark.parametrize("host, answered", [
    (None, True),
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("LOCALHOST.", True),
    ("app.localhost:{port}", True),
    ("[::1]:{port}", True),
    ("desk.example.test:8443", True),
    ("{hostname}", True),
    ("127.0.0.2", True),
    ("evil.example:{port}", False),
    ("192.0.2.7:{port}", False),
    ("8.8.8.8", False),
    ("127.0.0.1:{port}/x", False),
    ("", False),
])
def test_only_host_names_of_this_server_are_answered(server, host, answered):
    values = {"port": server.port, "hostname": socket.gethostname()}
    headers = {} if host is None else {"Host": host.format(**values)}
    if host is None:
        # HTTP/1.0 without a Host header: no browser sends that.
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
            status = int(sock.recv(64).split(b" ")[1])
    else:
        status = httpx.get(server.base + "/api/status", headers=headers, timeout=WAIT).status_code
    assert (status == 200) == answered, status
    if not answered:
        assert status == 421


@pytest.mark.parametrize("origin, host, accepted", [
    (None, None, True),
    ("http://127.0.0.1:{port}", None, True),
    ("http://localhost:{port}", "localhost:{port}", True),
    ("https://desk.example.test:8443", None, True),
    ("http://evil.example", None, False),
    ("http://127.0.0.1:1", None, False),
    ("http://127.0.0.1:99999", None, False),
    ("http://localhost:{port}", None, False),          # not the Host the page reached
    ("null", None, False),
    ("http://desk.example.test:8443", None, False),     # the public URL is https
    ("http://evil.example:{port}", "evil.example:{port}", False),   # DNS rebinding
])
def test_websockets_only_from_the_servers_own_pages(server, clients, origin, host, accepted):
    values = {"port": server.port}
    kw = {} if origin is None else {"origin": origin.format(**values)}
    # The URL's host is what the client sends as Host; the socket goes to the server.
    url = f"ws://{(host or '127.0.0.1:{port}').format(**values)}/ws"

    def connect():
        return WsClient(url, sock=socket.create_connection(("127.0.0.1", server.port), timeout=WAIT), **kw)

    if accepted:
        clients.append(connect())
        assert host_hello(clients[-1])["type"] == "room"
    else:
        with pytest.raises(InvalidStatus) as refused:
            connect()
        assert refused.value.response.status_code == 403


def test_security_headers(server):
    page = httpx.get(server.base + "/host?token=" + TOKEN, timeout=WAIT)
    csp = page.headers["content-security-policy"]
    assert "frame-ancestors 'none'" in csp and "script-src 'self';" in csp
    assert "'unsafe-inline'" not in csp and f"ws://127.0.0.1:{server.port}" in csp
    assert page.headers["x-content-type-options"] == "nosniff"
    assert page.headers["referrer-policy"] == "no-referrer"
    for path in ("/host", "/view", "/api/status?token=" + TOKEN, "/api/qr.svg?url=x"):
        assert httpx.get(server.base + path, timeout=WAIT).headers.get("cache-control") == "no-store", path
    assert "cache-control" not in httpx.get(server.base + "/static/icon.svg", timeout=WAIT).headers


def test_a_connection_that_never_says_hello_is_closed(server, clients, monkeypatch):
    monkeypatch.setattr(signaling, "HELLO_DEADLINE", 0.3)
    silent = server.client()
    clients.append(silent)
    joined = server.client()
    clients.append(joined)
    assert host_hello(joined)["type"] == "room"
    assert silent.closed_with() == 1008
    joined.quiet()


def test_request_headers_have_a_deadline(server, clients, monkeypatch):
    monkeypatch.setattr(serving, "HEADER_DEADLINE", 0.3)
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
    drip = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
    ws = server.client()
    clients.append(ws)
    try:
        started = time.monotonic()
        request = b"GET /host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"a" * 200
        for byte in request:
            try:
                drip.send(bytes([byte]))
            except OSError:
                break
            time.sleep(0.01)
            assert time.monotonic() - started < WAIT, "the server kept a dripping request open"
        assert silent.recv(1) == b""
        # An upgraded WebSocket is past its headers: it stays.
        assert host_hello(ws)["type"] == "room"
    finally:
        silent.close()
        drip.close()


def test_one_address_holds_only_its_share_of_connections(serve, clients):
    house = Housekeeping(ConnectionCap(per_address=3))
    server = serve(create_app(Settings(token=TOKEN), bridge=FakeBridge()), house=house)
    held = [ws_from(server) for _ in range(3)]
    clients.extend(held)
    refused = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
    try:
        refused.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        with pytest.raises(ConnectionResetError):
            if refused.recv(64) == b"":
                raise ConnectionResetError
    finally:
        refused.close()
    # Another address is served, and the first one gets its share back when it closes one.
    other = ws_from(server, "127.0.0.2")
    clients.append(other)
    assert host_hello(other)["type"] == "room"
    held[0].close()
    deadline = time.monotonic() + WAIT
    while house.cap.open_count("127.0.0.1") > 2:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    again = ws_from(server)
    clients.append(again)
    assert host_hello(again)["type"] == "room"


def test_failed_hellos_from_one_address_are_slowed_down(serve, clients, monkeypatch, caplog):
    # Every step beyond the free failures lies past the longest wait: refused at once.
    monkeypatch.setattr(limits, "FIRST_DELAY", 60.0)
    server = serve(create_app(Settings(token=TOKEN), bridge=FakeBridge()))

    def hello(source, **fields):
        client = ws_from(server, source)
        clients.append(client)
        answer = client.request({"type": "hello", **fields})
        if answer["type"] == "error":
            assert client.closed_with() in (4003, 4004)
        return answer.get("code", answer["type"])

    host = ws_from(server)
    clients.append(host)
    room = host_hello(host)["room"]
    # A page that retries the same unknown code, or the same wrong token, is not punished.
    for _ in range(limits.FREE_FAILURES + 2):
        assert hello("127.0.0.1", role="viewer", token=TOKEN, room="AAAAAA" if room != "AAAAAA" else "BBBBBB") == "no-room"
        assert hello("127.0.0.1", role="host", token="typo") == "bad-token"
    with caplog.at_level(logging.INFO, logger="remote_desktop.app"):
        for n in range(limits.FREE_FAILURES - 2):
            assert hello("127.0.0.1", role="viewer", pin=f"{n:06d}", room=room) == "bad-pin"
    assert "refused hello from 127.0.0.1: bad-pin" in caplog.text
    assert "slowing down hellos from 127.0.0.1" in caplog.text
    assert TOKEN not in caplog.text
    # The next hello waits its turn, the one after it is refused, however good it is.
    assert hello("127.0.0.1", role="viewer", token=TOKEN, room="CCCCCC") == "no-room"
    assert hello("127.0.0.1", role="host", token=TOKEN) == "rate-limited"
    # Other addresses are not affected.
    assert hello("127.0.0.3", role="viewer", token=TOKEN, room=room) == "joined"


def test_hello_limiter_steps_double_and_are_forgotten():
    now = [1000.0]
    limiter = HelloLimiter(clock=lambda: now[0])
    for n in range(limits.FREE_FAILURES):
        assert limiter.wait_before_hello("10.0.0.9") == 0.0
        limiter.failed("10.0.0.9", f"token:{n}")
    waits = [limiter.wait_before_hello("10.0.0.9") for _ in range(4)]
    assert waits == [0.0, 0.25, 0.5, 0.75]
    limiter.failed("10.0.0.9", "token:x")
    assert limiter.wait_before_hello("10.0.0.9") == pytest.approx(1.0)
    assert limiter.wait_before_hello("10.0.0.9") == pytest.approx(1.5)
    now[0] += limits.FORGET_AFTER + 1
    assert limiter.wait_before_hello("10.0.0.9") == 0.0 and limiter.failures("10.0.0.9") == 0


@pytest.mark.parametrize("address, key", [
    ("192.168.1.20", "192.168.1.20"),
    ("2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"),
    ("2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"),
    ("::ffff:10.0.0.1", "10.0.0.1"),
    ("fe80::1%eth0", "fe80::/64"),
    (None, ""),
])
def test_addresses_are_counted_per_machine(address, key):
    assert address_key(address) == key
