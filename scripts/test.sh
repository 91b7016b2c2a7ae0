#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# native, native under AddressSanitizer/UndefinedBehaviorSanitizer, Windows under Wine,
# and each libFuzzer target for a bounded time.
#
#   scripts/test.sh            (the build trees go to ./build)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRV_BUILD_DIR:-$root/build}
jobs=${TRV_JOBS:-$(nproc)}
fuzz_seconds=${TRV_FUZZ_SECONDS:-60}
export WINEDEBUG=-all

bash "$root/scripts/install-deps.sh" || exit 1
bash "$root/scripts/build-windows-deps.sh" "$build" || exit 1

failed=()

run_suite() {  # $1 = name, $2 = build dir, rest = cmake options
  local name=$1 dir=$2; shift 2
  echo "==== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed+=("$name (configure)"); return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E "error|Error" "$dir.build.log" | head -40; failed+=("$name (build)"); return
  fi
  echo "==== $name: tests"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
    failed+=("$name (tests)")
  fi
}

mkdir -p "$build"
run_suite "linux" "$build/linux"
run_suite "linux-sanitizers" "$build/linux-asan" -DTRV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# Keep one Wine server running for all the Windows tests instead of starting one per program.
wineserver -p >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 || true
run_suite "windows" "$build/windows" --toolchain "$root/cmake/toolchain-mingw-w64.cmake"

if [ -f "$root/fuzz/CMakeLists.txt" ]; then
  fuzz_dir=$build/fuzz
  echo "==== fuzz: configure and build"
  if cmake -S "$root" -B "$fuzz_dir" -DTRV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
       >"$fuzz_dir.configure.log" 2>&1 && cmake --build "$fuzz_dir" -j "$jobs" >"$fuzz_dir.build.log" 2>&1; then
    for fuzzer in "$fuzz_dir"/fuzz/fuzz_*; do
      [ -x "$fuzzer" ] || continue
      corpus=$fuzz_dir/corpus/$(basename "$fuzzer"); mkdir -p "$corpus"
      echo "==== fuzz: $(basename "$fuzzer") for ${fuzz_seconds}s"
      if ! "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
        tail -40 "$corpus.log"; failed+=("fuzz $(basename "$fuzzer")")
      else
        grep -E "^Done|#[0-9]+.*DONE" "$corpus.log" | tail -1
      fi
    done
  else
    tail -40 "$fuzz_dir.configure.log" "$fuzz_dir.build.log" 2>/dev/null; failed+=("fuzz (build)")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "==== FAILED: ${failed[*]}"
  exit 1
fi
echo "==== all suites passed"
