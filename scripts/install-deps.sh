#!/usr/bin/env bash
# Installs the Debian 12 packages Kestrune needs to build, test and benchmark.
# Idempotent: only packages that are missing are installed.
#   --bench  accepted as before; nginx, the baseline server the end-to-end
#            benchmarks measure against, is now always installed
# dpkg-dev (dpkg-shlibdeps) and file let CPack compute the package's library
# dependencies (`make package`, and the package test); clang and its runtime
# build the fuzz targets; prometheus brings promtool, which checks and tests
# the alerting rules in packaging/prometheus/; nginx-light is the hashing proxy
# in front of several collectors (docs/SCALING.md), its `hash ... consistent`
# included.
# chromium runs the dashboard's browser test headless.
# Then uPlot, the dashboard's one third-party file, comes into web/node_modules
# through `npm ci` from web/package-lock.json (pinned, with integrity hashes),
# whenever the lock file changed since the last install.
# Packages that ship a service (prometheus, nginx) are installed with a
# policy-rc.d that forbids starting it: no daemon is left listening.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcli11-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3
  dpkg-dev file
  clang libclang-rt-14-dev
  prometheus nginx-light
  chromium
)
# Node.js and npm run the MCP interoperability test (the official SDK client).
# A Node.js installed another way, with its own npm, is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The web page's npm packages, after the system packages (npm is one of them).
install_web_modules() {
  local root web stamp want
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  web="$root/web"
  stamp="$web/node_modules/.kestrune-lock-sha256"
  want="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "install-deps: npm ci in web/"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_web_modules
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "install-deps: missing packages (${missing[*]}) and not root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# invoke-rc.d asks policy-rc.d before a maintainer script starts a service;
# 101 means "not allowed". One that is already there is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  trap 'exit 1' HUP INT TERM
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_web_modules
