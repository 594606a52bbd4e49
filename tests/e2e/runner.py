"""Running the built launcher as an isolated user: its own HOME, manifest and package index."""
from __future__ import annotations

import fcntl
import os
import re
import shutil
import subprocess
import termios
from dataclasses import dataclass
from pathlib import Path

from checks import screen_lines
from procs import reap

REPO = Path(__file__).resolve().parents[2]

LAUNCHER_VERSION = "0.1.0"
# What the remote desktop server imports beyond the runtime, in the order the launcher names them.
SERVER_REQUIREMENTS = ["qrcode", "pynput", "fastapi", "uvicorn", "websockets"]


def binary_path() -> Path:
    return Path(os.environ.get("KELVRA_RUN_BINARY") or REPO / "build" / "kelvra-run").resolve()

# Inherited variables that would change what the launcher or pip does.
_SCRUB = re.compile(r"^(PIP_|PYTHON|KELVRA|SSL_CERT_|REQUESTS_CA|CURL_CA|TERMUX|PORTABLE$|"
                    r"(HTTP|HTTPS|ALL|NO|FTP)_PROXY$|(http|https|all|no|ftp)_proxy$|VIRTUAL_ENV)")


@dataclass
class Result:
    rc: int
    out: str
    err: str
    args: list[str]

    @property
    def lines(self) -> list[str]:
        return screen_lines(self.out)

    def __str__(self) -> str:
        return f"$ kelvra-run {' '.join(self.args)}\n[rc={self.rc}]\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Launcher:
    """One isolated user of kelvra-run: a home directory, a manifest, a package index."""

    def __init__(self, binary: Path, home: Path, manifest: Path, index_url: str):
        self.binary = binary
        self.home = home
        self.manifest = manifest
        self.index_url = index_url
        self.extra_env: dict[str, str] = {}
        home.mkdir(parents=True, exist_ok=True)

    @property
    def install_dir(self) -> Path:
        return self.home / ".kelvra" / "python-embed"

    @property
    def state_dir(self) -> Path:
        return self.install_dir / ".kelvra-runtime"

    @property
    def python(self) -> Path:
        return self.install_dir / "python-home" / "bin" / "python"

    def env(self, overrides: dict[str, str | None] | None = None) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not _SCRUB.match(k)}
        env.update({
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "KELVRA_RUNTIME_MANIFEST": str(self.manifest),
            "PIP_INDEX_URL": self.index_url,
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_NO_CACHE_DIR": "1",
            "PIP_ROOT_USER_ACTION": "ignore",
            "PIP_DEFAULT_TIMEOUT": "30",
            "PIP_RETRIES": "0",
        })
        for k, v in {**self.extra_env, **(overrides or {})}.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, *args: str, env: dict[str, str | None] | None = None, timeout: float = 180,
            cwd: Path | None = None, binary: Path | None = None) -> Result:
        cmd = [str(binary or self.binary), *args]
        # Bytes, decoded here: text mode would turn the progress display's "\r" into "\n".
        proc = subprocess.run(cmd, env=self.env(env), cwd=cwd or self.home, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return Result(proc.returncode, proc.stdout.decode(errors="replace"),
                      proc.stderr.decode(errors="replace"), list(args))

    def start(self, *args: str, env: dict[str, str | None] | None = None, cwd: Path | None = None,
              **popen) -> subprocess.Popen:
        """Starts the launcher in its own session (so a test can signal its process group)."""
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen([str(self.binary), *args], env=self.env(env), cwd=cwd or self.home,
                                stdin=subprocess.DEVNULL, text=True, errors="replace",
                                start_new_session=True, **popen)


def start_on_terminal(user: Launcher, *args: str, env: dict[str, str | None] | None = None
                      ) -> tuple[subprocess.Popen, int]:
    """Starts the launcher as the foreground job of a terminal of its own (a pty).

    Returns the process and the terminal's master side: writing b"\\x03" there is a
    real Ctrl-C, which the kernel sends to the whole foreground process group.
    """
    master, slave = os.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        proc = subprocess.Popen([str(user.binary), *args], env=user.env(env), cwd=user.home,
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace", start_new_session=True, preexec_fn=take_terminal)
    finally:
        os.close(slave)
    return proc, master


def finish(proc: subprocess.Popen, timeout: float = 60) -> tuple[int, str, str]:
    """Waits for a started launcher (killing its group if it overstays) and returns its output."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        out, err = reap(proc)
        raise AssertionError(f"launcher did not finish within {timeout}s\n{out}\n{err}")
    return proc.returncode, out or "", err or ""


def files_under(root: Path) -> set[str]:
    if not root.exists():
        return set()
    return {p.relative_to(root).as_posix() for p in root.rglob("*")}


def copy_tree(src: Path, dst: Path) -> None:
    dst.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", str(src), str(dst)], check=True, timeout=120)


def rmtree(p: Path) -> None:
    shutil.rmtree(p, ignore_errors=True)


def turn_dir(env: dict) -> Path:
    """The TURN directory of an environment made by the `turn_env` fixture."""
    return Path(env["KELVRA_CONFIG_DIR"]) / "turn"


def run_turn(binary: Path, env: dict, *args: str, timeout: float = 30) -> subprocess.CompletedProcess:
    """`kelvra-run turn <args>` with exactly `env`, output as text."""
    return subprocess.run([str(binary), "turn", *args], env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
