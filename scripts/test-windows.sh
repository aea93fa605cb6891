#!/usr/bin/env bash
# Builds quillon.exe (scripts/build-windows.sh) and runs it under wine in a fresh prefix:
# the usage text, the service's whole life (install, start, stop, uninstall, and the
# failures of a second install and a second uninstall), a start-up failure in the
# console, and the console run with the dashboard (the page, the state, a saved
# configuration) and the helper protocol's handshake, ended by Ctrl-C.
#
# Usage: scripts/test-windows.sh [build dir]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}
build_log=$(mktemp)
build_start=$SECONDS
if ! scripts/build-windows.sh "$build_dir" >"$build_log" 2>&1; then
  grep -E "error|FAILED|build-windows:" "$build_log" | head -n 60 >&2 || true
  tail -n 20 "$build_log" >&2
  rm -f "$build_log"
  echo "test-windows: the Windows build failed" >&2
  exit 1
fi
# Which library versions were chosen, and why.
grep -F "build-windows:" "$build_log" || true
rm -f "$build_log"
echo "Windows build ready in $((SECONDS - build_start)) s"

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# wine converts the command line from the locale's character set.
export LC_ALL=C.UTF-8
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check DESCRIPTION CONDITION...: counts and reports one expectation
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
contains() { grep -qF -- "$2" <<<"$1"; }
strip_cr() { tr -d '\r'; }

# run_exe ARGS...: runs quillon.exe in the console; sets $out, $err and $code.
run_exe() {
  code=0
  out=$(wine "$exe_win" "$@" 2>"$work/stderr" | strip_cr) || code=$?
  err=$(strip_cr <"$work/stderr")
}

# service_state: RUNNING, STOPPED … as `sc query` reports it, or nothing.
service_state() {
  wine sc query quillon 2>/dev/null | strip_cr | awk '$1 == "STATE" { print $4 }'
}

