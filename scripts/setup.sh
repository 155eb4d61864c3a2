#!/usr/bin/env bash
# setup.sh [PACKAGE...]: installs the Debian packages that the build, the tests and the demo
# need (the Windows flavour's cross compiler, Wine and what builds its libraries among them),
# and the ones named. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format
  libboost1.81-dev libboost-url1.81-dev
  libsoup-3.0-dev glib-networking libsodium-dev nlohmann-json3-dev libfmt-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  minisign openssl python3 procps
  xvfb xauth dbus dbus-x11 libx11-dev libxtst-dev fonts-wqy-microhei
  librsvg2-bin desktop-file-utils appstream dpkg-dev file
  g++-mingw-w64-x86-64-posix wine64 autoconf automake libtool
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
