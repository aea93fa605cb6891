#!/usr/bin/env bash
# Cross-builds quillon.exe for 64-bit Windows with mingw-w64 (posix threads, static).
#
# OpenSSL, SQLite and libcurl have no mingw packages in Debian, so they are built here,
# statically, from Debian's own source packages: of the versions the installed -dev
# packages have when the archive still carries their source, otherwise of the newest the
# archive carries for this release (scripts/source-choice.sh). The indexes and sources
# come through a private apt configuration under a temporary directory (the system's apt
# configuration and state stay untouched); the built libraries are cached outside the
# clone, keyed by the chosen versions, with the choice recorded under the installed
# versions' key, so reruns on the machine read no index and build nothing.
#
# Usage: scripts/build-windows.sh [build dir]   (default build-windows)
# Environment: QUILLON_MINGW_CACHE (default /var/cache/quillon-mingw when it can be
# written, else ~/.cache/quillon-mingw), QUILLON_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/scripts/source-choice.sh"
build_dir=${1:-build-windows}
if [ -n "${QUILLON_MINGW_CACHE:-}" ]; then
  cache_root=$QUILLON_MINGW_CACHE
elif mkdir -p /var/cache/quillon-mingw 2>/dev/null && [ -w /var/cache/quillon-mingw ]; then
  cache_root=/var/cache/quillon-mingw
