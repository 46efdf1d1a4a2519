#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build with the MinGW-w64
# cross compiler, from the same Debian packages that the Linux build uses:
#
#   libsodium, PCRE2 (8-bit, JIT), libcurl (HTTP and HTTPS through Schannel,
#   nothing else), fmt, cpp-httplib (header-only, for the tests)
#                         from Debian's source packages (apt-get source)
#   GoogleTest/GoogleMock from /usr/src/googletest (libgtest-dev)
#   nlohmann-json, toml++ headers copied from their -dev packages
#
# All static, into a prefix below .cache/windows-deps/ named by a hash of the
# package versions, the compiler and this script; a finished prefix is reused
# as it is. .cache/windows-deps/current points at the prefix in use, and the
# script prints its path on standard output.
#
#   scripts/build-windows-deps.sh [--force]
#
# Source packages come through a private apt configuration below
# .cache/windows-deps/apt (deb-src entries for the suites of the system's
# Debian list); the system's apt configuration is left alone. Needs the
# packages of `scripts/setup.sh build test windows`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

force=0
for arg in "$@"; do
  case $arg in
    --force) force=1 ;;
    *) echo "build-windows-deps: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
cache=$root/.cache/windows-deps
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf 'build-windows-deps: [%3ds] %s\n' "$SECONDS" "$*" >&2; }
die() { log "$*"; exit 1; }

for tool in dpkg-query dpkg-source apt-get cmake ninja "$triplet-gcc-posix" "$triplet-g++-posix" \
    make autoreconf libtoolize; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/setup.sh build test windows)"
done

# Source packages to build, each named by the Linux -dev package whose version
# it must match.
declare -A source_of_dev=(
  [libsodium-dev]=libsodium
  [libpcre2-dev]=pcre2
  [libcurl4-openssl-dev]=curl
  [libfmt-dev]=fmtlib
  [libcpp-httplib-dev]=cpp-httplib
)
# Everything else that goes into the prefix or decides its contents.
other_inputs=(libgtest-dev libgmock-dev nlohmann-json3-dev libtomlplusplus-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)

installed_version() {
  local v
  v=$(dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null) || true
  [[ $v == "install ok installed "* ]] || die "package $1 is not installed (run scripts/setup.sh build test windows)"
  echo "${v#install ok installed }"
}

for pkg in "${!source_of_dev[@]}" "${other_inputs[@]}"; do installed_version "$pkg" >/dev/null; done

# The key of the prefix: what the installed packages say, not what the
# archive has today, so that a cached prefix is found without the network.
inputs=$(
  for dev in $(printf '%s\n' "${!source_of_dev[@]}" | sort); do
    echo "$dev $(installed_version "$dev")"
  done
  for pkg in "${other_inputs[@]}"; do echo "$pkg $(installed_version "$pkg")"; done
  sha256sum scripts/build-windows-deps.sh cmake/mingw-w64.cmake | awk '{print $1}'
)
key=$(printf '%s\n' "$inputs" | sha256sum | cut -c1-16)
prefix=$cache/$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

use_prefix() {
  ln -sfn "$key" "$cache/current"
  echo "$prefix"
}

if [ "$force" -eq 0 ] && [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  use_prefix
  exit 0
fi

start=$(date +%s)
rm -rf "$prefix"
work=$cache/work-$key
rm -rf "$work"
mkdir -p "$work" "$prefix"
trap 'wait; rm -rf "$work"' EXIT

# --- Debian source packages through a private apt configuration -------------

apt_dir=$cache/apt
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
  "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/etc/sources.list"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  # Same archives and suites as the system's list, for source packages.
  sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    >"$apt_dir/etc/sources.list.d/debian.sources"
elif [ -f /etc/apt/sources.list ] && grep -Eq '^deb[[:space:]]' /etc/apt/sources.list; then
  sed -nE 's/^deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list \
    >"$apt_dir/etc/sources.list.d/debian.list"
else
  cat >"$apt_dir/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
fi
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)
[ "$(id -u)" -eq 0 ] || apt_opts+=(-o "Debug::NoLocking=1")

log "updating the source package lists"
apt-get "${apt_opts[@]}" -qq update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; die "apt-get update failed"; }

# Downloads and unpacks one source package (Debian patches applied) into
# $work/<name>; prefers the version that Linux uses, else the newest that the
# archive serves.
fetch_source() {
  local name=$1 wanted=$2 dir=$work/dl-$1 v
  local -a candidates=("$wanted")
  while read -r v; do
    [ "$v" = "$wanted" ] || candidates+=("$v")
  done < <(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null |
    awk -v n="$name" '/^Package: /{p=($2==n)} p&&/^Version: /{print $2}' | sort -u | sort -r -V)
  for v in "${candidates[@]}"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$name=$v") \
        >"$work/fetch-$name.log" 2>&1; then
      [ "$v" = "$wanted" ] || log "warning: $name $wanted is not served; using $v"
      dpkg-source -x "$dir/${name}_${v#*:}.dsc" "$work/$name" >>"$work/fetch-$name.log" 2>&1 ||
        { cat "$work/fetch-$name.log" >&2; die "cannot unpack $name $v"; }
      echo "$name $v" >>"$prefix/versions.txt"
      return 0
    fi
  done
  cat "$work/fetch-$name.log" >&2
  die "cannot download the source package $name"
}

: >"$prefix/versions.txt"
for dev in "${!source_of_dev[@]}"; do
  name=${source_of_dev[$dev]}
  dev_version=$(installed_version "$dev")
  # The -dev package's source version (a binNMU adds +bN to the binary only).
  src_version=$(dpkg-query -W -f='${source:Version}' "$dev")
  log "fetching $name $src_version (for $dev $dev_version)"
  fetch_source "$name" "$src_version"
