"""The command line: usage, version, module and script roads, status, and the binary itself."""
from __future__ import annotations

import json
import re
import subprocess

import pytest

import archives
import checks
import runner

USAGE_ROWS = [
    ("kelvra-run <kelvra args...>", 'run kelvra (e.g. kelvra-run client "hello")'),
    ("kelvra-run -m <module> [args...]", "run a bundled Python module"),
    ("kelvra-run script.py [args...]", "run a .py file with the bundled Python"),
    ("kelvra-run api --port 8080", "start the OpenAI-compatible API server"),
    ("kelvra-run gui", "launch the web GUI"),
    ("kelvra-run status", "show runtime download/install status"),
    ("kelvra-run browser install", "install the headless browser (Lightpanda) for this OS"),
    ("kelvra-run browser serve", "run the browser's CDP server in the foreground"),
    ("kelvra-run turn serve", "run the embedded STUN/TURN relay"),
    ("kelvra-run turn status", "show the embedded STUN/TURN relay"),
    ("kelvra-run turn credentials", "mint TURN REST credentials for a client"),
    ("kelvra-run cache clear", "remove all cached kelvra data (model lists, scrape caches)"),
    ("kelvra-run install kelvra", "(re)install the kelvra package (network)"),
    ("kelvra-run bootstrap", "refresh the kelvra package installation"),
    ("kelvra-run -v <version> <cmd>", "pin the kelvra package version (e.g. kelvra-run -v 1.5.0 api)"),
    ("kelvra-run -v latest", "stop pinning (track the latest kelvra release)"),
    ("kelvra-run --version", "print version"),
    ("kelvra-run help", "show this help"),
]
VERSION_LINE = f"kelvra-run {runner.LAUNCHER_VERSION} (CPython {archives.CPYTHON_VERSION})\n"
MODULE_MESSAGE = "kelvra-run: -m/--module requires a module name\n"


def expected_usage_head() -> list[str]:
    width = len("kelvra-run -m <module> [args...]") + 1
    return [
        f"kelvra-run {runner.LAUNCHER_VERSION} - kelvra with a downloaded CPython {archives.CPYTHON_VERSION} runtime",
        "",
        "Usage:",
    ] + [f"  {cmd.ljust(width)}{desc}" for cmd, desc in USAGE_ROWS] + [""]


def assert_usage(text: str, install_dir) -> None:
    lines = text.splitlines()
    head = expected_usage_head()
    assert lines[:len(head)] == head
    tail = lines[len(head):]
    assert tail[0] == "Bundled modules (kelvra-run -m <module>):"
    assert re.fullmatch(r"  remote_desktop +remote desktop server \(web UI, QR pairing\)", tail[1])
    assert tail[2:] == [
        "",
        "  kelvra-run -m remote_desktop --port 8000",
        "",
        "The CPython runtime downloads on first run (with progress feedback) into",
        f"{install_dir}. Set KELVRA_PYTHON_ONLY=1 to print the interpreter path and exit.",
    ]


def test_no_arguments_prints_usage_without_touching_the_runtime(launcher, mirror):
    res = launcher.run()
    assert res.rc == 0, res
    assert_usage(res.out, launcher.install_dir)
    assert res.err == ""
    assert mirror.count() == 0
    assert not launcher.install_dir.exists()


@pytest.mark.parametrize("args", [["help"], ["-h"], ["--help"], ["help", "me"]])
def test_help_words_print_the_same_usage(with_runtime, mirror, args):
    res = with_runtime.run(*args)
    assert res.rc == 0, res
    assert_usage(res.out, with_runtime.install_dir)
    assert mirror.count() == 0


@pytest.mark.parametrize("args", [
    ["--version"],
    ["-v"],                    # a lone -v is the version option, not a pin
    ["-v", "v1.5", "api"],     # "v1.5" does not begin with a digit
    ["-v", ".5"],
])
def test_version_line(with_runtime, args):
    res = with_runtime.run(*args)
    assert (res.rc, res.out, res.err) == (0, VERSION_LINE, ""), res
    assert not (with_runtime.state_dir / ".kelvra-version").exists()
    assert not (with_runtime.state_dir / ".installed").exists()


@pytest.mark.parametrize("args", [["-m"], ["--module"], ["--module="], ["--module=", "json.tool"]])
def test_module_option_without_a_name(with_runtime, args):
    res = with_runtime.run(*args)
    assert (res.rc, res.out, res.err) == (2, "", MODULE_MESSAGE), res


