#!/usr/bin/env python3
"""Peak memory of `xdl run` fetching one large file from nginx on loopback,
against the same run of a client of one 1-byte file (the empty run), and
the whole job's CPU beside curl writing the same file to disk. Peak RSS and
CPU (user + system) come from GNU time (the package "time"). Work folders go to QZ_BENCH_DIR or the
system's temporary folder and are removed at the end.

    python3 bench/large_file_bench.py [--sizes-mib 256,2048] [--xdl build/bin/xdl]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2elib  # noqa: E402

MIB = 1024 * 1024


def measure(args, cwd=None):
    """(peak RSS MiB, CPU s, wall s) of one child process, through GNU time:
    a child forked from this interpreter would count its memory too."""
    report = tempfile.mktemp(prefix="qz-time-")
    proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S %e", "-o", report] + args, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                         proc.stderr.decode("utf-8", "replace")[-800:]))
    with open(report) as f:
        kib, user, system, wall = f.read().split()[-4:]
    os.remove(report)
    return int(kib) / 1024.0, float(user) + float(system), float(wall)


def make_file(path, size):
    """Bytes that differ from piece to piece, written quickly."""
    block = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(MIB))
    with open(path, "wb") as f:
        for n in range(size // MIB):
            f.write(n.to_bytes(8, "little") + block[8:])
        f.write(block[: size % MIB])


def fetch(xdl, work, server, reports, name):
    """(xdl, curl) measurements of fetching www/<name>/file.bin."""
    full = os.path.join(work, "www", name)
    client = os.path.join(work, "client")
    e2elib.make_micro_client(client, full, server.port, reports.port)
    with open(os.path.join(client, "downloader.ini"), "w") as f:
        f.write("[Downloader]\nFileUrlPrefix=http://127.0.0.1:%d/mini/%s/\nReoprtUrl=http://127.0.0.1:%d%s\n" %
                (server.port, name, reports.port, e2elib.REPORT_PATH))
    x = measure([xdl, "run", "--timeout", "3600"], cwd=client)
    shutil.rmtree(client)
    out = os.path.join(work, "curl.out")
    c = measure(["curl", "-s", "-o", out, "http://127.0.0.1:%d/mini/%s/file.bin" % (server.port, name)])
    os.remove(out)
    return x, c


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes-mib", default="256,2048")
    ap.add_argument("--xdl", default=os.path.join(ROOT, "build", "bin", "xdl"))
    args = ap.parse_args()
    args.xdl = os.path.abspath(args.xdl)
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time (/usr/bin/time, the package \"time\") is needed")
    os.environ["XDL"] = os.path.abspath(args.xdl)
    work = tempfile.mkdtemp(prefix="qz-large-file-", dir=os.environ.get("QZ_BENCH_DIR"))
    os.chmod(work, 0o755)
    server = reports = None
    rows = []
    try:
        www = os.path.join(work, "www")
        e2elib.write_file(os.path.join(www, "empty", "file.bin"), b"x")
        server = e2elib.Nginx(www, work)
        reports = e2elib.ReportReceiver()
        ex, ec = fetch(args.xdl, work, server, reports, "empty")
        rows.append(("1 byte (empty run)", ex, ec, None))
        for mib in [int(s) for s in args.sizes_mib.split(",") if s]:
            need = 3 * mib * MIB + 512 * MIB
            if shutil.disk_usage(work).free < need:
                print("skipped %d MiB: not enough free space in %s" % (mib, work))
                continue
            folder = os.path.join(www, "s%d" % mib)
            os.makedirs(folder)
            make_file(os.path.join(folder, "file.bin"), mib * MIB)
            for base, _, _ in os.walk(www):
                os.chmod(base, 0o755)
            x, c = fetch(args.xdl, work, server, reports, "s%d" % mib)
            shutil.rmtree(folder)
            rows.append(("%d MiB" % mib, x, c, ex))
    finally:
        if server:
            server.stop()
        if reports:
            reports.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("| file | `xdl run` peak RSS MiB | above the empty run MiB | curl peak RSS MiB | `xdl run` CPU s |"
          " curl CPU s | xdl / curl CPU | `xdl run` wall s | curl wall s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, x, c, empty in rows:
        above = "%.1f" % (x[0] - empty[0]) if empty else "-"
        ratio = "%.2f" % (x[1] / c[1]) if empty and c[1] > 0 else "-"
        print("| %s | %.1f | %s | %.1f | %.2f | %.2f | %s | %.1f | %.1f |" %
              (label, x[0], above, c[0], x[1], c[1], ratio, x[2], c[2]))


if __name__ == "__main__":
    main()
