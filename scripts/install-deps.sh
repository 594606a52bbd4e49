#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libssl-dev nlohmann-json3-dev libexpected-dev libgtest-dev googletest
  libarchive-dev libacl1-dev libzstd-dev liblz4-dev libbz2-dev liblzma-dev
  libxml2-dev nettle-dev libicu-dev zlib1g-dev ca-certificates
  patchelf tinyproxy-bin debootstrap curl openssl hyperfine time
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The end-to-end suites run under pytest; the machine's Python provides it.
python3 -c "import pytest, xdist, wheel" 2>/dev/null || python3 -m pip install -q pytest pytest-xdist wheel