@pytest.mark.parametrize("args", [
    ["-m", "json.tool"],
    ["--module", "json.tool"],
    ["--module=json.tool"],
    ["-mjson.tool"],
])
def test_interpreter_module_runs_without_installing_kelvra(with_runtime, tmp_path, args):
    doc = tmp_path / "doc.json"
    doc.write_text('{"b": 1, "a": [1, 2]}')
    res = with_runtime.run(*args, "--sort-keys", str(doc))
    assert res.rc == 0, res
    assert json.loads(res.out) == {"a": [1, 2], "b": 1}
    assert res.out.startswith('{\n    "a": [')
    assert "Installing kelvra" not in res.out
    assert not (with_runtime.state_dir / ".installed").exists()


def test_interpreter_module_exit_status_passes_through(with_runtime, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    res = with_runtime.run("-m", "json.tool", str(bad))
    assert res.rc == 1, res
    assert "Expecting property name" in res.err


def test_python_only_prints_the_interpreter_and_installs_nothing(with_runtime):
    res = with_runtime.run("hello", env={"KELVRA_PYTHON_ONLY": "1"})
    assert (res.rc, res.out, res.err) == (0, f"{with_runtime.python}\n", ""), res
    assert not (with_runtime.state_dir / ".installed").exists()


@pytest.mark.parametrize("value", ["yes", "true", "0"])
def test_python_only_other_values_are_ignored(provisioned, value):
    res = provisioned.run("hello", env={"KELVRA_PYTHON_ONLY": value})
    assert res.rc == 0, res
    assert checks.kelvra_report(res.out)["args"] == ["hello"]
    assert str(provisioned.python) + "\n" not in res.out


def status_lines(launcher, kelvra: str, pin: str, bundle: str) -> list[str]:
    return [
        f"binary dir: {launcher.install_dir}",
        f"python:     {launcher.python}",
        "runtime:    downloaded & extracted",
        f"kelvra:     {kelvra}",
        f"kelvra pin: {pin}",
        f"bundle:     {bundle}",
        "browser:    not installed (run: kelvra-run browser install)",
    ]


NOT_EXTRACTED = "not extracted yet (extracts on first -m use)"
NO_PIN = "none (tracking the latest release)"


@pytest.mark.parametrize("case", ["fresh-runtime", "installed", "pin-file", "pin-option", "bundle", "extra-words"])
def test_status_report(request, case, fixture_runtime):
    user = request.getfixturevalue("with_runtime" if case == "fresh-runtime" else "provisioned")
    args = ["status"]
    kelvra, pin, bundle = "installed", NO_PIN, NOT_EXTRACTED
    if case == "fresh-runtime":
        kelvra = "not installed (will install on first run)"
    elif case == "pin-file":
        (user.state_dir / ".kelvra-version").write_text("  1.5.0 \n\n")
        pin = "1.5.0 (.kelvra-runtime/.kelvra-version)"
    elif case == "pin-option":
        args = ["-v", "1.5.0", "status"]
        pin = "1.5.0 (.kelvra-runtime/.kelvra-version)"
    elif case == "bundle":
        (user.state_dir / ".bundle-revision").write_text("  r42abc \n")
        bundle = f"revision r42abc extracted ({user.install_dir / 'bundle'})"
    elif case == "extra-words":
        args = ["status", "extra", "words"]
    res = user.run(*args)
    assert res.rc == 0, res
    lines = res.out.splitlines()
    assert lines[:7] == status_lines(user, kelvra, pin, bundle)
    assert lines[7:] == [f"Python {fixture_runtime['python_version']}"]
    # status never installs or pins anything.
    assert (user.state_dir / ".installed").exists() == (case != "fresh-runtime")
    if case == "pin-option":
        assert not (user.state_dir / ".kelvra-version").exists()


@pytest.mark.parametrize("rest, rc", [([], 0), (["status"], 0), (["path"], 1)])
def test_browser_needs_no_runtime(launcher, mirror, rest, rc):
    res = launcher.run("browser", *rest)
    assert res.rc == rc, res
    assert mirror.count() == 0
    assert not (launcher.install_dir / "python-home").exists()


@pytest.mark.parametrize("rest", [[], ["status"], ["path"]])
def test_turn_needs_no_runtime(launcher, mirror, rest):
    res = launcher.run("-v", "1.0.0", "turn", *rest)
    assert res.rc == 0, res
    assert mirror.count() == 0
    assert not (launcher.install_dir / "python-home").exists()


class TestScripts:
    def test_script_gets_its_arguments_and_exit_status(self, with_runtime, tmp_path):
        script = tmp_path / "script.py"
        script.write_text("import sys, json\nprint(json.dumps(sys.argv))\nsys.exit(7)\n")
        res = with_runtime.run(str(script), "a b", "--flag", cwd=tmp_path)
        assert res.rc == 7, res
        assert json.loads(res.out) == [str(script), "a b", "--flag"]
        assert not (with_runtime.state_dir / ".installed").exists()

    def test_relative_script_path_runs_from_the_working_directory(self, with_runtime, tmp_path):
        (tmp_path / "rel.py").write_text("import os; print(os.getcwd())\n")
        res = with_runtime.run("rel.py", cwd=tmp_path)
        assert (res.rc, res.out.strip()) == (0, str(tmp_path)), res

    def test_script_named_like_an_option_runs_as_a_script(self, with_runtime, tmp_path):
        (tmp_path / "-c.py").write_text("import sys; print(sys.argv)\n")
        res = with_runtime.run("-c.py", "x", cwd=tmp_path)
        assert (res.rc, res.out) == (0, "['-c.py', 'x']\n"), res

    def test_missing_script(self, with_runtime, tmp_path):
        res = with_runtime.run("missing.py", cwd=tmp_path)
        assert res.rc == 1, res
        assert res.out == ""
        assert res.err.startswith("kelvra-run: ") and "missing.py" in res.err, res
        assert res.err.count("\n") == 1

    def test_non_python_file_goes_to_kelvra(self, provisioned, tmp_path):
        (tmp_path / "notes.txt").write_text("hi")
        res = provisioned.run("notes.txt", cwd=tmp_path)
        assert res.rc == 0, res
        assert checks.kelvra_report(res.out)["args"] == ["notes.txt"]


def test_binary_links_only_the_c_library(binary):
    res = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, timeout=30)
    text = res.stdout + res.stderr
    if "not a dynamic executable" in text or "statically linked" in text:
        return
    assert res.returncode == 0, text
    allowed = re.compile(r"(linux-vdso\.so\.\d+|libc\.so\.\d+|libm\.so\.\d+|ld-linux[-\w.]*\.so\.\d+|"
                         r"libpthread\.so\.\d+|libdl\.so\.\d+|/lib64/ld-linux[-\w.]*\.so\.\d+)")
    libs = [line.split()[0] for line in res.stdout.splitlines() if line.strip()]
    assert libs, text
    extra = [lib for lib in libs if not allowed.fullmatch(lib)]
    assert extra == [], f"dynamic dependencies beyond the C library: {extra}\n{text}"


