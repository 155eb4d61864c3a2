#!/usr/bin/env bash
# window_bench.sh: how fast the shell's window comes up and what it costs, next to the least
# WebKitGTK needs for the same page and next to Debian's `chromium --app`. Not a test; not run
# by CI. Run it on an otherwise idle machine: every figure is wall-clock time.
#
#   bash bench/window_bench.sh   (PAIRS=11 CHROMIUM_RUNS=5 IDLE_RUNS=5 SETTLE_MS=5000
#                                 IDLE_SETTLE_S=10 IDLE_S=60 CHROMIUM=1 OSTRIN_BIN=... to
#                                 change; CHROMIUM=0 leaves chromium out)
#
# Everything runs under one virtual display (xvfb-run, 1600x1000x24) and one session bus
# (dbus-run-session); each program gets its own HOME and XDG_* folders in a temporary folder,
# kept across its runs (a user's second start), and the environment the end-to-end tests give
# the shell (PATH=/usr/bin:/bin, GDK_BACKEND=x11, NO_AT_BRIDGE=1).
#
# The programs, each started once as a warm-up and then in PAIRS rounds. Round i runs the
# shell, the floor and the service shell (below) with the floor in the middle: shell, floor,
# service when i is odd; service, floor, shell when it is even. So the shell and the service
# shell each make a pair with the floor run of their round, run back to back, and which of a
# pair goes first alternates from round to round, cancelling the order's effect. Then the
# fake Platform alone, and chromium in the first CHROMIUM_RUNS rounds only (context).
#    - shell:    build/default/src/ostrin, showing its startup page (no Platform installed);
#    - floor:    bench/webkit_floor.cpp, built here: one GTK 3 window, one WebKitGTK view, the
#                same three splash/ files through the ostrin:// scheme and a stub page API
#                that shows the page in the state the shell's shows it here (the distribution
#                out of reach: the problem and its retry button); like the shell, its window
#                (a CSS provider) and its view (webkit_web_view_set_background_color) are
#                painted in the page's colour;
#    - service:  the shell with CIRRIX_DESKTOP_CLI=<copy of tests/fixtures/fake_cirrix.py>
#                (a fake Platform, ready at once), until the fake Platform logs "GET /" (the
#                window requested the service page);
#    - platform: `cirrix serve --host 127.0.0.1 --port 0 --until-stdin-closes` of that fake
#                Platform alone, until it prints "ok http://…";
#    - chromium: `chromium --app=http://127.0.0.1:PORT/index.html` (the package is installed
#                when missing), the same files served by bench/page_server.py, which adds the
#                stub page API and has the page report its load event and paint entries;
#                a throwaway profile, no first-run UI, no GPU, no background networking or
#                component updates, --no-sandbox when run as root (chromium refuses otherwise).
# Measured by bench/launch_probe.cpp, which starts each program:
#    - exec → window mapped: the MapNotify of the first top-level window, received as the X
#      server sends it (SubstructureNotifyMask selected on the root before the fork; no
#      polling);
#    - exec → first frame in the page's colour: the page's light --background, read from
#      splash/splash.css. From the map on, every 1 ms and on each Expose of that window, eight
#      of its pixels (corners and mid-edges, 8 px inside; the page draws its mark and text in
#      the middle) are read with XGetImage; the first time all eight are the colour (each
#      channel within 2). chromium --app draws its own title bar over the top 56 px of its
#      window (and a shadow below it to 62), so its top three points are read at y=72 instead
#      of 8. The shell and the floor must get there; chromium is given 3 s after its page
#      loaded and, when its pixels never match, the summary says so with what its points
#      showed, and gives no figure;
#    - exec → page loaded: shell: the log line "window.page_load event=Finished
#      origin=ostrin://localhost" appears in shell.log; floor: it prints "load-finished" on
#      WEBKIT_LOAD_FINISHED; chromium: the page's load report reaches page_server.py. Files are
#      polled every 1 ms;
#    - exec → service page requested (service: the fake Platform's "GET /"; also exec → its
#      "run serve"), and, the least any WebKitGTK window needs before it can request a page,
#      the floor's exec → first request of its page;
#    - chromium's time to first paint: the page's "first-paint" entry (performance.timeOrigin
#      + startTime, wall clock) minus the wall-clock time of the exec;
#    - PSS: SETTLE_MS after the page loaded (5 s: the shell's startup page changes once more
#      after its load, when the check fails and shows its problem, and until the painting of
#      that settles the window's process holds 0, 2 or 4 MB of WebKit's shared frame buffers
#      depending on the moment; 1.5 s after the load both programs were caught in either
#      state, which spread the pairs over 8 MB), Pss of /proc/PID/smaps_rollup summed over the
#      program and all its descendants (WebKit's web and network processes, chromium's
#      zygotes, renderers and utilities), plus any process that inherited the probe's mark
#      in its environment; for the shell and the floor also split into the program's own
#      process, its WebKitWebProcess(es) and its WebKitNetworkProcess (by argv[0]). And the
#      tree's resident pages, each counted once (from /proc/PID/pagemap; root only): PSS
#      shares a page of a library out among every process mapping it, so the shell's and the
#      floor's PSS move with whatever other WebKit processes run on the machine; this does not;
#    - idle CPU, for the service and the floor in the first IDLE_RUNS rounds: IDLE_SETTLE_S
#      after the service page was requested, and after the floor's page loaded (and its
#      colour seen), utime+stime of /proc/PID/stat (clock ticks, 10 ms each at the usual
#      100 Hz) summed over IDLE_S for the program's own process and its WebKitWebProcess and
#      WebKitNetworkProcess; not the fake Platform, not `ostrin-job`, not WebKit's sandbox
#      wrappers. A counted process that ends within the window fails the run. The shell
#      idles on the fake Platform's page, the floor on the startup page.
#
# The summary: every run's figures, PSS per process of the last run; then, pair by pair, the
# shell's page loaded / the floor's, its first frame in colour / the floor's, the service page
# requested − the floor's first request, the tree's PSS − the floor's and its resident pages −
# the floor's, and for each of these over the pairs: minimum, quartiles (linear between the
# sorted values), median and maximum. Then the medians of each program: the window table
# (mapped, first frame in colour, loaded, PSS total/own/web/network, processes; shell / floor,
# shell − floor, floor / chromium, all from the medians), chromium's first paint, idle CPU
# (shell, floor, shell − floor), the way to the service (with the shell's own share: its "GET /" − the Platform alone's "ok").
#
# Last the goals, each with "met", "not met" or "no figure": the shell's first frame in the
# page's colour at ≤ 0.15 of chromium's first paint and at ≤ 2/3 of the floor's (medians of
# each program); its page loaded at ≤ 1.05 of the floor's, its service page requested ≤ 40 ms
# after the floor's first page request, its tree's PSS ≤ the floor's + 2 MB (each the median
# over the pairs); its tree's idle CPU ≤ 60 ms over 60 s (median; the limit scaled to IDLE_S).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# count NAME VALUE: VALUE when it is a whole number ≥ 1; otherwise the benchmark stops.
count() {
  if ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
    echo "window_bench: $1 must be a whole number ≥ 1, not '$2'" >&2
    exit 1
  fi
  echo "$2"
}
pairs=$(count PAIRS "${PAIRS:-11}")
chromium_runs=$(count CHROMIUM_RUNS "${CHROMIUM_RUNS:-5}")
idle_runs=$(count IDLE_RUNS "${IDLE_RUNS:-5}")
[ "$chromium_runs" -le "$pairs" ] || chromium_runs=$pairs
[ "$idle_runs" -le "$pairs" ] || idle_runs=$pairs
settle_ms=${SETTLE_MS:-5000}
idle_settle_s=${IDLE_SETTLE_S:-10}
idle_s=${IDLE_S:-60}
with_chromium=${CHROMIUM:-1}

