#!/usr/bin/env bash
# wine_run.sh PROGRAM [ARGS...]: runs a Windows program of the build under Wine, in the build's
# own prefix ($OSTRIN_WINE_PREFIX, set by the build; created on first use), without a display.
# CMake's emulator for the Windows flavour's tests.
set -euo pipefail
prefix=${OSTRIN_WINE_PREFIX:?OSTRIN_WINE_PREFIX: the Wine prefix of the build}
wine=${OSTRIN_WINE_DIR:-/usr/lib/wine}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine links the prefix's user folders to $HOME when it creates the prefix: keep them in the build.
export HOME=$(dirname "$prefix")/home
mkdir -p "$HOME"
exec "$wine/wine64" "$@"