else
  # Without root the system cache cannot be created.
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/quillon-mingw
fi
jobs=${QUILLON_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
# Bump when the way the libraries are built changes, so stale caches are not reused.
recipe=3

for tool in "$cc" "$cxx" dpkg-source tclsh make; do
  command -v "$tool" >/dev/null || { echo "build-windows: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

src_version() {  # src_version DEV_PACKAGE: "<source package> <source version>"
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}
read -r openssl_pkg openssl_ver < <(src_version libssl-dev)
read -r sqlite_pkg sqlite_ver < <(src_version libsqlite3-dev)
read -r curl_pkg curl_ver < <(src_version libcurl4-openssl-dev)
gcc_ver=$("$cc" -dumpversion)
cache_key() {  # cache_key OPENSSL_VERSION SQLITE_VERSION CURL_VERSION
  local key="${openssl_pkg}-$1_${sqlite_pkg}-$2_${curl_pkg}-$3_gcc-${gcc_ver}_r${recipe}"
  echo "${key//:/_}"
}
installed_key=$(cache_key "$openssl_ver" "$sqlite_ver" "$curl_ver")

# prepare_apt DIR: a private apt configuration in DIR/apt with the source indexes of this
# release's suites, from the mirrors the machine's own apt configuration names; sets apt_opts.
prepare_apt() {
  local apt=$1/apt codename suite uri keyring uris
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/state/lists/partial" "$apt/cache/archives/partial"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  # What `apt-get update` would fetch for the machine's own sources, asked with the
  # private state: unlike the index targets, this needs no lists from an earlier update
  # (a freshly imaged machine often has none).
  uris=$(apt-get -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root" \
    --print-uris update)
  : >"$apt/sources.list"
  for suite in "$codename" "$codename-updates" "$codename-security"; do
    uri=$(awk -v tail="/dists/$suite/InRelease'" '
      { u = $1; n = length(u) - length(tail)
        if (n > 1 && substr(u, n + 1) == tail) { print substr(u, 2, n - 1); exit } }' <<<"$uris")
    if [ -z "$uri" ]; then
      echo "build-windows: no apt source for $suite on this machine; going without it" >&2
      continue
    fi
    if [ -f "$keyring" ]; then
      echo "deb-src [signed-by=$keyring] $uri $suite main" >>"$apt/sources.list"
    else
      echo "deb-src $uri $suite main" >>"$apt/sources.list"
    fi
  done
  apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::Etc::Preferences=$apt/preferences" -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
    -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "Acquire::Languages=none"
    -o "APT::Sandbox::User=root" -qq)
  apt-get "${apt_opts[@]}" update
}

# choose_versions: sets openssl_ver, sqlite_ver and curl_ver to the versions to build,
# from the private indexes, and says which and why.
choose_versions() {
  local var pkg installed
  for var in openssl sqlite curl; do
    pkg=${var}_pkg
    pkg=${!pkg}
    installed=${var}_ver
    installed=${!installed}
    if ! choose_source_version "$pkg" "$installed" <(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" 2>/dev/null); then
      echo "build-windows: $chosen_reason (installed: $installed)" >&2
      return 1
    fi
    echo "build-windows: $pkg $chosen_version: $chosen_reason"
    printf -v "${var}_ver" '%s' "$chosen_version"
  done
}

fetch_sources() {  # fetch_sources DIR: Debian source trees of the three packages, unpacked in DIR
  local work=$1 spec
  for spec in "$openssl_pkg=$openssl_ver" "$sqlite_pkg=$sqlite_ver" "$curl_pkg=$curl_ver"; do
    mkdir -p "$work/${spec%%=*}"
    (cd "$work/${spec%%=*}" && apt-get "${apt_opts[@]}" source "$spec" >/dev/null 2>&1) ||
      fetch_upstream "$work/${spec%%=*}" "$spec"
  done
}

# A mirror may carry a source version's upstream tarball but not its Debian packaging
# (seen for security updates). Then the files that are there are fetched one by one,
# each checked against the hash the signed index gives, and the upstream source of the
# same version is unpacked with whatever Debian patches could be had.
fetch_upstream() {  # fetch_upstream DIR PKG=VERSION
  local dir=$1 spec=$2 uri name size hash orig="" debian="" upstream
  while read -r uri name size hash; do
    uri=${uri//\'/}
    if /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$dir/$name" "$hash" >/dev/null 2>&1; then
      case $name in
        *.orig.tar.*) [[ $name == *.asc ]] || orig=$dir/$name ;;
        *.debian.tar.*) debian=$dir/$name ;;
      esac
    fi
  done < <(apt-get "${apt_opts[@]}" source --print-uris "$spec" | grep "^'")
  if [ -z "$orig" ]; then
    echo "build-windows: no source of $spec on the mirror" >&2
    return 1
  fi
  upstream=${spec#*=}
  upstream=${upstream#*:}
  upstream=${upstream%-*}
  mkdir -p "$dir/${spec%%=*}-$upstream"
  tar -xf "$orig" -C "$dir/${spec%%=*}-$upstream" --strip-components=1
  if [ -n "$debian" ]; then
    tar -xf "$debian" -C "$dir/${spec%%=*}-$upstream"
    if [ -f "$dir/${spec%%=*}-$upstream/debian/patches/series" ]; then
      (cd "$dir/${spec%%=*}-$upstream" && grep -v '^\s*\(#\|$\)' debian/patches/series |
        while read -r patch _; do patch -p1 -s <"debian/patches/$patch"; done)
    fi
  else
    echo "build-windows: Debian's packaging of $spec is not on the mirror; using its upstream source" >&2
  fi
}

build_openssl() {  # build_openssl SRC PREFIX
  # OpenSSL reads its configuration file from a folder compiled in, and a configuration can
  # load a DLL. From a Unix build host every such folder would be a path under this
  # machine's build folder, which on Windows any user may create (C:\var\cache\...) for a
  # program that runs as LocalSystem. So the folders are OpenSSL's own Windows defaults,
  # writable only by administrators, and no DLL is ever loaded.
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  (cd "$1" &&
    ./Configure mingw64 no-shared no-dso no-tests --prefix="$2" --libdir=lib \
      CC="$cc" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres" >/dev/null &&
    make -j"$jobs" "${dirs[@]}" build_libs >/dev/null &&
    make install_dev >/dev/null &&
    # The folders compiled in are checked, as Configure would prefix a Windows path given to
    # it with the build folder.
    grep -qF '"C:/Program Files/Common Files/SSL"' crypto/libcrypto-lib-cversion.obj)
}

build_sqlite() {  # build_sqlite SRC PREFIX
  # The single-file form is generated with host tools (it is the same on every platform),
  # then compiled for Windows. Upstream's plain makefile generates it with no configure
  # run, which took ten times as long as the generation itself.
  (cd "$1" &&
    make -j"$jobs" -f Makefile.linux-gcc TOP="$PWD" sqlite3.c >/dev/null &&
    "$cc" -O2 -DSQLITE_THREADSAFE=1 -c sqlite3.c -o sqlite3-win.o &&
    "$host-ar" rcs "$2/lib/libsqlite3.a" sqlite3-win.o &&
    install -m 644 sqlite3.h sqlite3ext.h "$2/include/")
}

build_curl() {  # build_curl SRC PREFIX
  (cd "$1" &&
    ./configure --host="$host" --prefix="$2" --disable-shared --enable-static --disable-dependency-tracking \
      --with-openssl="$2" --without-ca-bundle --without-ca-path --without-ca-fallback \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
      --without-libpsl --without-brotli --without-zstd --without-zlib --without-nghttp2 \
      --without-libidn2 --without-librtmp --without-libssh2 --without-libgsasl --disable-manual \
      CC="$cc" CPPFLAGS="-I$2/include" LDFLAGS="-L$2/lib" LIBS="-lcrypt32 -lbcrypt -lws2_32" >/dev/null &&
    make -j"$jobs" -C lib >/dev/null &&
    make -C lib install >/dev/null &&
    make -C include install >/dev/null)
}

work=""
staging=""
trap '[ -z "$work" ] || rm -rf "$work"; [ -z "$staging" ] || rm -rf "$staging"' EXIT
if [ -f "$cache_root/$installed_key/.complete" ]; then
  key=$installed_key
elif key=$(recorded_choice "$cache_root" "$installed_key"); then
  echo "build-windows: using $key, chosen earlier for the installed $installed_key"
else
  work=$(mktemp -d)
  started=$SECONDS
  prepare_apt "$work"
  choose_versions
  echo "build-windows: indexes read and versions chosen in $((SECONDS - started)) s"
  key=$(cache_key "$openssl_ver" "$sqlite_ver" "$curl_ver")
fi
prefix=$cache_root/$key

if [ ! -f "$prefix/.complete" ]; then
  echo "build-windows: building $key"
  mkdir -p "$cache_root"
  started=$SECONDS
  fetch_sources "$work"
  echo "build-windows: sources fetched in $((SECONDS - started)) s"
  staging=$cache_root/.staging-$$
  rm -rf "$staging"
  mkdir -p "$staging/include" "$staging/lib"
  # find stops at its own first match: no reader leaves early under pipefail.
  src_dir() { find "$work/$1" -mindepth 1 -maxdepth 1 -type d -name "$1-*" -print -quit; }
  logged() {  # logged NAME CMD...: runs CMD with its output in a log shown only on failure
    local name=$1 started=$SECONDS
    shift
    "$@" >"$work/$name.log" 2>&1 || { tail -n 40 "$work/$name.log" >&2; echo "build-windows: $name failed" >&2; return 1; }
    echo "build-windows: $name built in $((SECONDS - started)) s"
  }
  # OpenSSL's build keeps every core busy; curl's configure, which needs OpenSSL built,
  # runs one check at a time, so SQLite is built beside it.
  logged openssl build_openssl "$(src_dir "$openssl_pkg")" "$staging"
  logged sqlite build_sqlite "$(src_dir "$sqlite_pkg")" "$staging" &
  sqlite_job=$!
  logged curl build_curl "$(src_dir "$curl_pkg")" "$staging"
  wait "$sqlite_job"
  touch "$staging/.complete"
  rm -rf "$prefix"
  mv "$staging" "$prefix"
  staging=""
fi
if [ -n "$work" ] && [ "$key" != "$installed_key" ]; then
  record_choice "$cache_root" "$installed_key" "$key"
fi
if [ -n "$work" ]; then
  rm -rf "$work"
  work=""
fi

# Clones in other folders still share compiler-cache entries.
export CCACHE_BASEDIR=$root

# Only the header-only libraries are shown to the compiler, through links, so nothing
# else under /usr/include can leak into the Windows build.
headers=$root/$build_dir/win-headers
mkdir -p "$headers"
for dir in boost toml++ fmt; do
  ln -sfn "/usr/include/$dir" "$headers/$dir"
done

# CMake keeps the library paths it found under the previous prefix (an earlier choice,
# or a cleared cache entry); a new prefix configures afresh.
fresh=()
if [ -f "$build_dir/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^QUILLON_MINGW_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")" != "$prefix" ]; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQUILLON_MINGW_PREFIX="$prefix" -DQUILLON_MINGW_HEADERS="$headers" \
  -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  ${QUILLON_WINDOWS_CMAKE_ARGS:-} >/dev/null
started=$SECONDS
cmake --build "$build_dir" -j "$jobs" --target quillon
echo "build-windows: quillon.exe built in $((SECONDS - started)) s"
ls -l "$build_dir/quillon.exe"
