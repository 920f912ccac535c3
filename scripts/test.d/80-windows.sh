#!/usr/bin/env bash
# The Windows tree: cross-builds build-win/ with mingw-w64 (i686) and runs its
# test programs under Wine, without a display, in a private Wine prefix.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

qz_install_packages scripts/apt/win.list scripts/apt/http.list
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

# The DLLs as a game sees them: every export under its decorated name,
# nothing else of ours, and only Windows' own DLLs and msvcrt.dll (one C
# run-time library for both, none of GCC's) behind them.
bin="$ROOT/build-win/bin"
objdump=i686-w64-mingw32-objdump
exports="$($objdump -p "$bin/DownloaderX86.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | i686-w64-mingw32-c++filt -n)"
failed=0
qz_check_exports "80-windows: DownloaderX86.dll" wchar_t <<<"$exports" || failed=1
# Nothing of the libraries linked in (C names, data) either.
leaked="$(grep -v '(' <<<"$exports" || true)"
if [ -n "$leaked" ]; then
  echo "80-windows: DownloaderX86.dll exports by mistake:" >&2
  echo "$leaked" >&2
  failed=1
fi
for module in DownloaderX86.dll DuziroroV86.dll; do
  imports="$($objdump -p "$bin/$module" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')"
  grep -qx 'msvcrt.dll' <<<"$imports" || { echo "80-windows: $module does not use msvcrt.dll" >&2; failed=1; }
  unexpected="$(grep -vxE 'msvcrt.dll|kernel32.dll|user32.dll|shlwapi.dll|wininet.dll|ws2_32.dll|duziroro(v86)?.dll' \
    <<<"$imports" || true)"
  if [ -n "$unexpected" ]; then
    echo "80-windows: $module needs other DLLs:" $unexpected >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "80-windows: DownloaderX86.dll imports only system DLLs and msvcrt.dll"

# The private prefix is made once; later runs reuse it.
export QZ_WINEPREFIX="$ROOT/build-win/wineprefix"
echo "== Windows tests under Wine"
timeout 600 ctest --test-dir build-win --output-on-failure --timeout 300

echo "== the DLL as a game loads it (win_host.exe, nginx on loopback)"
cd tests/win32
timeout 600 python3 -m unittest -v test_win_host

# About 1.1 GB of disk for the package's copy, removed at the end; skipped
# with a note when the disk lacks it.
echo "== a 1 GiB file through the 32-bit xdl.exe (nginx on loopback)"
timeout 600 python3 -m unittest -v test_win_large_file
