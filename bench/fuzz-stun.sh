#!/usr/bin/env bash
# A long fuzzing session of the STUN codec, then its figures.
#
#   bench/fuzz-stun.sh [SECONDS]    (default 600)
#
# The corpus in $FUZZ_BUILD_DIR (default build/fuzz) carries over between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$PWD/build/fuzz}
log=$(mktemp /tmp/kelvra-fuzz-XXXXXX.log)
trap 'rm -f -- "$log"' EXIT

status=0
bash scripts/fuzz-stun.sh "$seconds" >"$log" 2>&1 || status=$?

stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
echo "== STUN codec fuzzing, ${seconds}s"
echo "executions:        $(stat number_of_executed_units)"
echo "exec/s:            $(stat average_exec_per_sec)"
echo "coverage (edges):  ${cov:-?}  features: ${ft:-?}"
echo "new units added:   $(stat new_units_added)"
echo "corpus:            $(find "$FUZZ_BUILD_DIR/corpus" -type f | wc -l) files, $(du -sk "$FUZZ_BUILD_DIR/corpus" | cut -f1) KiB"
echo "peak RSS:          $(stat peak_rss_mb) MB"
if ((status)); then
  echo "FOUND A CRASH (exit $status); inputs in $FUZZ_BUILD_DIR/artifacts/:"
  grep -E 'ERROR|property broken|SUMMARY' "$log" | head -5
  ls "$FUZZ_BUILD_DIR/artifacts/"
fi
exit "$status"
