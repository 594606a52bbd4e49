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
  coturn chromium xvfb xdotool xterm x11-xserver-utils
  x11vnc websockify novnc tcpdump
  iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js with npm drives the browser tests; a machine without it gets Debian's.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # coturn is only a peer of the tests and the benchmark, which start their own
  # turnserver on free ports: a service its package may have started is stopped.
  if [[ " ${missing[*]} " == *" coturn "* ]]; then
    if [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now coturn >/dev/null 2>&1 || true
    else
      $sudo service coturn stop >/dev/null 2>&1 || true
    fi
  fi
fi

# The Linux ARM64 build: a cross compiler (through ccache), the same static libraries
# for arm64 (from Debian's multiarch archive) and qemu-user to run its tests here. Packages of both
# architectures that share files must have the same version, so the amd64 copies of
# those libraries are named too: apt then moves them to the arm64 ones' version rather
# than refusing, or removing them.
arm64_libs=(
  libc6-dev libssl-dev libgtest-dev libarchive-dev libacl1-dev libzstd-dev liblz4-dev libbz2-dev
  liblzma-dev libxml2-dev nettle-dev libicu-dev zlib1g-dev
)
arm64_missing=()
for p in crossbuild-essential-arm64 qemu-user-static ccache "${arm64_libs[@]/%/:arm64}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || arm64_missing+=("$p")
done
if ((${#arm64_missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${arm64_missing[@]}" "${arm64_libs[@]}"
fi

# The end-to-end suites run under pytest; the machine's Python provides it.
python3 -c "import pytest, xdist, wheel" 2>/dev/null || python3 -m pip install -q pytest pytest-xdist wheel

# The remote desktop server's suites and benchmark run it on the machine's Python.
# (Found, not imported: pynput's import fails where no display is set.)
python3 -c "import importlib.util as u, sys; sys.exit(not all(u.find_spec(m) for m in
  ('fastapi', 'uvicorn', 'websockets', 'qrcode', 'pynput', 'httpx')))" 2>/dev/null ||
  python3 -m pip install -q fastapi uvicorn websockets qrcode pynput httpx

# playwright-core for the browser tests, into the fixture cache (outside the clone),
# one directory per version; an interrupted install is never taken as complete.
repo=$(cd "$(dirname "$0")/.." && pwd)
pw_version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["dependencies"]["playwright-core"])' \
  "$repo/tests/web/package.json")
node_cache=${KELVRA_FIXTURE_CACHE:-$HOME/.cache/kelvra-run-fixtures}/node
pw_dir=$node_cache/playwright-core-$pw_version
if [ ! -f "$pw_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$node_cache"
  tmp=$(mktemp -d "$node_cache/.install-XXXXXX")
  trap 'rm -rf -- "$tmp"' EXIT
  cp "$repo/tests/web/package.json" "$tmp/"
  (cd "$tmp" && npm install --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null)
  rm -rf "$pw_dir"
  mv "$tmp" "$pw_dir"
fi
