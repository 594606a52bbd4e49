#!/usr/bin/env bash
# Resident memory of the launcher process itself while it runs a script.
#
#   bench/peak_memory.sh <kelvra-run> <install dir | config dir>   a warm run
#   bench/peak_memory.sh <kelvra-run> --first-run <runtime.json>   a run that provisions
#
# The install dir is <config dir>/python-embed with python-home/bin/python in it. A
# first run provisions a fresh config dir from the manifest given (a file:// URL to
# a local archive) and then runs the script.
# /usr/bin/time would fold the Python child into the figure, so this reads VmHWM and
# VmRSS from /proc/<launcher pid>/status while the child sleeps, until the launcher exits.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 <kelvra-run> <install dir | config dir | --first-run runtime.json>" >&2
  exit 2
fi
launcher=$(realpath -- "$1")
manifest=
work=$(mktemp -d /tmp/kelvra-peak-memory-XXXXXX)
if [[ $2 == --first-run ]]; then
  manifest=$(realpath -- "$3")
  config_dir=$work/config
else
  dir=$(realpath -- "$2")
  if [[ -x "$dir/python-embed/python-home/bin/python" ]]; then
    config_dir=$dir
  elif [[ $(basename -- "$dir") == python-embed && -x "$dir/python-home/bin/python" ]]; then
    config_dir=$(dirname -- "$dir")
  else
    echo "no python-embed/python-home/bin/python under $2" >&2
    rm -rf -- "$work"
    exit 2
  fi
fi

pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT
printf 'import time\ntime.sleep(1)\n' >"$work/sleep.py"

env KELVRA_CONFIG_DIR="$config_dir" ${manifest:+KELVRA_RUNTIME_MANIFEST="$manifest"} \
  "$launcher" "$work/sleep.py" </dev/null >/dev/null 2>&1 &
pid=$!

peak_kb=0
rss_kb=0
seen_launcher=
# Bounded: the script sleeps 1 s; give up after 120 s (a first run unpacks first).
for _ in $(seq 1 6000); do
  status=$(cat "/proc/$pid/status" 2>/dev/null) || break
  [[ $status == *"State:"*"Z (zombie)"* ]] && break
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  if [[ $exe == "$launcher" ]]; then
    seen_launcher=1
    hwm=$(awk '/^VmHWM:/ {print $2}' <<<"$status")
    rss=$(awk '/^VmRSS:/ {print $2}' <<<"$status")
    [[ -n $hwm && $hwm -gt $peak_kb ]] && peak_kb=$hwm
    [[ -n $rss ]] && rss_kb=$rss
  elif [[ -n $seen_launcher && -n $exe ]]; then
    # A launcher that exec'd the interpreter would have us measure Python instead.
    echo "pid $pid now runs $exe, not the launcher; nothing to measure" >&2
    exit 1
  fi  # else: still the shell's fork, before the launcher was exec'd
  sleep 0.02
done
if kill -0 "$pid" 2>/dev/null && [[ $(cat "/proc/$pid/status" 2>/dev/null) != *"Z (zombie)"* ]]; then
  echo "the launcher did not finish within 120 s" >&2
  exit 1
fi
rc=0
wait "$pid" || rc=$?
pid=
if [[ $rc -ne 0 ]]; then
  echo "the launcher exited with status $rc" >&2
  exit 1
fi
if [[ $peak_kb -eq 0 ]]; then
  echo "could not read the launcher's memory figures" >&2
  exit 1
fi

awk -v peak="$peak_kb" -v rss="$rss_kb" 'BEGIN {
  printf "launcher peak RSS (VmHWM): %.2f MB\n", peak / 1024
  printf "launcher RSS while the child ran (VmRSS): %.2f MB (target <= 3 MB)\n", rss / 1024
}'
