#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a given time, starting from its seed inputs in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds per target (default 1200)] [target...]
#
# New inputs that reach new code are kept in <build>/fuzz/corpus/<target>/, so a later
# run goes on from there; the seeds in the repository are only read. A finding is
# written to <build>/fuzz/findings/<target>/ and the script ends with status 1. Each
# target's last statistics line (executions, coverage) is printed, and the run is
# niced, since it is meant to share the machine.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRV_BUILD_DIR:-$root/build}
seconds=${1:-1200}
shift || true
fuzz_dir=$build/fuzz

mkdir -p "$fuzz_dir"
if ! cmake -S "$root" -B "$fuzz_dir" -DTRV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
       >"$fuzz_dir.configure.log" 2>&1; then
  cat "$fuzz_dir.configure.log"; exit 1
fi
if ! nice -n 19 cmake --build "$fuzz_dir" -j "${TRV_JOBS:-$(nproc)}" >"$fuzz_dir.build.log" 2>&1; then
  grep -E "error|Error" "$fuzz_dir.build.log" | head -40; exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for fuzzer in "$fuzz_dir"/fuzz/fuzz_*; do [ -x "$fuzzer" ] && targets+=("$(basename "$fuzzer")"); done
fi

status=0
for target in "${targets[@]}"; do
  fuzzer=$fuzz_dir/fuzz/$target
  [ -x "$fuzzer" ] || { echo "no fuzz target $target"; status=1; continue; }
  corpus=$fuzz_dir/corpus/$target findings=$fuzz_dir/findings/$target
  mkdir -p "$corpus" "$findings"
  echo "==== $target for ${seconds}s"
  if nice -n 19 "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
       "$corpus" "$root/fuzz/corpus/$target" >"$corpus.log" 2>&1; then
    grep -E "^#[0-9]+.*(DONE|pulse)" "$corpus.log" | tail -1
    grep -E "^stat::number_of_executed_units" "$corpus.log"
  else
    tail -40 "$corpus.log"; status=1
  fi
done
exit $status
