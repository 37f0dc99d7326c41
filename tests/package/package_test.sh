#!/usr/bin/env bash
# package_test.sh SOURCE BUILD: the .deb that scripts/package makes of BUILD, installed into this
# machine with dpkg, used, and purged, leaving the machine as it found it. Exits 77 (skipped)
# when not root, or when a yx-mcp package or user is already there (this test would take it away).
set -euo pipefail
src=$1
build=$2
pkg=yx-mcp
user=yx-mcp

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "dpkg needs root"
# The package's state in dpkg's database; empty or "not-installed" when it is not there at all.
state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true; }
case "$(state)" in
  "" | not-installed) ;;
  *) skip "a $pkg package is on this machine already ($(state))" ;;
esac
getent passwd "$user" >/dev/null && skip "a $user user exists already"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

tmp=$(mktemp -d /tmp/yx-package-test-XXXXXX)
installed=0
cleanup() {
  if [ $installed -eq 1 ]; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

deb=$(bash "$src/scripts/package" "$build" "$tmp")
version=$("$build/src/server/yx-mcp" --version | cut -d' ' -f2)
arch=$(dpkg --print-architecture)
check "the package is named ${pkg}_${version}_${arch}.deb" \
  test "$(basename "$deb")" = "${pkg}_${version}_${arch}.deb"

# What the package declares and holds.
depends=$(dpkg-deb -f "$deb" Depends)
for d in chromium ffmpeg adduser libc6 libssl3 libstdc++6; do
  check "it depends on $d" grep -qxF "$d" < <(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
for f in "-rwxr-xr-x root/root ./usr/bin/yx-mcp" \
  "-rw-r--r-- root/root ./usr/share/man/man1/yx-mcp.1.gz" \
  "-rw-r--r-- root/root ./lib/systemd/system/yx-mcp.service" \
  "-rw------- root/root ./etc/default/yx-mcp"; do
  check "it installs $f" grep -qxF -- "$f" <<<"$contents"
done
check "/etc/default/yx-mcp is a conffile" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/default/yx-mcp

# Installed.
installed=1
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; exit 1; }
check "the installed program prints its version" \
  test "$(/usr/bin/yx-mcp --version)" = "yx-mcp $version"
check "the service user is a system account without a login" \
  test "$(getent passwd "$user" | cut -d: -f6,7)" = "/var/lib/yx-mcp:/usr/sbin/nologin"
check "its home belongs to it alone" test "$(stat -c '%U %a' /var/lib/yx-mcp)" = "$user 700"
check "the service is not enabled" \
  test -z "$(find /etc/systemd/system -name 'yx-mcp.service' 2>/dev/null)"
check "systemd-analyze verify passes on the unit" \
  systemd-analyze verify /lib/systemd/system/yx-mcp.service
check "the man page renders without warnings" test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 \
  man --warnings -l /usr/share/man/man1/yx-mcp.1.gz 2>&1 >/dev/null)"

# One short MCP session over stdio, as the service's own user, with its real browser.
session='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"ping"}'
status=0
printf '%s\n' "$session" | timeout 120 runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
  HOME=/var/lib/yx-mcp /usr/bin/yx-mcp >"$tmp/out" 2>"$tmp/err" || status=$?
check "the session ends with status 0" test "$status" -eq 0
check "the server started its browser" grep -q '^yx-mcp: ready: ws://127.0.0.1:' "$tmp/err"
check "initialize was answered" grep -q '^{"jsonrpc":"2.0","id":1,"result":{.*"serverInfo"' "$tmp/out"
check "tools/list lists 57 tools" test "$(grep '"id":2,' "$tmp/out" | grep -o '"name":"yx_' | wc -l)" -eq 57
check "ping was answered" grep -qx '{"jsonrpc":"2.0","id":3,"result":{}}' "$tmp/out"
# The browser's guard stops its process group once the server has gone.
gone=1
for _ in $(seq 100); do
  pgrep -u "$user" >/dev/null || { gone=0; break; }
  sleep 0.1
done
check "nothing of the user runs on after the session" test $gone -eq 0
[ $failures -eq 0 ] || { echo "--- stderr of the session:" >&2; cat "$tmp/err" >&2; }

# Removed: the program goes, the configuration stays; purged: nothing is left.
dpkg -r "$pkg" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -r"; }
check "removing takes the program" test ! -e /usr/bin/yx-mcp
check "removing keeps the configuration" test -e /etc/default/yx-mcp
dpkg --purge "$pkg" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge"; }
installed=0
check "purging takes the configuration" test ! -e /etc/default/yx-mcp
check "purging takes the user and the group" \
  bash -c "! getent passwd $user >/dev/null && ! getent group $user >/dev/null"
check "purging takes the home" test ! -e /var/lib/yx-mcp
check "dpkg has nothing of the package" bash -c "[ -z '$(state)' ] || [ '$(state)' = not-installed ]"

echo "$failures failure(s)"
[ $failures -eq 0 ]
