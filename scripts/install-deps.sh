#!/usr/bin/env bash
# Installs the Debian 12 packages Kestrune needs to build, test and benchmark.
# Idempotent: only packages that are missing are installed.
#   --bench  also the baseline server the end-to-end benchmarks measure against
# dpkg-dev (dpkg-shlibdeps) and file let CPack compute the package's library
# dependencies (`make package`, and the package test); clang and its runtime
# build the fuzz targets.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcli11-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3
  dpkg-dev file
  clang libclang-rt-14-dev
)
# Node.js and npm run the MCP interoperability test (the official SDK client).
# A Node.js installed another way, with its own npm, is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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
apt-get install -y -qq --no-install-recommends "${missing[@]}"
