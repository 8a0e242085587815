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
  bench/metrics_bench
  bench/compressed_ring_bench
)

for benchmark in "${benchmarks[@]}"; do
  echo "== ${benchmark##*/}"
  "$build/$benchmark" --benchmark_counters_tabular=true "$@"
  echo
done

# End-to-end figures against the real binary, each beside its baseline, as
# one table (needs scripts/install-deps.sh --bench). E2E_ARGS passes options,
# e.g. E2E_ARGS=--quick.
echo "== end to end"
python3 bench/e2e.py "$build" ${E2E_ARGS:-}
