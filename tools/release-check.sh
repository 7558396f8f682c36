#!/usr/bin/env bash
# Builds ktflash and ktsim as a user or a packager would, a Release build
# with each compiler (warnings as errors, tests and benchmarks off to keep it
# short), checks the versions the programs print and what `cmake --install`
# puts where.
#   tools/release-check.sh             GCC and clang
#   tools/release-check.sh gcc         one of them
# Build directories: build-release-gcc/, build-release-clang/.
set -euo pipefail
cd "$(dirname "$0")/.."

compilers=("$@")
[ ${#compilers[@]} -eq 0 ] && compilers=(gcc clang)

tools/deps.sh clang

fail() {
  echo "release-check: $*" >&2
  exit 1
}

# What an installation under PREFIX must hold, relative to PREFIX.
installed=(
  bin/ktflash
  bin/ktsim
  share/man/man1/ktflash.1.gz
  share/man/man1/ktsim.1.gz
  share/doc/ktflash/README.md
  share/doc/ktflash/examples/demo.json
)

for cc in "${compilers[@]}"; do
  case $cc in
    gcc) env=(CC=gcc CXX=g++) ;;
    clang) env=(CC=clang CXX=clang++) ;;
    *) fail "unknown compiler '$cc' (gcc or clang)" ;;
  esac
  dir=build-release-$cc
  start=$(date +%s)
  env "${env[@]}" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKT_WERROR=ON \
    -DKT_BUILD_TESTS=OFF -DKT_BUILD_BENCH=OFF >/dev/null
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  case $cc:$compiler in
    gcc:*g++* | clang:*clang++*) ;;
    *) fail "$dir was configured with $compiler, not $cc: remove $dir" ;;
  esac
  cmake --build "$dir" -j "$(nproc)"

  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  [ -n "$version" ] || fail "$dir: no project version in the CMake cache"
  for prog in app/ktflash sim/ktsim; do
    name=$(basename "$prog")
    got=$("$dir/$prog" --version)
    [ "$got" = "$name $version" ] || fail "$dir/$prog --version printed '$got', not '$name $version'"
  done

  stage=$dir/stage
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$dir" --prefix /usr >/dev/null
  for f in "${installed[@]}"; do
    [ -e "$stage/usr/$f" ] || fail "cmake --install did not install /usr/$f"
  done
  for page in ktflash ktsim; do
    zcat "$stage/usr/share/man/man1/$page.1.gz" | cmp -s - "man/$page.1" ||
      fail "the installed $page.1.gz is not man/$page.1"
  done
  echo "release-check: $cc Release build, versions and install tree good ($(( $(date +%s) - start )) s)"
done