wait_for() {  # wait_for SECONDS CONDITION...: polls until CONDITION holds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
state_is() { [ "$(service_state)" = "$1" ]; }
log_has() { [ -f "$log_file" ] && grep -qF -- "$1" "$log_file"; }

start=$SECONDS
wineboot --init >/dev/null 2>&1
# The start-up of a fresh prefix leaves processes that hold the service manager; a
# service started before they are gone times out (error 1053).
wineserver -w
echo "wine prefix ready in $((SECONDS - start)) s"

drive_c=$WINEPREFIX/drive_c
# The executable in a folder with a space, so its registered path needs quoting too.
mkdir -p "$drive_c/Program Files/quillon"
cp "$build_dir/quillon.exe" "$drive_c/Program Files/quillon/quillon.exe"
exe_win='C:\Program Files\quillon\quillon.exe'
config_dir="$drive_c/path with spaces"
config_win='C:\path with spaces\quillon.toml'
log_file="$config_dir/quillon.log"
mkdir -p "$config_dir"
cat >"$config_dir/quillon.toml" <<'EOF'
[db]
path = 'C:\path with spaces\quillon.sqlite'

[log]
dir = 'C:\path with spaces'
file = "quillon.log"
level = "info"

[renewal]
enabled = false
interval_seconds = 86400
threshold_days = 30
EOF

run_exe --help
check "--help exits 0" [ "$code" = 0 ]
check "--help prints the usage text" contains "$err" "usage: quillon [--config <path>]"

run_exe --install-service --config "$config_win"
check "install exits 0" [ "$code" = 0 ]
check "install reports success" contains "$err" "quillon service installed. Start with: sc start quillon"
image_path=$(wine reg query 'HKLM\System\CurrentControlSet\Services\quillon' /v ImagePath 2>/dev/null | strip_cr |
  sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p')
expected_image='"C:\Program Files\quillon\quillon.exe" --service --config "C:\path with spaces\quillon.toml"'
check "registered command line is $expected_image (got $image_path)" [ "$image_path" = "$expected_image" ]

wine sc start quillon >/dev/null 2>&1 || true
check "sc start: the service runs" wait_for 30 state_is RUNNING
check "the service's log shows \"quillon starting\"" wait_for 30 log_has "quillon starting"

wine sc stop quillon >/dev/null 2>&1 || true
check "sc stop: the service stops" wait_for 30 state_is STOPPED
check "the log shows \"shutdown signal received\"" log_has "shutdown signal received"
check "the log shows \"quillon exiting cleanly\"" log_has "quillon exiting cleanly"
check "the service created its database" [ -s "$config_dir/quillon.sqlite" ]

run_exe --install-service --config "$config_win"
check "a second install exits 1" [ "$code" = 1 ]
check "a second install fails with create_service" contains "$err" "Error: create_service"

run_exe --uninstall-service
check "uninstall exits 0" [ "$code" = 0 ]
check "uninstall reports success" contains "$err" "quillon service uninstalled."
check "the registration is gone" wait_for 10 state_is ""

run_exe --uninstall-service
check "a second uninstall exits 1" [ "$code" = 1 ]
check "a second uninstall fails with open_service" contains "$err" "Error: open_service"

# Outside any single-byte code page (€), so the path must travel as Unicode throughout.
mkdir -p "$drive_c/tëst €"
printf '[db\npath = 1\n' >"$drive_c/tëst €/broken.toml"
run_exe --config 'C:\tëst €\broken.toml'
check "a broken configuration exits 1" [ "$code" = 1 ]
check "a broken configuration prints the load config report (got: ${err%%$'\n'*})" \
  contains "$err" 'Error: load config C:\tëst €\broken.toml'

# The console run with the dashboard, then Ctrl-C: wine turns SIGINT into the console's
# Ctrl-C event.
console_dir="$drive_c/tëst €"
sed -e 's/path with spaces/tëst €/' "$config_dir/quillon.toml" >"$console_dir/quillon.toml"
log_file=$console_dir/quillon.log
free_port() {  # a loopback port nothing listens on
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
web="http://127.0.0.1:$(free_port)"
# Standard input is a pipe held open by this script, so the helper protocol can be spoken.
mkfifo "$work/console.in"
wine "$exe_win" --config 'C:\tëst €\quillon.toml' --web "${web#http://}" <"$work/console.in" \
  >"$work/console.out" 2>"$work/console.err" &
console_pid=$!
exec {console_in}>"$work/console.in"
check "the console run logs \"quillon starting\"" wait_for 30 log_has "quillon starting"

printf '1 INTF\n' >&"$console_in"
intf_answered() { [ -s "$work/console.out" ]; }
check "the helper protocol answers 1 INTF" wait_for 30 intf_answered
check "the answer is \"1 INTF 1\" with CR LF (got: $(od -An -c "$work/console.out" | tr -s ' '))" \
  [ "$(od -An -tx1 "$work/console.out" | tr -d ' \n')" = "$(printf '1 INTF 1\r\n' | od -An -tx1 | tr -d ' \n')" ]

# http CURL-ARGS...: the status to $status, the body to $work/body, the headers to $work/headers.
http() {
  status=$(curl -sS --noproxy '*' -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@" 2>/dev/null) || status=none
}
dashboard_up() { http "$web/api/state"; [ "$status" = 200 ]; }
check "--web serves GET /api/state (200)" wait_for 30 dashboard_up
check "GET /api/state is the state JSON" grep -q '^{"config":{"cgp_host":' "$work/body"
http "$web/"
check "GET / answers 200 (got $status)" [ "$status" = 200 ]
check "GET / is the dashboard page" grep -qF '<title>quillon</title>' "$work/body"
check "GET / is sent as text/html; charset=utf-8" grep -qix 'content-type: text/html; charset=utf-8'$'\r' "$work/headers"
check "GET / may not be framed" grep -qix 'x-frame-options: DENY'$'\r' "$work/headers"
# The configuration as shown, posted back: the file is rewritten from it (its other members
# are ignored, and the masked password keeps the running one).
http "$web/api/config"
cp "$work/body" "$work/config.json"
http -X POST -H 'Content-Type: application/json' --data-binary "@$work/config.json" "$web/api/config"
check "POST /api/config answers 200 (got $status: $(head -c 200 "$work/body"))" [ "$status" = 200 ]
check "POST /api/config reports the file written" grep -qF '"ok":true,"written_to":"C:\\tëst €\\quillon.toml"' "$work/body"
check "the saved file is the rendered configuration" [ "$(head -n 1 "$console_dir/quillon.toml" | strip_cr)" = "[cgp]" ]
check "the saved file keeps the Windows paths between single quotes" \
  grep -qxF "path = 'C:\tëst €\quillon.sqlite'" "$console_dir/quillon.toml"

# "quillon starting" comes before the console listens for Ctrl-C, and a Ctrl-C before that
# ends the process at once. The scheduler's first line comes after: its task gets its first
# turn only once the daemon waits for the stop.
check "the console run listens for Ctrl-C (the scheduler has logged)" \
  wait_for 30 log_has "renewal scheduler disabled in config"
kill -INT "$console_pid"
exec {console_in}>&-
console_ended() {
  local state
  state=$(ps -o stat= -p "$console_pid" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}
wait_for 30 console_ended || kill -KILL "$console_pid"
code=0
wait "$console_pid" || code=$?
check "Ctrl-C ends the console run with exit code 0 (got $code)" [ "$code" = 0 ]
check "after Ctrl-C the log shows \"shutdown signal received\"" log_has "shutdown signal received"
check "after Ctrl-C the log shows \"quillon exiting cleanly\"" log_has "quillon exiting cleanly"
check "the console run created its database" [ -s "$console_dir/quillon.sqlite" ]
check "standard output held the helper's answer and nothing else" \
  [ "$(od -An -tx1 "$work/console.out" | tr -d ' \n')" = "$(printf '1 INTF 1\r\n' | od -An -tx1 | tr -d ' \n')" ]

echo "$passed passed, $failed failed, in $((SECONDS - start)) s"
((failed == 0))
