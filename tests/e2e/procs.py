"""Waiting on and stopping processes, always within a bound."""
from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

import pytest


# How long a signalled process may take to be gone. A process killed in the middle
# of a file write ends only when that write returns, which on a busy disk can take
# many seconds; a healthy one is gone in milliseconds.
EXIT_BOUND = 60.0


def kill_group(proc: subprocess.Popen) -> None:
    """SIGKILL to the process group that `proc` leads (it was started in a session of its own).

    Once the leader is reaped its number is free, and pids wrap around quickly on a busy
    machine (pid_max is often 32768): another test's relay or browser may soon lead a
    group under that number. So the group is signalled only while the number is still
    ours: the leader not reaped yet, or no process under that number (then whatever is
    left in the group is what the leader started).
    """
    if proc.returncode is not None and Path(f"/proc/{proc.pid}").exists():
        return
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)


def reap(proc: subprocess.Popen) -> tuple[str, str]:
    """Kills the process group if anything of it is left and returns the rest of its output."""
    kill_group(proc)
    out, err = proc.communicate(timeout=EXIT_BOUND)
    return out or "", err or ""


def wait_exit(proc: subprocess.Popen, timeout: float = EXIT_BOUND) -> int:
    """Waits for a signalled process to end; on timeout says where the kernel holds it."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"pid {proc.pid} still there {timeout}s after the signal: "
                             f"{kernel_state(proc.pid)}") from None


def signal_pending(pid: int, sig: int) -> bool:
    """True while `sig` waits to be delivered to the process (its handler has not run yet)."""
    status = Path(f"/proc/{pid}/status").read_text()
    masks = re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", status, re.M)
    return any(int(m, 16) >> (sig - 1) & 1 for m in masks)


def kernel_state(pid: int) -> str:
    """The process's scheduler state and the kernel function it sleeps in, for failure reports."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        wchan = Path(f"/proc/{pid}/wchan").read_text()
    except (OSError, IndexError):
        return "gone"
    return f"state {state}, waiting in {wchan or '-'}"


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


def processes() -> list[tuple[int, str, int, int]]:
    """(pid, state, parent pid, process group) of every process."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                found.append((int(entry.name), fields[0], int(fields[1]), int(fields[2])))
            except (OSError, IndexError, ValueError):
                pass
    return found


def exe(pid: int) -> str | None:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def children_of(pid: int) -> list[int]:
    """The programs a launcher started, without its own helper (which runs the launcher's executable)."""
    own = exe(pid)
    return [p for p, _, parent, _ in processes() if parent == pid and exe(p) != own]


def helpers_of(pid: int) -> list[int]:
    """A launcher's own helper processes: its children that run the launcher's executable."""
    own = exe(pid)
    return [p for p, _, parent, _ in processes() if parent == pid and exe(p) == own]


def group_members(pgid: int) -> list[int]:
    return [p for p, state, _, group in processes() if group == pgid and state not in ("Z", "X")]


def run_browser_script(cmd: list[str], timeout: float, context: str = "") -> tuple[dict, str]:
    """Runs a browser script that prints its result as JSON on its last line.

    Returns the result and a report of the run (command, status, output and `context`)
    for assertion messages; fails the test unless the script ended 0 with "ok" true.
    """
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    report = f"$ {' '.join(cmd)}\n[rc={proc.returncode}]\n{proc.stdout}\n{proc.stderr[-3000:]}\n{context}"
    try:
        result = json.loads(proc.stdout.strip().splitlines()[-1])
    except (IndexError, json.JSONDecodeError):
        pytest.fail(f"no JSON result from the browser script\n{report}")
    assert proc.returncode == 0 and result["ok"], report
    return result, report
