"""Every JSON file the launcher reads: a value it cannot hold is an error line naming the
file and the key, never an abort."""
from __future__ import annotations

import pytest

from runner import run_turn, turn_dir

HUGE = "1e400"  # no double holds it


@pytest.mark.parametrize("document, key", [
    ('{"version": %s}', "version"),
    ('{"version": 1, "platforms": {"linux-x64": {"kind": "pbs", "size": %s}}}', "platforms.linux-x64.size"),
])
def test_a_runtime_manifest_with_a_number_out_of_range(launcher, tmp_path, document, key):
    manifest = tmp_path / "huge.json"
    manifest.write_text(document % HUGE)
    res = launcher.run("status", env={"KELVRA_RUNTIME_MANIFEST": str(manifest)})
    assert res.rc == 1 and res.err == f"kelvra-run: {manifest}: {key}: number out of range\n", str(res)


def test_a_browser_release_with_a_number_out_of_range(launcher, tmp_path):
    release = tmp_path / "release.json"
    release.write_text('{"key": "linux-x64", "size": %s}' % HUGE)
    res = launcher.run("browser", "install", env={"KELVRA_BROWSER_RELEASE": str(release)})
    assert res.rc == 1 and f"{release}: size: number out of range" in res.err, str(res)


@pytest.mark.parametrize("state, why", [
    ('{"port": %s}' % HUGE, "port: number out of range"),
    ('{"urls": [', "invalid JSON syntax at line 1, column 11"),
    ('{"pid": "4242"}', '"pid" is not an integer'),
])
def test_turn_status_says_a_state_file_is_malformed(binary, turn_env, state, why):
    turn_dir(turn_env).mkdir(parents=True)
    path = turn_dir(turn_env) / "state.json"
    path.write_text(state)
    res = run_turn(binary, turn_env, "status")
    assert res.returncode == 1, res
    assert "server:      unknown (the state file is malformed)\n" in res.stdout, res.stdout
    assert res.stderr == f"kelvra-run: decode {path}: {why}\n", res.stderr
    path.unlink()
    missing = run_turn(binary, turn_env, "status")
    assert missing.returncode == 0 and "server:      not running (no state file)" in missing.stdout, missing
