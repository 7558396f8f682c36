#!/usr/bin/env bash
# ktflash.exe under wine against ktsim on Linux: the simulated line's
# endpoint is mapped to a COM port through a symbolic link in the wine
# prefix's dosdevices/, and each case is judged from ktsim's summaries as the
# Linux process tests judge theirs (tools/judge_upgrade.py). Cases 1 and 2
# run side by side, each on a line of its own: most of their time is the
# line's, not the processor's.
#   1. ktflash.exe -cCOM7 -a20        backup, programming, restore: verified
#   2. ktflash.exe -cCOM8 -a20 -bno   no backup: the flash holds the image
#   3. the port menu and the device table on wine's console (in tmux),
#      then Ctrl+C, which the console control handler answers
#   tools/wine-e2e.sh [WINDOWS_BUILD_DIR]   (default build-windows)
# ktsim is built for Linux in $KT_BUILD_DIR (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-$root/build-windows}" && pwd)
build=${KT_BUILD_DIR:-$root/build}
exe=$win/app/ktflash.exe
[ -f "$exe" ] || { echo "no $exe: run tools/build-windows.sh first" >&2; exit 2; }

"$root/tools/deps.sh" tmux
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKT_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target ktsim >/dev/null

export WINEPREFIX=$win/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
dosdevices=$WINEPREFIX/dosdevices

manifest=$(sed -n 's/^KT_FIRMWARE_IMAGE:[A-Z]*=//p' "$win/CMakeCache.txt")
if [ -z "$manifest" ]; then
  manifest=$root/firmware/images/catalogue.txt
elif [ "${manifest#/}" = "$manifest" ]; then
  manifest=$root/$manifest
fi

work=$(mktemp -d /tmp/ktwXXXX)
sim_pid=
tmux_session=
case_pids=()
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
cleanup() {
  [ -n "$tmux_session" ] && tmux kill-session -t "$tmux_session" 2>/dev/null
  for p in "${case_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_sim
  rm -f "$dosdevices/com7" "$dosdevices/com8"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts ktsim with the demo controller (address 20) in $work/$1 and maps
# COM port $2 (COM7, COM8) to its endpoint.
start_line() {
  local dir=$work/$1 com=$2
  mkdir -p "$dir"
  "$build/sim/ktsim" --scenario "$root/sim/scenarios/demo.json" \
    --endpoint "$dir/ttyKT0" --summary "$dir/summary.json" --initial-summary "$dir/initial.json" \
    >"$dir/ktsim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "ready" "$dir/ktsim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$dir/ktsim.out"; exit 1; }
    sleep 0.1
  done
  ln -sfn "$dir/ttyKT0" "$dosdevices/${com,,}"
  # Each case starts with no device records of earlier runs on its port.
  wine reg delete "HKLM\\Software\\Tamrix\\KT-LINE\\Network\\$com" /f >/dev/null 2>&1 || true
}

declare -A failed_cases=()
fail() {
  echo "wine-e2e: FAILED: $*"
  failed_cases[${1%%:*}]=1
}

# Runs ktflash.exe -c$3 -a20 with further options in case directory $1
# and judges the controller. $2: "verified" when the whole upgrade must be
# verified, "flash" when only the flash is judged (no settings restored).
# Runs in a subshell of its own: its failures show in its exit status.
direct_case() {
  local name=$1 expect=$2 com=$3
  shift 3
  local dir=$work/$name
  trap stop_sim EXIT
  trap 'exit 1' TERM INT
  start_line "$name" "$com"
  local t0 rc=0
  t0=$(date +%s)
  (cd "$dir" && KTFLASH_SIM_TIMING=fast timeout 900 wine "$exe" "-c$com" -a20 "$@" \
    </dev/null >"$dir/ktflash.out" 2>&1) || rc=$?
  stop_sim
  tr -d '\r' <"$dir/ktflash.out" | grep -E '^(ZONE:|Backing|Programming: 100%|Restoring)' | sed 's/^/  /' || true
  echo "$name: ktflash.exe -c$com -a20 $* ended with $rc after $(($(date +%s) - t0)) s"
  [ "$rc" -eq 0 ] || { fail "$name: exit status $rc"; tail -20 "$dir/ktflash.out"; }
  local verdict jrc=0
  verdict=$(python3 "$root/tools/judge_upgrade.py" --before "$dir/initial.json" \
    --after "$dir/summary.json" --image-manifest "$manifest" --workdir "$dir") || jrc=$?
  echo "  $verdict"
  python3 - "$dir/summary.json" <<'PY'
import json, sys
for c in json.load(open(sys.argv[1]))["controllers"]:
    print("  %s: flash SHA-256 %s" % (c["name"], (c.get("flash") or {}).get("sha256")))
PY
  # The scan's identities, kept in the registry under the port's key.
  wine reg query "HKLM\\Software\\Tamrix\\KT-LINE\\Network\\$com\\20" 2>/dev/null | tr -d '\r' |
    grep -q 'Model Number *REG_SZ *TQ35210-6100000' || fail "$name: no device record in the registry"
  case $expect in
    verified) [ "$jrc" -eq 0 ] || fail "$name: not verified" ;;
    flash)
      echo "  (no backup, so no restore: the settings are the controller's defaults; the flash is judged)"
      grep -q "flash holds the image" <<<"$verdict" || fail "$name: flash does not hold the image"
      grep -q "no backup file left" <<<"$verdict" || fail "$name: a backup file was left"
      ;;
  esac
  [ "${#failed_cases[@]}" -eq 0 ]
}

