#!/usr/bin/env bash
# windows_deps.sh: builds the Windows flavour's libraries for x86_64-w64-mingw32 once and keeps
# them outside the clone, under $OSTRIN_WINDOWS_CACHE (default ~/.cache/ostrin/windows), one
# folder per library and version; prints the CMake options that name those folders. A second
# run finds them there.
# libsodium comes from Debian's source package, fetched with an apt configuration of its own
# (the machine's apt sources stay as they are); GoogleTest from Debian's /usr/src/googletest;
# the header-only libraries (Boost, fmt, nlohmann-json) from the machine's /usr/include.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${OSTRIN_WINDOWS_CACHE:-$HOME/.cache/ostrin/windows}
host=x86_64-w64-mingw32
mkdir -p "$cache"

package_version() {  # package_version NAME: the installed Debian package's upstream version
  dpkg-query -W -f='${Version}' "$1" | sed -e 's/^[0-9]*://' -e 's/[-+].*$//'
}

headers() {  # the header-only libraries, linked into one include folder
  local dir
  dir=$cache/headers-boost$(package_version libboost1.81-dev)-fmt$(package_version libfmt-dev)-json$(package_version nlohmann-json3-dev)
  echo "-DOSTRIN_WINDOWS_HEADERS=$dir"
  [ -f "$dir/.done" ] && return 0
  rm -rf "$dir" && mkdir -p "$dir/include"
  ln -s /usr/include/boost /usr/include/fmt /usr/include/nlohmann "$dir/include/"
  touch "$dir/.done"
}

googletest() {
  local version
  version=$(package_version googletest)
  local dir=$cache/googletest-$version
  echo "-DOSTRIN_WINDOWS_GTEST=$dir"
  [ -f "$dir/.done" ] && return 0
  local work=$cache/googletest-$version.build
  rm -rf "$dir" "$work"
  nice -n 19 cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$dir" \
    -Dgtest_disable_pthreads=OFF >"$work.log" 2>&1 || { cat "$work.log" >&2; exit 1; }
  { nice -n 19 cmake --build "$work" -j2 && cmake --install "$work"; } >>"$work.log" 2>&1 \
    || { cat "$work.log" >&2; exit 1; }
  rm -rf "$work" "$work.log"
  touch "$dir/.done"
}

libsodium() {  # the same upstream version as the machine's libsodium-dev
  local version
  version=$(package_version libsodium-dev)
  local dir=$cache/libsodium-$version
  echo "-DOSTRIN_WINDOWS_SODIUM=$dir"
  [ -f "$dir/.done" ] && return 0
  local work=$cache/libsodium-$version.build
  rm -rf "$dir" "$work" && mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/apt/sources.list"
  local apt=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache")
  (
    cd "$work"
    apt-get "${apt[@]}" -qq update
    apt-get "${apt[@]}" -qq source --download-only "libsodium=$(dpkg-query -W -f='${Version}' libsodium-dev)"
    dpkg-source -x libsodium_*.dsc src
    cd src
    nice -n 19 autoreconf -fi
    nice -n 19 ./configure --host=$host --disable-shared --prefix="$dir"
    nice -n 19 make -j2
    make install
  ) >"$work.log" 2>&1 || { cat "$work.log" >&2; exit 1; }
  rm -rf "$work" "$work.log"
  touch "$dir/.done"
}

headers
googletest
libsodium
