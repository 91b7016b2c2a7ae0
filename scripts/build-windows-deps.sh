#!/usr/bin/env bash
# Cross-builds the Windows third-party libraries (mbed TLS, TRE and zlib) from Debian's
# source packages with the mingw-w64 toolchain. The result is cached under
# <build-root>/windows-deps/prefix; each library is built only when its archive
# is missing there, so a library added here is built into an existing cache.
#
#   scripts/build-windows-deps.sh <build-root>
set -euo pipefail

root_dir=$(cd "$(dirname "$0")/.." && pwd)
build_root=$(mkdir -p "${1:-$root_dir/build}" && cd "${1:-$root_dir/build}" && pwd)
deps=$build_root/windows-deps
prefix=$deps/prefix
toolchain=$root_dir/cmake/toolchain-mingw-w64.cmake
jobs=${TRV_JOBS:-2}

mkdir -p "$deps/src" "$prefix"

fetch_source() {  # $1 = source package name; prints the unpacked directory
  local pkg=$1 dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-*" | head -n 1)
  if [ -z "$dir" ]; then
    if ! (cd "$deps/src" && apt-get source -qq "$pkg" >/dev/null 2>&1); then
      bash "$root_dir/scripts/enable-deb-src.sh" >&2
      (cd "$deps/src" && apt-get source -qq "$pkg" >/dev/null)
    fi
    dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-*" | head -n 1)
  fi
  echo "$dir"
}

if [ ! -f "$prefix/lib/libmbedtls.a" ]; then
  src=$(fetch_source mbedtls)
  echo "windows-deps: building mbed TLS from $src"
  cmake -S "$src" -B "$deps/build-mbedtls" --toolchain "$toolchain" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$deps/build-mbedtls" -j "$jobs" >/dev/null
  cmake --install "$deps/build-mbedtls" >/dev/null
fi

if [ ! -f "$prefix/lib/libtre.a" ]; then
  src=$(fetch_source tre)
  echo "windows-deps: building TRE from $src"
  (cd "$src" && ./configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      --prefix="$prefix" --disable-shared --enable-static --disable-agrep --disable-nls >/dev/null \
    && make -s -j "$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
fi

if [ ! -f "$prefix/lib/libz.a" ]; then
  src=$(fetch_source zlib)
  if [ -z "$src" ]; then
    # A mirror may lack the source of the latest security update: the version of
    # the native headers then, which the Linux build uses.
    version=$(dpkg-query -W -f='${Version}' zlib1g-dev)
    (cd "$deps/src" && apt-get source -qq "zlib=$version" >/dev/null 2>&1) || true
    src=$(find "$deps/src" -maxdepth 1 -type d -name "zlib-*" | head -n 1)
  fi
  if [ -z "$src" ]; then
    echo "windows-deps: cannot fetch the zlib source package" >&2
    exit 1
  fi
  echo "windows-deps: building zlib from $src"
  # Debian's source has no win32/ makefiles: zlib's own configure cross-builds the
  # static library when CHOST names the target.
  rm -rf "$deps/build-zlib"
  cp -r "$src" "$deps/build-zlib"
  (cd "$deps/build-zlib" && CHOST=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      ./configure --static --prefix="$prefix" >/dev/null \
    && make -s -j "$jobs" libz.a >/dev/null && make -s install >/dev/null)
fi
