#!/usr/bin/env python3
"""CPU of the background fill: `xdl run` from an empty cache package to a
complete client (its progress line drawn on a terminal), for clients of
many small files served by nginx on loopback, beside curl fetching the same
files from the same nginx with --parallel-max 5. Prints CPU per file of
both, their ratio, and how CPU per file grows with the number of files.

    python3 bench/fill_bench.py [--counts 2000,20000] [--low 1024]
        [--high 65536] [--repeat 1]
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import KIB, e2elib


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--counts", default="2000,20000", help="file counts, comma-separated")
    ap.add_argument("--low", type=int, default=1 * KIB, help="smallest file, bytes")
    ap.add_argument("--high", type=int, default=64 * KIB, help="largest file, bytes")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each, the one of least CPU is kept")
    args = ap.parse_args()
    counts = sorted(int(c) for c in args.counts.split(",") if c)

    benchlib.build(("xdl",))
    results = []
    with benchlib.Servers("fill") as servers:
        work = servers.work
        # One full client of the largest count; the smaller ones are the
        # first files of it (hard links).
        www = os.path.join(work, "www")
        paths, _ = benchlib.make_small_files(os.path.join(www, "all"), counts[-1], args.low, args.high)
        servers.start(www)
        for count in counts:
            full = os.path.join(www, "n%d" % count)
            for rel in paths[:count]:
                os.makedirs(os.path.dirname(os.path.join(full, rel)), exist_ok=True)
                os.link(os.path.join(www, "all", rel), os.path.join(full, rel))
            benchlib.open_to_nginx(www)
            total_bytes = benchlib.folder_bytes(full)
            index = os.path.join(work, "n%d.idx" % count)
            e2elib.build_index(full, index)
            file_url = servers.file_url("n%d" % count)
            urls = [benchlib.quote_url(file_url, p) for p in paths[:count]]
            best_x = best_c = None
            for _ in range(args.repeat):
                x, c = benchlib.fill_beside_curl(servers, full, file_url, urls, parallel=5, index=index)
                if best_x is None or x.cpu < best_x.cpu:
                    best_x = x
                if best_c is None or c.cpu < best_c.cpu:
                    best_c = c
            results.append((count, total_bytes, best_x, best_c))
            print("%d files: xdl run %.2f s CPU in %.1f s, curl %.2f s CPU in %.1f s" %
                  (count, best_x.cpu, best_x.wall, best_c.cpu, best_c.wall))
            sys.stdout.flush()

    rows = []
    for count, total_bytes, x, c in results:
        xpf = x.cpu / count * 1000
        cpf = c.cpu / count * 1000
        rows.append((count, "%.1f" % (total_bytes / 1e6), "%.2f" % x.cpu, "%.1f" % x.wall, "%.3f" % xpf,
                     "%.2f" % c.cpu, "%.1f" % c.wall, "%.3f" % cpf, "%.2f" % benchlib.ratio(xpf, cpf)))
    benchlib.print_table("Background fill CPU, files of %d to %d bytes, nginx on loopback" % (args.low, args.high),
                         ["files", "MB", "xdl CPU s", "xdl wall s", "xdl CPU ms/file", "curl CPU s", "curl wall s",
                          "curl CPU ms/file", "xdl / curl per file"], rows)
    if len(results) >= 2:
        (n0, _, x0, c0), (n1, _, x1, c1) = results[0], results[-1]
        grow_x = (x1.cpu / n1) / (x0.cpu / n0)
        grow_c = (c1.cpu / n1) / (c0.cpu / n0)
        benchlib.print_table("CPU per file at %d files against %d" % (n1, n0),
                             ["", "xdl run", "curl"], [("per-file ratio %d/%d" % (n1, n0), "%.2f" % grow_x,
                                                        "%.2f" % grow_c)])


if __name__ == "__main__":
    main()
