"""coturn's client tools (turnutils_uclient, turnutils_stunclient) run against a relay."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
from dataclasses import dataclass

from typing import TYPE_CHECKING

from turn_wire import HOST

if TYPE_CHECKING:  # the relays import this module for the tools' paths
    from turn_relays import Relay

UCLIENT = "/usr/bin/turnutils_uclient"
STUNCLIENT = "/usr/bin/turnutils_stunclient"
PEER = "/usr/bin/turnutils_peer"
TURNSERVER = "/usr/bin/turnserver"


def coturn_tools_missing() -> str | None:
    missing = [p for p in (UCLIENT, STUNCLIENT, PEER, TURNSERVER) if not os.access(p, os.X_OK)]
    return f"coturn's tools are not installed ({', '.join(missing)}); run scripts/install-deps.sh" if missing else None



@dataclass
class UclientRun:
    args: list[str]
    rc: int | None
    output: str
    sent: int | None
    received: int | None
    lost: int | None
    lost_percent: float | None
    send_dropped: int | None
    rtt_ms: float | None
    connect_s: int | None = None  # uclient's own whole-second figures
    transmit_s: int | None = None

    def __str__(self) -> str:
        tail = "\n".join(self.output.splitlines()[-40:])
        return f"$ {' '.join(self.args)}\n[rc={self.rc}]\n{tail}"


_TOTALS = re.compile(r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", re.M)
_LOST = re.compile(r"Total lost packets (\d+) \(([\d.]+)%\), total send dropped (\d+)")
_RTT = re.compile(r"Average round trip delay ([\d.]+) ms")
_CONNECT = re.compile(r"Total connect time is (\d+)")
_TRANSMIT = re.compile(r"Total transmit time is (\d+)")


def parse_uclient(args: list[str], rc: int | None, output: str) -> UclientRun:
    def last(rx: re.Pattern) -> re.Match | None:
        found = list(rx.finditer(output))
        return found[-1] if found else None

    totals, lost, rtt, connect, transmit = last(_TOTALS), last(_LOST), last(_RTT), last(_CONNECT), last(_TRANSMIT)
    return UclientRun(args, rc, output,
                      int(totals.group(1)) if totals else None, int(totals.group(2)) if totals else None,
                      int(lost.group(1)) if lost else None, float(lost.group(2)) if lost else None,
                      int(lost.group(3)) if lost else None, float(rtt.group(1)) if rtt else None,
                      int(connect.group(1)) if connect else None, int(transmit.group(1)) if transmit else None)


def uclient(relay: Relay, *flags: str, port: int | None = None, user: str = "kelvra",
            password: str | None = None, timeout: float = 90, may_hang: bool = False) -> UclientRun:
    """Runs turnutils_uclient against a relay; output is kept whole.

    Without `password` the client mints its own credentials from the relay's REST secret
    for the user id `user`; with it, `user` is the whole username and `password` its password.
    A run that overstays `timeout` is killed; that fails unless `may_hang` (some of its
    negative tests retry forever by design), in which case the status is None.
    """
    auth = ["-W", relay.secret] if password is None else ["-w", password]
    args = [UCLIENT, *auth, "-u", user, "-L", HOST, "-p", str(port or relay.port), *flags, HOST]
    # Line-buffered, so that a run killed at its timeout still shows what it was doing.
    line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
    try:
        proc = subprocess.run(line_buffered + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, start_new_session=True)
        return parse_uclient(args, proc.returncode, proc.stdout.decode(errors="replace"))
    except subprocess.TimeoutExpired as exc:
        out = (exc.output or b"").decode(errors="replace")
        if may_hang:
            return parse_uclient(args, None, out)
        raise AssertionError(f"turnutils_uclient did not finish within {timeout}s\n$ {' '.join(args)}\n{out[-4000:]}")


def stunclient(port: int, timeout: float = 30) -> tuple[int, str]:
    proc = subprocess.run([STUNCLIENT, "-L", HOST, "-p", str(port), HOST], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace")
