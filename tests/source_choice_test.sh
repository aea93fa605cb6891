#!/usr/bin/env bash
# The Windows build's choice of library source versions, fed canned Sources indexes: no
# apt, no network.
#
# Usage: tests/source_choice_test.sh [scripts/source-choice.sh]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "${1:-$here/../scripts/source-choice.sh}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
expect_eq() {  # expect_eq WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

# stanza PACKAGE VERSION: a source stanza as the archive writes it, with the fields that
# could be mistaken for the stanza's own (Binary, Package-List, continuation lines).
stanza() {
  cat <<EOF
Package: $1
Binary: $1, lib$1-dev, $1-doc
Version: $2
Maintainer: Debian Maintainers <maint@example.org>
Build-Depends: debhelper-compat (= 13), m4
Architecture: any all
Standards-Version: 4.6.2
Format: 3.0 (quilt)
Files:
 0123456789abcdef0123456789abcdef 2520 ${1}_$2.dsc
 fedcba9876543210fedcba9876543210 15000000 ${1}_${2%-*}.orig.tar.gz
Package-List:
 $1 deb utils optional arch=any
 lib$1-dev deb libdevel optional arch=any
Checksums-Sha256:
 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef 2520 ${1}_$2.dsc
Directory: pool/main/${1:0:1}/$1
Priority: optional
Section: utils

EOF
}

# index NAME (PACKAGE VERSION)...: a canned index file; prints its path.
index() {
  local file=$work/$1
  shift
  : >"$file"
  while (($#)); do
    stanza "$1" "$2" >>"$file"
    shift 2
  done
  printf '%s\n' "$file"
}

# Spelling and stanza quirks that must not hide a version or invent one.
quirks=$work/quirks
{
  printf 'package: openssl\nversion: 3.0.30-1\nPackage-List:\n Package: openssl\n Version: 9.9.9-1\n\n'
  # A stanza of another package naming openssl among its binaries or in its list.
  printf 'Package: openssl-ibmca\nBinary: openssl\nVersion: 99.0-1\nPackage-List:\n openssl deb utils\n\n'
  # Windows line ends and trailing blanks after the value.
  printf 'Package: openssl\r\nVersion: 3.0.31-1  \r\n\r\n'
  # The last stanza without a closing blank line.
  printf 'Package: openssl\nVersion: 3.0.32-1'
} >"$quirks"

# name | installed | indexes (one suite each: "pkg ver pkg ver ...", suites split by "|")
#      | expected version | expected status | expected reason
cases=(
  "installed version present|3.0.19-1~deb12u2|openssl 3.0.17-1~deb12u2 openssl 3.0.19-1~deb12u2 openssl 3.0.22-1~deb12u2|3.0.19-1~deb12u2|0|the installed version; the archive carries its source"
  "installed version absent: the newest is chosen|3.0.19-1~deb12u2|openssl 3.0.17-1~deb12u2 openssl 3.0.20-1~deb12u2 openssl 3.0.22-1~deb12u2|3.0.22-1~deb12u2|0|the installed 3.0.19-1~deb12u2 has no source in the archive; the newest of the 3 it carries"
  "3.0.9 against 3.0.22: numbers, not text|3.0.1-1|openssl 3.0.9-1 openssl 3.0.22-1|3.0.22-1|0|the installed 3.0.1-1 has no source in the archive; the newest of the 2 it carries"
  "a ~ pair: ~ sorts before the end|3.0.1-1|openssl 3.0.22-1 openssl 3.0.22-1~deb12u1|3.0.22-1|0|the installed 3.0.1-1 has no source in the archive; the newest of the 2 it carries"
  "an epoch outweighs the version|3.0.1-1|openssl 9.0-1 openssl 1:3.0.2-1|1:3.0.2-1|0|the installed 3.0.1-1 has no source in the archive; the newest of the 2 it carries"
  "Debian revisions compare as numbers|3.0.1-1|openssl 3.0.22-1~deb12u10 openssl 3.0.22-1~deb12u9|3.0.22-1~deb12u10|0|the installed 3.0.1-1 has no source in the archive; the newest of the 2 it carries"
  "an installed version without epoch matches epoch 0|3.0.19-1|openssl 0:3.0.19-1 openssl 3.0.22-1|3.0.19-1|0|the installed version; the archive carries its source"
  "several suites: the newest across them|3.0.19-1~deb12u2|openssl 3.0.11-1~deb12u2|openssl 3.0.17-1~deb12u2|openssl 3.0.22-1~deb12u2 openssl 3.0.20-1~deb12u2|3.0.22-1~deb12u2|0|the installed 3.0.19-1~deb12u2 has no source in the archive; the newest of the 4 it carries"
  "several suites: the installed version in the last one|3.0.19-1~deb12u2|openssl 3.0.22-1~deb12u2|openssl 3.0.20-1~deb12u2|openssl 3.0.19-1~deb12u2|3.0.19-1~deb12u2|0|the installed version; the archive carries its source"
  "several suites: one version in two counts once|3.0.1-1|openssl 3.0.22-1|openssl 3.0.22-1 openssl 3.0.20-1|3.0.22-1|0|the installed 3.0.1-1 has no source in the archive; the newest of the 2 it carries"
  "other packages' versions are ignored|3.0.1-1|openssl1.1 9.0-1 openssl 3.0.5-1 libssl 8.0-1|3.0.5-1|0|the installed 3.0.1-1 has no source in the archive; the newest of the 1 it carries"
  "none at all: only other packages|3.0.19-1~deb12u2|openssl1.1 1.1.1w-1 curl 7.88.1-10|curl 7.88.1-10+deb12u5||1|the archive carries no source of openssl"
  "none at all: empty indexes|3.0.19-1~deb12u2||||1|the archive carries no source of openssl"
)

for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  name=${f[0]}
  installed=${f[1]}
  n=${#f[@]}
  want_version=${f[n - 3]}
  want_status=${f[n - 2]}
  want_reason=${f[n - 1]}
  files=()
  for ((i = 2; i < n - 3; i++)); do
    # shellcheck disable=SC2086
    files+=("$(index "suite$i" ${f[i]})")
  done
  status=0
  choose_source_version openssl "$installed" "${files[@]}" || status=$?
  expect_eq "$name: version" "$want_version" "$chosen_version"
  expect_eq "$name: status" "$want_status" "$status"
  expect_eq "$name: reason" "$want_reason" "$chosen_reason"
done

# The index text may come through a pipe (apt-cache showsrc in the build).
status=0
choose_source_version openssl 3.0.1-1 <(stanza openssl 3.0.22-1; stanza openssl 3.0.9-1) || status=$?
expect_eq "index text from a pipe" "0 3.0.22-1" "$status $chosen_version"

status=0
choose_source_version openssl 3.0.1-1 "$quirks" || status=$?
expect_eq "stanza quirks: the stanzas' own versions only" "0 3.0.32-1" "$status $chosen_version"
expect_eq "stanza quirks: the versions read" $'3.0.30-1\n3.0.31-1\n3.0.32-1' \
  "$(source_versions_in_index openssl "$quirks" | sort)"

# The recorded choice: installed key -> chosen key, standing only while the chosen
# libraries are complete.
cache=$work/cache
installed_key=openssl-3.0.19-1~deb12u2_sqlite3-3.40.1-2_curl-7.88.1-10_gcc-12_r1
chosen_key=openssl-3.0.22-1~deb12u2_sqlite3-3.40.1-2_curl-7.88.1-10_gcc-12_r1
status=0
recorded_choice "$cache" "$installed_key" >/dev/null || status=$?
expect_eq "no record: none" 1 "$status"

mkdir -p "$cache/$chosen_key"
record_choice "$cache" "$installed_key" "$chosen_key"
status=0
recorded_choice "$cache" "$installed_key" >/dev/null || status=$?
expect_eq "a record of an incomplete build does not stand" 1 "$status"

touch "$cache/$chosen_key/.complete"
expect_eq "a record of a complete build stands" "$chosen_key" "$(recorded_choice "$cache" "$installed_key")"
status=0
recorded_choice "$cache" "${installed_key/gcc-12/gcc-13}" >/dev/null || status=$?
expect_eq "another installed key has no record" 1 "$status"

other_key=${chosen_key/3.0.22/3.0.23}
mkdir -p "$cache/$other_key"
touch "$cache/$other_key/.complete"
record_choice "$cache" "$installed_key" "$other_key"
expect_eq "a new record replaces the old" "$other_key" "$(recorded_choice "$cache" "$installed_key")"
expect_eq "recording leaves no temporary files" "$installed_key" "$(ls -A "$cache/chosen")"

for bad in "" ".." "../$other_key"; do
  printf '%s\n' "$bad" >"$cache/chosen/$installed_key"
  status=0
  recorded_choice "$cache" "$installed_key" >/dev/null || status=$?
  expect_eq "a record naming '$bad' does not stand" 1 "$status"
done

echo "$passed passed, $failed failed"
((failed == 0))
