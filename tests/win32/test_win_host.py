"""The Windows library as a game loads it: win_host.exe (under Wine) loads
DownloaderX86.dll by its decorated export names and drives one micro client
to completion against nginx on loopback; xdl.exe then verifies the cache
package."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2elib  # noqa: E402

BUILD = os.environ.get("QZ_WIN_BUILD", os.path.join(ROOT, "build-win"))
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")
# xdl.exe for e2elib's helpers.
os.environ["XDL"] = os.path.join(HERE, "xdl-wine.sh")


class WinHostTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qz-win-host-", dir=BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_micro_client_completes_through_the_exports(self):
        full = os.path.join(self.work, "full")
        paths = e2elib.make_full_client(full, file_count=40, big_files=1, seed=11)
        server, kind = e2elib.start_file_server(full, self.work)
        self.addCleanup(server.stop)
        reports = e2elib.ReportReceiver()
        self.addCleanup(reports.stop)

        micro = os.path.join(self.work, "micro")
        e2elib.make_micro_client(micro, full, server.port, reports.port)
        # Completion deletes the index file; verification needs a copy.
        index_copy = os.path.join(self.work, "package_net.idx")
        shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)

        proc = subprocess.run([WINE_RUN, os.path.join(BUILD, "bin", "win_host.exe"), "120"], cwd=micro,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        out = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual(proc.returncode, 0, "win_host failed (%s):\n%s\n%s" % (
            kind, out, proc.stderr.decode("utf-8", "replace")))

        lines = out.splitlines()
        self.assertEqual(lines[-1], "complete")
        read_back = {}
        for line in lines[:-1]:
            crc, size, rel = line.split(" ", 2)
            read_back[rel] = (int(crc, 16), int(size))
        expected = {rel: (e2elib.crc_of(os.path.join(full, rel)), os.path.getsize(os.path.join(full, rel)))
                    for rel in paths}
        self.assertEqual(read_back, expected)

        self.assertTrue(os.path.exists(os.path.join(micro, "miniclient.ini")))
        self.assertFalse(os.path.exists(os.path.join(micro, "package_net.idx")))
        checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(micro, index_copy)
        self.assertEqual((checked, ok, missing, outdated, corrupt), (len(paths), len(paths), 0, 0, 0), text)
        self.assertEqual(reports.reports(), [])


if __name__ == "__main__":
    unittest.main()
