"""Waiting on and stopping processes, always within a bound."""
from __future__ import annotations

import contextlib
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable


def kill_group(proc: subprocess.Popen) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)


def wait_for(predicate: Callable[[], object], timeout: float = 30, interval: float = 0.02,
             what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def read_until(stream, pattern: str, timeout: float = 60) -> list[str]:
    """Reads lines from a text pipe until one matches; returns the lines read.

    Uses a helper thread so the wait stays bounded even if the process goes quiet.
    """
    rx = re.compile(pattern)
    seen: list[str] = []
    found = threading.Event()

    def pump():
        for line in stream:
            seen.append(line)
            if any(rx.search(seg) for seg in line.split("\r")):
                found.set()
                return
        found.set()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    if not found.wait(timeout):
        raise AssertionError(f"no output matching {pattern!r} within {timeout}s; got {''.join(seen)!r}")
    if not any(rx.search(seg) for line in seen for seg in line.split("\r")):
        raise AssertionError(f"output ended before {pattern!r}; got {''.join(seen)!r}")
    return seen


def pid_alive(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")
