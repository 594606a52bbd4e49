#!/usr/bin/env python3
"""The input bridge's own latency on an Xvfb desktop, from `submit` to the effect:

    python3 bench/input_bridge_bench.py [--samples N] [--size 1920x1080]

- tap to X pointer: a "move" and a left click submitted for one room; the time until a
  second X connection watching the root window sees the pointer arrive;
- key to terminal: a "key" submitted; the time until the program inside a focused xterm
  reads its byte (through xterm's own handling of the key);
- typing a 4096-character text: characters per second into the same xterm;
- another room's tap while one room types a 4096-character text.

Prints median, 99th percentile and maximum in milliseconds, and the load average, since
a shared machine changes every figure.
"""
from __future__ import annotations

import argparse
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bundle"))

READER = """
import os, sys, tty
fifo = os.open(sys.argv[1], os.O_WRONLY)
tty.setraw(0)
os.write(fifo, b"R")
while True:
    data = os.read(0, 4096)
    if not data:
        break
    os.write(fifo, data)
"""


def start_xvfb(size: str) -> tuple[subprocess.Popen, str]:
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", f"{size}x24"], pass_fds=[write_fd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    ready, _, _ = select.select([read_fd], [], [], 10)
    number = os.read(read_fd, 64).decode().strip() if ready else ""
    os.close(read_fd)
    if not number.isdigit():
        raise RuntimeError("Xvfb did not start")
    return proc, f":{number}"


def percentiles(samples: list[float]) -> str:
    ordered = sorted(samples)
    p99 = ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]
    return (f"p50 {ordered[len(ordered) // 2] * 1000:6.2f} ms  p99 {p99 * 1000:6.2f} ms  "
            f"max {ordered[-1] * 1000:6.2f} ms  (n={len(ordered)})")


class PointerWatch:
    """A second X connection that reports the pointer's arrival at a given position."""

    def __init__(self, display: str):
        from Xlib import X
        from Xlib.display import Display

        self.X = X
        self.display = Display(display)
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.PointerMotionMask)
        self.display.sync()

    def wait_for(self, x: int, y: int, timeout: float = 5.0) -> float:
        deadline = time.perf_counter() + timeout
        while True:
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type == self.X.MotionNotify and (event.root_x, event.root_y) == (x, y):
                    return time.perf_counter()
            if time.perf_counter() > deadline:
                raise RuntimeError(f"the pointer never reached {x},{y}")
            select.select([self.display.fileno()], [], [], 0.05)


def tap(index: int, width: int, height: int) -> tuple[dict, tuple[int, int]]:
    """The index-th of a spread of positions on the right half of the screen (the root
    window's own, where the watch sees motion: the xterm sits at the top left)."""
    fx, fy = 0.5 + (index * 37 % 100 + 0.5) / 202, (index * 53 % 100 + 0.5) / 101
    target = (round(fx * (width - 1)), round(fy * (height - 1)))
    return {"type": "move", "x": fx, "y": fy, "screen": {"width": 1280, "height": 720}}, target


def bench_taps(bridge, watch: PointerWatch, samples: int, width: int, height: int,
               room: str = "TAPS") -> list[float]:
    delays = []
    for index in range(samples):
        event, target = tap(index, width, height)
        start = time.perf_counter()
        bridge.submit(room, event)
        bridge.submit(room, {"type": "button"})
        delays.append(watch.wait_for(*target) - start)
        time.sleep(0.01)  # taps of a person are tens of milliseconds apart at the least
    return delays


class Terminal:
    def __init__(self, display: str, work: Path):
        from Xlib import X
        from Xlib.display import Display

        fifo = work / "keys"
        os.mkfifo(fifo)
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        (work / "reader.py").write_text(READER)
        title = f"bench-{os.getpid()}"
        self.proc = subprocess.Popen(["xterm", "-u8", "-geometry", "80x24+0+0", "-title", title,
                                      "-e", sys.executable, str(work / "reader.py"), str(fifo)],
                                     env={**os.environ, "DISPLAY": display, "LC_ALL": "C.UTF-8"},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.read(1, 10) != b"R":
            raise RuntimeError("the terminal's program did not start")
        xdisplay = Display(display)
        window = next(w for w in xdisplay.screen().root.query_tree().children
                      if w.get_wm_name() == title)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        xdisplay.sync()
        xdisplay.close()

    def read(self, count: int, timeout: float = 5.0) -> bytes:
        data, deadline = b"", time.perf_counter() + timeout
        while len(data) < count:
            left = deadline - time.perf_counter()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError(f"the terminal got {len(data)} of {count} bytes")
            data += os.read(self.fd, count - len(data))
        return data

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(5)
        os.close(self.fd)


def bench_keys(bridge, term: Terminal, samples: int) -> list[float]:
    delays = []
    for index in range(samples):
        char = "abcdefghijklmnopqrstuvwxyz"[index % 26]
        start = time.perf_counter()
        bridge.submit("KEYS", {"type": "key", "key": char})
        if term.read(1) != char.encode():
            raise RuntimeError("the terminal got another key")
        delays.append(time.perf_counter() - start)
        time.sleep(0.01)
    return delays


def bench_text(bridge, term: Terminal) -> float:
    text = "the quick brown fox " * 205
    text = text[:4096]
    start = time.perf_counter()
    bridge.submit("TEXT", {"type": "text", "text": text})
    term.read(len(text), timeout=60)
    return len(text) / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--size", default="1920x1080")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    xvfb, display = start_xvfb(args.size)
    os.environ["DISPLAY"] = display
    from remote_desktop.input_bridge import InputBridge

    bridge = InputBridge()
    try:
        if not bridge.available:
            raise RuntimeError(f"no input backend: {bridge.error}")
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; "
              f"Xvfb {args.size}")
        watch = PointerWatch(display)
        print(f"tap to X pointer        {percentiles(bench_taps(bridge, watch, args.samples, width, height))}")
        with tempfile.TemporaryDirectory() as work:
            term = Terminal(display, Path(work))
            try:
                print(f"key to xterm program    {percentiles(bench_keys(bridge, term, args.samples))}")
                print(f"text into xterm         {bench_text(bridge, term):8.0f} characters/s")
                typing = threading.Thread(target=bench_text, args=(bridge, term))
                typing.start()
                time.sleep(0.02)
                busy = bench_taps(bridge, watch, min(args.samples, 50), width, height, "OTHER")
                typing.join()
                print(f"tap while another room types 4096 characters  {percentiles(busy)}")
            finally:
                term.close()
        print(f"load average after: {os.getloadavg()[0]:.2f}")
    finally:
        bridge.close()
        xvfb.terminate()
        xvfb.wait(10)


if __name__ == "__main__":
    main()
