"""`kelvra-run turn secret | env | credentials`: one table of argument lists with their
exact output, error output and status, and what each leaves in the TURN directory."""
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import turn_support as ts
from runner import run_turn, turn_dir

# A secret that a shell would mangle unless quoted with care.
AWKWARD = "it's \"a\" $HOME `x` \\ secret"
STATE = {"urls": ["turn:203.0.113.7:3478?transport=udp", "turn:203.0.113.7:3478?transport=tcp"],
         "stun_url": "stun:203.0.113.7:3478", "realm": "203.0.113.7", "public_ip": "203.0.113.7",
         "port": 3478, "tls_port": 5349, "pid": 2**22 + 1, "started": "2026-12-16T07:41:45Z"}  # no such pid
NO_STATE = "kelvra-run: no TURN server configured; run `kelvra-run turn serve` first\n"
ROTATED = "kelvra-run: rotated the TURN secret; restart the server to apply it\n"
SECRET_USAGE = "usage: kelvra-run turn secret [--new]\n"
ENV_USAGE = "usage: kelvra-run turn env [--json]\n"
CREDENTIALS_USAGE = """Usage of turn credentials:
  -json
    \tprint a JSON object instead of plain lines
  -secret string
    \tshared secret (default: the persisted one)
  -ttl duration
    \tcredential duration (e.g. 1h, 600s or 600) (default 1h0m0s)
  -user string
    \tuser id embedded in the username (default "kelvra")
"""


# What a case finds in the TURN directory before it runs.
def secret_file(text: str) -> Callable[[Path], None]:
    return lambda d: (d / "secret").write_text(text)


def state_file(content: dict | str) -> Callable[[Path], None]:
    text = json.dumps(content, indent=2) + "\n" if isinstance(content, dict) else content
    return lambda d: (d / "state.json").write_text(text)


def directory(name: str) -> Callable[[Path], None]:
    return lambda d: (d / name).mkdir()


def turn_is_a_file(d: Path) -> None:
    d.rmdir()
    d.write_text("not a directory")


@dataclass
class Case:
    args: list[str]
    # Expected texts. <dir> is the TURN directory, <secret> the persisted secret after
    # the run, <username> and <password> the minted credential (see `lifetime`).
    out: str = ""
    err: str | re.Pattern = ""
    rc: int = 0
    setup: list[Callable[[Path], None]] = field(default_factory=list)
    env: dict[str, str] = field(default_factory=dict)
    # "same": the TURN directory is left exactly as it was; "created" and "rotated": it
    # now holds a new 43-character secret (the old one, if any, is gone).
    disk: str = "same"
    # For minted credentials: the lifetime in seconds, the user id, and the secret that
    # signs them (None: the persisted one).
    lifetime: float | None = None
    user: str = "kelvra"
    signer: str | None = None
    shell: bool = False  # evaluate the output with /bin/sh and compare the variables


def minted(out_template: str, lifetime: float, **kw) -> Case:
    return Case(out=out_template, lifetime=lifetime, **kw)


def json_text(obj: dict) -> str:
    return json.dumps(obj, indent=2) + "\n"