# ---- Outside the display: packages, the shell, the helpers; then again under Xvfb. ----------
if [ -z "${WINDOW_BENCH_WORK:-}" ]; then
  bash scripts/setup.sh
  if [ "$with_chromium" != 0 ] &&
    ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "window_bench: installing chromium" >&2
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends chromium >/dev/null
  fi
  if [ -z "${OSTRIN_BIN:-}" ]; then
    bash scripts/build.sh default >/dev/null
    OSTRIN_BIN=$repo/build/default/src/ostrin
  fi
  work=$(mktemp -d /tmp/window_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/bin"
  cxx=(c++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -Werror)
  "${cxx[@]}" -o "$work/bin/launch_probe" bench/launch_probe.cpp -lX11
  # shellcheck disable=SC2046  # pkg-config's flags are words
  "${cxx[@]}" -o "$work/bin/webkit_floor" bench/webkit_floor.cpp \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
  # Without the session bus's chatter about the accessibility services it starts.
  quiet() { grep --line-buffered -v -e 'fd limit' -e 'a11y' -e 'atspi' -e 'SpiRegistry' || true; }
  WINDOW_BENCH_WORK=$work OSTRIN_BIN=$OSTRIN_BIN CHROMIUM=$with_chromium \
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@" \
    2> >(quiet >&2) | quiet
  echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# ---- Under Xvfb and the session bus. ---------------------------------------------------------
work=$WINDOW_BENCH_WORK
probe=$work/bin/launch_probe
# The page's light background, as the shell paints it; the pixel check looks for it.
colour=$(sed -n 's/^ *--background: *#\([0-9A-Fa-f]\{6\}\);.*/\1/p' splash/splash.css | head -n 1)
if [ -z "$colour" ]; then
  echo "window_bench: no --background: #RRGGBB in splash/splash.css" >&2
  exit 1
fi
idle=()  # the probe's --idle, for the measured runs only
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT

# A fresh HOME and XDG_* set for one program; prints the environment that starts it there.
environment_for() {
  local root=$work/$1
  mkdir -p "$root"/{home,state,data,config,cache,tmp,run}
  chmod 700 "$root/run"
  echo "PATH=/usr/bin:/bin HOME=$root/home XDG_STATE_HOME=$root/state XDG_DATA_HOME=$root/data" \
    "XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run" \
    "TMPDIR=$root/tmp GDK_BACKEND=x11 NO_AT_BRIDGE=1 DISPLAY=$DISPLAY XAUTHORITY=${XAUTHORITY:-}" \
    "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

# The value of KEY in a probe result line "k1=v1 k2=v2 ...".
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run NAME ENV_ARRAY PROBE_ARGS...: one run of a program under launch_probe, in the environment
# named (nothing else inherited). The probe's line goes to results/NAME, the PSS of each process
# of the last run to results/NAME.pss. A run that does not get there stops the benchmark, and so
# does a shell or floor whose window never showed the page's colour.
run() {
  local name=$1
  local -n words=$2
  shift 2
  local line
  rm -f "$work/results/$name.pss"
  if ! line=$(env -i "${words[@]}" "$probe" --settle "$settle_ms" \
    --detail "$work/results/$name.pss" "$@"); then
    echo "window_bench: $name did not get there in time: $line" >&2
    exit 1
  fi
  if [ "$name" != chromium ] && [ "$(field "$line" colour_ms)" = "-1.0" ]; then
    echo "window_bench: $name's window never showed #$colour at the points read" \
      "(last: $(field "$line" colour_last))" >&2
    exit 1
  fi
  echo "$line" >>"$work/results/$name"
}

mkdir -p "$work/results"
# shellcheck disable=SC2034  # used through run's name reference
{
  read -r -a shell_env <<<"$(environment_for shell)"
  read -r -a floor_env <<<"$(environment_for floor)"
  read -r -a chromium_env <<<"$(environment_for chromium)"
  read -r -a service_env <<<"$(environment_for service)"
}

shell_log=$work/shell/state/com.brackenfold.ostrin/logs/shell.log
shell() {
  run shell shell_env --x --colour "$colour" --mark load "$shell_log" \
    "INFO ostrin::window window.page_load event=Finished origin=ostrin://localhost" \
    -- "$OSTRIN_BIN"
}

# What the shell's page shows here (no Platform installed, the distribution out of reach), for
# the floor's page to show the same.
floor_event='{"kind":"snapshot","startedAt":0,"status":"查新版本","rows":[],"problem":{"text":"取不到平台的最新版本：连上网再点重试","retry":true,"webview2":false}}'
floor() {
  run floor floor_env --x --colour "$colour" "${idle[@]}" --stdout "$work/floor.out" \
    --mark load "$work/floor.out" load-finished --mark request "$work/floor.out" first-request \
    -- "$work/bin/webkit_floor" "$repo/splash" "#$colour" "$floor_event"
}

programs=(shell floor chromium service platform)
windows=(shell floor chromium)
if [ "$with_chromium" = 0 ]; then
  programs=(shell floor service platform)
  windows=(shell floor)
else
  /usr/bin/python3 bench/page_server.py splash "$work/reports" >"$work/server.out" &
  server_pid=$!
  until grep -q '^port ' "$work/server.out" 2>/dev/null; do sleep 0.05; done
  port=$(awk '/^port /{ print $2 }' "$work/server.out")
fi
# shellcheck disable=SC2054  # the comma belongs to --window-size
chromium_flags=(--user-data-dir="$work/chromium/profile" --no-first-run --no-default-browser-check
  --disable-gpu --window-size=1280,820 --password-store=basic --disable-background-networking
  --disable-component-update)
[ "$(id -u)" -ne 0 ] || chromium_flags+=(--no-sandbox)  # chromium refuses root without it
chromium() {
  : >"$work/reports"
  run chromium chromium_env --x --colour "$colour" --colour-top 72 --stdout "$work/chromium.out" \
    --mark load "$work/reports" "load " \
    -- /usr/bin/chromium "${chromium_flags[@]}" --app="http://127.0.0.1:$port/index.html"
  # The page's first paint, as wall-clock ms since the exec, next to the probe's figures.
  local t0 paint
  t0=$(field "$(tail -n 1 "$work/results/chromium")" t0_epoch_ms)
  for _ in $(seq 100); do  # the paint report may trail the load report
    paint=$(awk '/^first-paint /{ print $2 }' "$work/reports")
    [ -z "$paint" ] || break
    sleep 0.02
  done
  awk -v p="${paint:--1}" -v t="$t0" 'BEGIN { printf "%.1f\n", p < 0 ? -1 : p - t }' \
    >>"$work/results/chromium.paint"
}

cp tests/fixtures/fake_cirrix.py "$work/cirrix"
chmod +x "$work/cirrix"
echo '{}' >"$work/platform.json"
platform_log=$work/platform.log
service_env+=(CIRRIX_DESKTOP_CLI="$work/cirrix" FAKE_CIRRIX_CONFIG="$work/platform.json"
  FAKE_CIRRIX_LOG="$platform_log")
service() {
  run service service_env --x "${idle[@]}" --mark serve "$platform_log" "run serve " \
    --mark get "$platform_log" $'GET /\n' -- "$OSTRIN_BIN"
}
platform() {
  run platform service_env --stdout "$work/serve.out" --mark ready "$work/serve.out" \
    "ok http://127.0.0.1:" -- "$work/cirrix" serve --host 127.0.0.1 --port 0 --until-stdin-closes
}

with=""
[ "$with_chromium" = 0 ] || with="; chromium in the first $chromium_runs"
echo "warm-up, then $pairs rounds (shell and floor in pairs$with) ..." >&2
for program in "${programs[@]}"; do "$program"; done
for program in "${programs[@]}"; do rm -f "$work/results/$program"*; done
for i in $(seq "$pairs"); do
  idle=()
  [ "$i" -gt "$idle_runs" ] || idle=(--idle "$((idle_settle_s * 1000))" "$((idle_s * 1000))")
  # The floor in the middle: each shell run next to it, on the other side every other round.
  if ((i % 2)); then round=(shell floor service); else round=(service floor shell); fi
  round+=(platform)
  [ "$with_chromium" = 0 ] || [ "$i" -gt "$chromium_runs" ] || round+=(chromium)
  echo "  round $i: ${round[*]}" >&2
  for program in "${round[@]}"; do "$program"; done
done

# ---- The figures. ----------------------------------------------------------------------------
# column PROGRAM KEY: KEY of each of the program's runs in turn, one a line; "-" for no figure.
column() {
  local line value
  while read -r line; do
    value=$(field "$line" "$2")
    if [ -z "$value" ] || [ "${value%.*}" = "-1" ]; then echo "-"; else echo "$value"; fi
  done <"$work/results/$1"
}
# med PROGRAM KEY [RUNS]: the median of KEY over the program's (first RUNS) runs; "-" when one
# of them has no figure.
med() {
  local values
  mapfile -t values < <(column "$1" "$2" | head -n "${3:-$pairs}")
  if [[ " ${values[*]} " == *" - "* ]]; then echo "-"; else median "${values[@]}"; fi
}
# paired ratio|minus A KEY_A B KEY_B [DIVISOR]: round by round, A's KEY_A / B's KEY_B, or
# (A's KEY_A − B's KEY_B) / DIVISOR; one a line, "-" for a pair without both figures.
paired() {
  paste -d' ' <(column "$2" "$3") <(column "$4" "$5") | awk -v op="$1" -v divisor="${6:-1}" '
    $1 == "-" || $2 == "-" || (op == "ratio" && $2 == 0) { print "-"; next }
    op == "ratio" { printf "%.3f\n", $1 / $2; next }
    { printf "%+.1f\n", ($1 - $2) / divisor }'
}
# spread FORMAT: of the numbers on stdin, the minimum, first quartile, median, third quartile
# and maximum (linear between the sorted values), each printed with FORMAT; "-" five times
# when one is missing.
spread() {
  sort -g | awk -v fmt="$1" '
    $1 == "-" { missing = 1 }
    { v[NR] = $1 }
    END {
      if (missing || NR == 0) { print "- - - - -"; exit }
      for (i = 0; i <= 4; i++) {
        h = (NR - 1) * i / 4 + 1; lo = int(h)
        q = lo < NR ? v[lo] + (h - lo) * (v[lo + 1] - v[lo]) : v[NR]
        printf fmt "%s", q, i < 4 ? " " : "\n"
      }
    }'
}
mb() { awk -v kb="$1" 'BEGIN { if (kb == "-") print "-"; else printf "%.1f", kb / 1024 }'; }
declare -A map colour_at load pss own web net procs idle_cpu
for p in "${windows[@]}"; do
  map[$p]=$(med "$p" map_ms)
  colour_at[$p]=$(med "$p" colour_ms)
  load[$p]=$(med "$p" load_ms)
  pss[$p]=$(mb "$(med "$p" pss_kb)")
  own[$p]=$(mb "$(med "$p" pss_own_kb)")
  web[$p]=$(mb "$(med "$p" pss_web_kb)")
  net[$p]=$(mb "$(med "$p" pss_net_kb)")
  procs[$p]=$(med "$p" procs)
done
idle_cpu[shell]=$(med service idle_cpu_ms "$idle_runs")
idle_cpu[floor]=$(med floor idle_cpu_ms "$idle_runs")
paint_chromium="-"
if [ "$with_chromium" != 0 ]; then
  mapfile -t paints <"$work/results/chromium.paint"
  grep -q '^-1' "$work/results/chromium.paint" || paint_chromium=$(median "${paints[@]}")
  own[chromium]="-" web[chromium]="-" net[chromium]="-"
fi
request_floor=$(med floor request_ms)
serve_service=$(med service serve_ms)
get_service=$(med service get_ms)
ready_platform=$(med platform ready_ms)

# ratio A B [DIGITS], minus A B: "n/a" when either figure is missing.
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "n/a";
    else printf "%.*f", d, a / b }'
}
minus() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "n/a";
    else printf "%+.1f", a - b }'
}
# verdict VALUE MAX: whether a goal of at most MAX is met.
verdict() {
  awk -v v="$1" -v max="$2" 'BEGIN { if (v == "-" || v == "n/a") print "no figure";
    else print (v + 0 <= max + 0) ? "met" : "not met" }'
}
row() { printf '%-18s %8s %9s %8s %8s %7s %7s %7s %6s\n' "$@"; }
label() { sed 's/^floor$/WebKitGTK floor/; s/^chromium$/chromium --app/' <<<"$1"; }

