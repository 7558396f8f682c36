#!/usr/bin/env bash
# Builds ktflash, ktsim and every test, then runs all tests.
#   tools/test.sh                      plain build in build/
#   tools/test.sh build-asan address,undefined
#   tools/test.sh build-tsan thread
# Warnings in our own code are errors here (KT_WERROR); a plain cmake build
# leaves them warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${2:-}

tools/deps.sh

# Line tables only (-g1): enough for a failing test's or a sanitizer's stack
# trace, at about half the compile time of full debug information.
args=(-S . -B "$dir" -G Ninja -DKT_WERROR=ON -DKT_BUILD_BENCH=OFF)
if [ -n "$sanitize" ]; then
  args+=(-DCMAKE_BUILD_TYPE=Debug "-DKT_SANITIZE=$sanitize" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
else
  args+=(-DKT_BUILD_BENCH=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
cmake "${args[@]}" >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j"${KT_TEST_JOBS:-4}" --timeout 300
