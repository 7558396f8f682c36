#!/usr/bin/env bash
# The flash loader's dialogue against a simulated bus: builds ktflash and
# ktsim, starts ktsim with one simulated controller on a virtual RS-485 line
# at 38400 baud, and runs ktflash on it. Choose the port named ttyKT0.
# At the end tools/judge_upgrade.py says what became of the controller:
# whether its flash holds the image, its settings are as before, and a
# backup file is left.
#   tools/demo.sh [ktflash options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KT_BUILD_DIR:-$root/build}

"$root/tools/deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKT_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target ktflash ktsim >/dev/null

# A short directory: the program's port table holds names of 20 characters.
work=$(mktemp -d /tmp/ktXXXX)
port=$work/ttyKT0
sim_pid=
# The image the build carries: the manifest it was configured with.
manifest=$(sed -n 's/^KT_FIRMWARE_IMAGE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$manifest" ]; then
  manifest=$root/firmware/images/catalogue.txt
elif [ "${manifest#/}" = "$manifest" ]; then
  manifest=$root/$manifest
fi
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  echo
  echo "Simulated line's summary: $work/summary.json (frames: $work/frames.log)"
  if [ -f "$work/initial.json" ] && [ -f "$work/summary.json" ]; then
    python3 "$root/tools/judge_upgrade.py" --before "$work/initial.json" --after "$work/summary.json" \
      --image-manifest "$manifest" --workdir "$work" || true
  fi
}
trap cleanup EXIT

"$build/sim/ktsim" --scenario "$root/sim/scenarios/demo.json" --baud 38400 \
  --endpoint "$port" --summary "$work/summary.json" --initial-summary "$work/initial.json" \
  --log "$work/frames.log" \
  >"$work/ktsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "ready" "$work/ktsim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/ktsim.out"; exit 1; }
  sleep 0.1
done

echo "ktsim: one simulated controller on $port (38400 baud)."
echo "ktflash runs in $work; choose the port ttyKT0."
echo
cd "$work"
KTFLASH_PORTS="$port" KTFLASH_STATE_DIR="$work/state" "$build/app/ktflash" -vYES "$@"
