#!/usr/bin/env bash
# A quick run of each benchmark script at tiny sizes, so that they keep
# working; the figures mean nothing at these sizes (docs/benchmarks.md has
# the real runs). The delayed-link and dead-address ones need root (and
# vde2, nftables).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
qz_install_packages scripts/apt/base.list scripts/apt/http.list scripts/apt/bench.list
[ -x build/bin/xdl ] && [ -x build/bin/miss_to_read_bench ] && [ -x build/bin/big_body_bench ] || qz_build build -DQZ_WERROR=ON -DQZ_BUILD_BENCH=ON
export QZ_BENCH_NO_BUILD=1
timeout 60 python3 bench/fill_bench.py --counts 20,40
timeout 60 python3 bench/miss_requests_bench.py --seconds 2 --files 3
timeout 60 python3 bench/memory_bench.py --sizes-mib 4
timeout 60 python3 bench/worker_bench.py --counts 20,40 --misses 2 --fill-files 1 --big-mib 16 --repeat 1
timeout 60 python3 bench/resume_bench.py --mib 8
timeout 60 python3 bench/tls_bench.py --mib 4 --repeat 1
timeout 60 build/bin/package_bench --benchmark_filter='Save/stored:1000/' --benchmark_counters_tabular=true
timeout 120 build/bin/compact_bench --benchmark_counters_tabular=true
if [ "$(id -u)" -eq 0 ]; then
  timeout 60 python3 bench/dualstack_bench.py --files 10 --misses 2 --repeat 1 --time-limit 50
  timeout 120 python3 bench/link_bench.py --rtt 10 --files 10 --big 1 --misses 2 --warmup-ms 100 --time-limit 100
else
  echo "link_bench: skipped (needs root for its network namespaces)"
fi
