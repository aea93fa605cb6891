#!/usr/bin/env bash
# Runs each libFuzzer target for a few seconds; any finding fails. A target's seeds in
# fuzz/seeds/<target>/ (inputs that once broke it) run first, and its length limit is
# raised to hold the largest of them: libFuzzer cuts longer inputs short when loading.
set -euo pipefail
dir=${1:-build-asan}
secs=${2:-10}
seeds_root=$(cd "$(dirname "$0")/../fuzz/seeds" && pwd)
shopt -s nullglob
targets=("$dir"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz target in $dir/fuzz (was the build configured with QUILLON_FUZZ=ON and built?)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for f in "${targets[@]}"; do
  name=$(basename "$f")
  echo "--- $name"
  corpus=$work/$name
  mkdir "$corpus"
  options=(-max_total_time="$secs" -print_final_stats=0)
  # New inputs go to the first directory, so the committed seeds stay as they are.
  dirs=("$corpus")
  if [ -d "$seeds_root/$name" ]; then
    largest=$(find "$seeds_root/$name" -type f -printf '%s\n' | sort -n | tail -n 1)
    options+=(-max_len="$((largest > 4096 ? largest : 4096))")
    dirs+=("$seeds_root/$name")
  fi
  log=$work/$name.log
  if ! "$f" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
    # The whole report and its stack; only libFuzzer's progress lines ("#123 NEW ...", and
    # the functions each reached first) are left out.
    grep -Ev '^#[0-9]|^[[:space:]]*NEW_FUNC' "$log" >&2 || true
    echo "fuzz-smoke: $name failed" >&2
    exit 1
  fi
  tail -n 2 "$log"
done
