#!/usr/bin/env bash
# The Windows tree: cross-builds build-win/ with mingw-w64 (i686) and runs its
# test programs under Wine, without a display, in a private Wine prefix.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

qz_install_packages scripts/apt/win.list
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== adding the i386 architecture for 32-bit Wine"
  $sudo dpkg --add-architecture i386
  # The package lists must know the new architecture before the install.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
fi
qz_install_packages scripts/apt/i386/win.list

echo "== build-win (mingw-w64 i686)"
qz_build build-win -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake"

# The private prefix is made once; later runs reuse it.
export QZ_WINEPREFIX="$ROOT/build-win/wineprefix"
echo "== Windows tests under Wine"
timeout 600 ctest --test-dir build-win --output-on-failure --timeout 300
