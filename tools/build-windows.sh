#!/usr/bin/env bash
# Cross-builds ktflash.exe for 64-bit Windows into build-windows/ with
# mingw-w64, statically linked (no DLL needed beside it).
#   tools/build-windows.sh          install what is missing, build
#   tools/build-windows.sh --test   and run the tests under wine: the unit
#                                   tests through CTest, then the upgrade of
#                                   a simulated controller on COM7
#                                   (tools/wine-e2e.sh)
# Wine keeps its own prefix in build-windows/wine (made with wineboot -i).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build-windows
run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1

packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix googletest)
[ $run_tests -eq 1 ] && packages+=(wine wine64 python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi

# The image catalogue's generator runs during the build: build it for this
# machine first.
mkdir -p "$out/host"
gen=$out/host/ktimagegen
gen_src=(firmware/tools/ktimagegen.cpp firmware/tools/intel_hex.cpp)
if [ ! -x "$gen" ] || [ -n "$(find "${gen_src[@]}" firmware/tools/intel_hex.h -newer "$gen")" ]; then
  g++ -std=c++20 -O2 -I. "${gen_src[@]}" -o "$gen"
fi

export WINEPREFIX=$root/$out/wine
export WINEDEBUG=-all
# No Mono or Gecko download dialogue in a fresh prefix: the program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S . -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKT_WERROR=ON \
  -DKT_HOST_IMAGEGEN="$root/$gen" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;wine" \
  >/dev/null
cmake --build "$out" -j"${KT_BUILD_JOBS:-2}"
echo "Built $out/app/ktflash.exe"

[ $run_tests -eq 1 ] || exit 0

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making the wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# Each case is a wine process of its own, and most of its time is wine
# starting up, not work: run more at once than there are cores.
ctest --test-dir "$out" --output-on-failure -j"${KT_TEST_JOBS:-4}" --timeout 300
tools/wine-e2e.sh "$out"
