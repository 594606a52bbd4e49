#!/usr/bin/env bash
# Runs a command (by default the browser test suites) inside a private network
# namespace: loopback plus one veth pair whose far end leads nowhere. Chromium needs a
# non-loopback interface to gather ICE candidates; nothing can leave the machine, public
# STUN defaults included.
#
#   tests/web/run.sh                 node --test tests/web/browser/
#   tests/web/run.sh CMD ARGS...     any command, e.g. a single test file or a benchmark
#
# With KELVRA_RUN naming a built kelvra-run, the server runs as a user starts it,
# `kelvra-run -m remote_desktop`, on the fixture runtime prepared here first (outside the
# namespace, where the package registries are reachable); otherwise as
# `python3 -m remote_desktop` from the repository's bundle/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${KELVRA_IN_NETNS:-}" != 1 ]; then
  if [ -n "${KELVRA_RUN:-}" ]; then
    user_dir=$(mktemp -d /tmp/kelvra-web-user-XXXXXX)
    trap 'rm -rf -- "$user_dir"' EXIT
    eval "$(python3 "$repo/tests/web/launcher_env.py" --binary "$KELVRA_RUN" --dir "$user_dir")"
  fi
  # As root a plain network namespace; otherwise one inside a user namespace of our own.
  map=()
  [ "$(id -u)" -eq 0 ] || map=(--map-root-user)
  status=0
  unshare --net "${map[@]}" -- env KELVRA_IN_NETNS=1 "$0" "$@" || status=$?
  exit "$status"
fi

ip link set lo up
ip link add kr0 type veth peer name kr1
ip addr add 10.77.0.1/24 dev kr0
ip link set kr0 up
ip link set kr1 up
ip route add default dev kr0

cd "$repo"
if [ $# -eq 0 ]; then
  # Each file starts its own server, display and browsers: two files at a time where
  # there are cores to spare, one at a time on a small machine.
  jobs=1
  [ "$(nproc)" -lt 4 ] || jobs=2
  set -- node --test --test-concurrency="$jobs" --test-timeout=300000 tests/web/browser/
fi
exec "$@"