@pytest.mark.parametrize("args, tail", [
    (["help"], "Set KELVRA_PYTHON_ONLY=1 to print the interpreter path and exit.\n"),
    (["--version"], VERSION_LINE),
    (["status"], "browser:    not installed (run: kelvra-run browser install)\n"),
])
def test_commands_that_need_python_provision_first(launcher, mirror, args, tail):
    res = launcher.run(*args)
    assert res.rc == 0, res
    assert res.out.startswith("runtime: downloading CPython ")
    assert tail in res.out
    assert mirror.count() == 1
    assert launcher.python.exists()


@pytest.mark.parametrize("args", [
    ["client", ""],
    ["client", "ünïcödé", "a  b"],
    ["client", "-m", "json.tool"],          # only the first argument chooses the road
    ["client", "--module=", "status"],
    ["chat", "script.py"],
    ["--no-headless", "x"],
])
def test_application_arguments_pass_through_unchanged(provisioned, args):
    res = provisioned.run(*args)
    assert res.rc == 0, res
    assert checks.kelvra_report(res.out)["args"] == args


def test_pin_option_before_a_module_leaves_the_pin_alone(provisioned, tmp_path):
    doc = tmp_path / "d.json"
    doc.write_text("[1]")
    res = provisioned.run("-v", "1.5.0", "-m", "json.tool", str(doc))
    assert res.rc == 0, res
    assert res.out == "[\n    1\n]\n"
    assert not (provisioned.state_dir / ".kelvra-version").exists()