# Pair by pair: the shell's run against the floor's run of the same round.
mapfile -t p_load < <(paired ratio shell load_ms floor load_ms)
mapfile -t p_colour < <(paired ratio shell colour_ms floor colour_ms)
mapfile -t p_request < <(paired minus service get_ms floor request_ms)
mapfile -t p_pss < <(paired minus shell pss_kb floor pss_kb 1024)
mapfile -t p_resident < <(paired minus shell resident_kb floor resident_kb 1024)
read -r -a s_load <<<"$(printf '%s\n' "${p_load[@]}" | spread '%.3f')"
read -r -a s_colour <<<"$(printf '%s\n' "${p_colour[@]}" | spread '%.3f')"
read -r -a s_request <<<"$(printf '%s\n' "${p_request[@]}" | spread '%+.1f')"
read -r -a s_pss <<<"$(printf '%s\n' "${p_pss[@]}" | spread '%+.1f')"
read -r -a s_resident <<<"$(printf '%s\n' "${p_resident[@]}" | spread '%+.1f')"

echo
echo "Runs (ms; pss in kB):"
for p in "${programs[@]}"; do
  echo "  $p:"
  sed 's/^t0_epoch_ms=[^ ]* /    /' "$work/results/$p"
done
[ "$with_chromium" = 0 ] ||
  echo "  chromium first paint: $(tr '\n' ' ' <"$work/results/chromium.paint")"
