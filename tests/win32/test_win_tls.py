"""https through Schannel under Wine: xdl.exe of the Windows tree against
nginx with TLS on loopback, with the test CA added to the Wine prefix's
"ROOT" store of the current user by add_root.exe (and taken out again).
A full client completes; a self-signed certificate and one for another
name are refused with their log lines, and nothing is stored."""

import os
import shutil
import tempfile
import unittest

import winlib
from winlib import e2elib, tlslib
from test_e2e import XdlRun


class WinTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = winlib.TrustedTestCa("qz-win-pki-")
        cls.pki = cls.ca.pki

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qz-win-tls-", dir=winlib.BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.full = os.path.join(self.work, "full")
        self.micro = os.path.join(self.work, "micro")

    def start(self, file_count, kind, big_files=0):
        self.paths = e2elib.make_full_client(self.full, file_count, big_files=big_files, seed=5)
        self.nginx = tlslib.TlsNginx(self.full, self.work, self.pki)
        self.addCleanup(self.nginx.stop)
        self.receiver = e2elib.ReportReceiver()
        self.addCleanup(self.receiver.stop)
        e2elib.make_micro_client(self.micro, self.full, 0, 0)
        self.index = os.path.join(self.work, "index.idx")
        shutil.copyfile(os.path.join(self.micro, "package_net.idx"), self.index)
        # By name: the name is what the system's check matches.
        self.port = self.nginx.ports[kind]
        with open(os.path.join(self.micro, "downloader.ini"), "w") as f:
            f.write("[Downloader]\nFileUrlPrefix=https://localhost:%d/mini/\nReoprtUrl=http://127.0.0.1:%d%s\n"
                    % (self.port, self.receiver.port, e2elib.REPORT_PATH))

    def run_xdl(self, seconds):
        self.log = os.path.join(self.work, "run.log")
        return XdlRun(self.micro, self.log, ["--timeout", str(seconds)])

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_a_full_client_completes_over_https(self):
        self.start(30, "good", big_files=1)
        run = self.run_xdl(180)
        self.assertEqual(run.status, 0, "%r\n%s" % (run, self.log_text()[-3000:]))
        checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(self.micro, self.index)
        self.assertEqual((ok, missing, outdated, corrupt), (len(self.paths), 0, 0, 0), text)
        self.assertEqual(sorted(r[2] for r in self.nginx.requests("good")),
                         sorted(e2elib.URL_PREFIX + rel for rel in self.paths))

    def assert_refused(self, kind, reason):
        self.start(2, kind)
        run = self.run_xdl(20)
        self.assertEqual(run.status, 3, run)
        text = self.log_text()
        for rel in self.paths:
            line = "TLS localhost:%d %s: %s" % (self.port, reason, rel)
            self.assertEqual(text.count(line), 5, "%s\n%r" % (text[-3000:], run))
        self.assertFalse(os.path.exists(os.path.join(self.micro, "package.idx")) and
                         e2elib.package_listing(self.micro))

    def test_a_self_signed_certificate_is_refused(self):
        self.assert_refused("self_signed", "untrusted root")

    def test_a_certificate_for_another_name_is_refused(self):
        self.assert_refused("wrong_name", "wrong name")


if __name__ == "__main__":
    unittest.main()
