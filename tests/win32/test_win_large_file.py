"""A 1 GiB file through the 32-bit xdl.exe under Wine: the body streams into
the cache package instead of being held whole by a process whose address
space could not take it; `xdl.exe pack verify` then finds it whole. The
server's copy is sparse, with a marker every 64 KiB, so that a piece lost
or misplaced shows in its CRC32."""

import os
import shutil
import tempfile
import unittest

import winlib
from winlib import e2elib

SIZE = 1 << 30
MARK_EVERY = 64 * 1024
# The package's copy is written whole; the server's is sparse.
NEEDED = SIZE + (256 << 20)


def make_sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(0, size, MARK_EVERY):
            f.seek(offset)
            f.write(offset.to_bytes(8, "little") + b"qz-mark!")
        f.seek(size - 8)
        f.write(b"the end.")


class WinLargeFileTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qz-win-large-", dir=winlib.BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_one_gib_file_streams_into_the_package(self):
        free = shutil.disk_usage(self.work).free
        if free < NEEDED:
            self.skipTest("%.1f GB free in %s, %.1f GB needed" % (free / 1e9, self.work, NEEDED / 1e9))
        full = os.path.join(self.work, "full")
        os.makedirs(os.path.join(full, "data"))
        make_sparse_file(os.path.join(full, "data", "huge.pak"), SIZE)
        e2elib.write_file(os.path.join(full, "small.txt"), b"small file beside it")
        for base, _, _ in os.walk(self.work):
            os.chmod(base, 0o755)
        server = e2elib.Nginx(full, self.work)
        self.addCleanup(server.stop)
        reports = e2elib.ReportReceiver()
        self.addCleanup(reports.stop)

        micro = os.path.join(self.work, "micro")
        e2elib.make_micro_client(micro, full, server.port, reports.port)
        index_copy = os.path.join(self.work, "package_net.idx")
        shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)

        run = e2elib.xdl("run", "--timeout", "240", cwd=micro, timeout=300, check=False)
        self.assertEqual(run.returncode, 0, "xdl.exe run failed (%d):\n%s" % (
            run.returncode, run.stderr.decode("utf-8", "replace")[-2000:]))
        self.assertTrue(os.path.exists(os.path.join(micro, "miniclient.ini")))
        checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(micro, index_copy)
        self.assertEqual((checked, ok, missing, outdated, corrupt), (2, 2, 0, 0, 0), text)
        self.assertEqual(reports.reports(), [])
        # One request each: the large file was not fetched again.
        paths = sorted(path for path, status, _ in server.requests() if status == 200)
        self.assertEqual(paths, ["/mini/data/huge.pak", "/mini/small.txt"])


if __name__ == "__main__":
    unittest.main()
