#!/usr/bin/env bash
# package_test.sh <build folder> <check_package.sh>: the build's Debian package, made by CPack,
# passes the package check; packages spoilt one way each (table below) fail it, naming the fault.
set -uo pipefail
build=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/ostrin_*_*.deb) || { echo "no ostrin_{version}_{arch}.deb"; exit 1; }
status=0
bash "$check" "$deb" || status=1

# A copy of the package with its tree changed by "$2" and its control file by "$3".
spoil() {
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  dpkg-deb -R "$deb" "$work/tree"
  (cd "$work/tree" && eval "$2") && sed -i "$3" "$work/tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/tree" "$work/$1.deb" >/dev/null
}

# name | change to the tree | change to the control file | expected failure text
while IFS='|' read -r name tree control text; do
  spoil "$name" "$tree" "$control"
  out=$(bash "$check" "$work/$name.deb" 2>&1) && { echo "$name: passed the check"; status=1; continue; }
  grep -qF -- "$text" <<<"$out" || { echo "$name: failed without \"$text\": $out"; status=1; }
done <<'TABLE'
no_helper|rm usr/libexec/ostrin/ostrin-job|s/^$//|the package lacks ./usr/libexec/ostrin/ostrin-job
no_engine|rm usr/libexec/ostrin/ostrin-web.so|s/^$//|the package lacks ./usr/libexec/ostrin/ostrin-web.so
no_icon|rm usr/share/icons/hicolor/48x48/apps/com.brackenfold.ostrin.png|s/^$//|the package lacks ./usr/share/icons/hicolor/48x48/apps/com.brackenfold.ostrin.png
outside_usr|mkdir -p etc && touch etc/ostrin.conf|s/^$//|files outside /usr: ./etc/
hand_kept_depends|true|s/^Depends: .*/Depends: libc6/|Depends lacks libwebkit2gtk-4.1-0
bad_entry|sed -i /^Type=/d usr/share/applications/com.brackenfold.ostrin.desktop|s/^$//|com.brackenfold.ostrin.desktop
TABLE
exit $status
