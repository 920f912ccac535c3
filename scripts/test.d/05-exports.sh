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

expected=(
  "MiniClientSetup()"
  "MiniClientClear()"
  "IsMiniClient()"
  "IsMiniClientDownloadComplete()"
  "CreateRemoteFileReader(char16_t const*)"
  "PreloadFile(char16_t const*)"
  "ClearPreloadList()"
  "IsPreloadListEmpty()"
  "ExcludeFile(char16_t const*)"
  "ClearExcludedList()"
  "TraverseRemoteDir(char16_t const*, int (*)(char16_t const*, char16_t const*, void*), void*, int)"
  "GetDownloadSpeed()"
  "SetMaxDownloadSpeed(unsigned int)"
  "XDownloader::XDownloader()"
  "XDownloader::~XDownloader()"
  "XDownloader::operator=(XDownloader const&)"
  "XDownloader::Setup()"
  "XDownloader::Clear()"
)

# Defined functions only: "ADDRESS T NAME".
exported="$(nm -DC --defined-only "$lib" | awk '$2 == "T" { $1 = ""; $2 = ""; sub(/^  /, ""); print }')"

failed=0
for name in "${expected[@]}"; do
  if ! grep -Fxq -- "$name" <<<"$exported"; then
    echo "05-exports: not exported: $name" >&2
    failed=1
  fi
done

# Only XDownloader of the library's classes crosses the boundary.
leaked="$(grep -E '^X[A-Za-z]+::' <<<"$exported" | grep -v '^XDownloader::' || true)"
if [ -n "$leaked" ]; then
  echo "05-exports: exported by mistake:" >&2
  echo "$leaked" >&2
  failed=1
fi

[ "$failed" -eq 0 ] && echo "05-exports: all ${#expected[@]} exports present"
exit "$failed"
