# Sourced by scripts/build-windows.sh (and its test): which Debian source version of a
# library to build, and the record of that choice kept beside the library cache.
#
# The Windows executable links its own static copies, so they need not match the -dev
# packages installed for the Linux build; matching them is only the first preference.
# Mirrors drop superseded point releases, and a machine keeps whatever it was imaged with.

# choose_source_version PACKAGE INSTALLED_VERSION INDEX_FILE...
# Reads Debian Sources index text (deb822 stanzas) from the files and sets
# chosen_version and chosen_reason: the installed version when the indexes carry it,
# otherwise the newest they carry. Returns 1, with the reason saying so, when they carry
# no source of PACKAGE at all.
choose_source_version() {
  local package=$1 installed=$2 candidate newest="" count=0
  shift 2
  chosen_version=""
  chosen_reason=""
  local candidates=()
  # A version in two suites is one version (text equality suffices to merge copies).
  mapfile -t candidates < <(source_versions_in_index "$package" "$@" | sort -u)
  for candidate in "${candidates[@]}"; do
    count=$((count + 1))
    if dpkg --compare-versions "$candidate" eq "$installed"; then
      chosen_version=$installed
      chosen_reason="the installed version; the archive carries its source"
      return 0
    fi
    # Debian's ordering (epochs, `~` before anything), which neither text order nor
    # `sort -V` follows.
    if [ -z "$newest" ] || dpkg --compare-versions "$candidate" gt "$newest"; then
      newest=$candidate
    fi
  done
  if [ -z "$newest" ]; then
    chosen_reason="the archive carries no source of $package"
    return 1
  fi
  chosen_version=$newest
  chosen_reason="the installed $installed has no source in the archive; the newest of the $count it carries"
  return 0
}

# source_versions_in_index PACKAGE INDEX_FILE...: the Version of every stanza whose
# Package is PACKAGE, one a line.
source_versions_in_index() {
  local package=$1
  shift
  # Field names are case-insensitive; continuation lines start with white space, so a
  # "Package-List" entry or a Binary line never passes for a stanza's own fields.
  awk -v want="$package" '
    function flush() { if (pkg == want && ver != "") print ver; pkg = ""; ver = "" }
    /^[ \t\r]*$/ { flush(); next }
    /^[^ \t]/ {
      name = tolower($0); sub(/:.*/, "", name)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t\r]+$/, "", value)
      if (name == "package") pkg = value
      else if (name == "version") ver = value
    }
    END { flush() }
  ' "$@"
}

# The record of a choice is a file named after the installed versions' key, holding the
# chosen key, in CACHE_ROOT/chosen/. It stands only while the chosen libraries are
# complete, so a cleared cache entry sends the next run back to the indexes.

# recorded_choice CACHE_ROOT INSTALLED_KEY: prints the recorded chosen key whose
# libraries are complete; returns 1 when there is none.
recorded_choice() {
  local record=$1/chosen/$2 key
  [ -f "$record" ] || return 1
  IFS= read -r key <"$record" || [ -n "$key" ] || return 1
  case $key in "" | . | .. | */*) return 1 ;; esac
  [ -f "$1/$key/.complete" ] || return 1
  printf '%s\n' "$key"
}

# record_choice CACHE_ROOT INSTALLED_KEY CHOSEN_KEY
record_choice() {
  local dir=$1/chosen tmp
  mkdir -p "$dir"
  tmp=$(mktemp "$dir/.record.XXXXXX")
  printf '%s\n' "$3" >"$tmp"
  mv -f "$tmp" "$dir/$2"
}
