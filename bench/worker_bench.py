#!/usr/bin/env python3
"""The worker's pace with nginx on loopback, each beside its peer in the
same run:

  restart   `xdl run` over a complete package whose index is still there
            (a client killed after its last download), for clients of N
            files of 300 bytes: time to completion, beside the same run
            once the index is gone (set-up and exit alone);
  ratemiss  under SetMaxDownloadSpeed(--limit) with the background fill of
            8 MiB files running, misses of 64 KiB files one after another
            (miss_to_read_bench): median and worst miss to readable, beside
            the same with idle download off;
  bigbody   a large body streamed at loopback speed beside a small miss
            (big_body_bench): the longest pass of the worker, the small
            file's miss to readable and Clear while the body streams, beside
            the same without the large body.

Each case runs --repeat times; the tables give min, median and max.

    python3 bench/worker_bench.py [--only restart|ratemiss|bigbody]
        [--counts 10000,100000] [--limit 2000000] [--misses 12]
        [--big-mib 1536] [--repeat 3]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import KIB, MIB, e2elib


def spread(values, fmt="%.1f"):
    """min / median / max of values."""
    if not values:
        return "-"
    return "%s / %s / %s" % (fmt % min(values), fmt % benchlib.median(values), fmt % max(values))


def run_gbench(program, env, bench_filter=None, timeout=1200):
    args = [benchlib.bin_path(program), "--benchmark_format=json"]
    if bench_filter:
        args.append("--benchmark_filter=" + bench_filter)
    proc = subprocess.run(args, env=dict(os.environ, **env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    data = json.loads(proc.stdout.decode())
    rows = [b for b in data["benchmarks"] if b.get("run_type") == "iteration"]
    errors = sorted(set(b.get("error_message") for b in rows if b.get("error_occurred")))
    if errors:
        print("  %s: %s" % (program, errors))
    return [b for b in rows if not b.get("error_occurred")]


# ------------------------------------------------------------------ restart

def bench_restart(servers, www, counts, repeat):
    paths, _ = benchlib.make_small_files(os.path.join(www, "all"), counts[-1], 300, 300)
    rows = []
    for count in counts:
        full = os.path.join(www, "r%d" % count)
        for rel in paths[:count]:
            os.makedirs(os.path.dirname(os.path.join(full, rel)), exist_ok=True)
            os.link(os.path.join(www, "all", rel), os.path.join(full, rel))
        benchlib.open_to_nginx(www)
        index = os.path.join(servers.work, "r%d.idx" % count)
        e2elib.build_index(full, index)
        client = os.path.join(servers.work, "restart-client")
        benchlib.micro_client(client, full, servers.file_url("r%d" % count), servers.report_url, index=index)
        fill = benchlib.xdl_run(client, ["--timeout", "1200"])
        if fill.status != 0:
            sys.exit("restart: the first fill failed (%d): %s" % (fill.status, fill.stderr[-500:]))
        restarts, empties = [], []
        for _ in range(repeat):
            shutil.copyfile(index, os.path.join(client, "package_net.idx"))
            m = benchlib.xdl_run(client, ["--timeout", "600"])
            if m.status != 0 or os.path.exists(os.path.join(client, "package_net.idx")):
                print("  restart over %d files: status %d, index %s" %
                      (count, m.status, "still there" if os.path.exists(os.path.join(client, "package_net.idx"))
                       else "gone"))
            restarts.append(m.wall * 1000)
            # The peer: the same complete client once the index is gone.
            e = benchlib.xdl_run(client, ["--timeout", "600"])
            empties.append(e.wall * 1000)
        shutil.rmtree(client)
        print("%d files: first fill %.1f s; restart %s ms; without the index %s ms" %
              (count, fill.wall, spread(restarts), spread(empties)))
        sys.stdout.flush()
        rows.append(("{:,}".format(count), "%.1f" % fill.wall, spread(restarts), spread(empties),
                     "%.2f" % benchlib.ratio(benchlib.median(restarts), benchlib.median(empties))))
    benchlib.print_table("Restart over a complete package, index still there (%d runs: min / median / max)" % repeat,
                         ["files", "first fill s", "restart to completion ms", "peer: same run, index gone ms",
                          "median / peer"], rows)


# ----------------------------------------------------------------- ratemiss

def bench_ratemiss(servers, www, limit, misses, fill_files, repeat):
    fill = os.path.join(www, "rate")
    os.makedirs(os.path.join(fill, "big"), exist_ok=True)
    first = os.path.join(fill, "big", "b000.pak")
    benchlib.make_big_file(first, 8 * MIB)
    for i in range(1, fill_files):
        os.link(first, os.path.join(fill, "big", "b%03d.pak" % i))
    names = []
    for i in range(misses):
        rel = "zz/miss%03d.bin" % i
        e2elib.write_file(os.path.join(fill, rel), os.urandom(64 * KIB))
        names.append(rel)
    benchlib.open_to_nginx(www)
    index = os.path.join(servers.work, "rate.idx")
    e2elib.build_index(fill, index)
    names_path = os.path.join(servers.work, "rate-names.txt")
    with open(names_path, "w") as f:
        f.write("\n".join(names) + "\n")
    results = {1: [], 0: []}
    for _ in range(repeat):
        for idle in (1, 0):
            client = os.path.join(servers.work, "rate-client")
            benchlib.micro_client(client, fill, servers.file_url("rate"), servers.report_url,
                                  extra="EnableIdleDownload=%d\n" % idle, index=index)
            env = dict(QZ_MISS_BENCH_FOLDER=client, QZ_MISS_BENCH_NAMES=names_path,
                       QZ_MISS_BENCH_SIZE=str(64 * KIB), QZ_MISS_BENCH_WARMUP_MS="3000" if idle else "200",
                       QZ_MISS_BENCH_REPETITIONS=str(misses), QZ_MISS_BENCH_MAX_SPEED=str(limit))
            times = [b["real_time"] for b in run_gbench("miss_to_read_bench", env)]
            shutil.rmtree(client)
            results[idle].append(times)
            print("  idle %d: median %.1f ms, max %.1f ms of %d" %
                  (idle, benchlib.median(times), max(times) if times else float("nan"), len(times)))
            sys.stdout.flush()
    alone = 64 * KIB / limit * 1000
    rows = []
    for idle, label in ((1, "fill of 8 MiB files running"), (0, "idle download off")):
        medians = [benchlib.median(t) for t in results[idle] if t]
        worsts = [max(t) for t in results[idle] if t]
        rows.append((label, spread(medians), spread(worsts), "%.1f" % alone))
    m_fill = benchlib.median([benchlib.median(t) for t in results[1] if t])
    m_off = benchlib.median([benchlib.median(t) for t in results[0] if t])
    w_fill = benchlib.median([max(t) for t in results[1] if t])
    w_off = benchlib.median([max(t) for t in results[0] if t])
    benchlib.print_table("Misses of 64 KiB under SetMaxDownloadSpeed(%d), %d misses a run, %d runs "
                         "(min / median / max over runs)" % (limit, misses, repeat),
                         ["case", "median miss ms", "worst miss ms", "64 KiB at the limit ms"], rows)
    print("\nfill / idle off: median %.2f, worst %.2f; aim: worst <= %.0f ms (2x %.1f + 20)" %
          (benchlib.ratio(m_fill, m_off), benchlib.ratio(w_fill, w_off), 2 * alone + 20, alone))


# ------------------------------------------------------------------ bigbody

def bench_bigbody(servers, www, big_mib, repeat):
    full = os.path.join(www, "bigbody")
    big_rel, small_rel = "big/big.pak", "zz/small.bin"
    if benchlib.free_bytes(servers.work) < 3 * big_mib * MIB:
        big_mib = max(64, benchlib.free_bytes(servers.work) // (3 * MIB) - 256)
        print("  not enough disk: the large body is %d MiB" % big_mib)
    benchlib.make_big_file(os.path.join(full, big_rel), big_mib * MIB)
    e2elib.write_file(os.path.join(full, small_rel), os.urandom(64 * KIB))
    benchlib.open_to_nginx(www)
    index = os.path.join(servers.work, "bigbody.idx")
    e2elib.build_index(full, index)
    url = servers.file_url("bigbody")
    curl = benchlib.run_measured(["curl", "-s", "-S", "-f", "-o", "/dev/null", benchlib.quote_url(url, big_rel)])
    print("  curl, the large body to /dev/null: %.2f s" % curl.wall)
    res = {}
    for _ in range(repeat):
        for big in (big_rel, ""):
            for which in ("BM_LongestPass", "BM_ClearWhileStreaming"):
                client = os.path.join(servers.work, "bigbody-client")
                benchlib.micro_client(client, full, url, servers.report_url, extra="EnableIdleDownload=0\n",
                                      index=index)
                env = dict(QZ_BIG_BENCH_FOLDER=client, QZ_BIG_BENCH_BIG=big, QZ_BIG_BENCH_SMALL=small_rel)
                for b in run_gbench("big_body_bench", env, bench_filter=which):
                    for key in ("longest_pass_ms", "miss_ms", "big_s", "clear_ms", "big_done_before_clear"):
                        if key in b:
                            res.setdefault((bool(big), which, key), []).append(b[key])
                shutil.rmtree(client)
        print("  run: %s" % {"%s %s %s" % k: "%.1f" % v[-1] for k, v in res.items()})
        sys.stdout.flush()

    def get(big, which, key):
        return res.get((big, which, key), [])

    rows = []
    for big, label in ((True, "%d MiB body streaming" % big_mib), (False, "peer: the small miss alone")):
        rows.append((label, spread(get(big, "BM_LongestPass", "longest_pass_ms")),
                     spread(get(big, "BM_LongestPass", "miss_ms")),
                     spread(get(big, "BM_ClearWhileStreaming", "miss_ms")),
                     spread(get(big, "BM_ClearWhileStreaming", "clear_ms")),
                     spread(get(big, "BM_LongestPass", "big_s"), "%.2f") if big else "-"))
    benchlib.print_table("A large body at loopback speed beside a small miss (%d runs: min / median / max)" % repeat,
                         ["case", "longest pass ms", "small miss ms (timed loop)", "small miss ms (worker)",
                          "Clear ms", "large body s (curl %.2f s)" % curl.wall], rows)
    done = get(True, "BM_ClearWhileStreaming", "big_done_before_clear")
    if any(done):
        print("\n%d of %d Clears came after the large body had ended" % (sum(1 for d in done if d), len(done)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", choices=("restart", "ratemiss", "bigbody"))
    ap.add_argument("--counts", default="10000,100000", help="restart: file counts, comma-separated")
    ap.add_argument("--limit", type=int, default=2000000, help="ratemiss: SetMaxDownloadSpeed, bytes/s")
    ap.add_argument("--misses", type=int, default=12, help="ratemiss: misses a run")
    ap.add_argument("--fill-files", type=int, default=8, help="ratemiss: 8 MiB files of the fill")
    ap.add_argument("--big-mib", type=int, default=1536, help="bigbody: size of the large body")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    counts = sorted(int(c) for c in args.counts.split(",") if c)

    benchlib.build(("xdl", "miss_to_read_bench", "big_body_bench"))
    with benchlib.Servers("worker") as servers:
        www = os.path.join(servers.work, "www")
        os.makedirs(www)
        servers.start(www)
        if args.only in (None, "restart"):
            bench_restart(servers, www, counts, args.repeat)
        if args.only in (None, "ratemiss"):
            bench_ratemiss(servers, www, args.limit, args.misses, args.fill_files, args.repeat)
        if args.only in (None, "bigbody"):
            bench_bigbody(servers, www, args.big_mib, args.repeat)


if __name__ == "__main__":
    main()
