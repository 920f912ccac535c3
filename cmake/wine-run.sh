#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine: quiet, without a
# display, in a private prefix inside the build tree (QZ_WINEPREFIX
# overrides it).
set -eu
program="$1"
if [ -z "${QZ_WINEPREFIX:-}" ]; then
  QZ_WINEPREFIX="$(cd "$(dirname "$program")/.." && pwd)/wineprefix"
fi
export WINEPREFIX="$QZ_WINEPREFIX"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no windows at all.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Message boxes of a second process go to stderr.
export QZ_MESSAGEBOX="${QZ_MESSAGEBOX:-stderr}"
mkdir -p "$WINEPREFIX"
exec wine "$@"
