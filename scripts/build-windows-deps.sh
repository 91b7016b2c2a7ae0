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
  echo "windows-deps: building zlib from $src"
  (cd "$src" && make -s -j "$jobs" -f win32/Makefile.gcc PREFIX=x86_64-w64-mingw32- libz.a >/dev/null \
    && make -s -f win32/Makefile.gcc SHARED_MODE=0 INCLUDE_PATH="$prefix/include" LIBRARY_PATH="$prefix/lib" \
         BINARY_PATH="$prefix/bin" install >/dev/null \
    && make -s -f win32/Makefile.gcc clean >/dev/null)
fi
