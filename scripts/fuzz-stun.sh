#!/usr/bin/env bash
# Builds the STUN codec's libFuzzer target (with ASan and UBSan) and runs it.
#
#   scripts/fuzz-stun.sh SECONDS [extra libFuzzer args...]
#
# The binary, the growing corpus and any crash inputs live in $FUZZ_BUILD_DIR
# (default build/fuzz); the corpus starts from the RFC 5769 messages and a few
# ChannelData frames. Exits non-zero when the fuzzer finds a crash or a broken property.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz-stun.sh SECONDS [extra libFuzzer args...]}
shift
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/corpus" "$out/artifacts"
bin=$out/stun_fuzz

sources=("$root/fuzz/stun_fuzz.cpp" "$root/src/turn/proto/stun.cpp" "$root/src/turn/proto/attributes.cpp"
         "$root/src/common/crypto.cpp" "$root/src/common/hostport.cpp")
inputs=("${sources[@]}" "$root/src/turn/proto/stun.h" "$root/src/turn/proto/attributes.h" "$root/src/common/crypto.h"
        "$root/src/common/hostport.h"
        "$root/src/common/result.h" "$0")
stale=0
[ -x "$bin" ] || stale=1
for f in "${inputs[@]}"; do [ "$f" -nt "$bin" ] && stale=1; done
if ((stale)); then
  echo "fuzz-stun: building $bin" >&2
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -DBOOST_ASIO_NO_DEPRECATED -I"$root/src" "${sources[@]}" -lssl -lcrypto -lz -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi

# Seeds: each RFC vector as it is, ChannelData padded and not, and a stream of both.
python3 - "$root/tests/unit/data/stun-test-vectors.json" "$out/corpus" <<'PY'
import json, os, sys
vectors, corpus = json.load(open(sys.argv[1])), sys.argv[2]
seeds = {name: bytes.fromhex(v["hex"]) for name, v in vectors.items()
         if isinstance(v, dict) and "hex" in v}
seeds["channeldata-unpadded"] = bytes.fromhex("4001000568656c6c6f")
seeds["channeldata-padded"] = bytes.fromhex("4001000568656c6c6f000000")
seeds["stream"] = seeds["channeldata-padded"] + seeds["sample_request"] + bytes.fromhex("7fff0000")
for name, data in seeds.items():
    path = os.path.join(corpus, "seed-" + name)
    if not os.path.exists(path):
        open(path, "wb").write(data)
PY

exec "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$@" "$out/corpus"
