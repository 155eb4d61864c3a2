#!/usr/bin/env bash
# package.sh [cmake -D options...]: builds the release flavour and its Debian package,
# build/release/ostrin_{version}_{arch}.deb, checks the package (scripts/check_package.sh) and
# prints its path. The options go to the release build (a release's own updater key, say).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release "$@"
rm -f build/release/ostrin_*.deb
(cd build/release && cpack -G DEB >cpack.log 2>&1) || { cat build/release/cpack.log >&2; exit 1; }
deb=$(ls build/release/ostrin_*.deb)
bash scripts/check_package.sh "$deb" >&2
echo "$deb"
