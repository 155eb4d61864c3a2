#!/usr/bin/env bash
# check_package.sh <ostrin_*.deb>: checks a package without installing it: its control fields
# (dependencies found by dpkg-shlibdeps), that it holds the installed layout and nothing outside
# /usr, that its desktop entry and metadata validate, and that its `ostrin`, unpacked into a
# temporary folder, shows its window and runs a stand-in Platform's service under its own job
# helper, on a virtual display and a session bus of its own.
set -euo pipefail
deb=$(realpath "$1")
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 glib-networking libsodium23 libc6; do
  [[ ",$depends," =~ [,\ ]$library[\ ,] ]] || fail "Depends lacks $library: $depends"
done

# The installed layout, as packaging/layout.txt states it, under /usr.
layout() { sed -n "s/^$1=//p" "$source/packaging/layout.txt"; }
executable=/usr/$(layout bin_dir)/$(layout executable)
helper=/usr/$(layout private_dir)/$(layout job_helper)
engine=/usr/$(layout private_dir)/$(layout engine_module)

id=com.brackenfold.ostrin
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ".$executable" ".$helper" ".$engine" \
  ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/$id.svg \
  ./usr/share/icons/hicolor/{32x32,48x48,128x128,256x256}/apps/$id.png; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >/dev/null

# The unpacked shell against the stand-in Platform, in a home of its own.
mkdir -p "$work"/{home,state,data,config,cache,tmp} && mkdir -m 700 "$work/run"
cp "$source/tests/fixtures/fake_cirrix.py" "$work/cirrix"
echo '{}' >"$work/config.json"
cat >"$work/run.sh" <<'SCRIPT'
work=$1 shell_file=$2 helper_file=$3
"$shell_file" 2>"$work/stderr" &
shell=$!
# The service's page requested by the window: the shell started the service and showed it.
for _ in $(seq 600); do
  grep -q '^GET /$' "$work/platform.log" 2>/dev/null && break
  kill -0 "$shell" 2>/dev/null || break
  sleep 0.1
done
shown=$(grep -c '^GET /$' "$work/platform.log" 2>/dev/null || true)
helpers=0
for process in /proc/[0-9]*; do
  [ "$(readlink "$process/exe" 2>/dev/null)" = "$helper_file" ] &&
    helpers=$((helpers + 1))
done
kill -TERM "$shell" 2>/dev/null
wait "$shell"
code=$?
echo "shown=$shown helpers=$helpers code=$code"
SCRIPT
result=$(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_STATE_HOME="$work/state" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  CIRRIX_DESKTOP_CLI="$work/cirrix" FAKE_CIRRIX_CONFIG="$work/config.json" \
  FAKE_CIRRIX_LOG="$work/platform.log" \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  bash "$work/run.sh" "$work" "$work/root$executable" "$work/root$helper")
[[ $result =~ shown=([0-9]+)\ helpers=([0-9]+)\ code=([0-9]+) ]] || fail "no result: $result"
[ "${BASH_REMATCH[1]}" -ge 1 ] || fail "the service was not shown: $(cat "$work/stderr")
$(cat "$work/state/$id/logs/shell.log" 2>/dev/null)"
[ "${BASH_REMATCH[2]}" -ge 1 ] || fail "no child ran under the package's job helper"
[ "${BASH_REMATCH[3]}" -eq 0 ] || fail "the shell exited ${BASH_REMATCH[3]}: $(cat "$work/stderr")"
echo "check_package: $(basename "$deb") is sound (Depends: $depends)"
