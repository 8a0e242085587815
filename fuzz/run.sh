#!/usr/bin/env bash
# Runs every fuzz target (or those named in FUZZ_TARGETS) for FUZZ_SECONDS
# each, one after the other, and prints executions and corpus size per target.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  space-separated subset (default: all)
#   FUZZ_BUILD    build directory of the fuzz preset (default build/fuzz)
# The checked-in seeds under fuzz/corpus/<target> are never modified: each run
# works on a copy in $FUZZ_BUILD/corpus/<target>, which grows from run to run.
# A crash, hang, leak or sanitizer report leaves its input in
# $FUZZ_BUILD/artifacts/<target>/ and makes the script exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-build/fuzz}"
targets="${FUZZ_TARGETS:-payload_fuzz config_fuzz jsonrpc_fuzz query_fuzz basic_auth_fuzz http_server_fuzz plain_request_fuzz mcp_server_fuzz compressed_ring_fuzz}"

declare -A dict=(
  [payload_fuzz]=json [config_fuzz]=json [jsonrpc_fuzz]=json
  [http_server_fuzz]=http [plain_request_fuzz]=http [mcp_server_fuzz]=http
)

summary="$build/fuzz-summary.txt"
: > "$summary"
failed=0
for target in $targets; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (cmake --build --preset fuzz --target fuzz_targets)" >&2
    exit 1
  fi
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$artifacts")
  if [ -n "${dict[$target]:-}" ]; then options+=(-dict="fuzz/dict/${dict[$target]}.dict"); fi
  log="$build/$target.log"
  echo "fuzz: $target for ${seconds}s"
  status=0
  "$binary" "${options[@]}" "$corpus" > "$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(du -sb "$corpus" | cut -f1)
  line=$(printf '%-18s executions %10s   corpus %5s files %9s bytes' \
    "$target" "${executions:-?}" "$files" "$bytes")
  if [ "$status" -ne 0 ]; then
    line="$line   FAILED (exit $status, see $log)"
    failed=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property violated|hang:|handler threw)' "$log" | head -5 >&2 || true
  fi
  echo "$line" | tee -a "$summary"
done
exit "$failed"
