#!/usr/bin/env bash
# Runs every libFuzzer target of the asan build tree (build-asan/bin/*_fuzz)
# for a bounded time each, with its seeds from fuzz/seeds/<target>/ when
# there are any. Fails on the first crash, leak, timeout or sanitizer report;
# the input that did it is kept in build-asan/fuzz-artifacts/.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

SECONDS_EACH="${QZ_FUZZ_SECONDS:-60}"
ARTIFACTS="$ROOT/build-asan/fuzz-artifacts"

shopt -s nullglob
targets=(build-asan/bin/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "10-fuzz: no fuzz targets in build-asan/bin (configure with clang and -DQZ_BUILD_FUZZ=ON)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$ARTIFACTS"

for target in "${targets[@]}"; do
  name="$(basename "$target")"
  corpus="$work/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  echo "== fuzz $name for ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$target" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$ARTIFACTS/$name-" -print_final_stats=1 "${dirs[@]}" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    echo "10-fuzz: $name failed; inputs kept in $ARTIFACTS" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$work/$name.log" || true
done
echo "== fuzz: all ${#targets[@]} targets ran clean"
