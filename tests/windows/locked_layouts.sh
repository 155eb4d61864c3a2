#!/usr/bin/env bash
# locked_layouts.sh start|stop DIR: two install layouts for the Windows tests, made natively
# because Wine keeps no access list of its own here: it shows a file's Unix permission bits as
# one. In DIR/root-locked the root, in DIR/versions-locked the versions folder, is read-only.
# `stop` removes both.
set -euo pipefail
action=$1
dir=$2
stop() {
  [ -d "$dir" ] && chmod -R u+w "$dir"
  rm -rf "$dir"
}
case "$action" in
  start)
    stop
    for layout in root-locked versions-locked; do
      mkdir -p "$dir/$layout/versions/1.0"
      printf 'MZ' >"$dir/$layout/versions/1.0/ostrin.exe"
      printf '1.0' >"$dir/$layout/current"
    done
    chmod 0555 "$dir/root-locked" "$dir/versions-locked/versions"
    ;;
  stop) stop ;;
  *) echo "locked_layouts.sh: start or stop" >&2; exit 2 ;;
esac
