#!/usr/bin/env python3
"""The downloader over a delayed link, beside curl on the same link.

Two network namespaces, each with a tap of its own vde_switch (--hub),
joined by wirefilter (-d: both directions delayed, -b: bandwidth); nginx in
one, the downloader and curl in the other. For each round trip asked for:

  (a) miss to readable of a 64 KiB file while the background fill runs
      (and with idle download off), median and maximum of N misses, beside
      curl fetching the same files over a new connection each;
  (b) the background fill (`xdl run` from empty to complete) of F files of
      1 to 64 KiB and B of 4 MiB: wall, CPU, files/s, MB/s, beside curl
      --parallel-max 5, --parallel-max 2 with kept-alive connections, and
      two at a time with a new curl (and connection) per file.

With --https, nginx serves over TLS with a certificate of the test CA of
tests/e2e/tlslib.py (trusted through SSL_CERT_FILE, and curl's
CURL_CA_BUNDLE), and curl's misses and per-file fetches pay a new TLS handshake each.

Needs root (namespaces), vde2, iproute2, nginx and curl
(scripts/apt/bench.list). The namespaces, switches and wirefilter are made
and removed by the script; everything ends after --time-limit seconds.

    python3 bench/link_bench.py [--rtt 30,150] [--bandwidth 6250000]
        [--files 2000] [--big 5] [--misses 20] [--only miss|fill] [--https]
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
from benchlib import KIB, MIB, e2elib

import tlslib  # noqa: E402  (tests/e2e is on the path through benchlib)

SERVER_IP = "10.199.0.1"
CLIENT_IP = "10.199.0.2"
PORT = 8080
MISS_COUNT_MAX = 100
SCHEME = "http"
# (cert, key) of the server's name when serving over TLS.
SERVER_CERT = None


def base_url(path=""):
    return "%s://%s:%d/%s" % (SCHEME, SERVER_IP, PORT, path)


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("time limit reached")


def on_term(signum, frame):
    raise KeyboardInterrupt()


def run(args, check=True, **kw):
    proc = subprocess.run(args, check=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kw)
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                    proc.stderr.decode("utf-8", "replace").strip()))
    return proc


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class Link:
    """Two namespaces joined through wirefilter; nginx in the server's."""

    def __init__(self, work, one_way_ms, bandwidth, www):
        tag = "qzb%d" % os.getpid()
        self.srv = tag + "s"
        self.cli = tag + "c"
        self.dir = os.path.join(work, "link-%d" % one_way_ms)
        os.makedirs(self.dir, exist_ok=True)
        self.pidfiles = []
        self.nginx = None
        self.namespaces = []
        try:
            self._make(one_way_ms, bandwidth, www)
        except BaseException:
            self.close()
            raise

    def _make(self, one_way_ms, bandwidth, www):
        for ns, ip, name in ((self.srv, SERVER_IP, "sw1"), (self.cli, CLIENT_IP, "sw2")):
            run(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
            pidfile = os.path.join(self.dir, name + ".pid")
            self.pidfiles.append(pidfile)
            run(["ip", "netns", "exec", ns, "vde_switch", "--hub", "-s", os.path.join(self.dir, name),
                 "-t", "qzt0", "-d", "-p", pidfile])
            for _ in range(100):
                if run(["ip", "-n", ns, "link", "show", "qzt0"], check=False).returncode == 0:
                    break
                time.sleep(0.05)
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "qzt0"])
            run(["ip", "-n", ns, "link", "set", "qzt0", "up"])
        pidfile = os.path.join(self.dir, "wirefilter.pid")
        self.pidfiles.append(pidfile)
        args = ["wirefilter", "-v", "%s:%s" % (os.path.join(self.dir, "sw1"), os.path.join(self.dir, "sw2")),
                "-d", str(one_way_ms), "--daemon", "--pidfile", pidfile]
        if bandwidth:
            args += ["-b", str(bandwidth)]
        run(args)
        self._start_nginx(www)

    def _start_nginx(self, www):
        nd = os.path.join(self.dir, "nginx")
        os.makedirs(os.path.join(nd, "logs"), exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        tls = ""
        if SERVER_CERT:
            tls = f""" ssl;
        ssl_certificate {SERVER_CERT[0]};
        ssl_certificate_key {SERVER_CERT[1]};
        ssl_protocols TLSv1.2 TLSv1.3"""
        conf = f"""{user}worker_processes 1;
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
        listen {SERVER_IP}:{PORT}{tls};
        root "{www}";
    }}
}}
"""
        path = os.path.join(nd, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.nginx = subprocess.Popen(["ip", "netns", "exec", self.srv, "nginx", "-p", nd, "-c", path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.nginx.poll() is not None:
                raise RuntimeError("nginx exited")
            if self.curl_times("/", check=False):
                return
            time.sleep(0.1)
        raise RuntimeError("nginx is not reachable across the link")

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.cli]

    def curl_times(self, path, check=True):
        """(connect, total) seconds of one curl on a new connection, from
        the downloader's side."""
        proc = subprocess.run(self.exec_prefix() + [
            "curl", "-s", "-o", "/dev/null", "-w", "%{time_connect} %{time_total} %{http_code}",
            "--max-time", "20", base_url(path.lstrip("/"))],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        fields = proc.stdout.decode().split()
        if len(fields) != 3 or fields[2] == "000":
            if check:
                raise RuntimeError("curl across the link failed: %r" % proc.stdout)
            return None
        if check and fields[2] != "200":
            raise RuntimeError("curl %s: HTTP %s" % (path, fields[2]))
        return float(fields[0]), float(fields[1])

    def close(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)
            try:
                self.nginx.wait(10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        pids = [p for p in (read_pid(f) for f in reversed(self.pidfiles)) if p]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        # They hold the taps: gone before the namespaces go.
        deadline = time.monotonic() + 5
        for pid in pids:
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.02)
        self.pidfiles = []
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.namespaces = []


def prepare(work, files, big, misses):
    www = os.path.join(work, "www")
    fill = os.path.join(www, "fill")
    miss = os.path.join(www, "miss")
    paths, _ = benchlib.make_small_files(fill, files, prefix="data")
    for i in range(big):
        benchlib.make_big_file(os.path.join(fill, "big", "b%d.pak" % i), 4 * MIB)
        paths.append("big/b%d.pak" % i)
    # The miss client: the same fill, and the files to miss, whose names
    # come last.
    shutil.copytree(fill, miss, copy_function=os.link)
    miss_names = []
    for i in range(misses):
        rel = "zz/miss%03d.bin" % i
        e2elib.write_file(os.path.join(miss, rel), os.urandom(64 * KIB))
        miss_names.append(rel)
    benchlib.open_to_nginx(www)
    return www, paths, miss_names, benchlib.folder_bytes(fill)


def measure_misses(link, work, www, miss_names, idle, warmup_ms):
    folder = os.path.join(work, "miss-client-%d" % idle)
    base = base_url("miss/")
    benchlib.micro_client(folder, os.path.join(www, "miss"), base, base_url("report"),
                          extra="EnableIdleDownload=%d\n" % idle, index=os.path.join(work, "miss.idx"))
    names = os.path.join(work, "miss-names.txt")
    with open(names, "w") as f:
        f.write("\n".join(miss_names) + "\n")
    env = dict(os.environ, QZ_MISS_BENCH_FOLDER=folder, QZ_MISS_BENCH_NAMES=names,
               QZ_MISS_BENCH_SIZE=str(64 * KIB), QZ_MISS_BENCH_WARMUP_MS=str(warmup_ms if idle else 200),
               QZ_MISS_BENCH_REPETITIONS=str(len(miss_names)))
    proc = subprocess.run(link.exec_prefix() + [benchlib.bin_path("miss_to_read_bench"), "--benchmark_format=json"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    data = json.loads(proc.stdout.decode())
    times = [b["real_time"] for b in data["benchmarks"]
             if b.get("run_type") == "iteration" and not b.get("error_occurred")]
    errors = [b.get("error_message") for b in data["benchmarks"] if b.get("error_occurred")]
    if errors:
        print("  miss bench errors: %s" % sorted(set(errors)))
    return times


def measure_fill(link, work, www, paths, total_bytes):
    rows = []
    folder = os.path.join(work, "fill-client")
    base = base_url("fill/")
    benchlib.micro_client(folder, os.path.join(www, "fill"), base, base_url("report"),
                          index=os.path.join(work, "fill.idx"))
    m = benchlib.xdl_run(folder, ["--timeout", "3000"], prefix=link.exec_prefix(), timeout=3100)
    if m.status != 0:
        print("  xdl run ended with %d: %s" % (m.status, m.stderr[-500:]))
    rows.append(("xdl run (fill from empty)", m))
    urls = [benchlib.quote_url(base, p) for p in paths]
    out = os.path.join(work, "curl-out")
    for label, parallel, keepalive in (("curl --parallel-max 5, kept alive", 5, True),
                                       ("curl --parallel-max 2, kept alive", 2, True),
                                       ("curl, 2 at a time, a new curl and connection per file", 2, False)):
        c = benchlib.curl_fetch(urls, out, parallel=parallel, keepalive=keepalive, prefix=link.exec_prefix(),
                                timeout=3000)
        if c.status != 0:
            print("  %s ended with %d: %s" % (label, c.status, c.stderr[-300:]))
        rows.append((label, c))
        shutil.rmtree(out, ignore_errors=True)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rtt", default="30,150", help="round trips in ms, comma-separated")
    ap.add_argument("--bandwidth", type=int, default=6250000, help="bytes/s each way (0: none)")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--big", type=int, default=5)
    ap.add_argument("--misses", type=int, default=20)
    ap.add_argument("--only", choices=("miss", "fill"))
    ap.add_argument("--warmup-ms", type=int, default=3000, help="fill time before the first miss")
    ap.add_argument("--time-limit", type=int, default=5400, help="seconds for the whole run")
    ap.add_argument("--https", action="store_true", help="nginx over TLS, with a test CA")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("link_bench: needs root for its network namespaces")
    for tool in ("vde_switch", "wirefilter", "ip", "nginx", "curl"):
        if not shutil.which(tool):
            sys.exit("link_bench: %s is missing (scripts/apt/bench.list)" % tool)
    args.misses = max(1, min(args.misses, MISS_COUNT_MAX))

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_term)
    signal.alarm(args.time_limit)
    benchlib.build(("xdl", "miss_to_read_bench"))
    work = benchlib.work_folder("link")
    link = None
    results = {}
    try:
        if args.https:
            global SCHEME, SERVER_CERT
            pki = tlslib.TestPki(os.path.join(work, "pki"))
            SCHEME = "https"
            SERVER_CERT = pki.leaf("link", "IP:" + SERVER_IP)
            os.environ["SSL_CERT_FILE"] = pki.ca
            os.environ["CURL_CA_BUNDLE"] = pki.ca
        www, paths, miss_names, total_bytes = prepare(work, args.files, args.big, args.misses)
        e2elib.build_index(os.path.join(www, "fill"), os.path.join(work, "fill.idx"))
        e2elib.build_index(os.path.join(www, "miss"), os.path.join(work, "miss.idx"))
        for rtt in [int(x) for x in args.rtt.split(",") if x]:
            print("== %s, round trip %d ms (wirefilter -d %d each way), bandwidth %s" %
                  (SCHEME, rtt, rtt // 2, "%d B/s" % args.bandwidth if args.bandwidth else "unlimited"))
            link = Link(work, rtt // 2, args.bandwidth, www)
            connects = [link.curl_times("/fill/" + paths[0])[0] * 1000 for _ in range(5)]
            print("  TCP connect (curl): median %.1f ms" % benchlib.median(connects))
            res = results[rtt] = {"connect": benchlib.median(connects)}
            if args.only in (None, "miss"):
                curl_ms = [link.curl_times("/miss/" + n)[1] * 1000 for n in miss_names]
                res["curl_miss"] = curl_ms
                res["miss_idle"] = measure_misses(link, work, www, miss_names, 1, args.warmup_ms)
                res["miss_noidle"] = measure_misses(link, work, www, miss_names, 0, args.warmup_ms)
                cm = benchlib.median(curl_ms)
                rows = [("curl, new connection each", "%.1f" % cm, "%.1f" % max(curl_ms), "1.00")]
                for label, key in (("miss, fill running", "miss_idle"), ("miss, idle download off", "miss_noidle")):
                    t = res[key]
                    if t:
                        rows.append((label, "%.1f" % benchlib.median(t), "%.1f" % max(t),
                                     "%.2f" % benchlib.ratio(benchlib.median(t), cm)))
                benchlib.print_table("Miss to readable, 64 KiB, %s, %d ms round trip (%d misses)" % (SCHEME, rtt, len(miss_names)),
                                     ["", "median ms", "max ms", "median / curl"], rows)
            if args.only in (None, "fill"):
                fill = measure_fill(link, work, www, paths, total_bytes)
                base_wall = fill[0][1].wall
                rows = []
                for label, m in fill:
                    rows.append((label, "%.1f" % m.wall, "%.2f" % m.cpu, "%.1f" % (len(paths) / m.wall),
                                 "%.2f" % (total_bytes / m.wall / 1e6), "%.2f" % benchlib.ratio(base_wall, m.wall)))
                benchlib.print_table("Fill of %d files (%d of 1-64 KiB, %d of 4 MiB, %.1f MB), %s, %d ms round trip" %
                                     (len(paths), args.files, args.big, total_bytes / 1e6, SCHEME, rtt),
                                     ["", "wall s", "CPU s", "files/s", "MB/s", "xdl wall / this wall"], rows)
            link.close()
            link = None
    finally:
        signal.alarm(0)
        if link:
            link.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
