#!/usr/bin/env bash
# Builds ms_host.exe as a game built with Microsoft's toolchain would be:
# compiled in Microsoft's ABI against the SDK's include/ (and the compiler's
# own headers, nothing else), linked by lld-link against the SDK's
# DownloaderX86.lib and an import library of kernel32 (llvm-dlltool), with
# no run-time library.
#   build.sh SDK_DIR OUT_DIR [CONVENTION]    writes OUT_DIR/ms_host.exe
# CONVENTION is the game's default calling convention: cdecl (the default),
# stdcall (/Gz) or vectorcall (/Gv), as clang-cl's options set it.
set -euo pipefail
sdk="$1"
out="$2"
convention="${3:-cdecl}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
clang++-14 --target=i686-pc-windows-msvc -std=c++17 -O2 -nostdlibinc -ffreestanding -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -Xclang -fdefault-calling-conv="$convention" -Wall -Wextra -Werror -Wno-unused-parameter -I "$sdk/include" \
  -c "$here/ms_host.cpp" -o "$out/ms_host.obj"
llvm-dlltool-14 -m i386 -k -d "$here/kernel32.def" -l "$out/kernel32.lib"
lld-link-14 /nologo /entry:HostMain /subsystem:console,6.0 /nodefaultlib /out:"$out/ms_host.exe" \
  "$out/ms_host.obj" "$sdk/lib/DownloaderX86.lib" "$out/kernel32.lib"
