"""What the Windows tests share: the Windows tree, Wine, xdl.exe for
e2elib's helpers, a test CA trusted in the Wine prefix's store, and one
micro client that a game's program under Wine drives to completion against
nginx on loopback, over http or https."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2elib  # noqa: E402
import tlslib  # noqa: E402

BUILD = os.environ.get("QZ_WIN_BUILD", os.path.join(ROOT, "build-win"))
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")
# xdl.exe for e2elib's helpers.
os.environ["XDL"] = os.path.join(HERE, "xdl-wine.sh")
os.environ.setdefault("QZ_WINEPREFIX", os.path.join(BUILD, "wineprefix"))
ADD_ROOT = os.path.join(BUILD, "bin", "add_root.exe")


def add_root(action, pem):
    """add_root.exe "add" or "remove" pem in the current user's ROOT store;
    (exit code, stderr)."""
    proc = subprocess.run([WINE_RUN, ADD_ROOT, action, pem], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


class TrustedTestCa:
    """tlslib's test CA and certificates in a folder of the build, the CA
    trusted in the Wine prefix's current-user ROOT store until remove()."""

    def __init__(self, prefix):
        self.folder = tempfile.mkdtemp(prefix=prefix, dir=BUILD)
        self.pki = tlslib.TestPki(self.folder)
        status, text = add_root("add", self.pki.ca)
        if status != 0:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise RuntimeError("add_root.exe add failed: " + text)

    def remove(self):
        add_root("remove", self.pki.ca)
        shutil.rmtree(self.folder, ignore_errors=True)


class HostRun:
    """A finished run: the full client's files, the folders, and the lines
    the program printed before "complete"."""

    def __init__(self, paths, full, micro, index_copy, lines, reports, server):
        self.paths = paths
        self.full = full
        self.micro = micro
        self.index_copy = index_copy
        self.lines = lines
        self.reports = reports
        self.server = server


def run_host(test, work, host, seed, pki=None):
    """Serves a full client of 40 files from work, runs host ("120": its
    time limit in seconds) in a micro client of it and checks that it ends
    with "complete". With pki (tlslib.TestPki, its CA trusted), the files
    come over https from the good server of tlslib.TlsNginx."""
    full = os.path.join(work, "full")
    paths = e2elib.make_full_client(full, file_count=40, big_files=1, seed=seed)
    if pki is None:
        server, kind = e2elib.start_file_server(full, work)
        port = server.port
    else:
        server, kind = tlslib.TlsNginx(full, work, pki), "nginx with TLS"
        port = server.ports["good"]
    test.addCleanup(server.stop)
    reports = e2elib.ReportReceiver()
    test.addCleanup(reports.stop)

    micro = os.path.join(work, "micro")
    e2elib.make_micro_client(micro, full, port, reports.port)
    if pki is not None:
        # By name: the name is what the system's check matches.
        with open(os.path.join(micro, "downloader.ini"), "w") as f:
            f.write("[Downloader]\nFileUrlPrefix=https://localhost:%d%s\nReoprtUrl=http://127.0.0.1:%d%s\n"
                    % (port, e2elib.URL_PREFIX, reports.port, e2elib.REPORT_PATH))
    # Completion deletes the index file; verification needs a copy.
    index_copy = os.path.join(work, "package_net.idx")
    shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)

    proc = subprocess.run([WINE_RUN, host, "120"], cwd=micro, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)
    text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    test.assertEqual(proc.returncode, 0, "%s failed (%s):\n%s\n%s" % (
        os.path.basename(host), kind, text, proc.stderr.decode("utf-8", "replace")))
    lines = text.splitlines()
    test.assertEqual(lines[-1], "complete")
    return HostRun(paths, full, micro, index_copy, lines[:-1], reports, server)


def check_complete_client(test, run):
    """The micro client became the complete one: its cache package holds
    every file, and nothing was reported."""
    test.assertTrue(os.path.exists(os.path.join(run.micro, "miniclient.ini")))
    test.assertFalse(os.path.exists(os.path.join(run.micro, "package_net.idx")))
    checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(run.micro, run.index_copy)
    count = len(run.paths)
    test.assertEqual((checked, ok, missing, outdated, corrupt), (count, count, 0, 0, 0), text)
    test.assertEqual(run.reports.reports(), [])
