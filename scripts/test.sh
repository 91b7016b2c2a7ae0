#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# native, native under AddressSanitizer/UndefinedBehaviorSanitizer, Windows under Wine,
# and each libFuzzer target for a bounded time.
#
#   scripts/test.sh            (the build trees go to ./build)
#
# Builds run one after another (each uses every core); the test runs of a finished
# build go on in the background while the next one builds, since most tests wait
# on sockets, processes and Wine rather than compute. Each suite prints one line
# with its counts, a suite whose run executed no test fails, and the last line is
# "N passed, N failed" over all suites (a fuzz target counts as one test).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRV_BUILD_DIR:-$root/build}
jobs=${TRV_JOBS:-$(nproc)}
fuzz_seconds=${TRV_FUZZ_SECONDS:-30}
export WINEDEBUG=-all

bash "$root/scripts/install-deps.sh" || exit 1
bash "$root/scripts/build-windows-deps.sh" "$build" || exit 1
mkdir -p "$build"
started=$(date +%s)

failed=()
total_passed=0
total_failed=0
summaries=()

build_suite() {  # $1 = name, $2 = build dir, rest = cmake options; fails the suite on error
  local name=$1 dir=$2; shift 2
  echo "==== $name: configure and build ($(( $(date +%s) - started ))s)"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; suite_not_built "$name" configure; return 1
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E "error|Error" "$dir.build.log" | head -40; suite_not_built "$name" build; return 1
  fi
}

# A suite that could not be built counts as one failure in the totals.
suite_not_built() {  # $1 = name, $2 = the step that failed
  failed+=("$1 ($2)"); summaries+=("$1: $2 failed"); total_failed=$((total_failed + 1))
}

# Runs one suite's CTest in the background; its output goes to <dir>.test.log and
# its exit status to <dir>.test.status. The caller takes the PID from $!.
start_tests() {  # $1 = build dir, rest = extra CTest options
  local dir=$1; shift
  rm -f "$dir.test.status"
  ( cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@" >"$dir.test.log" 2>&1
    echo $? >"$dir.test.status" ) >/dev/null 2>&1 </dev/null &
}

# Waits for a suite's tests, prints their output and its counts line, adds to the totals.
finish_tests() {  # $1 = name, $2 = build dir, $3 = PID from start_tests
  local name=$1 dir=$2 pid=$3 status counts passed=0 failures=0 total=0
  wait "$pid"
  status=$(cat "$dir.test.status" 2>/dev/null || echo 1)
  echo "==== $name: tests"
  cat "$dir.test.log"
  counts=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$dir.test.log" | tail -1)
  if [ -n "$counts" ]; then
    failures=$(echo "$counts" | awk '{print $1}')
    total=$(echo "$counts" | awk '{print $NF}')
    passed=$((total - failures))
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failures))
  if [ "$total" -eq 0 ]; then
    failed+=("$name (no test ran)"); total_failed=$((total_failed + 1))
    summaries+=("$name: no test ran")
  else
    summaries+=("$name: $passed passed, $failures failed")
    # Tests that failed once and passed when run again (Windows suite only) are
    # named, so that an emulator hiccup is visible and a real fault still fails.
    local rerun
    rerun=$(grep -E '^ *[0-9/]* *Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$dir.test.log" |
            sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u |
            while read -r test; do
              grep -qE "^[[:space:]]+[0-9]+ - $test \(" "$dir.test.log" || echo "$test"
            done | tr '\n' ' ')
    [ -n "$rerun" ] && summaries+=("$name: passed when run a second time: $rerun")
    [ "$status" -ne 0 ] && failed+=("$name (tests)")
  fi
}

linux_pid=""; asan_pid=""; windows_pid=""

if build_suite "linux" "$build/linux"; then start_tests "$build/linux"; linux_pid=$!; fi
if build_suite "linux-sanitizers" "$build/linux-asan" -DTRV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug; then
  start_tests "$build/linux-asan"; asan_pid=$!
fi

# The Windows tests get a Wine prefix and server of their own, away from any other
# Wine use on the machine. The prefix is made here, before any test starts, so that
# no two test programs race to create it; then the server is restarted as a
# persistent one (-p is ignored by a server already running), so that no test pays
# for a server start between two others. A server that an interrupted run left
# running (persistent, it would never end) is stopped first.
export WINEPREFIX=$build/wine-prefix
wineserver -k >/dev/null 2>&1   # a server left running by an interrupted run
if wine cmd /c exit >"$build/wine-prefix.log" 2>&1 && timeout 120 wineserver -w \
   && wineserver -p && wine cmd /c exit >>"$build/wine-prefix.log" 2>&1; then
  if build_suite "windows" "$build/windows" --toolchain "$root/cmake/toolchain-mingw-w64.cmake"; then
    # Under Wine a test is run a second time after a failure: on a loaded machine
    # the emulator now and then loses a start; a test that fails twice fails.
    start_tests "$build/windows" --repeat until-pass:2; windows_pid=$!
  fi
else
  cat "$build/wine-prefix.log"; suite_not_built "windows" "Wine start"
fi

fuzz_summary=""
if [ -f "$root/fuzz/CMakeLists.txt" ]; then
  fuzz_dir=$build/fuzz
  fuzz_passed=0; fuzz_failed=0
  if build_suite "fuzz" "$fuzz_dir" -DTRV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
    for fuzzer in "$fuzz_dir"/fuzz/fuzz_*; do
      [ -x "$fuzzer" ] || continue
      corpus=$fuzz_dir/corpus/$(basename "$fuzzer"); mkdir -p "$corpus"
      echo "==== fuzz: $(basename "$fuzzer") for ${fuzz_seconds}s"
      seeds=$root/fuzz/corpus/$(basename "$fuzzer")  # hand-made inputs kept in the repository
      if ! "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "$seeds" >"$corpus.log" 2>&1; then
        tail -40 "$corpus.log"; failed+=("fuzz $(basename "$fuzzer")"); fuzz_failed=$((fuzz_failed + 1))
      else
        grep -E "^Done|#[0-9]+.*DONE" "$corpus.log" | tail -1; fuzz_passed=$((fuzz_passed + 1))
      fi
    done
    if [ $((fuzz_passed + fuzz_failed)) -eq 0 ]; then
      failed+=("fuzz (no target ran)"); fuzz_failed=1
    fi
    total_passed=$((total_passed + fuzz_passed))
    total_failed=$((total_failed + fuzz_failed))
    fuzz_summary="fuzz: $fuzz_passed passed, $fuzz_failed failed"
  fi
fi

[ -n "$linux_pid" ] && finish_tests "linux" "$build/linux" "$linux_pid"
[ -n "$asan_pid" ] && finish_tests "linux-sanitizers" "$build/linux-asan" "$asan_pid"
[ -n "$windows_pid" ] && finish_tests "windows" "$build/windows" "$windows_pid"
[ -n "$fuzz_summary" ] && summaries+=("$fuzz_summary")
wineserver -k >/dev/null 2>&1

echo "==== summary after $(( $(date +%s) - started ))s"
for line in "${summaries[@]}"; do echo "  $line"; done
status=0
if [ ${#failed[@]} -gt 0 ]; then
  echo "==== FAILED: ${failed[*]}"
  status=1
else
  echo "==== all suites passed"
fi
echo "$total_passed passed, $total_failed failed"
exit $status