echo "Image SHA-256: $(python3 "$root/tools/judge_upgrade.py" --image-sha256-of \
  "$(dirname "$manifest")/$(sed -n 's/^hex *= *//p' "$manifest" | sed -n 1p)")"
mkdir -p "$work/logs"
(direct_case with-backup verified COM7) >"$work/logs/with-backup" 2>&1 &
case_pids+=($!)
(direct_case no-backup flash COM8 -bno) >"$work/logs/no-backup" 2>&1 &
case_pids+=($!)
for i in 0 1; do
  wait "${case_pids[$i]}" || failed_cases[case$i]=1
done
case_pids=()
rm -f "$dosdevices/com8"
cat "$work/logs/with-backup" "$work/logs/no-backup"

# The menus on wine's console: the port menu lists COM7 as Com7, the scan
# finds the controller and the device table shows it; Ctrl+C then ends the
# program through the console control handler.
start_line menus COM7
tmux_session=ktw$$
tmux new-session -d -s "$tmux_session" -x 120 -y 40 \
  "cd '$work/menus' && KTFLASH_SIM_TIMING=fast wine '$exe'; echo EXITED; sleep 600"
screen_has() {
  local pattern=$1 seconds=$2
  for _ in $(seq $((seconds * 5))); do
    tmux capture-pane -p -t "$tmux_session" | grep -q -- "$pattern" && return 0
    sleep 0.2
  done
  return 1
}
if screen_has "Select a port:" 60; then
  line=$(tmux capture-pane -p -t "$tmux_session" | grep -E '^\[ *[0-9]+\] Com7$' | sed -n 1p || true)
  choice=$(sed -E 's/^\[ *([0-9]+)\].*/\1/' <<<"$line")
  if [ -z "$choice" ]; then
    fail "menus: Com7 is not in the port menu"
  else
    tmux send-keys -t "$tmux_session" "$choice" Enter
    screen_has "Select:" 120 || fail "menus: no device table"
    tmux capture-pane -p -t "$tmux_session" | grep -q "Lobby AHU" || fail "menus: the controller is not in the table"
    tmux send-keys -t "$tmux_session" C-c
    screen_has "No partial backup files to clean up" 20 || fail "menus: Ctrl+C was not handled"
    screen_has "EXITED" 20 || fail "menus: the program did not end after Ctrl+C"
  fi
else
  fail "menus: no port menu"
fi
tmux capture-pane -p -t "$tmux_session" -S -60 | sed -e 's/^/  | /' -e 's/ *$//' | grep -v '^  | $' || true
tmux kill-session -t "$tmux_session" 2>/dev/null || true
tmux_session=

echo "work directory: $work"
echo "wine-e2e: $((3 - ${#failed_cases[@]})) passed, ${#failed_cases[@]} failed"
[ "${#failed_cases[@]}" -eq 0 ]
