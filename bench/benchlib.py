"""Pieces shared by the benchmark scripts of bench/: sample clients of many
files, nginx and the report receiver of a run with its work folder, child
processes measured with wait4 (CPU, peak RSS, wall), curl fetching a list
of files, a fill beside curl's fetch, and tables of figures beside their
peers.

Built on tests/e2e/e2elib.py (nginx on loopback, micro-client folders, the
xdl tool)."""

import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2elib  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


def build(targets=("xdl",)):
    """Configures and builds the gcc tree with the benchmarks, as the
    README's set-up does, unless XDL points at a built tool already."""
    if os.environ.get("QZ_BENCH_NO_BUILD"):
        return
    subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build"), "-DQZ_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("QZ_BENCH_JOBS", "8")
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "-j", jobs, "--target"] + list(targets),
                   check=True, stdout=subprocess.DEVNULL)


def bin_path(name):
    return os.path.join(ROOT, "build", "bin", name)


def make_small_files(folder, count, low=1 * KIB, high=64 * KIB, seed=12, prefix="data"):
    """count files of random length in [low, high], 100 to a folder.
    Returns (relative paths, total bytes)."""
    rnd = random.Random(seed)
    pool = rnd.randbytes(high + 4096)
    paths = []
    total = 0
    for i in range(count):
        rel = "%s/d%03d/f%06d.bin" % (prefix, i // 100, i)
        size = rnd.randint(low, high)
        start = rnd.randint(0, 4096)
        # A distinct header per file, so that no two bodies are alike.
        body = (b"%08d" % i) + pool[start:start + size - 8] if size >= 8 else pool[:size]
        e2elib.write_file(os.path.join(folder, rel), body)
        paths.append(rel)
        total += size
    return paths, total


def make_big_file(path, size):
    """A file of size random bytes, written in pieces of 16 MiB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        left = size
        while left:
            piece = src.read(min(left, 16 * MIB))
            dst.write(piece)
            left -= len(piece)


def folder_bytes(folder):
    total = 0
    for base, _, files in os.walk(folder):
        for name in files:
            total += os.path.getsize(os.path.join(base, name))
    return total


def write_ini(folder, file_url, report_url, extra=""):
    with open(os.path.join(folder, "downloader.ini"), "w") as f:
        f.write("[Downloader]\nFileUrlPrefix=%s\nReoprtUrl=%s\n%s" % (file_url, report_url, extra))


def micro_client(folder, full_folder, file_url, report_url, extra="", index=None):
    """A micro-client folder; the index is built once and copied when index
    names a built one."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    target = os.path.join(folder, "package_net.idx")
    if index:
        shutil.copyfile(index, target)
    else:
        e2elib.build_index(full_folder, target)
    write_ini(folder, file_url, report_url, extra)
    with open(os.path.join(folder, "version.cfg"), "w") as f:
        f.write("[version]\nVersionNum=1.0.0\n")
    return target


class Measured:
    """What wait4 tells of a finished child: wall seconds, CPU seconds (user
    and system, its waited-for children included); and its peak RSS in
    KiB, from GNU time."""

    def __init__(self, status, wall, rusage, stdout, stderr, maxrss_kib):
        self.status = status
        self.wall = wall
        self.user = rusage.ru_utime
        self.sys = rusage.ru_stime
        self.cpu = rusage.ru_utime + rusage.ru_stime
        self.maxrss_kib = maxrss_kib
        self.stdout = stdout
        self.stderr = stderr


def run_measured(args, cwd=None, timeout=3600, stdout_path=None, terminal=False):
    """Runs args to its end and measures it; kills it after timeout.
    terminal=True gives it a terminal as stderr (so that `xdl run` draws
    its progress line), whose output is read and dropped."""
    import pty
    import threading
    out = open(stdout_path or os.devnull, "wb")
    import tempfile
    scratch = cwd or tempfile.gettempdir()
    err_path = os.path.join(scratch, ".bench-stderr-%d" % os.getpid())
    err = open(err_path, "wb")
    drain = None
    if terminal:
        master, slave = pty.openpty()

        def drain_terminal():
            try:
                while os.read(master, 65536):
                    pass
            except OSError:
                pass
        drain = threading.Thread(target=drain_terminal, daemon=True)
        drain.start()
    # The peak RSS that wait4 gives a child of ours starts from ours at the
    # fork; GNU time's child starts from that small program's.
    time_path = os.path.join(scratch, ".bench-time-%d" % os.getpid())
    args = [GNU_TIME, "-o", time_path, "-f", "%M"] + list(args)
    start = time.monotonic()
    # A group of its own, so that a kill reaches what GNU time runs too.
    proc = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=slave if terminal else err, start_new_session=True)
    if terminal:
        os.close(slave)
    deadline = start + timeout
    killed = False
    try:
        while True:
            pid, status, rusage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline and not killed:
                os.killpg(proc.pid, signal.SIGKILL)
                killed = True
            time.sleep(0.005)
    except BaseException:
        # Interrupted (a signal, the caller's time limit): the child goes too.
        os.killpg(proc.pid, signal.SIGKILL)
        os.waitpid(proc.pid, 0)
        raise
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if terminal:
        drain.join(5)
        os.close(master)
    out.close()
    err.close()
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    os.remove(err_path)
    maxrss = 0
    try:
        with open(time_path) as f:
            maxrss = int(f.read().split()[-1])
        os.remove(time_path)
    except (OSError, ValueError, IndexError):
        pass
    stdout = ""
    if stdout_path and os.path.getsize(stdout_path) < 1 * MIB:
        with open(stdout_path, "rb") as f:
            stdout = f.read().decode("utf-8", "replace")
    return Measured(proc.returncode, wall, rusage, stdout, stderr, maxrss)


