#!/usr/bin/env python3
"""One large body over https on loopback: CPU (user + system, from wait4)
and wall of `xdl run` fetching it into a new micro client, beside `curl -o`
fetching it to disk from the same nginx, in the same run.

nginx and the test CA come from tests/e2e/tlslib.py (the CA trusted through
SSL_CERT_FILE; curl gets it with --cacert). The good server is pinned to one
TLS 1.3 cipher suite, so that both clients use it; the script checks that
curl negotiated it. The two clients take turns, --repeat times each.

    python3 bench/tls_bench.py [--mib 256] [--repeat 3]
        [--cipher TLS_AES_128_GCM_SHA256]
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import MIB, e2elib

import tlslib  # noqa: E402  (tests/e2e is on the path through benchlib)


def curl_cipher(url, ca):
    """The protocol and cipher curl reports for one small request."""
    proc = subprocess.run(["curl", "-s", "-v", "-o", "/dev/null", "-r", "0-0", "--cacert", ca, url],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    for line in proc.stderr.decode("utf-8", "replace").splitlines():
        if "SSL connection using" in line:
            return line.split("SSL connection using", 1)[1].strip()
    sys.exit("curl over TLS failed: %s" % proc.stderr.decode("utf-8", "replace")[-500:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=int, default=256, help="body size in MiB")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each client")
    ap.add_argument("--cipher", default="TLS_AES_128_GCM_SHA256", help="the TLS 1.3 suite nginx offers")
    args = ap.parse_args()

    benchlib.build(("xdl",))
    work = benchlib.work_folder("tls")
    size = args.mib * MIB
    if benchlib.free_bytes(work) < 3 * size + 256 * MIB:
        sys.exit("tls_bench: not enough room in %s for %d MiB three times" % (work, args.mib))
    nginx = reports = None
    try:
        www = os.path.join(work, "www")
        benchlib.make_big_file(os.path.join(www, "file.bin"), size)
        benchlib.open_to_nginx(work)
        pki = tlslib.TestPki(os.path.join(work, "pki"))
        os.environ["SSL_CERT_FILE"] = pki.ca
        nginx = tlslib.TlsNginx(www, work, pki, good_extra="        ssl_protocols TLSv1.3;\n"
                                "        ssl_conf_command Ciphersuites %s;" % args.cipher)
        reports = e2elib.ReportReceiver()
        base = "https://127.0.0.1:%d%s" % (nginx.ports["good"], e2elib.URL_PREFIX)
        url = base + "file.bin"
        negotiated = curl_cipher(url, pki.ca)
        if args.cipher not in negotiated:
            sys.exit("curl negotiated %s, not %s" % (negotiated, args.cipher))
        print("== %d MiB over https on loopback, %s" % (args.mib, negotiated))
        index = os.path.join(work, "file.idx")
        e2elib.build_index(www, index)
        report_url = "http://127.0.0.1:%d%s" % (reports.port, e2elib.REPORT_PATH)
        client = os.path.join(work, "client")
        out = os.path.join(work, "curl.bin")
        xs, cs = [], []
        for i in range(args.repeat):
            # Turns alternate, so that neither always runs on a warmer cache.
            for who in (("xdl", "curl") if i % 2 == 0 else ("curl", "xdl")):
                if who == "xdl":
                    benchlib.micro_client(client, www, base, report_url, index=index)
                    m = benchlib.xdl_run(client, ["--timeout", "3600"])
                    if m.status != 0:
                        sys.exit("xdl run failed (%d): %s" % (m.status, m.stderr[-800:]))
                    shutil.rmtree(client)
                    xs.append(m)
                else:
                    m = benchlib.run_measured(["curl", "-s", "-S", "-f", "--cacert", pki.ca, "-o", out, url])
                    if m.status != 0 or os.path.getsize(out) != size:
                        sys.exit("curl failed (%d): %s" % (m.status, m.stderr[-800:]))
                    os.remove(out)
                    cs.append(m)
                print("  %s run %d: %.2f s CPU (%.2f user, %.2f sys), %.2f s wall" %
                      (who, i + 1, m.cpu, m.user, m.sys, m.wall))
                sys.stdout.flush()

        served = [r for r in nginx.requests("good") if r[2].endswith("/file.bin") and r[3] == 200 and r[4] == size]
        if len(served) < 2 * args.repeat:
            sys.exit("nginx served the whole body over TLS %d times, not %d" % (len(served), 2 * args.repeat))
        rows = []
        for label, pick in (("min", min), ("median", benchlib.median)):
            xc, cc = pick([m.cpu for m in xs]), pick([m.cpu for m in cs])
            xw, cw = pick([m.wall for m in xs]), pick([m.wall for m in cs])
            rows.append((label, "%.2f" % xc, "%.2f" % cc, "%.2f" % benchlib.ratio(xc, cc),
                         "%.2f" % xw, "%.2f" % cw, "%.2f" % benchlib.ratio(xw, cw)))
        benchlib.print_table("%d MiB over https on loopback (%s), %d runs each" % (args.mib, args.cipher,
                                                                                  args.repeat),
                             ["", "xdl CPU s", "curl CPU s", "xdl / curl CPU", "xdl wall s", "curl wall s",
                              "xdl / curl wall"], rows)
    finally:
        if reports:
            reports.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
