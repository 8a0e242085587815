#!/usr/bin/env bash
# Runs every benchmark and prints its figures.
# Usage: bash bench/run.sh BUILD_DIR [benchmark options, e.g. --benchmark_repetitions=5]
set -euo pipefail

build=${1:-build/bench}
shift || true

# One line per benchmark binary, in the order they are reported.
benchmarks=(
  bench/models_bench
  bench/ring_buffer_bench
  bench/storage_bench
  bench/dump_bench
)

for benchmark in "${benchmarks[@]}"; do
  echo "== ${benchmark##*/}"
  "$build/$benchmark" --benchmark_counters_tabular=true "$@"
  echo
done

# End-to-end runs against the real binary, each side by side with its baseline.
# They need the load tools (scripts/install-deps.sh --bench).
end_to_end=(
  bench/e2e_health.sh
)
for script in "${end_to_end[@]}"; do
  echo "== ${script##*/}"
  bash "$script" "$build"
  echo
done
