#!/usr/bin/env bash
# Runs each benchmark once, briefly, so they keep building and running. Finding none is a
# failure: a build without its benchmarks must not pass as a smoke run.
set -euo pipefail
dir=${1:-build}
shopt -s nullglob
benches=("$dir"/bench/*_bench)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmark in $dir/bench (was the build configured with QUILLON_BENCH=ON and built?)" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  echo "--- $(basename "$b")"
  "$b" --benchmark_min_time=0.01 >/dev/null
done
