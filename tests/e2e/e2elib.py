"""Pieces of the end-to-end runs: a sample full client, a file server on
loopback (nginx, or Python's http.server; one of its own that honours
ranges and cuts bodies), a report receiver, micro-client
folders and the xdl tool."""

import hashlib
import http.server
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
URL_PREFIX = "/mini/"
REPORT_PATH = "/http_error_report/index.php"


def xdl_path():
    return os.environ.get("XDL", os.path.join(ROOT, "build", "bin", "xdl"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------ full client

SAMPLE_FOLDERS = [
    "data",
    "data/maps",
    "data/maps/town hall",
    "data/sound",
    "data/sound/背景音乐",
    "textures/Élan",
    "textures/ui",
    "scripts",
]


def make_full_client(folder, file_count=300, big_files=1, seed=7, size_range=(0, 24 * 1024)):
    """Writes a sample client: nested folders, names with spaces and with
    non-ASCII letters, big_files files of more than 1 MiB. Returns the
    relative paths (with "/")."""
    rnd = random.Random(seed)
    paths = []
    for i in range(file_count):
        sub = SAMPLE_FOLDERS[i % len(SAMPLE_FOLDERS)]
        kind = i % 5
        if kind == 0:
            name = "file %03d.dat" % i
        elif kind == 1:
            name = "物品_%03d.txt" % i
        elif kind == 2:
            name = "niño-%03d.cfg" % i
        else:
            name = "f%03d.bin" % i
        paths.append(sub + "/" + name)
    for i in range(big_files):
        paths.append("data/big %d.pak" % i)
    for i, rel in enumerate(paths):
        if rel.startswith("data/big "):
            size = 1024 * 1024 + 4096 + 777 * i
        else:
            size = rnd.randint(*size_range)
        write_file(os.path.join(folder, rel), rnd.randbytes(size))
    return paths


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def client_files(folder):
    """Relative paths of every file under folder."""
    out = []
    for base, _, files in os.walk(folder):
        for name in files:
            out.append(os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/"))
    return sorted(out)


def crc_of(path):
    with open(path, "rb") as f:
        return zlib.crc32(f.read()) & 0xFFFFFFFF


# ------------------------------------------------------------ xdl tool

def xdl(*args, cwd=None, timeout=600, env=None, check=True):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([xdl_path()] + list(args), cwd=cwd, timeout=timeout, env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and proc.returncode != 0:
        raise RuntimeError("xdl %s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                       proc.stderr.decode("utf-8", "replace")))
    return proc


def build_index(full_folder, index_path, stamp=None):
    args = ["index", "build", full_folder, "-o", index_path]
    if stamp is not None:
        args += ["--stamp", str(stamp)]
    xdl(*args)


def make_micro_client(folder, full_folder, file_port, report_port, version="1.0.7", extra_ini=""):
    """A micro-client folder: the index of the full client, downloader.ini
    pointing at the two servers, version.cfg."""
    os.makedirs(folder, exist_ok=True)
    build_index(full_folder, os.path.join(folder, "package_net.idx"))
    with open(os.path.join(folder, "downloader.ini"), "w") as f:
        f.write("[Downloader]\n")
        f.write("FileUrlPrefix=http://127.0.0.1:%d%s\n" % (file_port, URL_PREFIX))
        f.write("ReoprtUrl=http://127.0.0.1:%d%s\n" % (report_port, REPORT_PATH))
        f.write(extra_ini)
    if version is not None:
        with open(os.path.join(folder, "version.cfg"), "w") as f:
            f.write("[version]\nVersionNum=%s\n" % version)


# ------------------------------------------------------------ file servers

def nginx_conf_head(workdir, access_log, log_format):
    """The head of an nginx configuration up to the http block's servers:
    one worker in the foreground, its files under workdir, the access log
    in log_format."""
    user = "user root;\n" if os.geteuid() == 0 else ""
    return f"""{user}worker_processes 1;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format plain '{log_format}';
    access_log {access_log} plain;
    client_body_temp_path {workdir}/body;
    proxy_temp_path {workdir}/proxy;
    fastcgi_temp_path {workdir}/fastcgi;
    uwsgi_temp_path {workdir}/uwsgi;
    scgi_temp_path {workdir}/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 5;"""


class Nginx:
    """nginx on loopback with a configuration of its own in a temporary
    folder; serves full_folder under /mini/ and logs every request."""

    def __init__(self, full_folder, workdir):
        self.workdir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.workdir, "logs"), exist_ok=True)
        self.port = free_port()
        self.access_log = os.path.join(self.workdir, "logs", "access.log")
        conf = nginx_conf_head(self.workdir, self.access_log, "$request_uri $status $body_bytes_sent") + f"""
    server {{
        listen 127.0.0.1:{self.port};
        location {URL_PREFIX} {{ alias "{os.path.abspath(full_folder)}/"; }}
    }}
}}
"""
        self.conf = os.path.join(self.workdir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", self.workdir, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(self.port, self.proc)

    def requests(self):
        """[(path, status, bytes)] in order, paths decoded to text."""
        out = []
        if not os.path.exists(self.access_log):
            return out
        with open(self.access_log, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                parts = line.rsplit(" ", 2)
                if len(parts) == 3:
                    out.append((urllib.parse.unquote(parts[0]), int(parts[1]), int(parts[2])))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stderr:
            self.proc.stderr.close()


def _served_path(root, path):
    """The file under root that a request's path under /mini/ names."""
    path = urllib.parse.urlsplit(path).path
    if not path.startswith(URL_PREFIX):
        return os.path.join(root, "\0missing")
    rel = urllib.parse.unquote(path[len(URL_PREFIX):])
    return os.path.join(root, *[p for p in rel.split("/") if p not in ("", ".", "..")])


class _FileHandler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        return _served_path(self.server.root, path)

    def log_message(self, fmt, *args):
        pass


class PythonFileServer:
    """Python's http.server on loopback, serving full_folder under /mini/."""

    def __init__(self, full_folder):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _FileHandler)
        self.server.root = os.path.abspath(full_folder)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A client that stops reading does not hold the thread for ever.
    timeout = 60
    SLICE = 64 << 20

    def do_GET(self):
        srv = self.server
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        start = None
        value = self.headers.get("Range")
        if value is not None:
            match = re.fullmatch(r"bytes=(\d+)-", value.strip())
            start = int(match.group(1)) if match else -1
        try:
            f = open(_served_path(srv.root, self.path), "rb")
        except (OSError, ValueError):  # ValueError: a path outside /mini/
            self._head(404, 0)
            srv.record(path, start, 404, 0)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            if start is not None and not 0 <= start < size:
                self._head(416, 0, [("Content-Range", "bytes */%d" % size)])
                srv.record(path, start, 416, 0)
                return
            first = start or 0
            if start is None:
                self._head(200, size)
            else:
                self._head(206, size - first, [("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))])
            count = size - first
            cut = srv.take_cut(count)
            if cut is not None:
                count = cut
            sent = 0
            try:
                # sendfile: the body never passes through Python.
                while sent < count:
                    sent += self.connection.sendfile(f, first + sent, min(self.SLICE, count - sent))
            except OSError:
                self.close_connection = True
            srv.record(path, start, 206 if start is not None else 200, sent, cut=cut is not None)
            if cut is not None:
                self.close_connection = True

    def _head(self, status, length, fields=()):
        self.send_response_only(status)
        self.send_header("Content-Length", str(length))
        for name, value in fields:
            self.send_header(name, value)
        self.end_headers()

    def flush_headers(self):
        # Headers count among the bytes sent.
        self.server.count(sum(len(b) for b in getattr(self, "_headers_buffer", [])))
        super().flush_headers()

    def log_message(self, fmt, *args):
        pass


class RangeFileServer:
    """Python's http.server on loopback, serving full_folder under /mini/
    over HTTP/1.1 with kept connections. It honours "Range: bytes=N-" (206
    with Content-Range), sends bodies by sendfile, and can cut: the first
    `cuts` bodies longer than cut_after bytes end after cut_after of them
    with the connection closed. requests() gives (path, range start or
    None, status, body bytes sent, cut) of each request; sent, every byte
    sent, headers included."""

    def __init__(self, full_folder, cut_after=0, cuts=0):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RangeHandler)
        self.server.daemon_threads = True
        self.server.root = os.path.abspath(full_folder)
        lock = threading.Lock()
        log = []
        state = {"sent": 0, "cuts": cuts}

        def count(n):
            with lock:
                state["sent"] += n

        def take_cut(length):
            with lock:
                if state["cuts"] > 0 and length > cut_after:
                    state["cuts"] -= 1
                    return cut_after
            return None

        def record(path, start, status, body, cut=False):
            with lock:
                state["sent"] += body
                log.append((path, start, status, body, cut))

        self.server.count, self.server.take_cut, self.server.record = count, take_cut, record
        self._lock, self._log, self._state = lock, log, state
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests(self):
        with self._lock:
            return list(self._log)

    @property
    def sent(self):
        with self._lock:
            return self._state["sent"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_file_server(full_folder, workdir, prefer_nginx=True):
    if prefer_nginx and shutil.which("nginx"):
        return Nginx(full_folder, workdir), "nginx"
    return PythonFileServer(full_folder), "python3 http.server"


def wait_listening(port, proc=None, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited: %s" % proc.stderr.read().decode("utf-8", "replace"))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


# ------------------------------------------------------------ reports

class _ReportHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with self.server.lock:
            self.server.reports.append((time.time(), self.path))
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, fmt, *args):
        pass


class ReportReceiver:
    """Takes the error reports on loopback and keeps (time, raw path and
    query) of each."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ReportHandler)
        self.server.daemon_threads = True
        self.server.lock = threading.Lock()
        self.server.reports = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reports(self):
        with self.server.lock:
            return list(self.server.reports)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ------------------------------------------------------------ the package

def package_listing(micro_folder):
    """{path: size} of what the saved package holds, by `xdl pack list`."""
    proc = xdl("pack", "list", os.path.join(micro_folder, "package.idx"), check=False)
    if proc.returncode != 0:
        raise RuntimeError("xdl pack list failed: %s" % proc.stderr.decode("utf-8", "replace"))
    out = {}
    for line in proc.stdout.decode("utf-8", "surrogateescape").splitlines():
        fields = line.split("\t", 2)
        if len(fields) == 3 and fields[1].isdigit():
            out[fields[2]] = int(fields[1])
    return out


def verify_package(micro_folder, index_path):
    """(checked, ok, missing, outdated, corrupt, text) of `xdl pack verify`."""
    proc = xdl("pack", "verify", os.path.join(micro_folder, "package.idx"), index_path, check=False)
    text = proc.stdout.decode("utf-8", "replace")
    last = text.strip().splitlines()[-1] if text.strip() else ""
    numbers = [int(w) for w in last.replace(",", " ").split() if w.isdigit()]
    if len(numbers) != 5:
        raise RuntimeError("unexpected xdl pack verify output: %r %s" % (text, proc.stderr))
    return tuple(numbers) + (text,)


def package_file(micro_folder, rel):
    proc = xdl("pack", "cat", os.path.join(micro_folder, "package.idx"), rel, check=False)
    if proc.returncode != 0:
        return None
    return proc.stdout


def sha(data):
    return hashlib.sha256(data).hexdigest()
