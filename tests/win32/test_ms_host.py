"""The Windows SDK as an integrator gets it: the archive that CPack makes of
the Windows tree holds the headers, both DLLs, xdl.exe, the import libraries
and the docs; and a game built in Microsoft's ABI against it (msabi/: clang
in Microsoft's mode, lld-link, the SDK's DownloaderX86.lib, no run-time
library) drives one micro client to completion under Wine against nginx,
over http and over https through Schannel (the test CA in the Wine
prefix's store)."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import winlib
from winlib import BUILD, HERE, e2elib

SDK_FILES = {
    "include/DownloaderX86.h", "include/IFileReader.h", "include/IUnknown.h", "include/QZTypes.h",
    "include/XThread.h",
    "bin/DownloaderX86.dll", "bin/DuziroroV86.dll", "bin/xdl.exe",
    "bin/DownloaderX86.pdb", "bin/DuziroroV86.pdb", "bin/xdl.pdb",
    "lib/DownloaderX86.lib", "lib/DuziroroV86.lib", "lib/libDownloaderX86.dll.a", "lib/libDuziroroV86.dll.a",
    "lib/cmake/DownloaderX86/DownloaderX86Config.cmake",
    "lib/cmake/DownloaderX86/DownloaderX86ConfigVersion.cmake",
    "lib/cmake/DownloaderX86/DownloaderX86Targets.cmake",
    "docs/README.md", "docs/development.md", "docs/package-format.md",
}


def sdk_archive():
    found = glob.glob(os.path.join(BUILD, "package", "DownloaderX86-*-win32.zip"))
    if len(found) != 1:
        raise RuntimeError("expected one SDK archive in %s/package (cpack), found %s" % (BUILD, found))
    return found[0]


class WindowsSdkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qz-win-sdk-", dir=BUILD)
        with zipfile.ZipFile(sdk_archive()) as archive:
            cls.entries = [name for name in archive.namelist() if not name.endswith("/")]
            archive.extractall(cls.work)
        tops = {name.split("/", 1)[0] for name in cls.entries}
        cls.top = tops.pop() if len(tops) == 1 else None
        cls.sdk = os.path.join(cls.work, cls.top or "")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_archive_holds_the_sdk_and_nothing_of_the_build(self):
        self.assertIsNotNone(self.top, "the archive has one top folder")
        files = {name.split("/", 1)[1] for name in self.entries}
        self.assertEqual(SDK_FILES - files, set(), "missing from the archive")
        stray = {name for name in files if not name.startswith(("include/", "bin/", "lib/", "docs/"))
                 or "test" in name or "gtest" in name or "gmock" in name}
        self.assertEqual(stray, set())
        self.assertEqual({name for name in files if name.startswith("bin/")},
                         {"bin/DownloaderX86.dll", "bin/DuziroroV86.dll", "bin/xdl.exe",
                          "bin/DownloaderX86.pdb", "bin/DuziroroV86.pdb", "bin/xdl.pdb"})

    def test_game_built_in_microsofts_abi_completes_a_micro_client(self):
        # The game's default convention (/Gz, /Gv) changes none of the names
        # it binds: the header writes every one out.
        for seed, convention in ((13, "cdecl"), (14, "stdcall"), (15, "vectorcall")):
            with self.subTest(convention=convention):
                self.run_game(seed, convention)

    def test_game_built_in_microsofts_abi_completes_a_micro_client_over_https(self):
        ca = winlib.TrustedTestCa("qz-ms-pki-")
        self.addCleanup(ca.remove)
        run = self.run_game(16, "cdecl", ca.pki, "https")
        # Every file came from the https server.
        self.assertEqual(sorted(r[2] for r in run.server.requests("good")),
                         sorted(e2elib.URL_PREFIX + rel for rel in run.paths))

    def run_game(self, seed, convention, pki=None, name=None):
        name = name or convention
        out = os.path.join(self.work, "ms_host-" + name)
        subprocess.run(["bash", os.path.join(HERE, "msabi", "build.sh"), self.sdk, out, convention], check=True,
                       timeout=120)
        # The game's program beside the two DLLs, as a game ships.
        host = os.path.join(self.sdk, "bin", "ms_host.exe")
        shutil.copyfile(os.path.join(out, "ms_host.exe"), host)
        self.addCleanup(lambda: os.path.exists(host) and os.remove(host))

        run = winlib.run_host(self, os.path.join(self.work, "run-" + name), host, seed=seed, pki=pki)
        self.assertTrue(any(any(0x4E00 <= ord(c) <= 0x9FFF for c in rel) for rel in run.paths), "CJK names")
        read_back = {}
        for line in run.lines:
            crc, size, stamp, rel = line.split(" ", 3)
            read_back[rel] = (int(crc, 16), int(size), int(stamp, 16))
        # The index's stamp of a file is its CRC32 (xdl index build); the
        # reader hands it over widened to 64 bits.
        expected = {}
        for rel in run.paths:
            crc = e2elib.crc_of(os.path.join(run.full, rel))
            expected[rel] = (crc, os.path.getsize(os.path.join(run.full, rel)), crc)
        self.assertEqual(read_back, expected)
        winlib.check_complete_client(self, run)
        return run


if __name__ == "__main__":
    unittest.main()
