"""End-to-end runs of `xdl run` over https: nginx with TLS on loopback, a
test CA made by openssl's command line and trusted through SSL_CERT_FILE.
A full client, the report server over https, kept-alive reuse, a large
streamed body, and the refusals (each with its log line, no file stored)."""

import os
import shutil
import tempfile
import unittest

import e2elib
import tlslib
from test_e2e import XdlRun, encoded

# The large body's size; QZ_TLS_BIG_MIB makes it smaller for a quick run.
BIG_MIB = int(os.environ.get("QZ_TLS_BIG_MIB", "256"))


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_folder = tempfile.mkdtemp(prefix="qzdl-pki-")
        cls.pki = tlslib.TestPki(cls.pki_folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_folder, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qzdl-tls-")
        self.full = os.path.join(self.work, "full")
        self.micro = os.path.join(self.work, "micro")
        self.servers = []
        self.runs = 0

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, file_count, report_tls=False, **client):
        self.paths = e2elib.make_full_client(self.full, file_count, **client)
        self.nginx = tlslib.TlsNginx(self.full, self.work, self.pki)
        self.servers.append(self.nginx)
        self.receiver = tlslib.TlsReportReceiver(self.pki.good) if report_tls else e2elib.ReportReceiver()
        self.servers.append(self.receiver)
        self.report_url = "%s://127.0.0.1:%d%s" % ("https" if report_tls else "http", self.receiver.port,
                                                   e2elib.REPORT_PATH)
        e2elib.make_micro_client(self.micro, self.full, 0, 0)
        self.index = os.path.join(self.work, "index.idx")
        shutil.copyfile(os.path.join(self.micro, "package_net.idx"), self.index)

    def point_at(self, file_url):
        with open(os.path.join(self.micro, "downloader.ini"), "w") as f:
            f.write("[Downloader]\nFileUrlPrefix=%s\nReoprtUrl=%s\n" % (file_url, self.report_url))

    def run_xdl(self, args, trust=True):
        self.runs += 1
        self.log = os.path.join(self.work, "run%d.log" % self.runs)
        env = {"SSL_CERT_FILE": self.pki.ca if trust else os.path.join(self.work, "no-such-roots.pem"),
               "SSL_CERT_DIR": os.path.join(self.work, "no-such-dir")}
        return XdlRun(self.micro, self.log, args, env)

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def assert_package_matches(self, paths):
        checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(self.micro, self.index)
        self.assertEqual((ok, missing, outdated, corrupt), (len(paths), 0, 0, 0), text)

    def stored(self):
        if not os.path.exists(os.path.join(self.micro, "package.idx")):
            return {}
        return e2elib.package_listing(self.micro)

    # ------------------------------------------------------------------
    def test_a_full_client_over_https_reuses_its_connections(self):
        self.start(120, big_files=1)
        self.point_at("https://127.0.0.1:%d/mini/" % self.nginx.ports["good"])
        run = self.run_xdl(["--timeout", "240"])
        self.assertEqual(run.status, 0, run)
        print("\n[tls] full client over https: %d files in %.1f s, %.2f s of processor time"
              % (len(self.paths), run.elapsed, run.cpu))
        self.assert_package_matches(self.paths)
        for rel in self.paths[:5] + self.paths[-1:]:
            with open(os.path.join(self.full, rel), "rb") as f:
                self.assertEqual(e2elib.package_file(self.micro, rel), f.read(), rel)
        served = self.nginx.requests("good")
        self.assertEqual(sorted(r[2] for r in served), sorted(e2elib.URL_PREFIX + rel for rel in self.paths))
        # Kept-alive TLS connections carry many requests each.
        connections = {r[1] for r in served}
        self.assertLessEqual(len(connections) * 4, len(served), connections)
        self.assertEqual(self.receiver.reports(), [])
        self.assertNotIn("TLS 127.0.0.1", self.log_text())

    def test_a_large_body_streams_over_https(self):
        self.paths = []
        os.makedirs(self.full)
        big = "big.pak"
        with open(os.path.join(self.full, big), "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(BIG_MIB):
                f.write(block[i:] + block[:i])
        self.nginx = tlslib.TlsNginx(self.full, self.work, self.pki)
        self.servers.append(self.nginx)
        self.receiver = e2elib.ReportReceiver()
        self.servers.append(self.receiver)
        self.report_url = "http://127.0.0.1:%d%s" % (self.receiver.port, e2elib.REPORT_PATH)
        e2elib.make_micro_client(self.micro, self.full, 0, 0)
        self.index = os.path.join(self.work, "index.idx")
        shutil.copyfile(os.path.join(self.micro, "package_net.idx"), self.index)
        self.point_at("https://127.0.0.1:%d/mini/" % self.nginx.ports["good"])
        run = self.run_xdl(["--timeout", "400"])
        self.assertEqual(run.status, 0, run)
        print("\n[tls] %d MiB over https: %.1f s, %.2f s of processor time" % (BIG_MIB, run.elapsed, run.cpu))
        self.assert_package_matches([big])
        self.assertEqual([r[3] for r in self.nginx.requests("good")], [200])

    def test_a_redirect_from_http_to_https_is_followed(self):
        self.start(6, big_files=0)
        self.point_at("http://127.0.0.1:%d/to-tls/" % self.nginx.ports["plain"])
        run = self.run_xdl(["--timeout", "60"])
        self.assertEqual(run.status, 0, run)
        self.assert_package_matches(self.paths)
        self.assertEqual(len(self.nginx.requests("good")), len(self.paths))

    def test_the_report_server_over_https_takes_the_report(self):
        self.start(8, report_tls=True, big_files=0)
        gone = self.paths[3]
        os.remove(os.path.join(self.full, gone))
        self.point_at("https://127.0.0.1:%d/mini/" % self.nginx.ports["good"])
        run = self.run_xdl(["--timeout", "12"])
        self.assertEqual(run.status, 3, run)
        reports = self.receiver.reports()
        self.assertEqual(len(reports), 1, reports)
        self.assertTrue(reports[0][1].endswith("FileName:" + encoded(gone) + "+Reason:RespondCode%3a404"), reports)

    # ------------------------------------------------------------------ refusals
    def assert_refused(self, file_url, line, reason, trust=True):
        """Every file fails; each attempt leaves its line; nothing stored; the
        report names the reason."""
        self.start(3, big_files=0)
        self.point_at(file_url % self.nginx.ports)
        run = self.run_xdl(["--timeout", "12"], trust=trust)
        self.assertEqual(run.status, 3, run)
        text = self.log_text()
        for rel in self.paths:
            self.assertEqual(text.count(line % dict(self.nginx.ports, file=rel)), 5, (rel, text[-3000:]))
        self.assertEqual(self.stored(), {})
        reports = self.receiver.reports()
        self.assertGreaterEqual(len(reports), 1, reports)
        if reason:
            self.assertIn("+Reason:RespondCode%3a0%09TLS%3a" + reason.replace(" ", "%20"), reports[0][1])
        return text

    def test_a_self_signed_certificate_is_refused(self):
        self.assert_refused("https://127.0.0.1:%(self_signed)d/mini/",
                            "TLS 127.0.0.1:%(self_signed)d untrusted root: %(file)s", "untrusted root")

    def test_a_server_whose_root_the_system_does_not_trust_is_refused(self):
        self.assert_refused("https://127.0.0.1:%(good)d/mini/",
                            "TLS 127.0.0.1:%(good)d untrusted root: %(file)s", "untrusted root", trust=False)

    def test_a_certificate_for_another_name_is_refused(self):
        self.assert_refused("https://127.0.0.1:%(wrong_name)d/mini/",
                            "TLS 127.0.0.1:%(wrong_name)d wrong name: %(file)s", "wrong name")

    def test_a_certificate_for_another_host_name_is_refused(self):
        # "localhost" is named by the good certificate; 127.0.0.1's is not.
        self.assert_refused("https://localhost:%(wrong_name)d/mini/",
                            "TLS localhost:%(wrong_name)d wrong name: %(file)s", "wrong name")

    def test_an_expired_certificate_is_refused(self):
        self.assert_refused("https://127.0.0.1:%(expired)d/mini/",
                            "TLS 127.0.0.1:%(expired)d expired: %(file)s", "expired")

    def test_a_server_of_tls_1_0_only_is_refused(self):
        text = self.assert_refused("https://127.0.0.1:%(tls10)d/mini/",
                                   "TLS 127.0.0.1:%(tls10)d handshake failure: %(file)s", "handshake failure")
        self.assertTrue(tlslib.speaks_tls10(self.nginx.ports["tls10"]), text[-2000:])

    def test_a_redirect_from_https_to_http_is_refused(self):
        self.start(3, big_files=0)
        self.point_at("https://127.0.0.1:%d/to-plain/" % self.nginx.ports["good"])
        run = self.run_xdl(["--timeout", "12"])
        self.assertEqual(run.status, 3, run)
        text = self.log_text()
        for rel in self.paths:
            target = "http://127.0.0.1:%d/to-plain/%s" % (self.nginx.ports["plain"], encoded(rel))
            self.assertEqual(text.count("Redirect from https to http refused: " + target), 5, text[-3000:])
        self.assertEqual(self.nginx.requests("plain"), [])
        self.assertEqual(self.stored(), {})

    def test_a_connection_cut_without_tls_close_is_a_failed_attempt(self):
        self.start(2, big_files=0)
        cutter = tlslib.CuttingServer(self.pki.good, 200000)
        self.servers.append(cutter)
        self.point_at("https://127.0.0.1:%d/mini/" % cutter.port)
        run = self.run_xdl(["--timeout", "12"])
        self.assertEqual(run.status, 3, run)
        text = self.log_text()
        for rel in self.paths:
            self.assertEqual(text.count("TLS 127.0.0.1:%d connection cut: %s" % (cutter.port, rel)), 5,
                             "%s\n%r" % (text[-3000:], run))
        self.assertEqual(cutter.served, 5 * len(self.paths))
        self.assertEqual(self.stored(), {})


if __name__ == "__main__":
    unittest.main()
