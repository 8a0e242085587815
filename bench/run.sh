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
)

for benchmark in "${benchmarks[@]}"; do
  echo "== ${benchmark##*/}"
  "$build/$benchmark" --benchmark_counters_tabular=true "$@"
  echo
done
