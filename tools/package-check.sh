#!/usr/bin/env bash
# Makes the Debian package from a Release build, checks its control fields
# and contents, installs it on this machine with apt-get, runs the installed
# programs and finds the manual pages, then removes the package again.
#   tools/package-check.sh [BUILD_DIR]    default build-release-gcc
# Needs root or sudo (it installs and removes a package). It refuses to run
# when a ktflash package is installed already, so that it never replaces or
# removes one it did not install.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release-gcc}

# dpkg-dev and file: CPack's dependency computation (dpkg-shlibdeps) needs
# them. man-db: `man -w`, which minimal images lack.
tools/deps.sh dpkg-dev file man-db

fail() {
  echo "package-check: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  fail "installing the package needs root or sudo"
fi

if dpkg-query -W -f='${Status}' ktflash 2>/dev/null | grep -q 'install ok installed'; then
  fail "a ktflash package is installed already; remove it first (apt-get remove ktflash)"
fi

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_TESTS=OFF -DKT_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || fail "$dir: no project version in the CMake cache"

rm -f "$dir"/ktflash_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/ktflash_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no ktflash_${version}_*.deb in $dir"
deb=$(realpath "${debs[0]}")
echo "package-check: $deb"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ktflash ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = electronics ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# The whole field is read before its first line is looked at: with pipefail,
# a reader that stops early would make dpkg-deb's SIGPIPE a failure.
summary=$(field Description | sed -n 1p)
grep -q 'KT-LINE' <<<"$summary" || fail "the Description's summary does not name KT-LINE: '$summary'"
depends=$(field Depends)
for lib in libc6 libstdc++6 libsqlite3-0 libnettle8; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps not run?): '$depends'"
done
echo "package-check: Depends: $depends"

# Contents.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/ktflash ./usr/bin/ktsim \
         ./usr/share/man/man1/ktflash.1.gz ./usr/share/man/man1/ktsim.1.gz \
         ./usr/share/doc/ktflash/README.md ./usr/share/doc/ktflash/examples/demo.json; do
  grep -qx -- "$f" <<<"$contents" || fail "the package lacks $f"
done

# Debian images made for containers often tell dpkg not to unpack manual
# pages at all; then no installed package has any, and `man -w` cannot find
# ours. Say so rather than fail for a reason that is not the package's.
man_excluded=
for cfg in /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; do
  [ -f "$cfg" ] || continue
  if grep -Eq '^[[:space:]]*path-exclude[[:space:]]*=?[[:space:]]*/usr/share/man(/|\*|$)' "$cfg"; then
    man_excluded=$cfg
  fi
done

installed=
cleanup() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -q ktflash >/dev/null || true
  fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y -q "$deb" >/dev/null
installed=yes

got=$(/usr/bin/ktflash --version)
[ "$got" = "ktflash $version" ] || fail "the installed ktflash --version printed '$got'"
got=$(/usr/bin/ktsim --version)
[ "$got" = "ktsim $version" ] || fail "the installed ktsim --version printed '$got'"

listed=$(dpkg -L ktflash)
pages_seen=yes
for page in ktflash ktsim; do
  f=/usr/share/man/man1/$page.1.gz
  grep -qx "$f" <<<"$listed" || fail "dpkg -L ktflash does not list $f"
  if [ ! -e "$f" ]; then
    [ -n "$man_excluded" ] || fail "$f is listed by dpkg -L but was not installed"
    echo "package-check: $man_excluded tells dpkg not to unpack manual pages on this machine:" \
         "$f is in the package and listed by dpkg -L, but not installed here; man -w not tried"
    pages_seen=
    continue
  fi
  # -a: every page of that name, in case another installation (under
  # /usr/local) comes first in the search path.
  where=$(man -aw "$page") || fail "man -w $page found no page"
  grep -qx "$f" <<<"$where" || fail "man -w $page found $where, not $f"
  zcat "$f" | cmp -s - "man/$page.1" || fail "the installed $f is not man/$page.1"
done

"${sudo[@]}" apt-get remove -y -q ktflash >/dev/null
installed=
if dpkg-query -W -f='${Status}' ktflash 2>/dev/null | grep -q 'install ok installed'; then
  fail "ktflash is still installed after apt-get remove"
fi
for f in /usr/bin/ktflash /usr/bin/ktsim /usr/share/man/man1/ktflash.1.gz /usr/share/doc/ktflash; do
  [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done
if [ -n "$pages_seen" ]; then
  echo "package-check: ktflash $version installed, ran, man found both pages, and it was removed cleanly"
else
  echo "package-check: ktflash $version installed, ran and was removed cleanly;" \
       "its manual pages are in the package but this machine's dpkg does not install manual pages"
fi
