#!/usr/bin/env bash
# xdl.exe of the Windows tree under Wine, for scripts that run "xdl".
set -eu
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QZ_WIN_BUILD:-$here/build-win}"
exec "$here/cmake/wine-run.sh" "$build/bin/xdl.exe" "$@"
