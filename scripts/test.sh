#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build's tests and
# benchmark smoke runs, then the sanitizer build's tests and brief fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Compiler cache entries keyed by paths inside the tree, so a fresh clone in another folder
# reuses what an earlier build compiled; with debug information ccache would also key them
# by the build folder's absolute path unless told not to.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
step() {  # step NAME CMD...: runs one step and prints its time
  local name=$1; shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

step "install dependencies" scripts/install-deps.sh
# playwright-core for the browser tests, exactly as locked (no browser download: the tests
# launch Debian's chromium).
step "browser test packages" env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/page --no-audit --no-fund
step "configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON
step "build" cmake --build build -j "$jobs"
step "tests" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
step "benchmark smoke" scripts/bench-smoke.sh build

# The Windows program: cross-built with mingw-w64 and run as a service under wine.
if [ "${QUILLON_SKIP_WINDOWS:-0}" != 1 ]; then
  step "windows build and wine run" scripts/test-windows.sh build-windows
fi

if [ "${QUILLON_SKIP_SANITIZE:-0}" != 1 ]; then
  # The slow runs (a real DNS-01 wait) are left to the plain build: not even built here.
  step "configure sanitizers" env CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=ON -DQUILLON_SANITIZE=ON -DQUILLON_FUZZ=ON -DQUILLON_BENCH=OFF \
    -DQUILLON_SLOW_TESTS=OFF
  step "build sanitizers" cmake --build build-asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  step "tests under sanitizers" ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
  step "fuzz smoke" scripts/fuzz-smoke.sh build-asan 10
fi