CASES = {
    # turn secret
    "secret-created-on-first-use": Case(["secret"], out="<secret>\n", disk="created"),
    "secret-trimmed-never-rewritten": Case(["secret"], out="abc\n", setup=[secret_file("  abc \n")]),
    "secret-empty-file-replaced": Case(["secret"], out="<secret>\n", setup=[secret_file(" \n")], disk="rotated"),
    "secret-new": Case(["secret", "--new"], out="<secret>\n", err=ROTATED, setup=[secret_file("old")], disk="rotated"),
    "secret-rotate-twice": Case(["secret", "-n", "--rotate"], out="<secret>\n", err=ROTATED,
                                setup=[secret_file("old")], disk="rotated"),
    "secret-help-wins-over-new": Case(["secret", "--new", "-h"], out=SECRET_USAGE, setup=[secret_file("old")]),
    "secret-help-word": Case(["secret", "help"], out=SECRET_USAGE),
    "secret-unknown": Case(["secret", "--bogus"], err='kelvra-run: unknown argument "--bogus"\n', rc=2,
                           setup=[secret_file("old")]),
    "secret-unknown-after-new": Case(["secret", "--new", "-x"], err='kelvra-run: unknown argument "-x"\n', rc=2,
                                     setup=[secret_file("old")]),
    "secret-turn-dir-is-a-file": Case(["secret"], err="kelvra-run: open <dir>: Not a directory\n", rc=1,
                                      setup=[turn_is_a_file]),
    "secret-new-over-a-directory": Case(["secret", "--new"], rc=1, setup=[directory("secret")],
                                        err=re.compile(r"kelvra-run: rename <dir>/secret\.\S+\.tmp: Is a directory\n")),
    # turn env
    "env-no-state": Case(["env"], err=NO_STATE, rc=1, setup=[secret_file("s")]),
    "env-state-not-json": Case(["env"], err=NO_STATE, rc=1, setup=[secret_file("s"), state_file("{urls")]),
    "env-state-is-a-directory": Case(["env"], err=NO_STATE, rc=1, setup=[directory("state.json")]),
    "env-turn-dir-is-a-file": Case(["env"], err=NO_STATE, rc=1, setup=[turn_is_a_file]),
    "env-no-secret": Case(["env"], err="kelvra-run: open <dir>/secret: No such file or directory\n", rc=1,
                          setup=[state_file(STATE)]),
    "env-empty-secret": Case(["env"], err="kelvra-run: empty secret in <dir>/secret\n", rc=1,
                             setup=[state_file(STATE), secret_file("\n")]),
    "env-dead-relay-awkward-secret": Case(
        ["env"], setup=[state_file(STATE), secret_file(AWKWARD + "\n")], shell=True,
        out="export RD_TURN_URL='turn:203.0.113.7:3478?transport=udp,turn:203.0.113.7:3478?transport=tcp'\n"
            "export RD_TURN_SECRET='it'\\''s \"a\" $HOME `x` \\ secret'\n"
            "export RD_STUN_URL='stun:203.0.113.7:3478'\n"),
    "env-no-stun-url": Case(["env"], setup=[state_file({**STATE, "stun_url": ""}), secret_file("s")],
                            out="export RD_TURN_URL='turn:203.0.113.7:3478?transport=udp,"
                                "turn:203.0.113.7:3478?transport=tcp'\nexport RD_TURN_SECRET='s'\n"),
    "env-json-empty-stun-url": Case(
        ["env", "--json"], setup=[state_file({**STATE, "stun_url": ""}), secret_file(AWKWARD)],
        out=json_text({"RD_STUN_URL": "", "RD_TURN_SECRET": AWKWARD,
                       "RD_TURN_URL": ",".join(STATE["urls"]), "pid": STATE["pid"],
                       "public_ip": "203.0.113.7", "realm": "203.0.113.7"})),
    "env-help": Case(["env", "--json", "--help"], out=ENV_USAGE),
    "env-unknown": Case(["env", "--json", "--shell"], err='kelvra-run: unknown argument "--shell"\n', rc=2,
                        setup=[state_file(STATE), secret_file("s")]),
    # turn credentials
    "credentials-ttl-user": minted("username: <username>\npassword: <password>\n", 600,
                                   args=["credentials", "--ttl", "600", "--user", "alice"], user="alice",
                                   setup=[secret_file("persisted")]),
    "credentials-json-minutes": minted(json_text({"password": "<password>", "ttl": 5400, "username": "<username>"}),
                                       5400, args=["cred", "--ttl", "90m", "--json"], setup=[secret_file("p")]),
    "credentials-json-fraction-dropped": minted(
        json_text({"password": "<password>", "ttl": 1, "username": "<username>"}), 1.5,
        args=["credentials", "--ttl=1500ms", "-json"], setup=[secret_file("p")]),
    "credentials-environment": minted(
        "username: <username>\npassword: <password>\n", 7200, args=["credentials"], setup=[secret_file("persisted")],
        env={"KELVRA_TURN_TTL": " 2h ", "KELVRA_TURN_SECRET": "not this one"}),
    "credentials-unreadable-ttl-variable": minted(
        "username: <username>\npassword: <password>\n", 3600, args=["credentials"], env={"KELVRA_TURN_TTL": "soon"},
        disk="created"),
    "credentials-given-secret": minted(
        "username: <username>\npassword: <password>\n", 600, args=["credentials", "--secret", " given ", "--ttl", "600"],
        signer="given"),
    "credentials-expired-colon-user-leftovers": minted(
        "username: <username>\npassword: <password>\n", -1,
        args=["credentials", "--ttl", "-1s", "--user", "a:b", "left", "over"], user="a:b", setup=[secret_file("p")]),
    # A username shown other than it was signed would not work: refused, not replaced.
    "credentials-json-invalid-utf8": Case(["credentials", "--user", "\udcff", "--json"], rc=1, setup=[secret_file("p")],
                                          err=re.compile(r"kelvra-run: encoding JSON: .*invalid UTF-8 byte.*\n")),
    "credentials-bad-ttl": Case(["credentials", "--ttl", "abc"], rc=2,
                                err='invalid value "abc" for flag -ttl: invalid duration "abc"\n' + CREDENTIALS_USAGE),
    "credentials-unknown-flag": Case(["credentials", "--new"], rc=2,
                                     err="flag provided but not defined: -new\n" + CREDENTIALS_USAGE),
    "credentials-help": Case(["credentials", "-h"], err=CREDENTIALS_USAGE),
    "credentials-turn-dir-is-a-file": Case(["credentials"], err="kelvra-run: open <dir>: Not a directory\n", rc=1,
                                           setup=[turn_is_a_file]),
}


def snapshot(d: Path) -> object:
    """Everything in (or in place of) the TURN directory: names, modes and contents."""
    if not d.exists():
        return None
    if not d.is_dir():
        return ("file", d.stat().st_mode, d.read_bytes())
    return {p.relative_to(d).as_posix(): (p.stat().st_mode, None if p.is_dir() else p.read_bytes())
            for p in [d, *d.rglob("*")]}


