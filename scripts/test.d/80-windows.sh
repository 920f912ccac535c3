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
qz_build build-win -DQZ_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake"

# The DLLs as a game sees them: every export under its decorated names
# (GCC's, and Microsoft's exactly as clang in Microsoft's mode names the
# public header's declarations), nothing else of ours, and only Windows' own
# DLLs and msvcrt.dll (one C run-time library for both, none of GCC's)
# behind them. DownloaderX86.dll binds the platform library by Microsoft's
# names only.
bin="$ROOT/build-win/bin"
objdump=i686-w64-mingw32-objdump
export_names() {
  $objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p'
}
# Names that DLL $1 imports from DLL $2.
import_names() {
  $objdump -p "$1" | awk -v dll="$2" '
    $1 == "DLL" && $2 == "Name:" { inside = (tolower($3) == tolower(dll)); next }
    NF == 0 { inside = 0 }
    inside && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }'
}
failed=0
ms_downloader="$(python3 scripts/ms-abi-names.py --define QZ_BUILDING_DOWNLOADER -I include include/DownloaderX86.h)"
ms_platform="$(python3 scripts/ms-abi-names.py --define QZ_BUILDING_PLATFORM -I include -I platform \
  platform/QZPlatform.h)"
raw="$(export_names "$bin/DownloaderX86.dll")"
exports="$(grep -v '^?' <<<"$raw" | i686-w64-mingw32-c++filt -n)"
qz_check_exports "80-windows: DownloaderX86.dll" wchar_t <<<"$exports" || failed=1
# Nothing of the libraries linked in (C names, data) either.
leaked="$(grep -v '(' <<<"$exports" || true)"
if [ -n "$leaked" ]; then
  echo "80-windows: DownloaderX86.dll exports by mistake:" >&2
  echo "$leaked" >&2
  failed=1
fi
qz_check_names "80-windows: DownloaderX86.dll's Microsoft names" "$ms_downloader" \
  "$(grep '^?' <<<"$raw")" || failed=1
qz_check_names "80-windows: DuziroroV86.dll's Microsoft names" "$ms_platform" \
  "$(export_names "$bin/DuziroroV86.dll" | grep '^?')" || failed=1
imported="$(import_names "$bin/DownloaderX86.dll" DuziroroV86.dll)"
if [ -z "$imported" ] || grep -vxF -f <(echo "$ms_platform") <<<"$imported"; then
  echo "80-windows: DownloaderX86.dll imports from DuziroroV86.dll by other than Microsoft's names" >&2
  failed=1
else
  echo "80-windows: DownloaderX86.dll imports $(wc -l <<<"$imported") functions of DuziroroV86.dll by Microsoft's names"
fi
for module in DownloaderX86.dll DuziroroV86.dll; do
  imports="$($objdump -p "$bin/$module" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')"
  grep -qx 'msvcrt.dll' <<<"$imports" || { echo "80-windows: $module does not use msvcrt.dll" >&2; failed=1; }
  unexpected="$(grep -vxE 'msvcrt.dll|kernel32.dll|user32.dll|shlwapi.dll|wininet.dll|ws2_32.dll|secur32.dll|crypt32.dll|duziroro(v86)?.dll' \
    <<<"$imports" || true)"
  if [ -n "$unexpected" ]; then
    echo "80-windows: $module needs other DLLs:" $unexpected >&2
    failed=1
  fi
done
# GetTickCount64 and SetFileInformationByHandle came with Windows Vista.
for module in DownloaderX86.dll DuziroroV86.dll xdl.exe; do
  version="$($objdump -p "$bin/$module" | awk '$1 == "MajorSubsystemVersion" { a = $2 }
    $1 == "MinorSubsystemVersion" { b = $2 } END { print a "." b }')"
  if [ "$version" != "6.0" ]; then
    echo "80-windows: $module asks for Windows $version, not 6.0" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "80-windows: DownloaderX86.dll imports only system DLLs and msvcrt.dll"

# The private prefix is made once; later runs reuse it.
export QZ_WINEPREFIX="$ROOT/build-win/wineprefix"
echo "== Windows tests under Wine"
timeout 600 ctest --test-dir build-win --output-on-failure --timeout 300

echo "== the Windows SDK archive (cpack)"
rm -rf build-win/package
(cd build-win && cpack -G ZIP -B "$ROOT/build-win/package" >/dev/null)

echo "== the DLL as a game loads it (win_host.exe, nginx on loopback)"
cd tests/win32
timeout 600 python3 -m unittest -v test_win_host
echo "== the SDK archive as a studio's tooling reads it (PDBs, version resources, the header)"
timeout 600 python3 -m unittest -v test_win_kit

echo "== https through Schannel (xdl.exe, nginx with TLS on loopback, a test root in the prefix's store)"
timeout 900 python3 -m unittest -v test_win_tls
echo "== a game built in Microsoft's ABI against the SDK archive (ms_host.exe, nginx on loopback, http and https)"
timeout 600 python3 -m unittest -v test_ms_host

# About 1.3 GB and then 2.5 GB of disk for the packages' copies, each
# removed at the end of its case; a case is skipped with a note when the
# disk lacks it.
echo "== a 1 GiB file (nginx), and one past 2 GiB cut once and resumed (a ranged Python server), through the 32-bit xdl.exe"
timeout 600 python3 -m unittest -v test_win_large_file
