#!/usr/bin/env bash
# The soak: N complete default upgrades (backup, programming, restore,
# restart: the whole dialogue, answered as a technician answers it on a
# terminal) of one simulated controller on ktsim's faulty line, each judged
# from ktsim's summaries and ktflash's working directory.
#
#   tools/soak.sh [N]               N upgrades (default 2)
#   tools/soak.sh --interrupt [N]   each upgrade gets SIGINT at a random moment
#                                   and is then run again on the same line and
#                                   in the same working directory
#   tools/soak.sh --load [N]        the soak while busy loops keep every core busy
#   options: --full (the real ktflash and timings), --seed S (the first run's
#            seed is S+1; a run's line is reproduced from its seed), --dir DIR
#            (where the runs' directories go), KT_BUILD_DIR (default build/)
#
# The line: 38400 baud, octets corrupted at about 1e-4 and 2 % of the frames
# lost, a controller that drops and delays replies, whose loader reboots in
# the middle of the flash, and (in some runs) refuses one member on restore;
# which of these a run has is drawn from its seed (the first two runs have
# them all between them). Each run is judged verified, failed cleanly or
# lost (see tools/soak.py); the last line says
#   soak: N upgrades, V verified, F failed cleanly, X lost
# and the exit status is 1 when X > 0. Every run keeps its directory (its
# scenario, ktsim's command line and output, summaries and frame log,
# ktflash's working directory and terminal output), named in the output.
#
# Speed: by default the soak runs ktflash_short, the test build of ktflash
# with a 60-block image instead of the real 1850 blocks, with
# KTFLASH_SIM_TIMING=fast (ktflash's fixed pauses of 10 s and more shortened
# a hundredfold, for the simulator only) and short controller timings in
# ktsim, on a line paced at the real 38400 baud: an upgrade takes about 35 s,
# 20 s of which is the scan, so a soak of 100 takes about an hour. --full
# runs the real ktflash with the whole image and real timings: about 3 to 4
# minutes an upgrade.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KT_BUILD_DIR:-$root/build}

count=2
args=()
load=false
full=false
dir=
while [ $# -gt 0 ]; do
  case $1 in
    --interrupt) args+=(--interrupt) ;;
    --load) load=true ;;
    --full) full=true ;;
    --seed) args+=(--seed "$2"); shift ;;
    --dir) dir=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) count=$1 ;;
    *) echo "soak: unknown word '$1' (tools/soak.sh --help)" >&2; exit 2 ;;
  esac
  shift
done

"$root/tools/deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKT_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target ktflash ktflash_short ktsim >/dev/null

if $full; then
  manifest=$(sed -n 's/^KT_FIRMWARE_IMAGE:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ -z "$manifest" ]; then
    manifest=$root/firmware/images/catalogue.txt
  elif [ "${manifest#/}" = "$manifest" ]; then
    manifest=$root/$manifest
  fi
  args+=(--full --manifest "$manifest")
fi

if [ -z "$dir" ]; then
  dir=$build/soak/$(date +%Y%m%d-%H%M%S)
  if $load; then dir+=-load; fi
fi
mkdir -p "$dir"

busy=()
stop_load() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT
if $load; then
  # One busy loop per core, as long as the soak runs.
  for _ in $(seq "$(nproc)"); do
    ( while :; do :; done ) &
    busy+=($!)
  done
  args+=(--under-load)
fi

status=0
python3 "$root/tools/soak.py" --build "$build" --work "$dir" "${args[@]}" "$count" || status=$?
exit "$status"
