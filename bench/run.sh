#!/usr/bin/env bash
# Prints every benchmark figure: warm start, peak memory, provisioning, bundle revision,
# download, TURN relay, browser autostart, remote desktop server (start through the
# launcher, with its relay, signaling, memory).
#
#   bench/run.sh [build dir]
#
# The warm-start and memory figures need a provisioned runtime: the fixture CPython
# archive is installed into a temporary config directory through a file:// manifest.
# The first-run comparison runs a peer launcher too when PYAPP_LAUNCHER names one (a
# pyapp build of the same application); PYAPP_MIRROR_PORT is the port of the archive
# URL built into it, where the bench's mirror then listens.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
launcher=$build/kelvra-run

work=$(mktemp -d /tmp/kelvra-bench-XXXXXX)
trap 'rm -rf -- "$work"' EXIT

fixture=$(python3 -m scripts.fixtures.runtime --json)
archive=$(python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["path"])' <<<"$fixture")
python3 - "$work/runtime.json" "$archive" "$fixture" <<'PY'
import json, sys
out, archive, fixture = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
spec = {"kind": "pbs", "arch": "amd64", "url": "file://" + archive,
        "size": fixture["size"], "sha256": fixture["sha256"]}
json.dump({"version": 1, "python": "3.14.7", "pbs_tag": "20260805",
           "platforms": {"linux-x64": spec}}, open(out, "w"))
PY
KELVRA_CONFIG_DIR=$work/config KELVRA_RUNTIME_MANIFEST=$work/runtime.json \
  "$launcher" --version >/dev/null

echo "== launch cost (a no-op in place of the interpreter)"
"$build/bench/launch_cost" "$launcher" 200
echo "== warm start"
"$build/bench/warm_start" "$launcher" "$work/config" 200
echo "== launcher memory, warm"
bash bench/peak_memory.sh "$launcher" "$work/config"
echo "== launcher memory, first run"
bash bench/peak_memory.sh "$launcher" --first-run "$work/runtime.json"
echo "== first run against a peer launcher (PYAPP_LAUNCHER: a pyapp build of the same application)"
peers=()
if [ -n "${PYAPP_LAUNCHER:-}" ]; then
  peers=(--peer "pyapp=$PYAPP_LAUNCHER" --mirror-port "${PYAPP_MIRROR_PORT:-0}")
else
  echo "comparison skipped: no PYAPP_LAUNCHER given; kelvra-run's own first runs follow"
fi
python3 bench/first_run.py "$launcher" "${peers[@]}"
echo "== provisioning from a complete cache"
"$build/bench/provision_bench" "$archive" 7
echo "== bundle revision (hashing the compiled-in bundle)"
"$build/bench/bundle_revision" 200
echo "== download"
"$build/bench/download_bench" 100 5
echo "== TURN relay against coturn (a few minutes)"
python3 bench/turn_bench.py --binary "$launcher"
echo "== browser autostart"
python3 bench/browser_autostart_bench.py --binary "$launcher"
echo "== remote desktop server start through the launcher, warm"
python3 bench/remote_desktop_start.py --binary "$launcher"
echo "== the relay started beside the remote desktop server"
python3 bench/turn_autostart_bench.py --binary "$launcher"
echo "== remote desktop server"
python3 bench/rd_bench.py
echo "== input bridge on Xvfb (tap to pointer, key to xterm)"
python3 bench/input_bridge_bench.py
