"""The Windows library as a game loads it: win_host.exe (under Wine) loads
DownloaderX86.dll by its decorated export names and drives one micro client
to completion against nginx on loopback; xdl.exe then verifies the cache
package."""

import os
import shutil
import tempfile
import unittest

import winlib
from winlib import e2elib


class WinHostTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qz-win-host-", dir=winlib.BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_micro_client_completes_through_the_exports(self):
        run = winlib.run_host(self, self.work, os.path.join(winlib.BUILD, "bin", "win_host.exe"), seed=11)
        read_back = {}
        for line in run.lines:
            crc, size, rel = line.split(" ", 2)
            read_back[rel] = (int(crc, 16), int(size))
        expected = {rel: (e2elib.crc_of(os.path.join(run.full, rel)), os.path.getsize(os.path.join(run.full, rel)))
                    for rel in run.paths}
        self.assertEqual(read_back, expected)
        winlib.check_complete_client(self, run)


if __name__ == "__main__":
    unittest.main()
