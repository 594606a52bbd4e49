#!/usr/bin/env bash
# The launcher alone on a fresh machine: a minimal Debian 12 system made by
# `debootstrap --variant=minbase`, which has no Python, no TLS, HTTP or archive
# libraries and no CA certificates. The launcher is copied in and has to provision
# everything itself: the fixture CPython archive comes from servers on 127.0.0.1
# (plain HTTP and HTTPS with a test CA), kelvra from a local package index.
#
#   usage: scripts/test-fresh.sh <path to kelvra-run>
#
# Needs root (debootstrap, chroot, mount). The chroot is built once and cached as a
# tarball under ${KELVRA_FIXTURE_CACHE:-~/.cache/kelvra-run-fixtures}; each run
# unpacks a private copy and removes it again. Set KELVRA_DEBIAN_MIRROR to build
# from another mirror than the one apt is configured with.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SELF="$HERE/$(basename "${BASH_SOURCE[0]}")"
PY=${PYTHON:-python3}
CACHE=${KELVRA_FIXTURE_CACHE:-$HOME/.cache/kelvra-run-fixtures}

PASSED=0
FAILED=0
TIMINGS=()
WORK=""
ROOT=""
BUILD_DIR=""
SERVER_PID=""
RUN_PID=""
STARTED=$EPOCHREALTIME

say() { printf '%s\n' "$*"; }
pass() { PASSED=$((PASSED + 1)); say "  ok    $1"; }
fail() { FAILED=$((FAILED + 1)); say "  FAIL  $1" >&2; }
# check "<what>" command...: one assertion.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
die() {
  FAILED=$((FAILED + 1))
  say "test-fresh: $*" >&2
  exit 1
}
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
timing() { TIMINGS+=("$(printf '%-44s %7ss' "$1" "$(seconds_since "$2")")"); }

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
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "test-fresh: could not unmount $m" >&2
  done
}

# Processes whose root directory is the chroot.
chrooted_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ ! "$p/root" -ef "$1" ] || say "${p#/proc/}"
  done
}
kill_chrooted() {
  local p
  for p in $(chrooted_pids "$1"); do kill -KILL "$p" 2>/dev/null; done
  return 0
}

remove_tree() {
  [ -n "$1" ] && [ -d "$1" ] || return 0
  unmount_under "$1"
  if [ -n "$(mounts_under "$1")" ]; then
    say "test-fresh: $1 still has mounts; leaving it in place" >&2
    return 0
  fi
  rm -rf --one-file-system "$1"
}

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$RUN_PID" ]; then
    kill "$RUN_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$RUN_PID" 2>/dev/null
  fi
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  [ -n "$ROOT" ] && [ -d "$ROOT" ] && kill_chrooted "$ROOT"
  [ -n "$BUILD_DIR" ] && [ -d "$BUILD_DIR" ] && kill_chrooted "$BUILD_DIR"
  remove_tree "$BUILD_DIR"
  remove_tree "$WORK"
  timing "total" "$STARTED"
  say ""
  say "timings:"
  printf '  %s\n' "${TIMINGS[@]}"
  ((rc != 0 && FAILED == 0)) && FAILED=1
  say "fresh-machine: $PASSED passed, $FAILED failed"
  ((FAILED == 0)) || exit 1
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
# Arguments and host tools.

