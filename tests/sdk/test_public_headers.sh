#!/usr/bin/env bash
# The public headers as a game's compiler sees them, each on its own and
# without the project's definitions: GCC and Clang on this system, and clang
# in Microsoft's mode (32-bit, as the game) with only its own headers.
#   test_public_headers.sh INCLUDE_DIR
set -uo pipefail
include="$1"
compilers=("g++" "clang++-14" "clang++-14 --target=i686-pc-windows-msvc -nostdlibinc")
failed=0
for compiler in "${compilers[@]}"; do
  read -r -a cmd <<<"$compiler"
  if ! command -v "${cmd[0]}" >/dev/null; then
    echo "public headers: ${cmd[0]} is missing" >&2
    failed=1
    continue
  fi
  for header in "$include"/*.h; do
    if ! "${cmd[@]}" -x c++ -fsyntax-only -Wall -Wextra -Werror -I "$include" "$header"; then
      echo "public headers: $(basename "$header") does not compile with $compiler" >&2
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] && echo "public headers: $(ls "$include"/*.h | wc -l) headers compile with ${#compilers[@]} compilers"
exit "$failed"
