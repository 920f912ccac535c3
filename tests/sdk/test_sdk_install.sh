#!/usr/bin/env bash
# The SDK as an integrator gets it: cmake --install of a build tree, then a
# tiny game project that finds it with find_package(DownloaderX86), links
# DownloaderX86::DownloaderX86, builds and runs.
#   test_sdk_install.sh BUILD_DIR CXX_COMPILER
set -euo pipefail
build="$1"
cxx="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/qz-sdk.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/sdk" >/dev/null
failed=0
for file in include/DownloaderX86.h include/IFileReader.h include/IUnknown.h include/QZTypes.h include/XThread.h \
    lib/libDownloaderX86.so lib/libDuziroroV86.so bin/xdl \
    lib/cmake/DownloaderX86/DownloaderX86Config.cmake lib/cmake/DownloaderX86/DownloaderX86ConfigVersion.cmake \
    share/doc/DownloaderX86/README.md share/doc/DownloaderX86/development.md; do
  [ -e "$work/sdk/$file" ] || { echo "sdk: $file is not installed" >&2; failed=1; }
done
# Only the SDK: no test program, no static library of the build.
unexpected="$(cd "$work/sdk" && find . -type f | grep -E '_test|tests|\.a$|gtest|gmock' || true)"
[ -z "$unexpected" ] || { echo "sdk: installed by mistake:" $unexpected >&2; failed=1; }
# The installed tool runs from its folder.
usage="$("$work/sdk/bin/xdl" 2>&1 || true)"
grep -q '^usage: xdl' <<<"$usage" || { echo "sdk: the installed xdl does not run" >&2; failed=1; }

cmake -S "$here/consumer" -B "$work/game" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/sdk" >/dev/null
cmake --build "$work/game" >/dev/null
mkdir "$work/run"
(cd "$work/run" && "$work/game/game" 2>/dev/null) >"$work/out" || { cat "$work/out"; echo "sdk: the game failed" >&2; exit 1; }
expected="IsMiniClientDownloadComplete 0
MiniClientSetup 1
IsMiniClient 0
Setup 0
TraverseRemoteDir 0
CreateRemoteFileReader 0"
if [ "$(cat "$work/out")" != "$expected" ]; then
  echo "sdk: the game printed:" >&2
  cat "$work/out" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "sdk: installed tree and consumer game ok"
exit "$failed"
