#!/usr/bin/env bash
# GET /health throughput over keep-alive, side by side with nginx answering a
# fixed JSON body; both servers get the same number of worker threads.
# Usage: bench/e2e_health.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-build/release}
secs=${2:-10}
conns=${3:-32}
workers=$(nproc)

port=$(bench_free_port)
config=$(mktemp)
echo "{\"network\":{\"port\":$port}}" > "$config"
"$build/kestrune" --config "$config" >/dev/null &
kpid=$!
trap 'kill $kpid 2>/dev/null || true; rm -f "$config"' EXIT
bench_wait_port "$port"
body=$(curl -s "http://127.0.0.1:$port/health")
kestrune_rps=$(bench_wrk_rps -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/health")
kill "$kpid"; wait "$kpid" || true

nport=$(bench_free_port)
bench_start_nginx "$nport" "$workers" "location = /health { default_type application/json; return 200 '$body'; }"
nginx_rps=$(bench_wrk_rps -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$nport/health")
bench_stop_nginx

printf '%-34s %12s %12s %8s\n' "benchmark" "kestrune" "nginx" "ratio"
printf '%-34s %12.0f %12.0f %8.2f\n' "GET /health req/s (c=$conns)" "$kestrune_rps" "$nginx_rps" \
  "$(awk -v a="$kestrune_rps" -v b="$nginx_rps" 'BEGIN {print a / b}')"