[ $# -eq 1 ] || die "usage: $0 <path to kelvra-run>"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mount)"
BIN=$(readlink -f "$1" 2>/dev/null || true)
[ -n "$BIN" ] && [ -f "$BIN" ] && [ -x "$BIN" ] || die "no launcher binary at $1 (build it first: make build)"
for tool in "$PY" openssl chroot mount umount timeout tar flock ldd sha256sum; do
  command -v "$tool" >/dev/null || die "missing host tool: $tool"
done

# The Debian mirror apt is configured with (deb822 sources first, then one-line ones).
debian_mirror() {
  local m=""
  if [ -n "${KELVRA_DEBIAN_MIRROR:-}" ]; then
    say "$KELVRA_DEBIAN_MIRROR"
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
  say "${m:-http://deb.debian.org/debian}"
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

# Sets TARBALL to the cached chroot image, building it first when needed.
TARBALL=""
ensure_chroot_tarball() {
  local key tarball lock t0
  key=$(chroot_key)
  tarball="$CACHE/chroot-bookworm-minbase-$key.tar"
  lock="$CACHE/chroot-bookworm-minbase-$key.lock"
  mkdir -p "$CACHE"
  t0=$EPOCHREALTIME
  exec 9>"$lock"
  flock -w 1200 9 || die "timed out waiting for another run building $tarball"
  if [ -s "$tarball" ]; then
    say "chroot: cached $tarball"
  else
    if ! command -v debootstrap >/dev/null; then
      say "chroot: installing debootstrap"
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap ||
        die "could not install debootstrap"
    fi
    say "chroot: debootstrap ${DEBOOTSTRAP_ARGS[*]} from $MIRROR (once; cached afterwards)"
    BUILD_DIR=$(mktemp -d "$CACHE/.chroot-build.XXXXXX")
    if ! build_chroot_image "$BUILD_DIR/root" "$BUILD_DIR/debootstrap.log"; then
      tail -n 30 "$BUILD_DIR/debootstrap.log" >&2 || true
      die "debootstrap failed (log above)"
    fi
    unmount_under "$BUILD_DIR/root"
    tar --numeric-owner -C "$BUILD_DIR/root" -cf "$tarball.partial" . || die "could not pack the chroot"
    mv -f "$tarball.partial" "$tarball"
    remove_tree "$BUILD_DIR"
    BUILD_DIR=""
    timing "chroot: debootstrap and pack (cold)" "$t0"
  fi
  exec 9>&-
  TARBALL=$tarball
}

# ---------------------------------------------------------------------------
# Runs the launcher inside the chroot.
#   run_launcher NAME LIMIT HOME [VAR=value ...] -- [launcher args ...]
# Leaves the exit status in RC, stdout and stderr in $WORK/NAME.out and .err.
RC=0
run_launcher() {
  local name=$1 limit=$2 home=$3 t0
  shift 3
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  mkdir -p "$ROOT$home"
  t0=$EPOCHREALTIME
  # In the background, so that an interrupt reaches the trap at once.
  timeout -k 10 "$limit" chroot "$ROOT" /usr/bin/env -i HOME="$home" PATH=/usr/bin:/bin \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore "${envs[@]}" \
    /opt/kelvra-run/kelvra-run "$@" </dev/null >"$WORK/$name.out" 2>"$WORK/$name.err" &
  RUN_PID=$!
  RC=0
  wait "$RUN_PID" || RC=$?
  RUN_PID=""
  local left
  left=$(chrooted_pids "$ROOT" | tr '\n' ' ')
  if [ -n "$left" ] && ((RC != 124 && RC != 137)); then
    fail "$name: processes left running in the chroot after the launcher exited: $left"
  fi
  kill_chrooted "$ROOT"
  timing "run: $name" "$t0"
  say ""
  say "--- kelvra-run $* [$name: exit $RC, $(seconds_since "$t0")s]"
  sed 's/^/    | /' "$WORK/$name.out"
  sed 's/^/    ! /' "$WORK/$name.err"
  ((RC != 124 && RC != 137)) || fail "$name: timed out after ${limit}s"
}

has() { grep -Eq -- "$2" "$WORK/$1.out" "$WORK/$1.err"; }
lacks() { ! has "$@"; }
exit_is() { [ "$RC" -eq "$1" ]; }
# Lines of stdout matching each pattern appear in this order.
in_order() {
  local name=$1 last=0 n pat
  shift
  for pat in "$@"; do
    n=$(grep -m1 -nE -- "$pat" "$WORK/$name.out" | cut -d: -f1)
    [ -n "$n" ] && [ "$n" -gt "$last" ] || return 1
    last=$n
  done
}
log_count() { grep -cE -- "$1" "$WORK/requests.log" || true; }

# The `KELVRA {json}` line the test application prints.
#   report_ok NAME ARGS_JSON PREFIX VERSION TINY
report_ok() {
  "$PY" - "$WORK/$1.out" "$2" "$3" "$4" "$5" <<'EOF'
import json, sys
path, args, prefix, version, tiny = sys.argv[1:]
lines = [l for l in open(path, encoding="utf-8", errors="replace") if l.startswith("KELVRA {")]
if len(lines) != 1:
    sys.exit(f"    expected one KELVRA report line, found {len(lines)}")
r = json.loads(lines[0][len("KELVRA "):])
want = {"args": json.loads(args), "prefix": prefix, "version": version, "tiny": tiny}
bad = [f"    {k}: got {r.get(k)!r}, want {v!r}" for k, v in want.items() if r.get(k) != v]
if not str(r.get("executable", "")).startswith(prefix + "/bin/"):
    bad.append(f"    executable {r.get('executable')!r} is not under {prefix}/bin")
if bad:
    sys.exit("\n".join(bad))
EOF
}

# ---------------------------------------------------------------------------
say "fresh-machine test of $BIN"

# 1. The minimal system, unpacked privately for this run.
t0=$EPOCHREALTIME
ensure_chroot_tarball
timing "chroot: image ready" "$t0"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-fresh.XXXXXX")
ROOT="$WORK/root"
mkdir "$ROOT"
t0=$EPOCHREALTIME
tar --numeric-owner -C "$ROOT" -xf "$TARBALL" || die "could not unpack $TARBALL"
timing "chroot: unpack" "$t0"

# 2. Nothing the launcher needs is there.
say ""
say "the minimal system:"
found() { find "$ROOT" -xdev \( "$@" \) -print 2>/dev/null | sed "s#^$ROOT##"; }
none_of() {
  local hits
  hits=$(found "$@")
  [ -z "$hits" ] || { printf '    found: %s\n' $hits; return 1; }
}
check "no TLS, HTTP or archive libraries (libssl, libcrypto, libcurl, libarchive)" \
  none_of -name 'libssl*' -o -name 'libcrypto*' -o -name 'libcurl*' -o -name 'libarchive*'
check "no Python (python3*, libpython*)" none_of -name 'python3*' -o -name 'libpython*'
no_ca_store() {
  local p
  if [ -d "$ROOT/etc/ssl/certs" ] && [ -n "$(ls -A "$ROOT/etc/ssl/certs")" ]; then
    say "    /etc/ssl/certs is not empty"
    return 1
  fi
  for p in /etc/ssl/cert.pem /etc/pki/tls/certs/ca-bundle.crt /etc/pki/tls/cacert.pem \
    /etc/ssl/ca-bundle.pem /usr/share/ca-certificates; do
    [ ! -e "$ROOT$p" ] || { say "    found $p"; return 1; }
  done
  ! grep -qx 'Package: ca-certificates' "$ROOT/var/lib/dpkg/status"
}
check "no CA certificates (/etc/ssl/certs empty or missing, no ca-certificates package)" no_ca_store
# apt pulls libstdc++ into minbase. The launcher links it statically, so this run's
# copy of the system goes without it: the runs below then show it is not needed.
stdcxx=$(found -name 'libstdc++.so*')
if [ -n "$stdcxx" ]; then
  say "    minbase ships $(for f in $stdcxx; do basename "$f"; done | tr '\n' ' ')(apt needs it); removed from this run's copy"
  for f in $stdcxx; do rm -f "$ROOT$f"; done
fi
launcher_libs_ok() {
  local out bad
  out=$(ldd "$BIN" 2>&1) || true
  if grep -qE 'not a dynamic executable|statically linked' <<<"$out"; then return 0; fi
  bad=$(awk '{ print $1 }' <<<"$out" | sed 's#.*/##' |
    grep -Ev '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libpthread\.so\.0|libdl\.so\.2)$' || true)
  [ -z "$bad" ] || { printf '    ldd lists %s\n' $bad; return 1; }
  grep -q 'libc\.so\.6' <<<"$out"
}
check "ldd: the launcher needs only the C library (libc, libm, libpthread, libdl, the loader)" launcher_libs_ok

# 3. The launcher, /proc and a few devices, the servers on the host, the manifests.
mkdir -p "$ROOT/opt/kelvra-run" "$ROOT/opt/fresh"
cp "$BIN" "$ROOT/opt/kelvra-run/kelvra-run"
mount -t proc proc "$ROOT/proc"
# The host's device nodes are bound over the ones debootstrap made, so they work even
# where the temporary directory is mounted nodev.
for dev in null zero full random urandom tty; do
  [ -e "$ROOT/dev/$dev" ] || : >"$ROOT/dev/$dev"
  mount --bind "/dev/$dev" "$ROOT/dev/$dev"
done

t0=$EPOCHREALTIME
RUNTIME_JSON=$("$PY" "$HERE/build-fixture-runtime.py" --json) || die "could not build the fixture runtime"
WHEELS_JSON=$("$PY" "$HERE/build-fixture-wheels.py" --json) || die "could not build the fixture wheels"
timing "fixtures: runtime archive and package index" "$t0"
jget() { "$PY" -c 'import json, sys; print(eval(sys.argv[2], {}, json.loads(sys.argv[1])))' "$1" "$2"; }
ARCHIVE_PATH=$(jget "$RUNTIME_JSON" 'path')
ARCHIVE=$(basename "$ARCHIVE_PATH")
ARCHIVE_SIZE=$(jget "$RUNTIME_JSON" 'size')
ARCHIVE_SHA=$(jget "$RUNTIME_JSON" 'sha256')
INDEX_DIR=$(jget "$WHEELS_JSON" 'index')
# Unpinned, pip takes the newest kelvra in the index; the slim extra brings kelvra-tiny.
KELVRA_VERSION=$(jget "$WHEELS_JSON" 'max(versions, key=lambda v: tuple(map(int, v.split("."))))')
TINY_VERSION=$(jget "$WHEELS_JSON" '[w.split("-")[1] for w in wheels if w.startswith("kelvra_tiny-")][0]')

# A test CA and a certificate for 127.0.0.1 that it signs.
t0=$EPOCHREALTIME
TLS="$WORK/tls"
mkdir "$TLS"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$TLS/ca.key" -out "$TLS/ca.pem" -subj "/CN=kelvra-run fresh-machine test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$TLS/server.key" -out "$TLS/server.csr" -subj "/CN=127.0.0.1"
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$TLS/server.ext"
  openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial \
    -days 2 -extfile "$TLS/server.ext" -out "$TLS/server.pem"
} >"$TLS/openssl.log" 2>&1 || { cat "$TLS/openssl.log" >&2; die "openssl could not make the test certificates"; }
cp "$TLS/ca.pem" "$ROOT/opt/fresh/test-ca.pem"

"$PY" "$HERE/fresh_servers.py" --runtime-dir "$(dirname "$ARCHIVE_PATH")" --index-dir "$INDEX_DIR" \
  --cert "$TLS/server.pem" --key "$TLS/server.key" --state "$WORK/ports.json" \
  --log "$WORK/requests.log" --max-seconds 1800 >"$WORK/servers.err" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/ports.json" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
[ -s "$WORK/ports.json" ] || { cat "$WORK/servers.err" >&2; die "the local servers did not start"; }
PORTS=$(cat "$WORK/ports.json")
HTTP_PORT=$(jget "$PORTS" 'runtime_http')
HTTPS_PORT=$(jget "$PORTS" 'runtime_https')
INDEX_URL="http://127.0.0.1:$(jget "$PORTS" 'index_http')/simple/"
timing "servers: test CA, certificate, start" "$t0"

write_manifest() {
  "$PY" - "$1" "$2" "$ARCHIVE_SIZE" "$ARCHIVE_SHA" <<'EOF'
import json, sys
out, url, size, sha = sys.argv[1:]
doc = {"version": 1, "python": "3.14.7", "pbs_tag": "20260805",
       "platforms": {"linux-x64": {"kind": "pbs", "arch": "amd64", "url": url,
                                   "size": int(size), "sha256": sha}}}
with open(out, "w") as f:
    json.dump(doc, f, indent=2)
EOF
}
write_manifest "$ROOT/opt/fresh/runtime-http.json" "http://127.0.0.1:$HTTP_PORT/$ARCHIVE"
write_manifest "$ROOT/opt/fresh/runtime-https.json" "https://127.0.0.1:$HTTPS_PORT/$ARCHIVE"
say "servers: runtime on http://127.0.0.1:$HTTP_PORT and https://127.0.0.1:$HTTPS_PORT, index at $INDEX_URL"

# Request log patterns; the archive name is matched literally.
ARCHIVE_RE=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$ARCHIVE")
archive_gets() { log_count "^$1 GET /$ARCHIVE_RE 200\$"; }

# The first-run road, in order, for a runtime served from URL_PREFIX.
first_run_road() {
  local name=$1 url_re
  url_re=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$2")
  exit_is 0 || return 1
  in_order "$name" '^runtime: downloading CPython' "^  $url_re/$ARCHIVE_RE\$" '^runtime: sha256 verified' \
    '^runtime: extracting' '^runtime: extracted in' '^Installing kelvra into the Python runtime' \
    '^kelvra installed in' '^KELVRA \{'
}

# 4a. First run over plain HTTP: download, unpack, pip install, then kelvra itself.
HOME_A=/root
PREFIX_A="$HOME_A/.kelvra/python-embed/python-home"
run_launcher first-run 600 "$HOME_A" KELVRA_RUNTIME_MANIFEST=/opt/fresh/runtime-http.json \
  PIP_INDEX_URL="$INDEX_URL" -- hello fresh
check "first run exits 0; download from the manifest's URL, checksum, unpack, kelvra install, kelvra's output" \
  first_run_road first-run "http://127.0.0.1:$HTTP_PORT"
check "kelvra $KELVRA_VERSION (with kelvra-tiny $TINY_VERSION) runs from the downloaded runtime with the arguments" \
  report_ok first-run '["hello", "fresh"]' "$PREFIX_A" "$KELVRA_VERSION" "$TINY_VERSION"
fetched_over_http() {
  [ "$(archive_gets runtime-http)" -eq 1 ] && [ "$(log_count '^index-http GET /simple/kelvra/ 200$')" -ge 1 ]
}
check "the runtime archive was fetched once over HTTP, and pip used the local index" fetched_over_http

requests_before=$(wc -l <"$WORK/requests.log")
run_launcher second-run 120 "$HOME_A" KELVRA_RUNTIME_MANIFEST=/opt/fresh/runtime-http.json \
  PIP_INDEX_URL="$INDEX_URL" -- hello again
second_run_ok() {
  exit_is 0 && lacks second-run '^runtime:' && lacks second-run 'Installing kelvra' &&
    report_ok second-run '["hello", "again"]' "$PREFIX_A" "$KELVRA_VERSION" "$TINY_VERSION"
}
check "second run exits 0 with kelvra's output and no provisioning" second_run_ok
no_new_requests() { [ "$(wc -l <"$WORK/requests.log")" -eq "$requests_before" ]; }
check "second run sends no request to any server" no_new_requests

# -m with a module of the standard library, and a script file.
printf '{"zeta": [1, 2, {"x": null}], "alpha": "fresh \\u00e9", "mid": 3.5}\n' >"$ROOT/opt/fresh/data.json"
run_launcher json-tool 60 "$HOME_A" -- -m json.tool --sort-keys /opt/fresh/data.json
json_tool_ok() {
  exit_is 0 || return 1
  "$PY" - "$ROOT/opt/fresh/data.json" "$WORK/json-tool.out" <<'EOF'
import json, sys
want = json.load(open(sys.argv[1]))
text = open(sys.argv[2], encoding="utf-8").read()
try:
    got = json.loads(text)
except ValueError as e:
    sys.exit(f"    json.tool's output is not JSON: {e}")
if got != want:
    sys.exit(f"    json.tool printed {got!r}, want {want!r}")
if not (text.index('"alpha"') < text.index('"mid"') < text.index('"zeta"')):
    sys.exit("    keys are not sorted")
EOF
}
check "kelvra-run -m json.tool --sort-keys <file> prints the file's JSON, sorted" json_tool_ok

cat >"$ROOT/opt/fresh/script.py" <<'EOF'
import json, os, sys
print("SCRIPT " + json.dumps({"argv": sys.argv[1:], "prefix": sys.prefix, "cwd": os.getcwd()}))
sys.exit(int(sys.argv[1]))
EOF
run_launcher script 60 "$HOME_A" -- /opt/fresh/script.py 7 "two words"
script_ok() {
  exit_is 7 || { say "    exit $RC, want 7 (the script's own status)"; return 1; }
  "$PY" - "$WORK/script.out" "$PREFIX_A" <<'EOF'
import json, sys
lines = [l for l in open(sys.argv[1]) if l.startswith("SCRIPT ")]
r = json.loads(lines[0][7:]) if len(lines) == 1 else None
want = {"argv": ["7", "two words"], "prefix": sys.argv[2]}
if r is None or any(r[k] != v for k, v in want.items()):
    sys.exit(f"    script reported {r!r}, want {want!r}")
EOF
}
check "kelvra-run script.py runs it with its arguments and passes its exit status on" script_ok

# 4b. HTTPS. With no CA store on the machine and no SSL_CERT_FILE, the compiled-in
# bundle does not trust the test CA: the download must fail verification.
HOME_N=/home/no-ca
handshakes_before=$(log_count '^runtime-https TLS-FAIL')
run_launcher https-untrusted 120 "$HOME_N" KELVRA_RUNTIME_MANIFEST=/opt/fresh/runtime-https.json \
  PIP_INDEX_URL="$INDEX_URL" -- hello fresh
untrusted_fails() {
  exit_is 1 && has https-untrusted '[Cc]ertificate' && has https-untrusted '[Vv]erif' &&
    lacks https-untrusted '^KELVRA '
}
check "HTTPS without SSL_CERT_FILE fails with exit 1 and a certificate verification error" untrusted_fails
untrusted_rejected() {
  [ "$(log_count '^runtime-https TLS-FAIL')" -gt "$handshakes_before" ] &&
    [ "$(archive_gets runtime-https)" -eq 0 ] && [ ! -e "$ROOT$HOME_N/.kelvra/python-embed/python-home" ]
}
check "... the launcher rejected the server's certificate and left no runtime behind" untrusted_rejected

HOME_T=/home/tls
run_launcher https-first-run 600 "$HOME_T" KELVRA_RUNTIME_MANIFEST=/opt/fresh/runtime-https.json \
  SSL_CERT_FILE=/opt/fresh/test-ca.pem PIP_INDEX_URL="$INDEX_URL" -- hello fresh
https_road_ok() {
  first_run_road https-first-run "https://127.0.0.1:$HTTPS_PORT" &&
    report_ok https-first-run '["hello", "fresh"]' "$HOME_T/.kelvra/python-embed/python-home" \
      "$KELVRA_VERSION" "$TINY_VERSION"
}
check "HTTPS with SSL_CERT_FILE=<test CA>: the whole first-run road succeeds" https_road_ok
fetched_over_https() { [ "$(archive_gets runtime-https)" -eq 1 ]; }
check "... the runtime archive came over HTTPS" fetched_over_https
