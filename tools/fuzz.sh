#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS, one per core at a time.
#   tools/fuzz.sh SECONDS [TARGET...]     all targets, or the ones named
# Prints one line per target:
#   fuzz <name>: <runs> runs, <crashes> crashes
# and exits 1 when any target crashed, hung or ran out of memory. Build
# directory: build-fuzz/ (KT_FUZZ_DIR to change it). Each target works in
# build-fuzz/fuzz/<name>/: its corpus (the seeds of tests/fuzz/corpus/<name>/
# and what earlier runs found), its log, and crashes/ with the inputs that
# failed, kept until its next run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
seconds=$1
shift
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

dir=${KT_FUZZ_DIR:-build-fuzz}
# Absolute from here on: each target runs in a directory of its own.
case $dir in /*) ;; *) dir=$(pwd)/$dir ;; esac
seeds=tests/fuzz/corpus

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$seeds"/*/; do targets+=("$(basename "$d")"); done
fi
for t in "${targets[@]}"; do
  [ -d "$seeds/$t" ] || { echo "fuzz.sh: no target '$t' (no $seeds/$t)" >&2; exit 2; }
done

tools/deps.sh clang libclang-rt-dev >&2

mkdir -p "$dir"
log=$dir/fuzz-build.log
# The code under test is instrumented for the fuzzer's coverage
# (fuzzer-no-link); the fuzz targets link libFuzzer itself.
if ! env CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKT_WERROR=ON -DKT_BUILD_BENCH=OFF -DKT_SANITIZE=address,undefined,fuzzer-no-link >"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz.sh: configuring $dir failed" >&2
  exit 1
fi
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
case $compiler in
  *clang++*) ;;
  *) echo "fuzz.sh: $dir was configured with $compiler, not clang++: remove $dir" >&2; exit 1 ;;
esac
build=()
for t in "${targets[@]}"; do build+=("fuzz_$t"); done
if ! cmake --build "$dir" --target "${build[@]}" >>"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz.sh: building the fuzz targets failed" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs target $1 for SECONDS; its verdict goes to its directory's "result".
run_target() {
  local t=$1
  local bin=$dir/tests/fuzz/fuzz_$t
  local work=$dir/fuzz/$t
  mkdir -p "$work/corpus"
  rm -rf "$work/crashes" "$work/result"
  mkdir -p "$work/crashes"
  cp "$seeds/$t"/* "$work/corpus/"
  # In its own directory: a target that writes files (the backup file
  # reader) writes them there. -timeout: an input that takes this long is
  # a hang.
  local rc=0
  (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix=crashes/ corpus >log 2>&1) || rc=$?
  echo "$rc" >"$work/result"
}

# Each target is one process on one core: as many run at once as there are
# cores (KT_FUZZ_JOBS to change it), each still for its full SECONDS.
jobs=${KT_FUZZ_JOBS:-$(nproc)}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=0
for t in "${targets[@]}"; do
  work=$dir/fuzz/$t
  rc=$(cat "$work/result" 2>/dev/null || echo "none")
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/log" | tail -n 1)
  [ -n "$runs" ] || runs=0
  crashes=$(find "$work/crashes" -type f | wc -l)
  echo "fuzz $t: $runs runs, $crashes crashes"
  if [ "$rc" != 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz.sh: $t failed (exit status $rc); its log is $work/log" >&2
    find "$work/crashes" -type f | sed 's/^/fuzz.sh:   input kept: /' >&2
  fi
done
exit "$failed"
