#!/usr/bin/env bash
# Configures build/ (Release with debug info) and builds the program only: the tests and
# benchmarks are built by scripts/test.sh, with the same configuration, so neither command
# recompiles what the other built. More targets may be named: scripts/build.sh demo_peers
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache is shared with scripts/test.sh and with clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON ${QUILLON_CMAKE_ARGS:-} >/dev/null
cmake --build build --target quillon "$@"
