#!/usr/bin/env bash
# icon_mark_test.sh <icon.svg> <splash folder>: the application icon draws the startup page's
# mark: the same three shapes in the same order, filled with the page's light mark colours.
set -uo pipefail
icon=$1
splash=$2

shapes() { grep -o ' d="[^"]*"' "$1"; }
page_shapes=$(sed -n '/<svg[^>]*class="logo"/,/<\/svg>/p' "$splash/index.html" | grep -o ' d="[^"]*"')
# The first statement of each of --mark-1..3 is the light scheme's.
page_colours=$(for n in 1 2 3; do
  grep -o -m1 -- "--mark-$n: *#[0-9A-Fa-f]*" "$splash/splash.css" | grep -o '#.*'
done)
icon_colours=$(grep -o 'fill="#[0-9A-Fa-f]*"' "$icon" | grep -o '#[0-9A-Fa-f]*')

status=0
if [ "$(echo "$page_shapes" | wc -l)" -ne 3 ] || [ "$(shapes "$icon")" != "$page_shapes" ]; then
  echo "icon shapes differ from the page's mark:"$'\n'"$(shapes "$icon")"$'\n'"page:"$'\n'"$page_shapes"
  status=1
fi
if [ "${icon_colours^^}" != "${page_colours^^}" ]; then
  echo "icon colours ${icon_colours//$'\n'/ } differ from the page's ${page_colours//$'\n'/ }"
  status=1
fi
exit $status
