#!/usr/bin/env python3
"""A name whose first address is dead, beside a name with the live address
alone and beside curl on the same names.

In a network and mount namespace of its own (`unshare -n -m`): two
addresses on lo, an nftables rule that drops SYNs to the first
(10.200.0.1), nginx on the second (10.200.0.2), and a private /etc/hosts
bound over the real one:

    10.200.0.1 dual.test      (dead: its SYNs are dropped)
    10.200.0.2 dual.test
    10.200.0.2 live.test

For each name: (a) miss to readable of 64 KiB files (miss_to_read_bench,
idle download off, a new process each run, so that its first miss looks
the name up and connects anew), median, maximum and the first miss;
beside curl fetching the same files, a new process and connection each;
(b) the fill of --files files of 1 to 64 KiB (`xdl run` from empty), beside
curl --parallel-max 5. curl gets --connect-timeout 4: it gives the first of
two addresses of a family half its connect timeout (150 s of the default
300 s), so that a new connection through dual.test costs it 2 s.

Needs root, iproute2, nftables, nginx and curl; skips cleanly otherwise.
Everything ends with the namespace, after --time-limit seconds at most.

    python3 bench/dualstack_bench.py [--files 300] [--misses 20] [--repeat 3]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import benchlib  # noqa: E402
from benchlib import KIB, e2elib

DEAD_IP = "10.200.0.1"
LIVE_IP = "10.200.0.2"
PORT = 8080
INNER = "QZ_DUALSTACK_BENCH_INNER"


def run(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                    proc.stderr.decode("utf-8", "replace").strip()))
    return proc.stdout.decode()


def set_up_namespace(work):
    run(["ip", "link", "set", "lo", "up"])
    run(["ip", "addr", "add", DEAD_IP + "/32", "dev", "lo"])
    run(["ip", "addr", "add", LIVE_IP + "/32", "dev", "lo"])
    rules = os.path.join(work, "dead.nft")
    with open(rules, "w") as f:
        f.write("table inet qzdead {\n  chain input {\n    type filter hook input priority 0;\n"
                "    ip daddr %s tcp flags & (syn | ack) == syn drop\n  }\n}\n" % DEAD_IP)
    run(["nft", "-f", rules])
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n%s dual.test\n%s dual.test\n%s live.test\n" % (DEAD_IP, LIVE_IP, LIVE_IP))
    run(["mount", "--bind", hosts, "/etc/hosts"])
    order = [line.split()[0] for line in run(["getent", "ahostsv4", "dual.test"]).splitlines()
             if line.split()[1:2] == ["STREAM"]]
    print("dual.test resolves to %s" % ", ".join(order))
    if not order or order[0] != DEAD_IP:
        sys.exit("dualstack_bench: the dead address is not the first of dual.test")


def start_nginx(work, www):
    nd = os.path.join(work, "nginx")
    os.makedirs(os.path.join(nd, "logs"), exist_ok=True)
    conf = f"""user root;
