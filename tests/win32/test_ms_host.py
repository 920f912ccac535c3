"""The Windows SDK as an integrator gets it: the archive that CPack makes of
the Windows tree holds the headers, both DLLs, xdl.exe, the import libraries
and the docs; and a game built in Microsoft's ABI against it (msabi/: clang
in Microsoft's mode, lld-link, the SDK's DownloaderX86.lib, no run-time
library) drives one micro client to completion under Wine against nginx."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2elib  # noqa: E402

BUILD = os.environ.get("QZ_WIN_BUILD", os.path.join(ROOT, "build-win"))
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")
os.environ["XDL"] = os.path.join(HERE, "xdl-wine.sh")
os.environ.setdefault("QZ_WINEPREFIX", os.path.join(BUILD, "wineprefix"))

SDK_FILES = {
    "include/DownloaderX86.h", "include/IFileReader.h", "include/IUnknown.h", "include/QZTypes.h",
    "include/XThread.h",
    "bin/DownloaderX86.dll", "bin/DuziroroV86.dll", "bin/xdl.exe",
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
                         {"bin/DownloaderX86.dll", "bin/DuziroroV86.dll", "bin/xdl.exe"})

    def test_game_built_in_microsofts_abi_completes_a_micro_client(self):
        out = os.path.join(self.work, "ms_host")
        subprocess.run(["bash", os.path.join(HERE, "msabi", "build.sh"), self.sdk, out], check=True, timeout=120)
        # The game's program beside the two DLLs, as a game ships.
        host = os.path.join(self.sdk, "bin", "ms_host.exe")
        shutil.copyfile(os.path.join(out, "ms_host.exe"), host)
        self.addCleanup(os.remove, host)

        full = os.path.join(self.work, "full")
        paths = e2elib.make_full_client(full, file_count=40, big_files=1, seed=13)
        self.assertTrue(any(any(0x4E00 <= ord(c) <= 0x9FFF for c in rel) for rel in paths), "CJK names")
        server, kind = e2elib.start_file_server(full, self.work)
        self.addCleanup(server.stop)
        reports = e2elib.ReportReceiver()
        self.addCleanup(reports.stop)
        micro = os.path.join(self.work, "micro")
        e2elib.make_micro_client(micro, full, server.port, reports.port)
        index_copy = os.path.join(self.work, "package_net.idx")
        shutil.copyfile(os.path.join(micro, "package_net.idx"), index_copy)

        proc = subprocess.run([WINE_RUN, host, "120"], cwd=micro, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300)
        text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual(proc.returncode, 0, "ms_host failed (%s):\n%s\n%s" % (
            kind, text, proc.stderr.decode("utf-8", "replace")))
        lines = text.splitlines()
        self.assertEqual(lines[-1], "complete")
        read_back = {}
        for line in lines[:-1]:
            crc, size, stamp, rel = line.split(" ", 3)
            read_back[rel] = (int(crc, 16), int(size), int(stamp, 16))
        # The index's stamp of a file is its CRC32 (xdl index build); the
        # reader hands it over widened to 64 bits.
        expected = {}
        for rel in paths:
            crc = e2elib.crc_of(os.path.join(full, rel))
            expected[rel] = (crc, os.path.getsize(os.path.join(full, rel)), crc)
        self.assertEqual(read_back, expected)

        self.assertTrue(os.path.exists(os.path.join(micro, "miniclient.ini")))
        checked, ok, missing, outdated, corrupt, report = e2elib.verify_package(micro, index_copy)
        self.assertEqual((checked, ok, missing, outdated, corrupt), (len(paths), len(paths), 0, 0, 0), report)
        self.assertEqual(reports.reports(), [])


if __name__ == "__main__":
    unittest.main()
