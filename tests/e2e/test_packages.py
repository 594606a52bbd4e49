"""The kelvra package: installation, version pins, upgrades before api/gui, user pip commands."""
from __future__ import annotations

import re

import pytest

import checks
import runner
from scripts.fixtures import servers

PIN_CLEARED = "kelvra version pin cleared (tracking the latest release)"


def pin_file(user: runner.Launcher):
    return user.state_dir / ".kelvra-version"


def pin_of(user: runner.Launcher) -> str | None:
    p = pin_file(user)
    return p.read_text() if p.exists() else None


def installed_version(user: runner.Launcher) -> str:
    res = user.run("-m", "kelvra")
    assert res.rc == 0, res
    return checks.kelvra_report(res.out)["version"]


class TestPinRoad:
    def test_pin_then_clear(self, provisioned):
        res = provisioned.run("-v", "1.5.0")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, [
            re.escape("Installing kelvra 1.5.0 (pinned) into the Python runtime..."),
            r"kelvra installed in \d+\.\ds",
            "kelvra pinned to 1.5.0",
        ])
        assert res.out.endswith("kelvra pinned to 1.5.0\n")
        assert not checks.kelvra_reports(res.out), "the pin road must not start kelvra"
        assert pin_of(provisioned) == "1.5.0\n"

        # The recorded pin is in force without -v, and nothing is reinstalled.
        res = provisioned.run("x")
        assert res.rc == 0, res
        assert checks.kelvra_report(res.out)["version"] == "1.5.0"
        assert "Installing" not in res.out and "Upgrading" not in res.out

        # The same pin again installs nothing.
        res = provisioned.run("-v", "1.5.0")
        assert (res.rc, res.out) == (0, "kelvra pinned to 1.5.0\n"), res

        res = provisioned.run("-v", "latest")
        assert (res.rc, res.out) == (0, PIN_CLEARED + "\n"), res
        assert pin_of(provisioned) is None
        # Clearing the pin does not upgrade what is installed.
        assert installed_version(provisioned) == "1.5.0"

    def test_pin_that_cannot_be_cleared_is_a_failure(self, provisioned):
        # A pin file that cannot be removed (here a directory in its place; read-only
        # installs behave alike) must not be reported as cleared.
        pin_file(provisioned).mkdir(parents=True)
        (pin_file(provisioned) / "x").write_text("")
        res = provisioned.run("-v", "latest")
        assert (res.rc, res.out) == (1, ""), res
        assert res.err.startswith("kelvra-run: clearing version pin: ") and res.err.count("\n") == 1, res

    def test_pin_option_applies_to_the_same_run(self, provisioned):
        res = provisioned.run("-v", "1.5.0", "x", "y")
        assert res.rc == 0, res
        report = checks.kelvra_report(res.out)
        assert (report["version"], report["args"]) == ("1.5.0", ["x", "y"])
        assert pin_of(provisioned) == "1.5.0\n"

    def test_pin_road_installs_when_nothing_is_installed(self, with_runtime):
        res = with_runtime.run("-v", "latest")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, [re.escape("Installing kelvra into the Python runtime..."),
                                      r"kelvra installed in \d+\.\ds", re.escape(PIN_CLEARED)])
        assert (with_runtime.state_dir / ".installed").read_bytes() == b"kelvra installed"
        assert installed_version(with_runtime) == "2.0.0"

    def test_pin_to_a_version_that_does_not_exist(self, provisioned):
        res = provisioned.run("-v", "7.7.7")
        assert res.rc == 1, res
        assert "kelvra-run: pip install kelvra[slim]==7.7.7 failed (exit 1)\n" in res.err, res
        assert "kelvra pinned" not in res.out
        assert pin_of(provisioned) is None

        # On the application road the failure is reported and the installed kelvra still runs.
        res = provisioned.run("-v", "7.7.7", "go")
        assert res.rc == 0, res
        assert "kelvra-run: pip install kelvra[slim]==7.7.7 failed (exit 1)" in res.err
        assert checks.kelvra_report(res.out)["version"] == "2.0.0"
        assert pin_of(provisioned) is None


