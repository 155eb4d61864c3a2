#!/usr/bin/env bash
# Installs what it needs and runs the shell against a demo distribution on this machine: under
# build/demo a minisign key pair, a certificate for 127.0.0.1 and a signed release of the demo
# Platform (demo/cirrix.py), the shell built with that key, and a local HTTPS server for the
# distribution while the shell runs. Arguments go to the shell. CIRRIX_HOME, when set, is where
# the demo Platform goes (default build/demo/home/.cirrix). OSTRIN_DEMO_BUILD_ONLY=1 prepares and
# builds everything and runs nothing (for the test suite).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

demo=$PWD/build/demo
mkdir -p "$demo"
if [ ! -f "$demo/key.sec" ]; then
  minisign -G -W -f -p "$demo/key.pub" -s "$demo/key.sec" >/dev/null
  rm -rf "$demo/www"  # signed with the old key
fi
[ -f "$demo/cert.pem" ] ||
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -keyout "$demo/cert.key" -out "$demo/cert.pem" -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null

# The shell, which trusts the demo key.
bash scripts/build.sh demo -DOSTRIN_UPDATER_PUBKEY="$(base64 -w0 "$demo/key.pub")"

# The release of the oldest Platform the build runs: its install script copies the demo
# Platform into $CIRRIX_HOME/bin, checking it against the "wheel" digest of the signed manifest
# as a real one checks its wheel.
version=$(cat build/demo/min_platform.txt)
dist=$demo/www/fernwork/dist
platform=$PWD/demo/cirrix.py
sha() { sha256sum "$1" | cut -d' ' -f1; }
sign() {  # platform.json.sig is the base64 of the whole minisign signature file
  minisign -S -s "$demo/key.sec" -m "$1" -x "$1.minisig" >/dev/null
  base64 -w0 "$1.minisig" >"$1.sig" && rm "$1.minisig"
}
mkdir -p "$dist/$version"
cat >"$demo/install.sh" <<EOF
#!/bin/sh
echo '  … 下载平台'
[ "\$(sha256sum '$platform' | cut -d' ' -f1)" = "\$CIRRIX_WHEEL_SHA256" ] || { echo '  ✗ 下载平台  sha256 对不上'; exit 1; }
bin="\${CIRRIX_HOME:-\$HOME/.cirrix}/bin"
mkdir -p "\$bin" && cp '$platform' "\$bin/cirrix" && chmod +x "\$bin/cirrix" || exit 1
echo '$version' >"\$bin/cirrix.version"
echo '  ✓ 下载平台  $version'
echo '  ✓ 安装  cirrix $version'
exit 0
EOF
no_ps1=$(printf '' | sha256sum | cut -d' ' -f1)  # the demo has no Windows script
printf '{"version":"%s","min_desktop":"1.0.0","sha256":{"install.sh":"%s","install.ps1":"%s","wheel":"%s"}}' \
  "$version" "$(sha "$demo/install.sh")" "$no_ps1" "$(sha "$platform")" >"$demo/platform.json"
if ! cmp -s "$demo/platform.json" "$dist/platform.json" || [ ! -f "$dist/platform.json.sig" ]; then
  cp "$demo/install.sh" "$demo/platform.json" "$dist/$version/"
  cp "$demo/platform.json" "$dist/"
  sign "$dist/platform.json"
  sign "$dist/$version/platform.json"
fi

[ -z "${OSTRIN_DEMO_BUILD_ONLY:-}" ] || exit 0

coproc dist { exec python3 tests/fixtures/dist_server.py --root "$demo/www" --cert "$demo/cert.pem" \
  --key "$demo/cert.key" --rules "$demo/rules.json" --log "$demo/dist.log"; }
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
read -r _ port <&"${dist[0]}"

unset CIRRIX_DESKTOP_CLI
export CIRRIX_DIST=https://127.0.0.1:$port/fernwork/dist SSL_CERT_FILE=$demo/cert.pem \
  CIRRIX_HOME=${CIRRIX_HOME:-$demo/home/.cirrix}
shell=(build/demo/src/ostrin "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (headless machine): running the shell on a virtual one, xvfb-run" >&2
  shell=(xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "${shell[@]}")
fi
"${shell[@]}"
