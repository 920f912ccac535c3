#!/usr/bin/env python3
"""Requests that a file which fails for good costs the file server, counted
from nginx's access log on loopback, per minute:

  walk:   `xdl run` of a client whose index holds a file the server does not
          have (404), with idle download on, so the completion walk meets it;
  poll:   a game polling the reader of that file every 50 ms (`xdl cat`,
          idle download off);
  crc:    the same poll of a file whose body does not match the CRC32 of
          the index (bytes downloaded counted too).

Each beside its peer in the same run: the requests of a file that is there
(one each), and for the polls the number of polls. Reports that reached
the report server are counted too. Runs are short (--seconds) and scaled
to a minute; a client that backs off for 30 s or more needs --seconds 120
or longer for exact figures.

    python3 bench/miss_requests_bench.py [--seconds 20] [--files 20]
        [--only walk|poll]
"""

import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import KIB, e2elib

MISSING = "gone/missing0.bin"
MORE_MISSING = ["gone/missing%d.bin" % i for i in range(1, 5)]
CORRUPT = "bad/corrupt.bin"


def count(requests, rels):
    wanted = set(e2elib.URL_PREFIX + rel for rel in rels)
    hits = [r for r in requests if r[0] in wanted]
    return len(hits), sum(r[2] for r in hits)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=20, help="length of each run")
    ap.add_argument("--files", type=int, default=20, help="files that are there")
    ap.add_argument("--only", choices=("walk", "poll"), help="run only these cases")
    args = ap.parse_args()

    benchlib.build(("xdl",))
    rows = []
    with benchlib.Servers("missreq") as servers:
        work = servers.work
        full = os.path.join(work, "full")
        paths, _ = benchlib.make_small_files(full, args.files, 1 * KIB, 16 * KIB)
        e2elib.write_file(os.path.join(full, MISSING), os.urandom(4 * KIB))
        index = os.path.join(work, "one_missing.idx")
        e2elib.build_index(full, index)
        for rel in MORE_MISSING:
            e2elib.write_file(os.path.join(full, rel), os.urandom(4 * KIB))
        index5 = os.path.join(work, "five_missing.idx")
        e2elib.build_index(full, index5)
        e2elib.write_file(os.path.join(full, CORRUPT), os.urandom(64 * KIB))
        index_crc = os.path.join(work, "corrupt.idx")
        e2elib.build_index(full, index_crc)
        # After the indexes: files gone, one changed under its CRC32.
        for rel in [MISSING] + MORE_MISSING:
            os.remove(os.path.join(full, rel))
        e2elib.write_file(os.path.join(full, CORRUPT), os.urandom(64 * KIB))
        benchlib.open_to_nginx(work)
        servers.start(full)
        server, reports = servers.nginx, servers.reports
        file_url, report_url = servers.file_url(), servers.report_url
        scale = 60.0 / args.seconds

        cases = (
            ("walk: xdl run, one 404 file", "run", [], 1, [MISSING], index),
            ("walk: xdl run, five 404 files (per file)", "run", [], 1, [MISSING] + MORE_MISSING, index5),
            ("poll: reader every 50 ms, 404 file", "cat", [MISSING], 0, [MISSING], index),
            ("poll: reader every 50 ms, wrong CRC32", "cat", [CORRUPT], 0, [CORRUPT], index_crc),
        )
        for label, command, extra, idle, targets, case_index in cases:
            if args.only and not label.startswith(args.only):
                continue
            client = os.path.join(work, "client")
            benchlib.micro_client(client, full, file_url, report_url, extra="EnableIdleDownload=%d\n" % idle,
                                  index=case_index)
            before = len(server.requests())
            reports_before = len(reports.reports())
            m = benchlib.xdl_run(client, extra + ["--timeout", str(args.seconds)], command=command,
                                 timeout=args.seconds + 60)
            time.sleep(0.5)
            log = server.requests()[before:]
            n_target, bytes_target = count(log, targets)
            n_target /= len(targets)
            bytes_target /= len(targets)
            others = [r for r in log if r[0] not in set(e2elib.URL_PREFIX + t for t in targets)]
            n_reports = len(reports.reports()) - reports_before
            polls = m.wall * 1000 / 50 if command == "cat" else None
            good = len(others) / max(1, len(set(r[0] for r in others))) if others else None
            peer = ("%.0f polls/min" % (polls * 60 / m.wall)) if polls else (
                "%.2f requests per present file" % good if good else "-")
            vs = ("%.2f requests per poll" % (n_target / polls)) if polls else (
                "%.0fx a present file" % (n_target / good) if good else "-")
            rows.append((label, "%.1f" % m.wall, "%g" % n_target, "%.0f" % (n_target * scale),
                         "%.1f" % (bytes_target * scale / 1e6), "%.0f" % (n_reports * scale), peer, vs))
            print("%s: %g requests in %.1f s (exit %d)" % (label, n_target, m.wall, m.status))
            sys.stdout.flush()
            shutil.rmtree(client)

    benchlib.print_table("Requests for a file that fails for good, nginx on loopback, %d s runs scaled to a minute"
                         % args.seconds,
                         ["case", "run s", "requests", "requests/min", "MB/min of it", "reports/min", "peer",
                          "against the peer"], rows)


if __name__ == "__main__":
    main()
