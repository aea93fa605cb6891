#!/usr/bin/env bash
# Runs each benchmark once, briefly, so they keep building and running.
set -euo pipefail
dir=${1:-build}
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "--- $(basename "$b")"
  "$b" --benchmark_min_time=0.01 >/dev/null
done
