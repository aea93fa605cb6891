#!/usr/bin/env bash
# A working quillon to look at, for a newcomer: a real ACME CA (pebble), a fake CommuniGate
# Pro CLI with three domains (one certificate due in nine days, one domain without a
# certificate, one the policy refuses), and quillon with its dashboard on a free loopback
# port. Nothing leaves this machine: quillon resolves the demo's names through a hosts file
# of its own, in a private mount namespace. No mail server is needed (mail is off).
#
#   scripts/demo.sh           starts everything, prints the dashboard URL; Ctrl-C stops it
#   scripts/demo.sh --check   starts, discovers, renews one domain through the API, stops
#
# It uses the build in build/, running scripts/build.sh when the binaries are missing; with
# QUILLON_BUILD_DIR, the configured build tree there, building what is missing in it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QUILLON_BUILD_DIR:-$root/build}
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--check]" >&2; exit 2 ;;
esac

if [ ! -x "$build/quillon" ] || [ ! -x "$build/tests/demo_peers" ]; then
  if [ -z "${QUILLON_BUILD_DIR:-}" ]; then
    scripts/build.sh demo_peers
  elif [ -f "$build/CMakeCache.txt" ]; then
    # The tree the caller named, as it was configured; the compiler cache as scripts/build.sh shares it.
    CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quillon demo_peers
  else
    echo "demo: QUILLON_BUILD_DIR=$build is not a configured build tree (no CMakeCache.txt in it);" \
      "configure it with cmake, or leave QUILLON_BUILD_DIR unset to use build/" >&2
    exit 1
  fi
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
pids=()
stop_all() {
  # Newest first, each by its own id.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -INT "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

say() { echo "demo: $*"; }
fail() {
  echo "demo: $*" >&2
  for f in "$tmp/peers.err" "$tmp/quillon.err" "$tmp/quillon.log"; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# The peers print their ports and paths, then READY.
"$build/tests/demo_peers" >"$tmp/peers.env" 2>"$tmp/peers.err" </dev/null &
pids+=($!)
until grep -qx READY "$tmp/peers.env"; do
  kill -0 "${pids[0]}" 2>/dev/null || fail "the peers did not start"
  sleep 0.1
done
# shellcheck disable=SC1091
source <(grep -v '^READY$' "$tmp/peers.env")

{
  echo "127.0.0.1 localhost"
  for name in $HOST_NAMES; do echo "127.0.0.1 $name"; done
} >"$tmp/hosts"

cat >"$tmp/quillon.toml" <<EOF
[cgp]
host = "mail.demo.test"
port = $CGP_PORT
admin_user = "$CGP_USER"
admin_pass = "$CGP_PASS"

[db]
path = "$tmp/quillon.sqlite"

[log]
dir = "$tmp"
file = "quillon.log"
level = "info"

[policy]
mode = "allow_all_except"
list = ["$REFUSED_DOMAIN"]
local_ips = ["127.0.0.1"]
auto_disable = false

[acme]
directory_url = "$ACME_DIRECTORY"
contact_email = "demo@demo.test"
http01_dir = "$CHALLENGE_DIR"

[renewal]
enabled = false
interval_seconds = 86400
threshold_days = 30
EOF

# quillon trusts the demo CA only, and reaches the HTTP-01 files for any of the demo's names
# through the CA's validation server acting as its HTTP proxy (the dashboard's Test button).
url="http://127.0.0.1:$WEB_PORT"
proxy="http://127.0.0.1:$HTTP01_PORT"
env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY \
  SSL_CERT_FILE="$CA_FILE" SSL_CERT_DIR="" HTTP_PROXY="$proxy" http_proxy="$proxy" \
  scripts/with-hosts-file.sh "$tmp" "$build/quillon" --config "$tmp/quillon.toml" --web "127.0.0.1:$WEB_PORT" \
  </dev/null >/dev/null 2>"$tmp/quillon.err" &
pids+=($!)
until curl -fsS -o /dev/null --noproxy '*' "$url/api/state" 2>/dev/null; do
  kill -0 "${pids[1]}" 2>/dev/null || fail "quillon did not start"
  sleep 0.1
done

post() {  # post PATH: prints the reply; the status goes to $tmp/status
  curl -sS --noproxy '*' -X POST -o "$tmp/reply" -w '%{http_code}' "$url$1" >"$tmp/status"
  cat "$tmp/reply"
}

if [ "$check" = 1 ]; then
  say "quillon serves $url"
  # Each answer is read whole before it is matched: a reader that leaves at the first match
  # would make curl fail on the rest of the answer.
  page=$(curl -fsS --noproxy '*' "$url/") || fail "GET / failed"
  [[ $page == *'<title>quillon</title>'* ]] || fail "GET / is not the dashboard page"
  reply=$(post /api/discover)
  [[ $reply == *'"ok":true'* ]] || fail "discover failed (HTTP $(cat "$tmp/status")): $reply"
  say "discover: $reply"
  reply=$(post "/api/domain/$DUE_DOMAIN/renew")
  [[ $reply == *'"ok":true'* ]] || fail "renew $DUE_DOMAIN failed (HTTP $(cat "$tmp/status")): $reply"
  say "renew: $reply"
  state=$(curl -fsS --noproxy '*' "$url/api/state") || fail "GET /api/state failed"
  [[ $state == *"\"domain\":\"$DUE_DOMAIN\",\"status\":\"active\""* ]] ||
    fail "$DUE_DOMAIN is not active after its renewal"
  say "check passed"
  exit 0
fi

say "dashboard: $url"
say "(a real ACME CA and a fake mail server on loopback; Ctrl-C stops everything)"
wait "${pids[1]}" || true
