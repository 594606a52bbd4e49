#!/usr/bin/env bash
# Makes the image of a fresh machine for tests/fresh: a minimal Debian 12 system made by
# `debootstrap --variant=minbase`, which has no Python, no TLS, HTTP or archive libraries
# and no CA certificates. Prints the path of the image, a tarball.
#
#   usage: scripts/fresh-chroot.sh
#
# Needs root (debootstrap). The image is built once and cached under
# ${KELVRA_FIXTURE_CACHE:-~/.cache/kelvra-run-fixtures}, keyed by the debootstrap
# arguments, the mirror and the recipe below. Set KELVRA_DEBIAN_MIRROR to build from
# another mirror than the one apt is configured with. Progress goes to stderr.
set -euo pipefail

SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
CACHE=${KELVRA_FIXTURE_CACHE:-$HOME/.cache/kelvra-run-fixtures}
BUILD_DIR=""

say() { printf '%s\n' "$*" >&2; }
die() {
  say "fresh-chroot: $*"
  exit 1
}

# Mount points at or below a directory, deepest first.
mounts_under() {
  local dir
  dir=$(readlink -f "$1")
  awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

unmount_under() {
  local m
  [ -n "$1" ] && [ -d "$1" ] || return 0
  for m in $(mounts_under "$1"); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "fresh-chroot: could not unmount $m"
  done
}

# Kills what debootstrap left running inside the tree (processes whose root it is).
kill_chrooted() {
  local p
  for p in /proc/[0-9]*; do
    [ ! "$p/root" -ef "$1" ] || kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
}

remove_tree() {
  [ -n "$1" ] && [ -d "$1" ] || return 0
  unmount_under "$1"
  if [ -n "$(mounts_under "$1")" ]; then
    say "fresh-chroot: $1 still has mounts; leaving it in place"
    return 0
  fi
  rm -rf --one-file-system "$1"
}

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$BUILD_DIR" ] && [ -d "$BUILD_DIR" ]; then
    [ -d "$BUILD_DIR/root" ] && kill_chrooted "$BUILD_DIR/root"
    remove_tree "$BUILD_DIR"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ $# -eq 0 ] || die "usage: $0"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap)"
for tool in tar flock sha256sum timeout; do
  command -v "$tool" >/dev/null || die "missing host tool: $tool"
done

# The Debian mirror apt is configured with (deb822 sources first, then one-line ones).
debian_mirror() {
  local m=""
  if [ -n "${KELVRA_DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "$KELVRA_DEBIAN_MIRROR"
    return
  fi
  m=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'BEGIN { RS = "" }
      /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/ && !/security/ && !/(^|\n)Enabled:[ \t]*no/ {
        if (match($0, /URIs:[ \t]*[^ \t\n]+/)) { s = substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", s); print s; exit }
      }' || true)
  if [ -z "$m" ]; then
    m=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
      /^deb[ \t]/ && / bookworm( |$)/ && !/security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' || true)
  fi
  printf '%s\n' "${m:-http://deb.debian.org/debian}"
}
MIRROR=$(debian_mirror)

# ---------------------------------------------------------------------------
# >>> chroot image: this section, the debootstrap arguments and the mirror make the cache key.
DEBOOTSTRAP_ARGS=(--variant=minbase bookworm)

build_chroot_image() {
  local target=$1 log=$2
  timeout -k 10 1200 debootstrap "${DEBOOTSTRAP_ARGS[@]}" "$target" "$MIRROR" >"$log" 2>&1
  # Downloaded packages and package lists are not part of a fresh machine.
  rm -rf "$target"/var/cache/apt/archives/*.deb "$target"/var/lib/apt/lists/*
  [ -x "$target/usr/bin/env" ] && [ -f "$target/etc/debian_version" ]
}
# <<< chroot image
# ---------------------------------------------------------------------------

chroot_key() {
  {
    printf '%s\n' "${DEBOOTSTRAP_ARGS[@]}" "$MIRROR"
    sed -n '/^# >>> chroot image/,/^# <<< chroot image/p' "$SELF"
  } | sha256sum | cut -c1-16
}

key=$(chroot_key)
tarball="$CACHE/chroot-bookworm-minbase-$key.tar"
mkdir -p "$CACHE"
exec 9>"$CACHE/chroot-bookworm-minbase-$key.lock"
flock -w 1200 9 || die "timed out waiting for another run building $tarball"
if [ ! -s "$tarball" ]; then
  if ! command -v debootstrap >/dev/null; then
    say "fresh-chroot: installing debootstrap"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap; } >&2 ||
      die "could not install debootstrap"
  fi
  say "fresh-chroot: debootstrap ${DEBOOTSTRAP_ARGS[*]} from $MIRROR (once; cached afterwards)"
  BUILD_DIR=$(mktemp -d "$CACHE/.chroot-build.XXXXXX")
  if ! build_chroot_image "$BUILD_DIR/root" "$BUILD_DIR/debootstrap.log"; then
    tail -n 30 "$BUILD_DIR/debootstrap.log" >&2 || true
    die "debootstrap failed (log above)"
  fi
  unmount_under "$BUILD_DIR/root"
  tar --numeric-owner -C "$BUILD_DIR/root" -cf "$tarball.partial" . || die "could not pack the chroot"
  mv -f "$tarball.partial" "$tarball"
fi
exec 9>&-
printf '%s\n' "$tarball"
