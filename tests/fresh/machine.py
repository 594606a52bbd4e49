"""A fresh machine for the launcher: a private copy of the minimal Debian image
(scripts/fresh-chroot.sh) with /proc, a few devices and the launcher in it, and runs of
the launcher inside it with an empty environment.
"""
from __future__ import annotations

import fnmatch
import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from scripts.fixtures.servers import RequestLog

LAUNCHER = "/opt/kelvra-run/kelvra-run"
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
TIMED_OUT = (124, 137)  # what timeout(1) reports for a command it stopped


@dataclass
class Run:
    """One run of the launcher in the machine, and what the servers saw meanwhile."""

    name: str
    args: list[str]
    rc: int
    out: str
    err: str
    seconds: float
    requests: list[str]
    left_running: list[int] = field(default_factory=list)

    @property
    def timed_out(self) -> bool:
        return self.rc in TIMED_OUT

    def __str__(self) -> str:
        show = lambda text, mark: "".join(f"    {mark} {line}\n" for line in text.splitlines())  # noqa: E731
        return (f"--- kelvra-run {' '.join(self.args)} [{self.name}: exit {self.rc}, {self.seconds:.1f}s]\n"
                f"{show(self.out, '|')}{show(self.err, '!')}"
                f"    requests: {self.requests}\n")


class Machine:
    """Lives in `work` (removed by `close()`, which also undoes a `setup()` that failed
    half-way)."""

    def __init__(self, work: Path, log: RequestLog):
        self.work = work
        self.root = work / "root"
        self.log = log
        self.removed: list[str] = []

    def setup(self, image: Path, launcher: Path) -> None:
        self.root.mkdir()
        subprocess.run(["tar", "--numeric-owner", "-C", str(self.root), "-xf", str(image)], check=True)
        self.removed = self._remove_libstdcxx()
        self.path(LAUNCHER).parent.mkdir(parents=True)
        shutil.copy2(launcher, self.path(LAUNCHER))
        self.path("/opt/fresh").mkdir(parents=True)
        self._mount()

    def path(self, inside: str) -> Path:
        return self.root / inside.lstrip("/")

    def find(self, *patterns: str) -> list[str]:
        """Paths in the machine (on its own file system, as `find -xdev`) whose name
        matches one of the patterns."""
        dev = self.root.stat().st_dev
        hits = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = [d for d in dirnames if os.lstat(os.path.join(dirpath, d)).st_dev == dev]
            for name in dirnames + filenames:
                if any(fnmatch.fnmatchcase(name, p) for p in patterns):
                    hits.append("/" + os.path.relpath(os.path.join(dirpath, name), self.root))
        return sorted(hits)

    def _remove_libstdcxx(self) -> list[str]:
        # apt pulls libstdc++ into minbase. The launcher links it statically, so this
        # copy of the system goes without it: the runs then show it is not needed.
        found = self.find("libstdc++.so*")
        for f in found:
            self.path(f).unlink()
        return found

    def _mount(self) -> None:
        subprocess.run(["mount", "-t", "proc", "proc", str(self.path("/proc"))], check=True)
        # The host's device nodes are bound over the ones debootstrap made, so they work
        # even where the temporary directory is mounted nodev.
        for dev in DEVICES:
            node = self.path(f"/dev/{dev}")
            if not node.exists():
                node.touch()
            subprocess.run(["mount", "--bind", f"/dev/{dev}", str(node)], check=True)

    def pids(self) -> list[int]:
        """Processes whose root directory is the machine's."""
        found = []
        for p in Path("/proc").iterdir():
            if p.name.isdigit():
                try:
                    if os.path.samefile(p / "root", self.root):
                        found.append(int(p.name))
                except OSError:
                    continue
        return found

    def kill_all(self) -> None:
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def run(self, name: str, args: list[str], home: str, env: dict[str, str] | None = None,
            limit: int = 120) -> Run:
        """Runs the launcher with an empty environment but HOME, PATH and `env`."""
        self.path(home).mkdir(parents=True, exist_ok=True)
        assigns = [f"HOME={home}", "PATH=/usr/bin:/bin", "PIP_DISABLE_PIP_VERSION_CHECK=1",
                   "PIP_ROOT_USER_ACTION=ignore", *(f"{k}={v}" for k, v in (env or {}).items())]
        cmd = ["timeout", "-k", "10", str(limit), "chroot", str(self.root), "/usr/bin/env", "-i", *assigns,
               LAUNCHER, *args]
        out, err = self.work / f"{name}.out", self.work / f"{name}.err"
        mark = self.log.mark()
        started = time.monotonic()
        with open(out, "wb") as o, open(err, "wb") as e:
            rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=o, stderr=e).returncode
        seconds = time.monotonic() - started
        left = self.pids()
        self.kill_all()
        run = Run(name, args, rc, out.read_text(errors="replace"), err.read_text(errors="replace"), seconds,
                  self.log.since(mark), [] if rc in TIMED_OUT else left)
        print(run)
        return run

    def close(self) -> None:
        self.kill_all()
        for _ in range(2):
            for m in self.mounts():
                if subprocess.run(["umount", m], stderr=subprocess.DEVNULL).returncode != 0:
                    subprocess.run(["umount", "-l", m], stderr=subprocess.DEVNULL)
        if self.mounts():
            print(f"fresh machine: {self.root} still has mounts; leaving it in place")
            return
        subprocess.run(["rm", "-rf", "--one-file-system", str(self.work)])

    def mounts(self) -> list[str]:
        """Mount points at or below the machine's root, deepest first."""
        root = os.path.realpath(self.root)
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
        return sorted((m for m in points if m == root or m.startswith(root + "/")), reverse=True)