class TestUpgrades:
    @pytest.mark.parametrize("command", ["api", "gui"])
    def test_unpinned_api_and_gui_upgrade_before_every_start(self, with_runtime, own_index, command):
        own_index.add("1.0.0", "1.5.0")
        with_runtime.index_url = own_index.url
        res = with_runtime.run(command, "--port", "8080")
        assert res.rc == 0, res
        assert "Upgrading kelvra..." not in res.out  # a first install is an install
        assert checks.kelvra_report(res.out)["version"] == "1.5.0"

        own_index.add("2.0.0")
        res = with_runtime.run("client", "hi")
        assert res.rc == 0, res
        assert "Upgrading kelvra..." not in res.out
        assert checks.kelvra_report(res.out)["version"] == "1.5.0"

        res = with_runtime.run(command, "--port", "8080")
        assert res.rc == 0, res
        checks.assert_in_order(res.lines, ["Upgrading kelvra...", r"kelvra upgraded in \d+\.\ds", r"KELVRA \{.*\}"])
        report = checks.kelvra_report(res.out)
        assert (report["version"], report["args"]) == ("2.0.0", [command, "--port", "8080"])

    def test_pinned_api_does_not_upgrade(self, provisioned):
        res = provisioned.run("-v", "1.5.0", "api")
        assert res.rc == 0, res
        assert checks.kelvra_report(res.out)["version"] == "1.5.0"
        res = provisioned.run("api")
        assert res.rc == 0, res
        assert "Upgrading" not in res.out and "Installing" not in res.out
        assert checks.kelvra_report(res.out)["version"] == "1.5.0"

        # -v latest clears the pin at once, so this very start upgrades.
        res = provisioned.run("-v", "latest", "gui")
        assert res.rc == 0, res
        assert "Upgrading kelvra..." in res.lines
        assert checks.kelvra_report(res.out)["version"] == "2.0.0"
        assert pin_of(provisioned) is None

    def test_failed_upgrade_still_starts_the_application(self, provisioned, own_index):
        own_index.add("1.0.0", "2.0.0")
        own_index.add_broken("3.0.0")
        provisioned.index_url = own_index.url
        res = provisioned.run("api")
        assert res.rc == 0, res
        assert re.search(r"kelvra-run: pip upgrade kelvra failed \(exit \d+\)", res.err), res
        assert checks.kelvra_report(res.out)["version"] == "2.0.0"


class TestUserPipCommands:
    @pytest.mark.parametrize("args, expected_pin", [
        (["install", "kelvra==1.5.0"], "1.5.0\n"),
        (["install", "kelvra[slim]==1.5.0"], "1.5.0\n"),
        (["install", "kelvra ==1.5.0"], "1.5.0\n"),
        (["install", "kelvra"], None),
        (["install", "-U", "kelvra"], None),
        (["install", "kelvra>=1.0"], "1.0.0\n"),     # name "kelvra>" does not match: untouched
        (["install", "KELVRA==1.5.0"], "1.0.0\n"),   # names compare case-sensitively
        (["uninstall", "-y", "kelvra"], "1.0.0\n"),  # uninstall never touches the pin
    ])
    def test_install_and_uninstall_sync_the_pin(self, provisioned, args, expected_pin):
        pin_file(provisioned).write_text("1.0.0\n")
        res = provisioned.run(*args)
        assert res.rc == 0, res
        assert pin_of(provisioned) == expected_pin

    def test_uninstall_makes_the_next_run_install_again(self, provisioned):
        res = provisioned.run("uninstall", "-y", "kelvra")
        assert res.rc == 0, res
        assert not (provisioned.state_dir / ".installed").exists()
        res = provisioned.run("hello")
        assert res.rc == 0, res
        assert "Installing kelvra into the Python runtime..." in res.lines
        assert checks.kelvra_report(res.out)["args"] == ["hello"]

    def test_failed_install_leaves_the_pin(self, provisioned):
        pin_file(provisioned).write_text("1.0.0\n")
        res = provisioned.run("install", "kelvra==9.9.9")
        assert res.rc != 0, res
        assert pin_of(provisioned) == "1.0.0\n"

    @pytest.mark.parametrize("command", ["install", "uninstall"])
    def test_bare_command_prints_usage_then_pips_complaint(self, provisioned, command):
        pin_file(provisioned).write_text("1.0.0\n")
        res = provisioned.run(command)
        assert res.rc != 0, res
        assert res.err.startswith("usage: kelvra-run install kelvra\n"), res
        assert "ERROR" in res.err.split("\n", 1)[1], "pip's own complaint is missing"
        assert pin_of(provisioned) == "1.0.0\n"

    def test_install_installs_into_the_runtime(self, provisioned):
        res = provisioned.run("install", "kelvra==1.0.0")
        assert res.rc == 0, res
        assert installed_version(provisioned) == "1.0.0"


class TestBootstrap:
    @pytest.mark.parametrize("pin, version", [(None, "2.0.0"), ("1.5.0", "1.5.0")])
    def test_bootstrap_installs_the_slim_package_without_recording(self, with_runtime, pin, version):
        if pin:
            with_runtime.state_dir.mkdir(parents=True, exist_ok=True)
            pin_file(with_runtime).write_text(pin + "\n")
        res = with_runtime.run("bootstrap")
        assert res.rc == 0, res
        report = checks.kelvra_report(with_runtime.run("-m", "kelvra").out)
        assert (report["version"], report["tiny"]) == (version, "1.0.0")
        assert not (with_runtime.state_dir / ".installed").exists()
        assert pin_of(with_runtime) == (pin + "\n" if pin else None)

    def test_bootstrap_failure_is_pips_status(self, with_runtime):
        res = with_runtime.run("bootstrap", env={"PIP_INDEX_URL": f"http://127.0.0.1:{servers.free_port()}/simple/"})
        assert res.rc != 0, res
        assert not (with_runtime.state_dir / ".installed").exists()
