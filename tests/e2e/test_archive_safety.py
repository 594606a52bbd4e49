"""Hostile and damaged runtime archives: nothing may land outside the install directory,
and a failed extraction must leave nothing that a later run trusts."""
from __future__ import annotations

import gzip
import re
from pathlib import Path

import pytest

import archives
import checks
import runner
from scripts.fixtures import servers
from archives import Entry

SECRET = b"secret\n"
UP = "../" * 16  # enough to climb from any extraction directory to /


def serve_archive(launcher: runner.Launcher, mirror: servers.Mirror, data: bytes, name: str = "hostile.tar.gz") -> str:
    mirror.files["/" + name] = data
    url = mirror.url("/" + name)
    archives.write_manifest(launcher.manifest, url, len(data), archives.sha256_bytes(data))
    return url


def good_run_after(launcher: runner.Launcher, fixture_runtime: dict, archive_url: str, tmp_path) -> None:
    """With the real archive in the manifest, the next run provisions and the interpreter works."""
    archives.write_manifest(launcher.manifest, archive_url, fixture_runtime["size"], fixture_runtime["sha256"])
    doc = tmp_path / "doc.json"
    doc.write_text('{"ok": true}')
    res = launcher.run("-m", "json.tool", str(doc))
    assert res.rc == 0, res
    assert "runtime: extracted in" in res.out
    assert res.out.rstrip().endswith('"ok": true\n}'), res


def hostile_cases(outside):
    """name -> (extra entries, expectation, detail).

    "stop": the extraction ends with the unsafe-path error quoting `detail`.
    "contain": an absolute name, either refused or re-rooted inside the python home.
    "skip": the extraction succeeds; `detail` maps paths under the python home to
    None (must not exist) or the bytes of the regular file that must be there.
    """
    target = str(outside / "target.txt")
    rel_out = UP + str(outside).lstrip("/")
    return {
        "dotdot-escape": ([Entry("python/../evil.txt", data=b"x")], "stop", "python/../evil.txt"),
        "dotdot-deep": ([Entry("python/lib/" + UP + "evil.txt", data=b"x")], "stop", "python/lib/" + UP + "evil.txt"),
        "dotdot-in-a-name": ([Entry("python/share/a..b", data=b"x")], "stop", "python/share/a..b"),
        "absolute-file": ([Entry(str(outside / "abs-evil.txt"), data=b"x")], "contain", str(outside / "abs-evil.txt")),
        "symlink-absolute": ([Entry("python/bin/evil", "symlink", link=target)], "skip", {"bin/evil": None}),
        "symlink-relative-out": ([Entry("python/bin/evil", "symlink", link=rel_out + "/target.txt")], "skip",
                                 {"bin/evil": None}),
        "symlink-then-write-through": ([Entry("python/bin/evil", "symlink", link=target),
                                        Entry("python/bin/evil", data=b"PWNED\n")], "skip", {"bin/evil": b"PWNED\n"}),
        "symlink-dir-then-write-inside": ([Entry("python/lib/esc", "symlink", link=rel_out),
                                           Entry("python/lib/esc/pwned.txt", data=b"PWNED\n")], "skip",
                                          {"lib/esc/pwned.txt": b"PWNED\n"}),
        "hardlink-outside": ([Entry("python/bin/hard", "hardlink", link=target)], "skip", {"bin/hard": None}),
        "hardlink-then-write-through": ([Entry("python/bin/hard", "hardlink", link=target),
                                         Entry("python/bin/hard", data=b"PWNED\n")], "skip", {"bin/hard": b"PWNED\n"}),
        "char-device": ([Entry("python/bin/mem", "chardev")], "skip", {"bin/mem": None}),
        "fifo": ([Entry("python/bin/fifo", "fifo")], "skip", {"bin/fifo": None}),
    }


CASES = list(hostile_cases(Path("/outside")))


