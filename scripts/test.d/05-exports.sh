#!/usr/bin/env bash
# The library's face towards the game: every export under its C++ signature
# (the game links to the decorated names), and no other class of ours.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
lib="$ROOT/build/lib/libDownloaderX86.so"
if [ ! -f "$lib" ]; then
  echo "05-exports: $lib is missing (build the gcc tree first)" >&2
  exit 1
fi

# Defined functions only: "ADDRESS T NAME".
nm -DC --defined-only "$lib" | awk '$2 == "T" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  qz_check_exports 05-exports char16_t
