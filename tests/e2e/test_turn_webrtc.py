"""WebRTC through the relay in headless Chromium (tests/web/turn_webrtc.mjs).

Two peer connections in one page may only use relayed candidates, so the data channel
between them exists only if the relay allocates, authenticates the REST credentials,
installs permissions and relays both ways over the transport under test.
"""
from __future__ import annotations

import os
import shutil

import pytest

import procs
import runner
import turn_support as ts

SCRIPT = runner.REPO / "tests" / "web" / "turn_webrtc.mjs"
CHROMIUM = "/usr/bin/chromium"
MESSAGES = 5
# The Chromium launch and the relayed data channel each end as soon as they are done;
# on a loaded two-core machine the launch takes a few seconds and the channel under one.
# The bound only has to stop a run that is stuck.
STAGE_BOUND_MS = 90_000

pytestmark = [
    pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK), reason=f"{CHROMIUM} is not installed (Debian's chromium)"),
    pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed"),
]


@pytest.fixture
def relay(request, tmp_path):
    kind = ts.relay_kind()
    extra = {"binary": request.getfixturevalue("binary")} if kind == "kelvra" else {}
    r = ts.start_relay(kind, tmp_path / "relay", tls=True, **extra)
    yield r
    alive = r.alive()
    rc = r.stop()
    assert alive, f"relay died during the test\n{r.logs()}"
    assert r.kind != "kelvra" or rc == 0, f"relay exited with {rc} on SIGTERM\n{r.logs()}"


@pytest.mark.parametrize("protocol", ["udp", "tcp", "tls"])
def test_data_channel_through_relay(relay, protocol):
    if protocol == "tls":
        url = f"turns:{ts.HOST}:{relay.tls_port}?transport=tcp"
    else:
        url = f"turn:{ts.HOST}:{relay.port}?transport={protocol}"
    username, password = relay.credentials()
    cmd = ["node", str(SCRIPT), "--url", url, "--username", username, "--credential", password,
           "--messages", str(MESSAGES), "--timeout", str(STAGE_BOUND_MS), "--chromium", CHROMIUM]
    if protocol == "tls":
        cmd.append("--ignore-certificate-errors")  # the relay's certificate is self-signed
    # The launch and the page's relay part each have the bound; node and playwright-core
    # load before them, the browser closes after.
    result, report = procs.run_browser_script(cmd, timeout=2 * STAGE_BOUND_MS / 1000 + 120, context=relay.logs())
    assert result["received"] == {"a": [f"b->a {i}" for i in range(MESSAGES)],
                                  "b": [f"a->b {i}" for i in range(MESSAGES)]}, report
    for side in ("a", "b"):
        local = result["pairs"][side]["local"]
        assert local["candidateType"] == "relay", report
        assert local["relayProtocol"] == protocol, report
        assert local["address"] == ts.HOST and relay.min_port <= local["port"] <= relay.max_port, report
    # Each side's remote candidate is the other side's relayed address: the path is relay to relay.
    assert result["pairs"]["a"]["remote"]["port"] == result["pairs"]["b"]["local"]["port"], report
