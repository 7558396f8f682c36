#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulator need,
# when they are missing. Safe to run again: it installs nothing that is there.
#   tools/deps.sh              what the build and the tests need
#   tools/deps.sh PACKAGE...   that, and these packages too
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libmodbus-dev libsqlite3-dev sqlite3 nettle-dev
  tshark
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "These packages are missing and I cannot install them without root: ${missing[*]}" >&2
  echo "Install them with: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