echo "PSS per process, last run (kB):"
for p in "${windows[@]}"; do
  echo "  $p: $(sort -k3 -n -r "$work/results/$p.pss" | awk '{ printf "%s %s  ", $2, $3 }')"
done
echo
echo "Pair by pair: shell (s) against the floor (f) of the same round; \"requested\" is the"
echo "service shell's service page requested against the floor's first request of its page"
pair_row() { printf '%5s  %-21s %8s %8s %11s %11s %11s\n' "$@"; }
pair_row "round" "order" "loaded" "colour" "requested" "PSS" "resident"
pair_row "" "" "s / f" "s / f" "s - f (ms)" "s - f (MB)" "s - f (MB)"
for i in $(seq "$pairs"); do
  order="service floor shell"
  ((i % 2 == 0)) || order="shell floor service"
  pair_row "$i" "$order" "${p_load[i - 1]}" "${p_colour[i - 1]}" "${p_request[i - 1]}" \
    "${p_pss[i - 1]}" "${p_resident[i - 1]}"
done
echo
echo "Over the $pairs pairs (quartiles linear between the sorted values)"
spread_row() { printf '%-52s %8s %8s %8s %8s %8s\n' "$@"; }
spread_row "" "min" "q1" "median" "q3" "max"
spread_row "page loaded, shell / floor" "${s_load[@]}"
spread_row "first frame in colour, shell / floor" "${s_colour[@]}"
spread_row "service page requested - floor first request (ms)" "${s_request[@]}"
spread_row "PSS, shell tree - floor tree (MB)" "${s_pss[@]}"
spread_row "resident pages, shell tree - floor tree (MB)" "${s_resident[@]}"
[ "${s_resident[2]}" != "-" ] || echo "resident pages: read as root only"
echo
of_chromium=""
[ "$with_chromium" = 0 ] || of_chromium=", chromium's of $chromium_runs"
printf 'The window (medians of %s runs%s, after one warm-up; PSS %s ms after the page loaded)\n' \
  "$pairs" "$of_chromium" "$settle_ms"
