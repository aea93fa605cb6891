#!/usr/bin/env bash
# Installs (apt) exactly what quillon's build and tests need. Quick when all is there.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libtomlplusplus-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 openssl
  # A real ACME CA for the acme tests (pebble and pebble-challtestsrv).
  pebble
  # A real SMTP server that records each mail it receives (the notification tests).
  python3-aiosmtpd
  # The Windows build and its run under wine (scripts/test-windows.sh).
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl make
  # ps, which the wine run uses to see the console process end; minimal images lack it.
  procps
  # The dashboard page's browser tests (tests/page): the browser that playwright-core drives;
  # curl for scripts/demo.sh and the wine run's dashboard checks.
  chromium curl
)
# Node and npm run the browser tests only; a machine that already has a node keeps it.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
