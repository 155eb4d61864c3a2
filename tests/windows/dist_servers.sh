#!/usr/bin/env bash
# dist_servers.sh start|stop DIR: the distribution servers (tests/fixtures/dist_server.py) that
# the Windows HTTP tests reach from Wine, run natively here. `start` makes a certificate for
# localhost per server, starts "trusted" and "untrusted" in the background and writes, per
# server, DIR/NAME.port once it listens and DIR/NAME.pem, its certificate (the test trusts the
# first one); `stop` ends them. A server ends when its standard input does: a holder process
# keeps that open and ends after 30 minutes at most, so a run that never stops them leaves
# nothing behind for long.
set -euo pipefail
action=$1
dir=$2
server=$(dirname "$0")/../fixtures/dist_server.py
names=(trusted untrusted)

stop() {
  local name pid
  for name in "${names[@]}"; do
    [ -f "$dir/$name.holder" ] && kill "$(cat "$dir/$name.holder")" 2>/dev/null || true
  done
  for name in "${names[@]}"; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    # The server sees its input end: its process gone, within 10 s.
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid" "$dir/$name.holder" "$dir/$name.port"
  done
}

start() {
  local name
  stop
  rm -rf "$dir" && mkdir -p "$dir"
  for name in "${names[@]}"; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/$name.key" -out "$dir/$name.pem" -days 2 -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost 2>/dev/null
    mkdir -p "$dir/$name"
    : >"$dir/$name.log"
    mkfifo "$dir/$name.stdin"
    python3 "$server" --root "$dir/$name" --cert "$dir/$name.pem" --key "$dir/$name.key" \
      --rules "$dir/$name.rules.json" --log "$dir/$name.log" \
      <"$dir/$name.stdin" >"$dir/$name.out" 2>"$dir/$name.err" &
    echo $! >"$dir/$name.pid"
    sleep 1800 >"$dir/$name.stdin" </dev/null 2>/dev/null &
    echo $! >"$dir/$name.holder"
  done
  for name in "${names[@]}"; do
    # Its first line says where it listens: that line, within 20 s.
    for _ in $(seq 200); do
      grep -q '^port ' "$dir/$name.out" && break
      sleep 0.1
    done
    grep -q '^port ' "$dir/$name.out" ||
      { echo "the $name server did not start: $(cat "$dir/$name.err")" >&2; stop; exit 1; }
    sed -n 's/^port //p' "$dir/$name.out" >"$dir/$name.port"
    echo "$name server on port $(cat "$dir/$name.port")"
  done
}

"$action"
