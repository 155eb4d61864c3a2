#!/usr/bin/env bash
# release_test.sh <release.sh> <build folder>: a release made from the build's executables with a
# fresh minisign key verifies with that key, states its version in the trusted comment, holds
# exactly the two executables, the engine module, the per-user installer and the desktop files
# byte for byte, and is named by latest.json with its signature; bad input (table below) is
# refused with nothing written.
set -uo pipefail
script=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(grep -oP '^project\(ostrin VERSION \K[0-9.]+' "$(dirname "$script")/../CMakeLists.txt")
target=linux-$(uname -m)
base=https://dist.example/fernwork/dist/desktop/
notes=$'First line\nsecond "quoted" line'
status=0
fail() { echo "FAIL $*"; status=1; }

minisign -G -W -p "$work/pub" -s "$work/sec" >/dev/null || { echo "minisign -G failed"; exit 1; }
release() {
  bash "$script" --key "$work/sec" --base-url "$base" --build-dir "$build" "$@" >>"$work/log" 2>&1
}
release --out "$work/out" --notes "$notes" || { echo "release failed:"; cat "$work/log"; exit 1; }
pkg=$work/out/ostrin-$version-$target.tar.gz
[ "$(ls "$work/out")" = "$(printf '%s\n' latest.json "${pkg##*/}" "${pkg##*/}.minisig")" ] ||
  fail "written: $(ls "$work/out")"

# The signature covers the package and states the version as a word of the trusted comment.
minisign -V -p "$work/pub" -m "$pkg" -x "$pkg.minisig" >"$work/verify" 2>&1 ||
  fail "minisign -V: $(cat "$work/verify")"
grep -qE "^Trusted comment: (.* )?version:${version//./\\.}( |$)" "$work/verify" ||
  fail "trusted comment without version:$version: $(cat "$work/verify")"
cp "$pkg" "$work/tampered.tar.gz" && printf x >>"$work/tampered.tar.gz"
minisign -V -p "$work/pub" -m "$work/tampered.tar.gz" -x "$pkg.minisig" >/dev/null 2>&1 &&
  fail "a tampered package verified"

# The two executables, the module and the installer, then the desktop files, owned by root; the
# build's and the source's bytes, the installer's version and target filled in.
id=com.brackenfold.ostrin
listing=$(tar -tzvf "$pkg" | awk '{print $1, $2, $6}')
expected="-rwxr-xr-x 0/0 ostrin
-rwxr-xr-x 0/0 ostrin-job
-rwxr-xr-x 0/0 ostrin-web.so
-rwxr-xr-x 0/0 install-for-user.sh
drwxr-xr-x 0/0 share/
drwxr-xr-x 0/0 share/applications/
-rw-r--r-- 0/0 share/applications/$id.desktop
drwxr-xr-x 0/0 share/icons/
drwxr-xr-x 0/0 share/icons/hicolor/"
for size in 128x128 256x256 32x32 48x48 scalable; do
  extension=png && [ "$size" != scalable ] || extension=svg
  expected+="
drwxr-xr-x 0/0 share/icons/hicolor/$size/
drwxr-xr-x 0/0 share/icons/hicolor/$size/apps/
-rw-r--r-- 0/0 share/icons/hicolor/$size/apps/$id.$extension"
done
expected+="
drwxr-xr-x 0/0 share/metainfo/
-rw-r--r-- 0/0 share/metainfo/$id.metainfo.xml"
[ "$listing" = "$expected" ] || fail "package listing: $listing"
mkdir "$work/x" && tar -C "$work/x" -xzf "$pkg"
source=$(dirname "$script")/..
for pair in ostrin:"$build/src/ostrin" ostrin-job:"$build/src/ostrin-job" \
  ostrin-web.so:"$build/src/ostrin-web.so" share/applications/$id.desktop:"$source/data/$id.desktop" \
  share/metainfo/$id.metainfo.xml:"$source/data/$id.metainfo.xml" \
  share/icons/hicolor/scalable/apps/$id.svg:"$source/icons/$id.svg" \
  share/icons/hicolor/48x48/apps/$id.png:"$build/data/icons/48x48/apps/$id.png"; do
  cmp -s "$work/x/${pair%%:*}" "${pair#*:}" || fail "${pair%%:*} differs from ${pair#*:}"
done
grep -qx "  version=$version" "$work/x/install-for-user.sh" &&
  grep -qx "  target=$target" "$work/x/install-for-user.sh" ||
  fail "install-for-user.sh without version $version and target $target"

# The feed names the package under the base URL with the .minisig file as its signature; notes
# only when given. A second release is byte for byte the same package.
check_feed() {
  python3 - "$1" "${pkg##*/}" "$version" "$target" "$base" "$2" <<'PY'
import base64, datetime, json, os, sys
folder, package, version, target, base, notes = sys.argv[1:]
path, minisig = os.path.join(folder, "latest.json"), os.path.join(folder, package + ".minisig")
feed = json.load(open(path, encoding="utf-8"))
entry = feed["platforms"][target]
problems = [text for text, bad in [
    ("version", feed["version"] != version),
    ("targets", list(feed["platforms"]) != [target]),
    ("url", entry["url"] != base + package),
    ("signature", base64.b64decode(entry["signature"], validate=True) !=
     open(minisig, "rb").read()),
    ("notes", feed.get("notes", "") != notes or ("notes" in feed) != bool(notes)),
    ("pub_date",
     datetime.datetime.fromisoformat(feed["pub_date"]).utcoffset() != datetime.timedelta(0)),
] if bad]
if problems:
    sys.exit(f"{path}: wrong {', '.join(problems)}: {feed}")
PY
}
check_feed "$work/out" "$notes" || status=1
sleep 1
release --out "$work/again" || fail "second release: $(cat "$work/log")"
cmp -s "$pkg" "$work/again/${pkg##*/}" || fail "two releases of the same build differ"
check_feed "$work/again" "" || status=1

# A build folder whose configured version is not the project's, with stand-in executables.
mkdir -p "$work/stale/src" "$work/empty" "$work/bin"
for file in ostrin ostrin-job; do
  printf '#!/bin/sh\n' >"$work/stale/src/$file" && chmod +x "$work/stale/src/$file"
done
echo "CMAKE_PROJECT_VERSION:STATIC=0.0.1" >"$work/stale/CMakeCache.txt"
mkdir -p "$work/noicons/src"
for file in ostrin ostrin-job ostrin-web.so; do
  printf '#!/bin/sh\n' >"$work/noicons/src/$file" && chmod +x "$work/noicons/src/$file"
done
printf '#!/bin/sh\necho riscv64\n' >"$work/bin/uname" && chmod +x "$work/bin/uname"

# name | key | base URL | build folder | PATH first | expected failure text
while IFS='|' read -r name key url dir path text; do
  out=$(PATH="${path:+$path:}$PATH" bash "$script" --key "$key" --base-url "$url" \
    --build-dir "$dir" --out "$work/refused" 2>&1) && { fail "$name: exit 0"; continue; }
  grep -qF -- "$text" <<<"$out" || fail "$name: refused without \"$text\": $out"
  [ ! -e "$work/refused" ] || { fail "$name: wrote $(ls "$work/refused")"; rm -rf "$work/refused"; }
done <<TABLE
http base URL|$work/sec|http://dist.example/d/|$build||must be https://
missing key|$work/none.key|$base|$build||no secret key file $work/none.key
public key as the key|$work/pub|$base|$build||secret key
missing build folder|$work/sec|$base|$work/nothing||no build folder $work/nothing
build folder without executables|$work/sec|$base|$work/empty||no executable $work/empty/src/ostrin
stale build folder|$work/sec|$base|$work/stale||configured for version 0.0.1
build folder without icons|$work/sec|$base|$work/noicons||no icon $work/noicons/data/icons/32x32/apps/com.brackenfold.ostrin.png
unknown machine|$work/sec|$base|$build|$work/bin|no release target for machine riscv64
TABLE
[ "$status" -eq 0 ] && echo "release: all cases pass"
exit "$status"