done

# --- Builds ------------------------------------------------------------------
# libsodium's autotools run is mostly serial, so it builds in the background
# while the others use the cores.

# Runs a command with its output in $work/<name>.log; shows the log's end and
# fails when the command fails.
run_logged() {
  local name=$1
  shift
  "$@" >>"$work/$name.log" 2>&1 || { tail -n 40 "$work/$name.log" >&2; return 1; }
}

cmake_build() {
  local name=$1 src=$2
  shift 2
  log "building $name"
  run_logged "$name" cmake -S "$src" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" || die "configuring $name failed"
  run_logged "$name" cmake --build "$work/build-$name" -j "$jobs" || die "building $name failed"
  run_logged "$name" cmake --install "$work/build-$name" || die "installing $name failed"
}

# libsodium: Debian's source has no generated configure script. No stack
# protector (it would need MinGW's libssp DLL).
build_libsodium() {
  cd "$work/libsodium"
  run_logged libsodium autoreconf -fi &&
    run_logged libsodium ./configure --host="$triplet" --prefix="$prefix" \
      --disable-shared --enable-static --disable-ssp --disable-dependency-tracking \
      CC="$triplet-gcc-posix" AR="$triplet-gcc-ar-posix" RANLIB="$triplet-gcc-ranlib-posix" \
      CFLAGS="-O2" &&
    run_logged libsodium make -C src/libsodium -j "$jobs" install
}
log "building libsodium (in the background)"
build_libsodium &
sodium_pid=$!

cmake_build pcre2 "$work/pcre2" \
  -DBUILD_STATIC_LIBS=ON \
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON \
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
  -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
  -DPCRE2_SUPPORT_LIBREADLINE=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF

# libcurl: HTTP and HTTPS only, TLS through Schannel (with SSPI), IPv6, the
# threaded resolver, UTF-8 file names; no optional libraries and none of the
# features below. curl's own GCC makefile for Windows needs no configure step
# (lib/config-win32.h describes the platform); CMake is the fallback for a
# curl without it.
curl_disable=(ALTSVC COOKIES HSTS NETRC NTLM MIME DOH GETOPTIONS)
log "building curl"
if [ -f "$work/curl/lib/Makefile.mk" ]; then
  curl_cflags="-O2 -DHTTP_ONLY"
  for feature in "${curl_disable[@]}"; do curl_cflags+=" -DCURL_DISABLE_$feature"; done
  curl_make=(-C "$work/curl/lib" -f Makefile.mk
    CC="$triplet-gcc-posix" AR="$triplet-gcc-ar-posix" TRIPLET="$triplet"
    CFG=-schannel-sspi-ipv6-unicode CFLAGS="$curl_cflags")
  mkdir -p "$work/curl/lib/$triplet"
  # Most of the compile time goes into <windows.h>, which every file gets
  # through curl_setup.h: precompile that header once, with the very command
  # that compiles easy.c (GCC ignores a precompiled header that does not fit).
  easy_cmd=$(make -s -n "${curl_make[@]}" "$triplet/easy.o" 2>/dev/null | tail -n 1)
  pch_cmd=${easy_cmd/ -c easy.c -o $triplet\/easy.o/ -x c-header curl_setup.h -o curl_setup.h.gch}
  if [ "$pch_cmd" != "$easy_cmd" ]; then
    (cd "$work/curl/lib" && eval "$pch_cmd") >>"$work/curl.log" 2>&1 || rm -f "$work/curl/lib/curl_setup.h.gch"
  fi
  run_logged curl make -j "$jobs" "${curl_make[@]}" libcurl.a || die "building curl failed"
  mkdir -p "$prefix/lib" "$prefix/include/curl"
  cp "$work/curl/lib/libcurl.a" "$prefix/lib/"
  cp "$work/curl/include/curl/"*.h "$prefix/include/curl/"
else
  curl_cmake=()
  for feature in "${curl_disable[@]}"; do curl_cmake+=("-DCURL_DISABLE_$feature=ON"); done
  cmake_build curl "$work/curl" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON -DENABLE_UNICODE=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    "${curl_cmake[@]}"
fi

cmake_build fmt "$work/fmtlib" \
  -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON

# GoogleTest with its own Windows threading (not pthreads), as the tests
# include it.
cmake_build googletest /usr/src/googletest \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON

wait "$sodium_pid" || die "building libsodium failed"

# Header-only libraries: only their own headers, never /usr/include itself.
# cpp-httplib (the tests' loopback servers; plain HTTP on Windows) comes from
# its source, as Debian's header is the declarations of a shared library.
log "copying the nlohmann-json, toml++ and cpp-httplib headers"
mkdir -p "$prefix/include"
cp -a /usr/include/nlohmann /usr/include/toml++ "$prefix/include/"
cp "$work/cpp-httplib/httplib.h" "$prefix/include/"

for lib in libsodium.a libpcre2-8.a libcurl.a libfmt.a libgtest.a libgmock.a libgtest_main.a; do
  [ -f "$prefix/lib/$lib" ] || die "expected $prefix/lib/$lib after the build"
done
rm -rf "$prefix/share/doc" "$prefix/share/man"
printf '%s\n' "$inputs" >"$prefix/inputs.txt"
touch "$prefix/.complete"
log "built $prefix in $(($(date +%s) - start)) s"
# Prefixes of earlier inputs are of no further use.
for old in "$cache"/????????????????; do
  [ "$old" = "$prefix" ] || [ -L "$old" ] || [ ! -d "$old" ] || rm -rf "$old"
done
use_prefix
