#!/usr/bin/env bash
# The flash loader's dialogue against a simulated bus: builds ktflash and
# ktsim, starts ktsim with one simulated controller on a virtual RS-485 line
# at 38400 baud, and runs ktflash on it. Choose the port named ttyKT0.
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
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  echo
  echo "Simulated line's summary: $work/summary.json (frames: $work/frames.log)"
}
trap cleanup EXIT

"$build/sim/ktsim" --scenario "$root/sim/scenarios/demo.json" --baud 38400 \
  --endpoint "$port" --summary "$work/summary.json" --log "$work/frames.log" \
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
