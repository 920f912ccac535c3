"""Bytes drawn from the server per byte stored, for one large file whose
download breaks off: `xdl run` beside `curl -C -`, both through the same
counting proxy in front of nginx on loopback.

Two cases: every connection cut after a quarter of the file (the first
three cuts; later connections are left whole), and the client killed
(SIGKILL) once half of the file has been sent, then started again. curl
is run again with `-C -` after each cut or kill, as a launcher would."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import MIB

import e2elib


class CountingProxy:
    """Forwards loopback connections to a port and counts the bytes that
    come back; cuts a connection once it has passed cut_after bytes, for
    the first `cuts` such connections."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sent = 0
        self.cut_after = 0
        self.cuts = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self, cut_after=0, cuts=0):
        with self.lock:
            self.sent = 0
            self.cut_after = cut_after
            self.cuts = cuts

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pipe, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, True), daemon=True).start()

    def _pipe(self, src, dst, counted):
        passed = 0
        try:
            while True:
                data = src.recv(256 * 1024)
                if not data:
                    break
                cut = False
                if counted:
                    with self.lock:
                        if self.cuts and self.cut_after and passed + len(data) >= self.cut_after:
                            data = data[:self.cut_after - passed]
                            self.cuts -= 1
                            cut = True
                        self.sent += len(data)
                    passed += len(data)
                dst.sendall(data)
                if cut:
                    break
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def stop(self):
        self.stopped = True
        self.listener.close()


def kill_when_sent(proxy, proc, at):
    while proc.poll() is None and proxy.sent < at:
        time.sleep(0.002)
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    proc.wait()


def xdl_case(servers, proxy, full, index, size, kill_at):
    client = os.path.join(servers.work, "client")
    url = "http://127.0.0.1:%d%s" % (proxy.port, e2elib.URL_PREFIX)
    benchlib.micro_client(client, full, url, servers.report_url, index=index)
    runs = 0
    if kill_at:
        proc = subprocess.Popen([e2elib.xdl_path(), "run", "--timeout", "3600"], cwd=client,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kill_when_sent(proxy, proc, kill_at)
        runs += 1
    m = benchlib.xdl_run(client, ["--timeout", "3600"])
    runs += 1
    if m.status != 0:
        sys.exit("xdl run failed (%d): %s" % (m.status, m.stderr[-800:]))
    shutil.rmtree(client)
    return proxy.sent, runs


def curl_case(servers, proxy, size, kill_at):
    out = os.path.join(servers.work, "curl-body.bin")
    if os.path.exists(out):
        os.remove(out)
    url = "http://127.0.0.1:%d%sbig/body.bin" % (proxy.port, e2elib.URL_PREFIX)
    args = ["curl", "-s", "-C", "-", "-o", out, url]
    runs = 0
    if kill_at:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kill_when_sent(proxy, proc, kill_at)
        runs += 1
    for _ in range(20):
        runs += 1
        if subprocess.run(args).returncode == 0:
            break
    if os.path.getsize(out) != size:
        sys.exit("curl got %d bytes of %d" % (os.path.getsize(out), size))
    os.remove(out)
    return proxy.sent, runs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=int, default=256, help="size of the file, MiB")
    args = ap.parse_args()
    size = args.mib * MIB

    benchlib.build(("xdl",))
    rows = []
    with benchlib.Servers("resume") as servers:
        www = os.path.join(servers.work, "www")
        full = os.path.join(www, "full")
        benchlib.make_big_file(os.path.join(full, "big", "body.bin"), size)
        benchlib.open_to_nginx(www)
        index = os.path.join(servers.work, "full.idx")
        e2elib.build_index(full, index)
        servers.start(full)
        proxy = CountingProxy(servers.nginx.port)
        try:
            cases = [("cut every 25%", size // 4, 3, 0), ("killed at 50%, restarted", 0, 0, size // 2)]
            for name, cut_after, cuts, kill_at in cases:
                proxy.reset(cut_after, cuts)
                x_sent, x_runs = xdl_case(servers, proxy, full, index, size, kill_at)
                if proxy.cuts:
                    sys.exit("xdl run was cut %d times of %d" % (cuts - proxy.cuts, cuts))
                proxy.reset(cut_after, cuts)
                c_sent, c_runs = curl_case(servers, proxy, size, kill_at)
                print("%s: xdl %.3fx in %d runs, curl -C - %.3fx in %d runs" %
                      (name, x_sent / size, x_runs, c_sent / size, c_runs))
                sys.stdout.flush()
                rows.append((name, "%.3f" % (x_sent / size), x_runs, "%.3f" % (c_sent / size), c_runs))
        finally:
            proxy.stop()
    benchlib.print_table("Bytes drawn from the server per byte stored, one %d MiB file, nginx on loopback" % args.mib,
                         ["case", "xdl run", "xdl runs", "curl -C -", "curl runs"], rows)


if __name__ == "__main__":
    main()