def xdl_run(folder, extra_args=(), prefix=(), timeout=3600, command="run"):
    """`xdl run` (or another command) in a micro-client folder, measured,
    with its progress line drawn on a terminal."""
    log = os.path.join(folder, ".xdl-run.out")
    m = run_measured(list(prefix) + [e2elib.xdl_path(), command] + list(extra_args), cwd=folder,
                     timeout=timeout, stdout_path=log, terminal=True)
    return m


def curl_config(path, urls_and_outputs):
    with open(path, "w") as f:
        for url, output in urls_and_outputs:
            f.write('url = "%s"\noutput = "%s"\n' % (url, output))


def curl_fetch(urls, out_folder, parallel=5, keepalive=True, prefix=(), timeout=3600):
    """curl fetching every URL into out_folder, parallel transfers at a
    time, over kept-alive connections (one curl --parallel); or with
    keepalive=False one curl per file (xargs -P), so that each file pays a
    new connection. curl's --no-keepalive only turns off TCP keep-alive
    probes, and "Connection: close" under --parallel adds a pause of its
    own of about 100 ms per file."""
    if os.path.exists(out_folder):
        shutil.rmtree(out_folder)
    os.makedirs(out_folder)
    outputs = [os.path.join(out_folder, "%06d" % i) for i in range(len(urls))]
    config = out_folder.rstrip("/") + ".curl"
    if keepalive:
        curl_config(config, zip(urls, outputs))
        args = list(prefix) + ["curl", "-s", "-S", "-f", "--parallel", "--parallel-max", str(parallel), "-K", config]
    else:
        with open(config, "w") as f:
            for url, output in zip(urls, outputs):
                f.write("%s %s\n" % (output, url))
        args = list(prefix) + ["xargs", "-a", config, "-P", str(parallel), "-n", "2", "curl", "-s", "-S", "-f", "-o"]
    m = run_measured(args, timeout=timeout)
    os.remove(config)
    return m


def quote_url(base, rel):
    import urllib.parse
    return base + urllib.parse.quote(rel)


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("inf")


def print_table(title, header, rows):
    """A Markdown table, so that it can be pasted into docs/benchmarks.md."""
    print()
    print("### " + title)
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    sys.stdout.flush()


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def work_folder(name):
    """A fresh folder under QZ_BENCH_DIR or the system's temporary folder,
    readable by nginx's workers."""
    import tempfile
    base = os.environ.get("QZ_BENCH_DIR") or tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix="qz-%s-" % name, dir=base)
    os.chmod(folder, 0o755)
    return folder


def open_to_nginx(folder):
    """Every folder under folder (and it) readable by nginx's workers."""
    for base, _, _ in os.walk(folder):
        os.chmod(base, 0o755)


class Servers:
    """nginx serving www under /mini/ and a report receiver, both on
    loopback, with a work folder of their own; `with` stops both and
    removes the work folder, however the run ends."""

    def __init__(self, name):
        self.work = work_folder(name)
        self.nginx = None
        self.reports = None

    def start(self, www):
        self.nginx = e2elib.Nginx(www, self.work)
        self.reports = e2elib.ReportReceiver()
        self.report_url = "http://127.0.0.1:%d%s" % (self.reports.port, e2elib.REPORT_PATH)

    def file_url(self, folder=""):
        """The URL prefix of www/<folder>/ (of www itself when empty)."""
        return "http://127.0.0.1:%d%s%s" % (self.nginx.port, e2elib.URL_PREFIX, folder + "/" if folder else "")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.nginx:
            self.nginx.stop()
        if self.reports:
            self.reports.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def fill_beside_curl(servers, full, file_url, urls, parallel, index=None, what=""):
    """`xdl run` filling a new micro client of full from file_url, then curl
    fetching urls from the same server with parallel transfers; exits on a
    failure of either. Returns their (xdl, curl) measurements."""
    client = os.path.join(servers.work, "client")
    micro_client(client, full, file_url, servers.report_url, index=index)
    x = xdl_run(client, ["--timeout", "3600"])
    if x.status != 0:
        sys.exit("xdl run%s failed (%d): %s" % (what, x.status, x.stderr[-800:]))
    shutil.rmtree(client)
    out = os.path.join(servers.work, "curl-out")
    c = curl_fetch(urls, out, parallel=parallel)
    if c.status != 0:
        sys.exit("curl%s failed (%d): %s" % (what, c.status, c.stderr[-800:]))
    shutil.rmtree(out)
    return x, c
