#!/bin/sh
# with-hosts-file.sh DIR COMMAND [ARG...]
#
# Runs COMMAND with DIR/hosts as the only source of host names: in a private mount
# namespace of its own, DIR/hosts is bind-mounted over /etc/hosts and "hosts: files" over
# /etc/nsswitch.conf, so the command never asks a DNS server and nothing outside sees the
# change. COMMAND replaces this script (same process id), so a signal sent to the
# script's id reaches it.
set -eu
if [ "${QUILLON_IN_HOSTS_NS:-}" != 1 ]; then
  flags=-m
  [ "$(id -u)" -eq 0 ] || flags=-rm
  QUILLON_IN_HOSTS_NS=1 exec unshare "$flags" --propagation private "$0" "$@"
fi
dir=$1
shift
# Mount only where the namespace is certainly not the one our parent lives in (unshare ran
# this script in place, so the parent is whoever started it).
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/$PPID/ns/mnt)" ]; then
  echo "with-hosts-file.sh: not in a private mount namespace" >&2
  exit 1
fi
unset QUILLON_IN_HOSTS_NS
printf 'hosts: files\n' > "$dir/nsswitch.conf"
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
exec "$@"
