#!/usr/bin/env python3
"""Peak memory of `xdl run` fetching one large file from nginx on loopback,
against the same run of a client of one tiny file (the empty run), and the
whole job's CPU beside curl writing the same file to disk. Peak RSS and
CPU come from wait4.

Sizes that do not fit on the disk of the work folder (the server's copy,
the package and curl's copy, with a margin) are skipped with a note.

    python3 bench/memory_bench.py [--sizes-mib 256,2048]
"""

import argparse
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import MIB, e2elib


def fetch(servers, name):
    """(xdl, curl) measurements of fetching www/<name>/file.bin."""
    full = os.path.join(servers.work, "www", name)
    file_url = servers.file_url(name)
    return benchlib.fill_beside_curl(servers, full, file_url, [file_url + "file.bin"], parallel=1,
                                     what=" of " + name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes-mib", default="256,2048", help="file sizes in MiB, comma-separated")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes_mib.split(",") if s]

    benchlib.build(("xdl",))
    rows = []
    with benchlib.Servers("memory") as servers:
        work = servers.work
        www = os.path.join(work, "www")
        e2elib.write_file(os.path.join(www, "empty", "file.bin"), b"x")
        benchlib.open_to_nginx(work)
        servers.start(www)
        ex, ec = fetch(servers, "empty")
        rows.append(("1 byte (empty run)", "%.1f" % (ex.maxrss_kib / 1024), "-", "%.1f" % (ec.maxrss_kib / 1024),
                     "%.2f" % ex.cpu, "%.2f" % ec.cpu, "-", "%.1f" % ex.wall, "%.1f" % ec.wall))
        for mib in sizes:
            size = mib * MIB
            need = 3 * size + 512 * MIB
            if benchlib.free_bytes(work) < need:
                print("skipped %d MiB: %.1f GB free in %s, %.1f GB needed" %
                      (mib, benchlib.free_bytes(work) / 1e9, work, need / 1e9))
                continue
            name = "s%d" % mib
            benchlib.make_big_file(os.path.join(www, name, "file.bin"), size)
            os.chmod(os.path.join(www, name), 0o755)
            x, c = fetch(servers, name)
            shutil.rmtree(os.path.join(www, name))
            rows.append(("%d MiB" % mib, "%.1f" % (x.maxrss_kib / 1024),
                         "%.1f" % ((x.maxrss_kib - ex.maxrss_kib) / 1024), "%.1f" % (c.maxrss_kib / 1024),
                         "%.2f" % x.cpu, "%.2f" % c.cpu, "%.2f" % benchlib.ratio(x.cpu, c.cpu),
                         "%.1f" % x.wall, "%.1f" % c.wall))
            print("%d MiB: xdl run peak %.1f MiB, %.2f s CPU; curl peak %.1f MiB, %.2f s CPU" %
                  (mib, x.maxrss_kib / 1024, x.cpu, c.maxrss_kib / 1024, c.cpu))
            sys.stdout.flush()

    benchlib.print_table("Peak RSS and CPU of fetching one file, nginx on loopback",
                         ["file", "xdl run peak RSS MiB", "above the empty run MiB", "curl peak RSS MiB",
                          "xdl CPU s", "curl CPU s", "xdl / curl CPU", "xdl wall s", "curl wall s"], rows)


if __name__ == "__main__":
    main()
