"""Checks on the launcher's output: its progress lines, durations and KELVRA reports."""
from __future__ import annotations

import json
import re


DURATION = r"-?(?:\d+h)?(?:\d+m)?\d+s"
WAITING_LINE = re.compile(r"waiting for another kelvra-run")


def human_bytes(n: int) -> str:
    """The launcher's size text: "%d B" below 1 KiB, else one decimal and a binary unit."""
    if n < 1024:
        return f"{n} B"
    div, idx, q = 1024, 0, n // 1024
    while q >= 1024:
        q //= 1024
        div *= 1024
        idx += 1
    return f"{n / div:.1f} {'KMGTPE'[idx]}iB"


def screen_lines(text: str) -> list[str]:
    """Output as a reader sees it in a log: split at line ends and carriage returns."""
    return [seg for line in text.split("\n") for seg in line.split("\r") if seg.strip()]


def kelvra_reports(stdout: str) -> list[dict]:
    return [json.loads(line[len("KELVRA "):]) for line in stdout.splitlines() if line.startswith("KELVRA {")]


def kelvra_report(stdout: str) -> dict:
    reports = kelvra_reports(stdout)
    assert len(reports) == 1, f"expected one KELVRA line in:\n{stdout}"
    return reports[0]


def assert_in_order(lines: list[str], patterns: list[str]) -> None:
    """Each regex must match a line, each after the previous one's line."""
    pos = 0
    for pat in patterns:
        rx = re.compile(pat)
        for i in range(pos, len(lines)):
            if rx.fullmatch(lines[i]):
                pos = i + 1
                break
        else:
            raise AssertionError(f"no line matching {pat!r} after line {pos} in:\n" + "\n".join(lines))
