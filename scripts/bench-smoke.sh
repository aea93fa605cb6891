#!/usr/bin/env bash
# Runs each benchmark once, briefly, so they keep building and running. Finding none is a
# failure: a build without its benchmarks must not pass as a smoke run. So is a benchmark
# that reports an error: Google Benchmark still exits 0 then, and says so only in its output.
set -euo pipefail
dir=${1:-build}
shopt -s nullglob
benches=("$dir"/bench/*_bench)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmark in $dir/bench (was the build configured with QUILLON_BENCH=ON and built?)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
failed=()
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "--- $name"
  status=0
  "$b" --benchmark_min_time=0.01 --benchmark_color=false >"$out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -q 'ERROR OCCURRED' "$out"; then
    cat "$out" >&2
    echo "bench-smoke: $name failed (exit $status)" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "bench-smoke: ${#failed[@]} benchmark(s) failed: ${failed[*]}" >&2
  exit 1
fi