worker_processes 1;
daemon off;
pid {nd}/nginx.pid;
error_log {nd}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {nd}/body;
    proxy_temp_path {nd}/proxy;
    fastcgi_temp_path {nd}/fastcgi;
    uwsgi_temp_path {nd}/uwsgi;
    scgi_temp_path {nd}/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 65;
    keepalive_requests 100000;
    server {{
        listen {LIVE_IP}:{PORT};
        root "{www}";
    }}
}}
"""
    path = os.path.join(nd, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", nd, "-c", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if curl_total("live.test", "/") is not None:
            return proc
        time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def curl_total(name, path):
    """Seconds of one curl on a new connection; None when it failed."""
    proc = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{http_code}", "--connect-timeout",
                           "4", "--max-time", "20", "http://%s:%d%s" % (name, PORT, path)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    fields = proc.stdout.decode().split()
    if len(fields) != 2 or fields[1] == "000":
        return None
    return float(fields[0])


def misses(work, www, index, name, miss_names, names_path, report_url):
    client = os.path.join(work, "miss-client")
    benchlib.micro_client(client, os.path.join(www, "dual"), "http://%s:%d/dual/" % (name, PORT), report_url,
                          extra="EnableIdleDownload=0\n", index=index)
    env = dict(os.environ, QZ_MISS_BENCH_FOLDER=client, QZ_MISS_BENCH_NAMES=names_path,
               QZ_MISS_BENCH_SIZE=str(64 * KIB), QZ_MISS_BENCH_WARMUP_MS="200",
               QZ_MISS_BENCH_REPETITIONS=str(len(miss_names)))
    proc = subprocess.run([benchlib.bin_path("miss_to_read_bench"), "--benchmark_format=json"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    shutil.rmtree(client)
    rows = [b for b in json.loads(proc.stdout.decode())["benchmarks"] if b.get("run_type") == "iteration"]
    errors = sorted(set(b.get("error_message") for b in rows if b.get("error_occurred")))
    if errors:
        print("  miss bench errors (%s): %s" % (name, errors))
    return [b["real_time"] for b in rows if not b.get("error_occurred")]


def fill(work, www, index, name, report_url):
    client = os.path.join(work, "fill-client")
    benchlib.micro_client(client, os.path.join(www, "dual"), "http://%s:%d/dual/" % (name, PORT), report_url,
                          index=index)
    m = benchlib.xdl_run(client, ["--timeout", "300"], timeout=320)
    if m.status != 0:
        print("  xdl run through %s ended with %d" % (name, m.status))
    shutil.rmtree(client)
    return m


def inner(args):
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("dualstack_bench: time limit reached"))
    signal.alarm(args.time_limit)
    work = benchlib.work_folder("dualstack")
    nginx = reports = None
    try:
        set_up_namespace(work)
        www = os.path.join(work, "www")
        paths, _ = benchlib.make_small_files(os.path.join(www, "dual"), args.files, prefix="data")
        miss_names = []
        for i in range(args.misses):
            rel = "zz/miss%03d.bin" % i
            e2elib.write_file(os.path.join(www, "dual", rel), os.urandom(64 * KIB))
            miss_names.append(rel)
        benchlib.open_to_nginx(work)
        index = os.path.join(work, "dual.idx")
        e2elib.build_index(os.path.join(www, "dual"), index)
        names_path = os.path.join(work, "names.txt")
        with open(names_path, "w") as f:
            f.write("\n".join(miss_names) + "\n")
        # curl --parallel reads its connect timeout from here.
        with open(os.path.join(work, ".curlrc"), "w") as f:
            f.write("connect-timeout = 4\n")
        nginx = start_nginx(work, www)
        reports = e2elib.ReportReceiver()
        report_url = "http://127.0.0.1:%d%s" % (reports.port, e2elib.REPORT_PATH)

        res = {}
        for _ in range(args.repeat):
            for name in ("dual.test", "live.test"):
                t = misses(work, www, index, name, miss_names, names_path, report_url)
                res.setdefault((name, "miss"), []).append(t)
                c = [curl_total(name, "/dual/" + n) for n in miss_names]
                res.setdefault((name, "curl"), []).append([x * 1000 for x in c if x is not None])
                m = fill(work, www, index, name, report_url)
                res.setdefault((name, "fill"), []).append(m.wall)
                urls = [benchlib.quote_url("http://%s:%d/dual/" % (name, PORT), p) for p in paths]
                cf = benchlib.curl_fetch(urls, os.path.join(work, "curl-out"), parallel=5,
                                         prefix=["env", "CURL_HOME=" + work], timeout=300)
                shutil.rmtree(os.path.join(work, "curl-out"), ignore_errors=True)
                res.setdefault((name, "curlfill"), []).append(cf.wall if cf.status == 0 else float("nan"))
                print("  %s: miss median %.1f max %.1f first %.1f ms; curl median %.1f ms; fill %.2f s, curl %.2f s" %
                      (name, benchlib.median(t), max(t), t[0], benchlib.median(res[(name, "curl")][-1]),
                       m.wall, cf.wall))
                sys.stdout.flush()

        def over_runs(name, what, pick):
            return [pick(t) for t in res[(name, what)] if t]

        sp = lambda v, f="%.1f": "%s / %s" % (f % min(v), f % benchlib.median(v)) if v else "-"  # noqa: E731
        rows = []
        for name in ("dual.test", "live.test"):
            label = "dead address first" if name == "dual.test" else "live address alone"
            rows.append(("downloader, %s (%s)" % (name, label),
                         sp(over_runs(name, "miss", lambda t: t[0])),
                         sp(over_runs(name, "miss", benchlib.median)),
                         sp(over_runs(name, "miss", max)),
                         sp(res[(name, "fill")], "%.2f")))
            rows.append(("curl, %s, a new connection each / --parallel-max 5" % name,
                         sp(over_runs(name, "curl", lambda t: t[0])),
                         sp(over_runs(name, "curl", benchlib.median)),
                         sp(over_runs(name, "curl", max)),
                         sp(res[(name, "curlfill")], "%.2f")))
        benchlib.print_table("A name whose first address is dead, %d misses of 64 KiB and a fill of %d files "
                             "(%d runs: min / median over runs)" % (args.misses, args.files + args.misses,
                                                                     args.repeat),
                             ["who", "first miss ms", "median miss ms", "worst miss ms", "fill wall s"], rows)
        d = benchlib.median(over_runs("dual.test", "miss", max))
        live = benchlib.median(over_runs("live.test", "miss", max))
        fd, fl = benchlib.median(res[("dual.test", "fill")]), benchlib.median(res[("live.test", "fill")])
        print("\nworst miss, dead first minus live alone: %.1f ms; fill: %.2f s (%.2fx); aim: within 300 ms" %
              (d - live, fd - fl, benchlib.ratio(fd, fl)))
    finally:
        signal.alarm(0)
        if nginx and nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        if reports:
            reports.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--misses", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--time-limit", type=int, default=1200, help="seconds for the whole run")
    args = ap.parse_args()
    if os.environ.get(INNER):
        inner(args)
        return
    if os.geteuid() != 0:
        print("dualstack_bench: skipped (needs root for its namespaces)")
        return
    for tool in ("unshare", "ip", "nft", "nginx", "curl", "getent", "mount"):
        if not shutil.which(tool):
            print("dualstack_bench: skipped (%s is missing)" % tool)
            return
    benchlib.build(("xdl", "miss_to_read_bench"))
    env = dict(os.environ, **{INNER: "1", "QZ_BENCH_NO_BUILD": "1"})
    # The namespaces end with the child: nothing is left behind.
    proc = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env=env, timeout=args.time_limit + 60)
    sys.exit(proc.returncode)


if __name__ == "__main__":
    main()
