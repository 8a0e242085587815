#!/usr/bin/env bash
# The Debian package as dpkg would see it: file name, contents and modes,
# control fields, conffiles, maintainer scripts (run against a scratch root
# with the system commands stubbed), the unit, and the packaged binary.
# Nothing is installed on this machine.
#   package_test.sh <build dir> <cpack>
set -euo pipefail

build_dir=$1
cpack=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}
expect_contains() {  # <what> <needle> <haystack>
  case "$3" in *"$2"*) ;; *) fail "$1: '$2' not in: $3" ;; esac
}

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$work/out/kestrune_1.2.0_${arch}.deb"
[ -f "$deb" ] || { fail "no $deb"; ls "$work/out" >&2; exit 1; }

# Contents: every file with its mode and owner.
expect_eq "package contents" \
"./etc/kestrune/kestrune.json -rw-r----- root/root
./usr/bin/kestrune -rwxr-xr-x root/root
./usr/lib/systemd/system/kestrune.service -rw-r--r-- root/root
./usr/share/doc/kestrune/OPERATIONS.md -rw-r--r-- root/root
./usr/share/doc/kestrune/README.md -rw-r--r-- root/root
./usr/share/doc/kestrune/SCALING.md -rw-r--r-- root/root
./usr/share/doc/kestrune/examples/kestrune-rules.yml -rw-r--r-- root/root
./usr/share/doc/kestrune/examples/prometheus.yml -rw-r--r-- root/root" \
"$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6, $1, $2}' | LC_ALL=C sort)"

# Control fields.
expect_eq "package name" "kestrune" "$(dpkg-deb -f "$deb" Package)"
expect_eq "version" "1.2.0" "$(dpkg-deb -f "$deb" Version)"
expect_eq "architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libboost-json1.81.0 libboost-url1.81.0 libc6 libstdc++6; do
  expect_contains "Depends" "$dep" "$depends"
done

# Control archive: the configuration is a conffile, the scripts executable.
dpkg-deb -e "$deb" "$work/control"
expect_eq "conffiles" "/etc/kestrune/kestrune.json" "$(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  expect_eq "$script mode" "755" "$(stat -c %a "$work/control/$script")"
done

# The files themselves.
root="$work/root"
dpkg-deb -x "$deb" "$root"
binary="$root/usr/bin/kestrune"
expect_contains "packaged binary runs" "kestrune 1.2.0-" "$("$binary" --version)"
expect_eq "shipped configuration is the template" "$("$binary" --config)" \
  "$(cat "$root/etc/kestrune/kestrune.json")"
unit="$root/usr/lib/systemd/system/kestrune.service"
expect_contains "unit ExecStart" \
  "ExecStart=/usr/bin/kestrune --config /etc/kestrune/kestrune.json --log-format json" \
  "$(cat "$unit")"
# systemd's own check (unknown keys, bad values), with ExecStart pointed at
# the extracted binary since nothing is installed. Only complaints about this
# unit count: the host's own units are not under test.
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|^ExecStart=/usr/bin/kestrune|ExecStart=$binary|" "$unit" >"$work/kestrune.service"
  verify=$(systemd-analyze verify --man=no "$work/kestrune.service" 2>&1 || true)
  if grep -q "kestrune.service" <<<"$verify"; then
    fail "systemd-analyze verify: $verify"
  fi
fi

# Maintainer scripts against the extracted tree ($DPKG_ROOT), every command
# that would touch this machine replaced by a stub that logs its arguments.
# STUB_USER_EXISTS and STUB_OVERRIDE choose what getent and
# dpkg-statoverride answer.
stubs="$work/stubs"
mkdir -p "$stubs"
for cmd in addgroup adduser chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$cmd" >"$stubs/$cmd"
done
printf '#!/bin/sh\necho "getent $*" >>"$STUB_LOG"\n[ -n "$STUB_USER_EXISTS" ]\n' >"$stubs/getent"
printf '#!/bin/sh\n[ -n "$STUB_OVERRIDE" ]\n' >"$stubs/dpkg-statoverride"
chmod +x "$stubs"/*
run_script() {  # <log> <script> <args...>; user/override from the environment
  local log=$1 script=$2
  shift 2
  : >"$log"
  DPKG_ROOT="$root" STUB_LOG="$log" PATH="$stubs:$PATH" sh "$work/control/$script" "$@"
}
conf="$root/etc/kestrune/kestrune.json"

# First install: user and group created, configuration 0640 root:kestrune,
# service neither enabled nor started, the operator told about the secrets.
chmod 0644 "$conf"
out=$(STUB_USER_EXISTS= STUB_OVERRIDE= run_script "$work/fresh.log" postinst configure "")
log=$(cat "$work/fresh.log")
expect_contains "fresh install creates the group" "addgroup --system --quiet kestrune" "$log"
expect_contains "fresh install creates the user" "--ingroup kestrune" "$log"
expect_contains "fresh install creates the user" "--shell /usr/sbin/nologin" "$log"
expect_contains "configuration group" "chown root:kestrune $conf" "$log"
expect_eq "configuration mode" "640" "$(stat -c %a "$conf")"
case "$log" in *enable* | *"systemctl start"* | *restart*) fail "fresh install touched the service: $log" ;; esac
expect_contains "fresh install message" "set real secrets in /etc/kestrune/kestrune.json" "$out"

# Upgrade with an existing user and an administrator's statoverride: nothing
# is created, the override is respected, no message.
chmod 0600 "$conf"
out=$(STUB_USER_EXISTS=1 STUB_OVERRIDE=1 run_script "$work/upgrade.log" postinst configure 1.1.0)
log=$(cat "$work/upgrade.log")
case "$log" in *adduser* | *addgroup* | *chown*) fail "upgrade recreated or re-owned: $log" ;; esac
expect_eq "statoverride respected" "600" "$(stat -c %a "$conf")"
expect_eq "upgrade is quiet" "" "$out"

# A configuration the administrator deleted stays deleted, without failing.
mv "$conf" "$work/kestrune.json.saved"
STUB_USER_EXISTS=1 STUB_OVERRIDE= run_script "$work/deleted.log" postinst configure 1.1.0 >/dev/null ||
  fail "postinst failed without a configuration file"
[ -e "$conf" ] && fail "postinst recreated the configuration"
mv "$work/kestrune.json.saved" "$conf"

# Removal disables the unit; purge and unknown arguments behave.
run_script "$work/prerm.log" prerm remove
expect_contains "remove disables the unit" "systemctl --system disable kestrune.service" \
  "$(cat "$work/prerm.log")"
run_script "$work/postrm.log" postrm purge || fail "postrm purge failed"
run_script "$work/upgrade-prerm.log" prerm upgrade 1.2.0 || fail "prerm upgrade failed"
if run_script "$work/bogus.log" postinst bogus 2>/dev/null; then
  fail "postinst accepted an unknown argument"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