row "" "mapped" "colour" "loaded" "PSS" "own" "web" "network" "procs"
row "" "(ms)" "(ms)" "(ms)" "(MB)" "(MB)" "(MB)" "(MB)" ""
for p in "${windows[@]}"; do
  row "$(label "$p")" "${map[$p]}" "${colour_at[$p]}" "${load[$p]}" "${pss[$p]}" "${own[$p]}" \
    "${web[$p]}" "${net[$p]}" "${procs[$p]}"
done
row "shell / floor" "$(ratio "${map[shell]}" "${map[floor]}")" \
  "$(ratio "${colour_at[shell]}" "${colour_at[floor]}")" \
  "$(ratio "${load[shell]}" "${load[floor]}")" "$(ratio "${pss[shell]}" "${pss[floor]}")" \
  "$(ratio "${own[shell]}" "${own[floor]}")" "$(ratio "${web[shell]}" "${web[floor]}")" \
  "$(ratio "${net[shell]}" "${net[floor]}")"
row "shell - floor" "$(minus "${map[shell]}" "${map[floor]}")" \
  "$(minus "${colour_at[shell]}" "${colour_at[floor]}")" \
  "$(minus "${load[shell]}" "${load[floor]}")" "$(minus "${pss[shell]}" "${pss[floor]}")" \
  "$(minus "${own[shell]}" "${own[floor]}")" "$(minus "${web[shell]}" "${web[floor]}")" \
  "$(minus "${net[shell]}" "${net[floor]}")"
