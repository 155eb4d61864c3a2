#!/usr/bin/env bash
# release.sh --key SECRET_KEY --base-url https://HOST/PATH/ --out DIR [--notes TEXT]
#            [--build-dir DIR]
# Packages the shell and writes into DIR the signed package ostrin-{version}-{target}.tar.gz, its
# .minisig and the feed latest.json that points at the package under the base URL. The package
# is what the self-updater unpacks as a version and what a first install for one user needs:
# the executables, the engine module, install-for-user.sh (its version and target filled in),
# and under share/ the desktop entry, the icons and the AppStream metadata. The version is the
# one of project() in CMakeLists.txt. Without --build-dir the release flavour is built first
# (scripts/build.sh release); with it, the executables and the engine module are taken from
# DIR/src and the drawn icons from DIR/data/icons. A password-protected key asks for its
# password.
set -euo pipefail
fail() { echo "release.sh: $*" >&2; exit 2; }

key="" base_url="" out="" notes="" build_dir=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case "$1" in
    --key) key=$2 ;;
    --base-url) base_url=$2 ;;
    --out) out=$2 ;;
    --notes) notes=$2 ;;
    --build-dir) build_dir=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
if [ -z "$key" ] || [ -z "$base_url" ] || [ -z "$out" ]; then
  fail "--key, --base-url and --out are required"
fi
[ -f "$key" ] || fail "no secret key file $key"
[[ "$base_url" == https://?* ]] || fail "the base URL must be https://, not $base_url"
[[ "$base_url" == */ ]] || base_url="$base_url/"
case "$(uname -m)" in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) fail "no release target for machine $(uname -m)" ;;
esac
for tool in minisign python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

key=$(realpath "$key")
out=$(realpath -m "$out")
if [ -n "$build_dir" ]; then
  [ -d "$build_dir" ] || fail "no build folder $build_dir"
  build_dir=$(realpath "$build_dir")
fi
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(ostrin VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
if [ -z "$build_dir" ]; then
  bash scripts/build.sh release
  build_dir=$PWD/build/release
fi
cache=$build_dir/CMakeCache.txt
built=$([ ! -f "$cache" ] || sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
[ -z "$built" ] || [ "$built" = "$version" ] ||
  fail "$build_dir is configured for version $built, CMakeLists.txt says $version: build again"
# The executables and the engine module, as packaging/layout.txt names them.
layout() { sed -n "s/^$1=//p" packaging/layout.txt; }
files=("$(layout executable)" "$(layout job_helper)" "$(layout engine_module)")
for file in "${files[@]}"; do
  path=$build_dir/src/$file
  if [ ! -f "$path" ] || [ -L "$path" ] || [ ! -x "$path" ]; then fail "no executable $path"; fi
done
id=com.brackenfold.ostrin
sizes=(32x32 48x48 128x128 256x256)
for size in "${sizes[@]}"; do
  [ -f "$build_dir/data/icons/$size/apps/$id.png" ] ||
    fail "no icon $build_dir/data/icons/$size/apps/$id.png"
done

# Everything is made in a scratch folder and moved to --out only once it is complete.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package=ostrin-$version-$target.tar.gz
tree=$work/tree
mkdir -p "$tree"/share/{applications,metainfo} "$tree"/share/icons/hicolor/scalable/apps
for file in "${files[@]}"; do install -m 0755 "$build_dir/src/$file" "$tree/$file"; done
sed -e "s/@VERSION@/$version/" -e "s/@TARGET@/$target/" -e "s/@FILES@/${files[*]}/" \
  scripts/install-for-user.sh \
  >"$tree/install-for-user.sh"
chmod 0755 "$tree/install-for-user.sh"
install -m 0644 "data/$id.desktop" "$tree/share/applications/$id.desktop"
install -m 0644 "data/$id.metainfo.xml" "$tree/share/metainfo/$id.metainfo.xml"
install -m 0644 "icons/$id.svg" "$tree/share/icons/hicolor/scalable/apps/$id.svg"
for size in "${sizes[@]}"; do
  install -D -m 0644 "$build_dir/data/icons/$size/apps/$id.png" \
    "$tree/share/icons/hicolor/$size/apps/$id.png"
done
find "$tree" -type d -exec chmod 0755 {} +
mtime=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
tar -C "$tree" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$mtime" -cf - "${files[@]}" install-for-user.sh share | gzip -9n >"$work/$package"
minisign -S -s "$key" -m "$work/$package" -x "$work/$package.minisig" -t "version:$version" >&2
python3 - "$work/latest.json" "$version" "$notes" "$target" "$base_url$package" \
  "$(base64 -w0 "$work/$package.minisig")" <<'PY'
import datetime, json, sys
path, version, notes, target, url, signature = sys.argv[1:]
feed = {"version": version}
if notes:
    feed["notes"] = notes
feed["pub_date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
feed["platforms"] = {target: {"url": url, "signature": signature}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(feed, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY

mkdir -p "$out"
for file in "$package" "$package.minisig" latest.json; do
  mv -f "$work/$file" "$out/$file"
  echo "$out/$file"
done
echo "upload the package and its .minisig to $base_url, then latest.json" >&2
