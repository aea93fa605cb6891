#!/usr/bin/env bash
# Wall and CPU time of one 3-name HTTP-01 issuance, quillon against Debian's lego
# (run black-box with --key-type rsa2048), both against the same local pebble CA.
# Each client creates a fresh account in every run; medians of 5 runs are printed.
# A local measurement, not part of CI:
#   apt-get install pebble lego python3    (lego and python3 only for this script)
#   cmake --build build --target acme_issue_once
#   bench/acme_lego.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
driver=$build/bench/acme_issue_once
runs=${RUNS:-5}
for tool in pebble pebble-challtestsrv lego openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "build $driver first (cmake --build $build --target acme_issue_once)" >&2; exit 1; }
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP_LOGS:-}" ] && trap "cp $work/*.log ${KEEP_LOGS}/ 2>/dev/null; cleanup" EXIT

free_port() {  # free_port tcp|udp
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj "/CN=bench CA" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wfe.key -out wfe.pem -days 1 \
  -subj /CN=localhost -CA ca.pem -CAkey ca.key -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
acme_port=$(free_port tcp); mgmt_port=$(free_port tcp); http_port=$(free_port tcp); tls_port=$(free_port tcp)
dns_port=$(free_port udp); chall_mgmt=$(free_port tcp)
cat >pebble.json <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$acme_port", "managementListenAddress": "127.0.0.1:$mgmt_port",
 "certificate": "$work/wfe.pem", "privateKey": "$work/wfe.key", "httpPort": $http_port, "tlsPort": $tls_port,
 "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
mkdir -p webroot/.well-known/acme-challenge
pebble-challtestsrv -dns01 "127.0.0.1:$dns_port" -http01 "" -https01 "" -tlsalpn01 "" \
  -management "127.0.0.1:$chall_mgmt" -defaultIPv4 127.0.0.1 -defaultIPv6 "" >challtestsrv.log 2>&1 &
pids+=($!)
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  pebble -config pebble.json -dnsserver "127.0.0.1:$dns_port" >pebble.log 2>&1 &
pids+=($!)
python3 -m http.server --bind 127.0.0.1 --directory webroot "$http_port" >http.log 2>&1 &
pids+=($!)
dir_url="https://127.0.0.1:$acme_port/dir"
for _ in $(seq 200); do
  curl -sf --cacert ca.pem "$dir_url" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf --cacert ca.pem "$dir_url" >/dev/null || { cat pebble.log >&2; exit 1; }
for _ in $(seq 200); do  # the validation server
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.05
done

names=(www.bench.test mail.bench.test bench.test)
measure() {  # measure OUT CMD...: appends "wall user+sys" to OUT
  local out=$1; shift
  /usr/bin/time -f "%e %U %S" -o t.txt "$@" >"${out%.txt}.log" 2>&1 || { cat "${out%.txt}.log" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' t.txt >>"$out"
}
for i in $(seq "$runs"); do
  SSL_CERT_FILE="$work/ca.pem" measure quillon.txt \
    "$OLDPWD/$driver" "$dir_url" webroot/.well-known/acme-challenge "q$i.sqlite" "${names[@]}"
  lego_args=()
  for n in "${names[@]}"; do lego_args+=(--domains "$n"); done
  LEGO_CA_CERTIFICATES="$work/ca.pem" measure lego.txt \
    lego --server "$dir_url" --accept-tos --email bench@bench.test --key-type rsa2048 \
    --http --http.webroot webroot --path "lego$i" "${lego_args[@]}" run
done

median() {  # median FILE COLUMN
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
printf "%-8s %10s %10s   (medians of %d runs, 3 names, RSA-2048 key, new account each run)\n" \
  client wall_s cpu_s "$runs"
for c in quillon lego; do
  printf "%-8s %10s %10s\n" "$c" "$(median $c.txt 1)" "$(median $c.txt 2)"
done