if [ "$with_chromium" != 0 ]; then
  row "floor / chromium" "$(ratio "${map[floor]}" "${map[chromium]}")" \
    "$(ratio "${colour_at[floor]}" "${colour_at[chromium]}")" \
    "$(ratio "${load[floor]}" "${load[chromium]}")" "$(ratio "${pss[floor]}" "${pss[chromium]}")"
fi
echo "colour: exec -> first frame whose eight points are the page's #$colour"
if [ "$with_chromium" = 0 ]; then
  echo "chromium: left out (CHROMIUM=0)"
else
  if [ "${colour_at[chromium]}" = "-" ]; then
    echo "chromium: the pixel check did not see #$colour in at least one run; what its points" \
      "showed last, per run: $(while read -r l; do printf '%s ' "$(field "$l" colour_last)"
      done <"$work/results/chromium")"
  fi
  [ "$paint_chromium" != "-" ] || echo "chromium: no first-paint entry reported in some run"
  printf 'chromium first paint (its own paint entry): %s ms\n' "$paint_chromium"
  printf 'shell window mapped / chromium first paint: %s\n' \
    "$(ratio "${map[shell]}" "$paint_chromium")"
fi
echo
printf 'Idle CPU (own + WebKit web + network processes; %s s window, %s s after the page;' \
  "$idle_s" "$idle_settle_s"