def rest_password(secret: str, username: str) -> str:
    return base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()


def check_minted(case: Case, out: str, before: float, after: float, secret: str) -> dict[str, str]:
    """The placeholders for a minted credential, after checking its expiry against the clock."""
    username = re.search(r'(-?\d+:[^"\s]*)', out).group(1)
    expiry, user = username.split(":", 1)
    assert user == case.user
    assert int(before + case.lifetime) <= int(expiry) <= int(after + case.lifetime), (username, before, after)
    return {"<username>": username, "<password>": rest_password(case.signer or secret, username)}


def shell_values(script: str) -> list[str]:
    res = subprocess.run(["/bin/sh", "-c", 'eval "$1"; printf "%s\\0" "$RD_TURN_URL" "$RD_TURN_SECRET" "$RD_STUN_URL"',
                          "sh", script], capture_output=True, text=True, timeout=10, check=True)
    return res.stdout.split("\0")[:3]


@pytest.mark.parametrize("name", CASES)
def test_turn_secret_env_credentials(binary, turn_env, name):
    case = CASES[name]
    d = turn_dir(turn_env)
    if case.setup:
        d.mkdir(parents=True, mode=0o700)
        for step in case.setup:
            step(d)
    old = (d / "secret").read_text() if (d / "secret").is_file() else None
    before_disk = snapshot(d)
    before = time.time()
    res = run_turn(binary, {**turn_env, **case.env}, *case.args)
    after = time.time()

    secret = (d / "secret").read_text() if (d / "secret").is_file() else None
    fill = {"<dir>": str(d), "<secret>": secret or ""}
    if case.lifetime is not None and res.returncode == 0:
        fill.update(check_minted(case, res.stdout, before, after, secret))

    def expected(text: str) -> str:
        for key, value in fill.items():
            text = text.replace(key, value)
        return text

    report = f"$ turn {' '.join(case.args)}\n[rc={res.returncode}]\n{res.stdout}---\n{res.stderr}"
    assert res.returncode == case.rc, report
    assert res.stdout == expected(case.out), report
    if isinstance(case.err, re.Pattern):
        assert re.fullmatch(case.err.pattern.replace("<dir>", re.escape(str(d))), res.stderr), report
    else:
        assert res.stderr == expected(case.err), report

    if case.disk == "same":
        assert snapshot(d) == before_disk
    else:
        assert secret != old and re.fullmatch(r"[A-Za-z0-9_-]{43}", secret), secret
        assert (d / "secret").stat().st_mode & 0o777 == 0o600
        assert sorted(p.name for p in d.iterdir()) == ["secret"], "no temporary file left"
    if case.shell:
        urls = ",".join(STATE["urls"])
        assert shell_values(res.stdout) == [urls, AWKWARD, STATE["stun_url"]]


class PersistedSecretRelay(ts.KelvraRelay):
    """`turn serve` without --secret: it runs with the persisted secret, as a user's relay does."""

    def command(self) -> list[str]:
        cmd = super().command()
        i = cmd.index("--secret")
        return cmd[:i] + cmd[i + 2:]


def mint(binary: Path, env: dict, *args: str) -> tuple[str, str]:
    res = run_turn(binary, env, "credentials", "--json", *args)
    assert res.returncode == 0, res.stderr
    doc = json.loads(res.stdout)
    return doc["username"], doc["password"]


def relays_with(relay: ts.Relay, credentials: tuple[str, str]) -> ts.UclientRun:
    """Four clients allocate and send to each other through the relay with these credentials."""
    username, password = credentials
    return ts.uclient(relay, "-y", "-n", "1", "-m", "4", "-z", "5", user=username, password=password, timeout=60)


def refused(run: ts.UclientRun) -> bool:
    return run.rc != 0 and not run.received and "Cannot complete Allocation" in run.output


@pytest.mark.skipif(ts.coturn_tools_missing() is not None, reason=ts.coturn_tools_missing() or "")
def test_minted_credentials_work_until_they_expire_or_the_secret_rotates(binary, turn_env, tmp_path):
    first = PersistedSecretRelay(tmp_path, binary=binary)
    assert first.config_dir == Path(turn_env["KELVRA_CONFIG_DIR"])  # the commands' TURN directory
    with first.start():
        good = mint(binary, turn_env)
        run = relays_with(first, good)
        assert run.rc == 0 and run.sent == run.received == 4, run
        assert refused(relays_with(first, mint(binary, turn_env, "--ttl", "-1s")))
        assert "expired time-windowed username" in first.stderr()

        rotated = run_turn(binary, turn_env, "secret", "--new")
        assert (rotated.returncode, rotated.stderr) == (0, ROTATED)
        # The running relay keeps the secret it started with until it is started again.
        assert relays_with(first, good).rc == 0
        assert first.stop() == 0

    with PersistedSecretRelay(tmp_path, binary=binary).start() as second:
        assert refused(relays_with(second, good)), "credentials of the old secret"
        run = relays_with(second, mint(binary, turn_env))
        assert run.rc == 0 and run.sent == run.received == 4, run
        assert second.stop() == 0
