"""The launcher provisions everything itself on a machine that has nothing: the
first-run road over HTTP and HTTPS, an instant second run, `-m` and scripts, and a
refused download when nothing trusts the server's certificate."""
from __future__ import annotations

import json
import re
import subprocess

import pytest

from machine import Run

HOME_A = "/root"        # the HTTP runs, one after the other
HOME_N = "/home/no-ca"  # HTTPS without the test CA
HOME_T = "/home/tls"    # HTTPS with SSL_CERT_FILE=<test CA>
C_LIBRARY = {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2"}


def prefix(home: str) -> str:
    return f"{home}/.kelvra/python-embed/python-home"


# ---------------------------------------------------------------------------
# The machine has nothing the launcher needs.

@pytest.mark.parametrize("patterns", [
    pytest.param(["libssl*", "libcrypto*", "libcurl*", "libarchive*"], id="no TLS, HTTP or archive libraries"),
    pytest.param(["python3*", "libpython*"], id="no Python"),
])
def test_machine_lacks(machine, patterns):
    assert machine.find(*patterns) == []


def test_machine_has_no_ca_certificates(machine):
    certs = machine.path("/etc/ssl/certs")
    assert not (certs.is_dir() and any(certs.iterdir())), "/etc/ssl/certs is not empty"
    stores = ["/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/cacert.pem",
              "/etc/ssl/ca-bundle.pem", "/usr/share/ca-certificates"]
    assert [p for p in stores if machine.path(p).exists()] == []
    status = machine.path("/var/lib/dpkg/status").read_text(errors="replace")
    assert "Package: ca-certificates" not in status.splitlines()


def test_launcher_needs_only_the_c_library(binary):
    # ldd tells of a static executable on stderr.
    out = subprocess.run(["ldd", str(binary)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True).stdout
    if re.search(r"not a dynamic executable|statically linked", out):
        return
    libs = {line.split()[0].rsplit("/", 1)[-1] for line in out.splitlines() if line.strip()}
    assert libs - C_LIBRARY == set(), f"ldd lists more than the C library:\n{out}"
    assert "libc.so.6" in libs, out


# ---------------------------------------------------------------------------
# The runs, in the order a user makes them.

@pytest.fixture(scope="module")
def first_run(machine, served) -> Run:
    return machine.run("first-run", ["hello", "fresh"], HOME_A, limit=600, env={
        "KELVRA_RUNTIME_MANIFEST": "/opt/fresh/runtime-http.json", "PIP_INDEX_URL": served.index_url})


@pytest.fixture(scope="module")
def second_run(machine, served, first_run) -> Run:
    return machine.run("second-run", ["hello", "again"], HOME_A, env={
        "KELVRA_RUNTIME_MANIFEST": "/opt/fresh/runtime-http.json", "PIP_INDEX_URL": served.index_url})


DATA = {"zeta": [1, 2, {"x": None}], "alpha": "fresh \u00e9", "mid": 3.5}


@pytest.fixture(scope="module")
def json_tool(machine, first_run) -> Run:
    machine.path("/opt/fresh/data.json").write_text(json.dumps(DATA) + "\n")
    return machine.run("json-tool", ["-m", "json.tool", "--sort-keys", "/opt/fresh/data.json"], HOME_A, limit=60)


SCRIPT = """import json, os, sys
print("SCRIPT " + json.dumps({"argv": sys.argv[1:], "prefix": sys.prefix, "cwd": os.getcwd()}))
sys.exit(int(sys.argv[1]))
"""


@pytest.fixture(scope="module")
def script(machine, first_run) -> Run:
    machine.path("/opt/fresh/script.py").write_text(SCRIPT)
    return machine.run("script", ["/opt/fresh/script.py", "7", "two words"], HOME_A, limit=60)


@pytest.fixture(scope="module")
def https_untrusted(machine, served) -> Run:
    """With no CA store on the machine and no SSL_CERT_FILE, the compiled-in bundle does
    not trust the test CA."""
    return machine.run("https-untrusted", ["hello", "fresh"], HOME_N, env={
        "KELVRA_RUNTIME_MANIFEST": "/opt/fresh/runtime-https.json", "PIP_INDEX_URL": served.index_url})


@pytest.fixture(scope="module")
def https_first_run(machine, served) -> Run:
    return machine.run("https-first-run", ["hello", "fresh"], HOME_T, limit=600, env={
        "KELVRA_RUNTIME_MANIFEST": "/opt/fresh/runtime-https.json", "SSL_CERT_FILE": "/opt/fresh/test-ca.pem",
        "PIP_INDEX_URL": served.index_url})


FIRST_RUNS = [
    pytest.param("first_run", "http_url", "runtime-http", HOME_A, id="http"),
    pytest.param("https_first_run", "https_url", "runtime-https", HOME_T, id="https with SSL_CERT_FILE"),
]


def archive_gets(run: Run, server: str, archive: str) -> int:
    return run.requests.count(f"{server} GET /{archive} 200")


def kelvra_report(run: Run) -> dict:
    """The `KELVRA {json}` line the test application prints."""
    lines = [line for line in run.out.splitlines() if line.startswith("KELVRA {")]
    assert len(lines) == 1, f"expected one KELVRA report line, found {len(lines)}\n{run}"
    return json.loads(lines[0][len("KELVRA "):])


def assert_kelvra_ran(run: Run, args: list[str], home: str, fixture_files) -> None:
    """kelvra (with kelvra-tiny, from the slim extra) ran from the downloaded runtime."""
    report = kelvra_report(run)
    want = {"args": args, "prefix": prefix(home), "version": fixture_files.kelvra_version,
            "tiny": fixture_files.tiny_version}
    assert {k: report.get(k) for k in want} == want, run
    assert str(report.get("executable", "")).startswith(prefix(home) + "/bin/"), run


@pytest.mark.parametrize("run_name,url,server,home", FIRST_RUNS)
def test_first_run_road(request, served, fixture_files, run_name, url, server, home):
    """Download from the manifest's URL, checksum, unpack, kelvra install, kelvra's output,
    in this order; the archive is fetched once and pip uses the local index."""
    run: Run = request.getfixturevalue(run_name)
    archive = fixture_files.archive.name
    assert run.rc == 0, run
    road = ["^runtime: downloading CPython", f"^  {re.escape(getattr(served, url))}/{re.escape(archive)}$",
            "^runtime: sha256 verified", "^runtime: extracting", "^runtime: extracted in",
            "^Installing kelvra into the Python runtime", "^kelvra installed in", r"^KELVRA \{"]
    lines = run.out.splitlines()
    at = -1
    for step in road:
        later = [i for i, line in enumerate(lines) if re.search(step, line) and i > at]
        assert later, f"no line matching {step!r} after line {at + 1}\n{run}"
        at = later[0]
    assert_kelvra_ran(run, ["hello", "fresh"], home, fixture_files)
    assert archive_gets(run, server, archive) == 1, run
    assert "index-http GET /simple/kelvra/ 200" in run.requests, run


def test_second_run_starts_at_once(second_run, fixture_files):
    """No provisioning, no request to any server, kelvra's output."""
    assert second_run.rc == 0, second_run
    both = second_run.out + second_run.err
    assert not re.search("^runtime:", both, re.M), second_run
    assert "Installing kelvra" not in both, second_run
    assert_kelvra_ran(second_run, ["hello", "again"], HOME_A, fixture_files)
    assert second_run.requests == []


def test_module_of_the_standard_library(json_tool):
    """`kelvra-run -m json.tool --sort-keys <file>` prints the file's JSON, sorted."""
    assert json_tool.rc == 0, json_tool
    try:
        assert json.loads(json_tool.out) == DATA
    except ValueError as e:
        pytest.fail(f"json.tool's output is not JSON: {e}\n{json_tool}")
    text = json_tool.out
    assert text.index('"alpha"') < text.index('"mid"') < text.index('"zeta"'), "keys are not sorted"


def test_script_with_arguments_and_exit_status(script):
    """`kelvra-run script.py` runs it with its arguments and passes its exit status on."""
    assert script.rc == 7, script
    lines = [line for line in script.out.splitlines() if line.startswith("SCRIPT ")]
    assert len(lines) == 1, script
    report = json.loads(lines[0][len("SCRIPT "):])
    assert (report["argv"], report["prefix"]) == (["7", "two words"], prefix(HOME_A)), script


def test_https_without_trust_fails(machine, https_untrusted, fixture_files):
    """Exit 1 with a certificate verification error: the launcher rejected the server's
    certificate, fetched nothing and left no runtime behind."""
    run = https_untrusted
    both = run.out + run.err
    assert run.rc == 1, run
    assert re.search("[Cc]ertificate", both) and re.search("[Vv]erif", both), run
    assert not re.search("^KELVRA ", both, re.M), run
    assert any(r.startswith("runtime-https TLS-FAIL") for r in run.requests), run
    assert archive_gets(run, "runtime-https", fixture_files.archive.name) == 0, run
    assert not machine.path(prefix(HOME_N)).exists()


@pytest.mark.parametrize("run_name", ["first_run", "second_run", "json_tool", "script", "https_untrusted",
                                      "https_first_run"])
def test_run_ends_in_time_and_leaves_no_process(request, run_name):
    run: Run = request.getfixturevalue(run_name)
    assert not run.timed_out, f"timed out\n{run}"
    assert run.left_running == [], f"processes left running in the machine after the launcher exited\n{run}"