@pytest.mark.parametrize("case", CASES)
def test_hostile_archive(launcher, mirror, archive_url, fixture_runtime, tmp_path, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target.txt").write_bytes(SECRET)
    extra, expect, detail = hostile_cases(outside)[case]
    data = archives.make_tar_gz(archives.fake_runtime_entries() + extra)
    serve_archive(launcher, mirror, data)

    res = launcher.run("-m", "json.tool", "x")
    home = launcher.install_dir / "python-home"
    if expect == "stop":
        assert res.rc == 1, res
        assert res.err == f"kelvra-run: extract runtime: unsafe path in archive: {detail}\n"
        assert not home.exists(), "a refused archive left a python home behind"
    elif expect == "contain" and res.rc == 1:
        # Refusing an absolute name outright is as safe as re-rooting it.
        assert res.err == f"kelvra-run: extract runtime: unsafe path in archive: {detail}\n"
        assert not home.exists()
    else:
        assert res.rc == 0, res
        assert re.search(rf"runtime: extracted in {checks.DURATION}\nFAKE-PYTHON -m json\.tool x\n\Z", res.out), res
        assert (home / "bin" / "python").is_symlink()  # in-tree links are kept
        if expect == "contain":
            assert (home / detail.lstrip("/")).read_bytes() == b"x"
        else:
            for rel, content in detail.items():
                p = home / rel
                if content is None:
                    assert not p.exists() and not p.is_symlink(), f"{rel} was extracted"
                else:
                    assert not p.is_symlink() and p.read_bytes() == content, rel
                    assert not any(q.is_symlink() for q in p.parents if q.is_relative_to(home))

    # Whatever happened, the outside world is untouched.
    assert sorted(p.name for p in outside.iterdir()) == ["target.txt"]
    assert (outside / "target.txt").read_bytes() == SECRET
    stray = [p for p in runner.files_under(launcher.home) if p != ".kelvra" and not p.startswith(".kelvra/python-embed")]
    assert stray == []
    for p in launcher.install_dir.rglob("*"):
        if p.is_symlink():
            resolved = p.resolve()
            assert resolved.is_relative_to(launcher.install_dir.resolve()), f"{p} points out to {resolved}"

    if res.rc == 1:
        good_run_after(launcher, fixture_runtime, archive_url, tmp_path)


def test_archive_layout_rules(launcher, mirror):
    """The top directory is dropped, a sibling of it keeps its name, modes lose set-id bits."""
    data = archives.make_tar_gz(archives.fake_runtime_entries() + [
        Entry("python/lib/tool.sh", data=b"#!/bin/sh\n", mode=0o4755),
        Entry("python/lib/plain.txt", data=b"p", mode=0o600),
        Entry("python-extra/x.txt", data=b"sibling"),
        Entry("python/lib/bin-link", "symlink", link="../bin"),
        Entry("python/lib/py-link", "symlink", link="../bin/python3.99"),
    ])
    serve_archive(launcher, mirror, data)
    res = launcher.run("-m", "anything")
    assert res.rc == 0, res
    home = launcher.install_dir / "python-home"
    assert (home / "lib" / "tool.sh").stat().st_mode & 0o7777 == 0o755
    assert (home / "lib" / "plain.txt").stat().st_mode & 0o7777 == 0o600
    assert (home / "python-extra" / "x.txt").read_bytes() == b"sibling"
    assert not (home / "python").exists()
    # Links that stay inside the tree are kept as links.
    assert (home / "lib" / "bin-link").is_symlink() and (home / "lib" / "bin-link" / "python3.99").is_file()
    assert (home / "lib" / "py-link").resolve() == (home / "bin" / "python3.99").resolve()


def _damaged(kind: str, good: bytes) -> bytes:
    if kind == "garbage-after-gzip-header":
        return good[:10] + bytes(range(256)) * 64
    if kind == "truncated-gzip":
        return good[: len(good) // 2]
    if kind == "not-gzip":
        return b"PK\x03\x04 definitely not a tarball" * 100
    if kind == "gzip-of-non-tar":
        return gzip.compress(b"hello, this is not a tar stream\n" * 100)
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["garbage-after-gzip-header", "truncated-gzip", "not-gzip", "gzip-of-non-tar"])
def test_damaged_archive(launcher, mirror, archive_url, fixture_runtime, tmp_path, kind):
    data = _damaged(kind, fixture_runtime["bytes"])
    serve_archive(launcher, mirror, data, name=f"damaged-{kind}.tar.gz")
    res = launcher.run("--version")
    assert res.rc == 1, res
    assert re.fullmatch(r"kelvra-run: extract runtime: .+\n", res.err), res
    assert "runtime: sha256 verified" in res.lines
    assert not (launcher.install_dir / "python-home").exists()
    assert not (launcher.state_dir / ".runtime-ok").exists()
    good_run_after(launcher, fixture_runtime, archive_url, tmp_path)


def test_archive_without_an_interpreter(launcher, mirror):
    data = archives.make_tar_gz([Entry("python/", "dir", mode=0o755), Entry("python/lib/", "dir", mode=0o755),
                          Entry("python/lib/readme.txt", data=b"no python here")])
    serve_archive(launcher, mirror, data)
    res = launcher.run("--version")
    assert res.rc == 1, res
    assert res.err == "kelvra-run: no python executable found (runtime not downloaded?)\n"
