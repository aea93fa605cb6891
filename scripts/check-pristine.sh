#!/usr/bin/env bash
# Tries the README's two commands as a new user on a fresh Debian 12 would: a minimal
# bookworm root made with debootstrap, a clone of the committed tree copied in, then in
# chroot, as root with a clean environment, the run command (until the dashboard answers
# GET /, then Ctrl-C) and the test command to its end, with each step's time.
# Not part of CI: it needs root and the network, and takes about 40 minutes.
#
# Usage: scripts/check-pristine.sh [root dir]
#   The root dir must be empty or missing; by default a new folder under /var/tmp, removed
#   when the check passes (a root given here, or one whose check failed, is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
suite=bookworm
# Install-deps and the build may take long on a slow machine; the daemon is then quick.
start_limit=${QUILLON_PRISTINE_START_LIMIT:-3600}

say() { echo "check-pristine: $*"; }
fail() { echo "check-pristine: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, mount and chroot need it)"
command -v git >/dev/null || fail "git is missing"

if [ -n "${1:-}" ]; then
  root=$(realpath -m "$1")
  made_root=0
  mkdir -p "$root"
  [ -z "$(ls -A "$root")" ] || fail "$root is not empty"
else
  root=$(mktemp -d /var/tmp/quillon-pristine.XXXXXX)
  made_root=1
fi
# An installed Debian's / is 0755. mktemp makes 0700, and a given folder keeps whatever mode
# it had: anyone but root could then reach nothing in the root, and some tests run programs
# there as another user.
chmod 0755 "$root"
log_dir=$(mktemp -d /var/tmp/quillon-pristine-logs.XXXXXX)

pids=() # the process groups started in the root, each led by the PID recorded here
mounted=0
passed=0
# Runs a command in the root as root, with the environment a login there has.
in_root=(chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
processes_in_root() {  # the PIDs of every process whose root is the check's root
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local status=$? pid left tries
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  if [ "$mounted" = 1 ]; then
    [ ! -x "$root/usr/bin/wineserver" ] || "${in_root[@]}" wineserver -k 2>/dev/null || true
    # Whatever a test started in a process group of its own still runs in the root.
    for tries in 1 2 3 4 5 6 7 8 9 10; do
      left=$(processes_in_root)
      [ -n "$left" ] || break
      # shellcheck disable=SC2086
      if [ "$tries" -lt 5 ]; then kill -TERM $left 2>/dev/null || true; else kill -KILL $left 2>/dev/null || true; fi
      sleep 1
    done
    if ! umount -R "$root"; then
      echo "check-pristine: could not unmount everything under $root; see findmnt -R $root" >&2
      status=1
    fi
  fi
  if [ "$status" = 0 ] && [ "$passed" = 1 ] && [ "$made_root" = 1 ] && [ -z "$(findmnt -rn -R "$root" 2>/dev/null)" ]; then
    rm -rf --one-file-system "$root"
    say "removed $root"
  else
    say "the root stays in $root; the logs are in $log_dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {  # step NAME CMD...: runs one step in a process group of its own and prints its time
  local name=$1 start=$SECONDS pid
  shift
  say "=== $name"
  setsid "$@" &
  pid=$!
  pids+=("$pid")
  wait "$pid" || fail "$name failed (exit $?)"
  pids=("${pids[@]:0:${#pids[@]}-1}")
  say "=== $name: $((SECONDS - start)) s"
}

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The mirror this machine's apt configuration names for the suite: what `apt-get update`
# would fetch, asked with a private state so it needs no lists from an earlier update.
apt_tmp=$(mktemp -d)
mkdir -p "$apt_tmp/state/lists/partial" "$apt_tmp/cache/archives/partial"
mirror=$(apt-get -o "Dir::State=$apt_tmp/state" -o "Dir::Cache=$apt_tmp/cache" -o "APT::Sandbox::User=root" \
  --print-uris update | awk -v tail="/dists/$suite/InRelease'" '
    # Read to the end: an awk that leaves early can fail apt-get with a broken pipe.
    !found { u = $1; n = length(u) - length(tail)
      if (n > 1 && substr(u, n + 1) == tail) { print substr(u, 2, n - 1); found = 1 } }')
rm -rf "$apt_tmp"
[ -n "$mirror" ] || fail "this machine's apt configuration names no mirror for $suite"

say "root: $root (mode $(stat -c %a "$root")); logs: $log_dir; mirror: $mirror"
step "debootstrap" sh -c 'debootstrap --variant=minbase "$1" "$2" "$3" >"$4" 2>&1 || { tail -n 40 "$4" >&2; exit 1; }' \
  sh "$suite" "$root" "$mirror" "$log_dir/debootstrap.log"

# A chroot into a plain folder is not a mount point, and a private mount namespace cannot
# be made in it ("cannot change root filesystem propagation"): the hosts-file tests need one.
mount --bind "$root" "$root"
mounted=1
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
done

# An installed Debian has these; debootstrap writes no hosts file.
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
# A registry reached through a TLS proxy is trusted only with the machine's extra CAs.
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ]; then
  install -m 644 "$NODE_EXTRA_CA_CERTS" "$root/root/node-extra-ca-certs.pem"
  in_root+=(NODE_EXTRA_CA_CERTS=/root/node-extra-ca-certs.pem)
fi

# Only committed work: a clone of HEAD.
head=$(git rev-parse HEAD)
git clone -q --no-checkout "$tree" "$root/root/quillon"
git -C "$root/root/quillon" checkout -q "$head"
say "tree: $head"

# The README's run command: install-deps && build && build/quillon --web (timed apart).
step "install dependencies" "${in_root[@]}" bash -c 'cd /root/quillon && scripts/install-deps.sh'
step "build" "${in_root[@]}" bash -c 'cd /root/quillon && scripts/build.sh'
url=http://127.0.0.1:8765/
! curl -s -o /dev/null --noproxy '*' "$url" || fail "something already answers $url"
say "=== daemon start"
start=$SECONDS
setsid "${in_root[@]}" sh -c 'cd /root/quillon && exec build/quillon --web' </dev/null >"$log_dir/quillon.log" 2>&1 &
daemon=$!
pids+=("$daemon")
until page=$(curl -fsS --noproxy '*' "$url" 2>/dev/null) && grep -q '<title>quillon</title>' <<<"$page"; do
  kill -0 "$daemon" 2>/dev/null || { tail -n 20 "$log_dir/quillon.log" >&2; fail "quillon --web ended before GET / answered"; }
  [ $((SECONDS - start)) -lt "$start_limit" ] || fail "GET / did not answer the dashboard page in $start_limit s"
  sleep 0.2
done
say "GET / answers the dashboard page"
kill -INT "$daemon"
status=0
wait "$daemon" || status=$?
pids=()
[ "$status" = 0 ] || { tail -n 20 "$log_dir/quillon.log" >&2; fail "quillon --web exited $status on SIGINT"; }
say "=== daemon start and stop: $((SECONDS - start)) s"

# The README's test command, to its end.
say "root mode before the tests: $(stat -c %a "$root")"
step "test command" "${in_root[@]}" bash -c 'cd /root/quillon && scripts/test.sh'
passed=1
say "passed"
