#!/usr/bin/env bash
# Runs each libFuzzer target for a few seconds; any finding fails.
set -euo pipefail
dir=${1:-build-asan}
secs=${2:-10}
shopt -s nullglob
for f in "$dir"/fuzz/*_fuzz; do
  echo "--- $(basename "$f")"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$secs" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
