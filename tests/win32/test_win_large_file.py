"""Large files through the 32-bit xdl.exe under Wine. A 1 GiB file: the
body streams into the cache package instead of being held whole by a
process whose address space could not take it. A file of more than 2 GiB
whose first connection is cut part way: the download resumes it with one
ranged request from the byte where it broke off, so the package's data file
is written and read past 2^31 and the Range header carries such an offset.
`xdl.exe pack verify` then finds each whole. The server's copy is sparse,
with a marker every 64 KiB, so that a piece lost or misplaced shows in its
CRC32."""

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
# Past 2 GiB, below the 4 GiB that a length of the index can hold. The
# first connection breaks off at about 1.2 GiB, or past 2^31 so that the
# Range header carries such an offset; neither on a round number.
RESUMED_SIZE = (2 << 30) + (64 << 20)
CUT_BEFORE_2G = (1229 << 20) + 4321
CUT_PAST_2G = (2 << 30) + (16 << 20) + 4321
RESUMED_NEEDED = RESUMED_SIZE + (256 << 20)


def make_sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(0, size, MARK_EVERY):
            f.seek(offset)
            f.write(offset.to_bytes(8, "little") + b"qz-mark!")
        f.seek(size - 8)
        f.write(b"the end.")


def make_client(test, work, size, needed):
    """A full client of data/huge.pak (sparse, size bytes) and small.txt in
    work, or the test skipped when the disk lacks needed bytes."""
    free = shutil.disk_usage(work).free
    if free < needed:
        test.skipTest("%.1f GB free in %s, %.1f GB needed" % (free / 1e9, work, needed / 1e9))
    full = os.path.join(work, "full")
    os.makedirs(os.path.join(full, "data"))
    make_sparse_file(os.path.join(full, "data", "huge.pak"), size)
    e2elib.write_file(os.path.join(full, "small.txt"), b"small file beside it")
    for base, _, _ in os.walk(work):
        os.chmod(base, 0o755)
    return full


def run_to_completion(test, work, full, file_port, reports):
    """Runs xdl.exe in a micro client of full until it is complete and
    checks that `xdl.exe pack verify` finds both files whole and that
    nothing was reported."""
    micro = os.path.join(work, "micro")
    e2elib.make_micro_client(micro, full, file_port, reports.port)
    index_copy = os.path.join(work, "package_net.idx")
    shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)

    run = e2elib.xdl("run", "--timeout", "240", cwd=micro, timeout=300, check=False)
    test.assertEqual(run.returncode, 0, "xdl.exe run failed (%d):\n%s" % (
        run.returncode, run.stderr.decode("utf-8", "replace")[-2000:]))
    test.assertTrue(os.path.exists(os.path.join(micro, "miniclient.ini")))
    checked, ok, missing, outdated, corrupt, text = e2elib.verify_package(micro, index_copy)
    test.assertEqual((checked, ok, missing, outdated, corrupt), (2, 2, 0, 0, 0), text)
    test.assertEqual(reports.reports(), [])


class WinLargeFileTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qz-win-large-", dir=winlib.BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.reports = e2elib.ReportReceiver()
        self.addCleanup(self.reports.stop)

    def test_one_gib_file_streams_into_the_package(self):
        full = make_client(self, self.work, SIZE, NEEDED)
        server = e2elib.Nginx(full, self.work)
        self.addCleanup(server.stop)
        run_to_completion(self, self.work, full, server.port, self.reports)
        # One request each: the large file was not fetched again.
        paths = sorted(path for path, status, _ in server.requests() if status == 200)
        self.assertEqual(paths, ["/mini/data/huge.pak", "/mini/small.txt"])

    def check_resumed_after_a_cut(self, cut_after):
        full = make_client(self, self.work, RESUMED_SIZE, RESUMED_NEEDED)
        # Python's server: nginx cannot cut a body part way.
        server = e2elib.RangeFileServer(full, cut_after=cut_after, cuts=1)
        self.addCleanup(server.stop)
        run_to_completion(self, self.work, full, server.port, self.reports)

        requests = server.requests()
        huge = [r for r in requests if r[0] == "/mini/data/huge.pak"]
        self.assertEqual([r for r in requests if r[0] == "/mini/small.txt"],
                         [("/mini/small.txt", None, 200, 20, False)])
        # The whole body asked for and cut, then exactly one ranged request
        # for the rest, from no later than the cut, served to the end.
        self.assertEqual(len(huge), 2, requests)
        self.assertEqual(huge[0], ("/mini/data/huge.pak", None, 200, cut_after, True))
        _, start, status, body, cut = huge[1]
        self.assertIsNotNone(start, requests)
        self.assertTrue(0 < start <= cut_after, requests)
        self.assertEqual((status, body, cut), (206, RESUMED_SIZE - start, False), requests)
        # What was received before the cut was kept, not fetched again.
        self.assertLessEqual(server.sent, RESUMED_SIZE * 1.05, requests)
        return start

    def test_file_past_two_gib_resumes_after_a_cut(self):
        self.check_resumed_after_a_cut(CUT_BEFORE_2G)

    def test_file_past_two_gib_resumes_from_past_two_gib(self):
        start = self.check_resumed_after_a_cut(CUT_PAST_2G)
        # The request named an offset past 2^31: no more than what sat
        # unwritten at the cut was asked again.
        self.assertGreater(start, CUT_PAST_2G - (16 << 20))


if __name__ == "__main__":
    unittest.main()