echo " medians of $idle_runs runs)"
figure() { printf '%-56s %8s ms%s\n' "$@"; }
figure "shell, service page requested (fake Platform not counted)" "${idle_cpu[shell]}"
figure "WebKitGTK floor, page loaded" "${idle_cpu[floor]}"
figure "shell - floor" "$(minus "${idle_cpu[shell]}" "${idle_cpu[floor]}")"
echo
echo "The way to the service (fake Platform ready at once; medians of $pairs runs)"
figure "fake Platform alone: exec -> \"ok http://...\"" "$ready_platform"
figure "shell: exec -> fake Platform running (\"run serve\")" "$serve_service"
figure "shell: exec -> service page requested (\"GET /\")" "$get_service"
figure "shell's own share (GET / - Platform alone)" "$(minus "$get_service" "$ready_platform")" \
  "   (goal <= 100)"
figure "for scale, floor: exec -> first request of its page" "$request_floor"

# The goals. Idle CPU: 60 ms over 60 s, that is 1 ms for each second of IDLE_S.
colour_chromium=$(ratio "${colour_at[shell]}" "$paint_chromium" 3)
colour_floor=$(ratio "${colour_at[shell]}" "${colour_at[floor]}" 3)
verdict_chromium=$(verdict "$colour_chromium" 0.15)
[ "$with_chromium" != 0 ] || verdict_chromium="not run"
idle_goal="<= 60 ms over 60 s (median)"
[ "$idle_s" = 60 ] || idle_goal="<= 60 ms over 60 s: <= $idle_s ms over the $idle_s s read (median)"
echo
echo "Goals"
goal() { printf '%-52s %8s  %-9s  %s\n' "$@"; }
goal "first frame in colour, shell / chromium first paint" "$colour_chromium" \
  "$verdict_chromium" "<= 0.15 (medians)"
goal "first frame in colour, shell / floor" "$colour_floor" "$(verdict "$colour_floor" 0.6667)" \
  "<= 2/3 (medians)"
goal "page loaded, shell / floor" "${s_load[2]}" "$(verdict "${s_load[2]}" 1.05)" \
  "<= 1.05 (median of the pairs)"
goal "service page requested - floor first request (ms)" "${s_request[2]}" \
  "$(verdict "${s_request[2]}" 40)" "<= +40 ms (median of the pairs)"
goal "PSS, shell tree - floor tree (MB)" "${s_pss[2]}" "$(verdict "${s_pss[2]}" 2)" \
  "<= +2 MB (median of the pairs)"
goal "idle CPU, shell tree (ms)" "${idle_cpu[shell]}" "$(verdict "${idle_cpu[shell]}" "$idle_s")" \
  "$idle_goal"
