"""What a studio's build and crash tooling read from the Windows SDK archive:
each module's CodeView record matches the PDB beside it, which holds the
downloader's sources; a version resource in each module; xdl.exe is
large-address-aware; copying an XDownloader links with DownloaderX86.lib
alone; the header brings in nothing of the system's and stands beside
<windows.h> and <winsock2.h> in either order."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from test_ms_host import sdk_archive
from winlib import BUILD

MODULES = ("DownloaderX86.dll", "DuziroroV86.dll", "xdl.exe")


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120).stdout


class WindowsKitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qz-win-kit-", dir=BUILD)
        with zipfile.ZipFile(sdk_archive()) as archive:
            archive.extractall(cls.work)
        (top,) = os.listdir(cls.work)
        cls.sdk = os.path.join(cls.work, top)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_each_module_names_the_pdb_beside_it_with_its_guid_and_age(self):
        for module in MODULES:
            with self.subTest(module=module):
                binary = os.path.join(self.sdk, "bin", module)
                record = output("llvm-readobj-14", "--coff-debug-directory", binary)
                guid = re.search(r"PDBGUID: \(([0-9A-F ]+)\)", record).group(1).split()
                age = int(re.search(r"PDBAge: (\d+)", record).group(1))
                name = re.search(r"PDBFileName: (\S+)", record).group(1)
                self.assertEqual(name, os.path.splitext(module)[0] + ".pdb", "the record names no build path")
                summary = output("llvm-pdbutil-14", "dump", "--summary", os.path.join(self.sdk, "bin", name))
                pdb_guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary).group(1).replace("-", "")
                # The record's bytes; the PDB prints the first three fields as numbers.
                b = guid
                as_text = "".join(b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:])
                self.assertEqual(as_text, pdb_guid)
                self.assertEqual(int(re.search(r"Age: (\d+)", summary).group(1)), age)
                self.assertIn("Has Debug Info: true", summary)

    def test_the_pdbs_hold_the_downloaders_sources_and_lines(self):
        for module, source in (("DownloaderX86", "downloader/Downloader.cpp"),
                               ("DuziroroV86", "duziroro/"), ("xdl", "tools/xdl/")):
            with self.subTest(module=module):
                pdb = os.path.join(self.sdk, "bin", module + ".pdb")
                files = output("llvm-pdbutil-14", "dump", "--files", pdb).replace("\\", "/")
                self.assertIn(source, files)
                lines = output("llvm-pdbutil-14", "dump", "--l", pdb)
                self.assertRegex(lines, re.escape(source) + r"[^\n]*\n\s+[0-9A-F]{4}:[0-9A-F]+-[0-9A-F]+, "
                                 r"line/addr entries = [1-9]", "line tables")

    def test_each_module_has_a_version_resource(self):
        for module in MODULES:
            with self.subTest(module=module):
                with open(os.path.join(self.sdk, "bin", module), "rb") as f:
                    data = f.read()
                for key, value in (("OriginalFilename", module), ("FileVersion", "1.0.0.0"),
                                   ("ProductVersion", "1.0.0"), ("ProductName", "DownloaderX86")):
                    self.assertIn((key + "\0").encode("utf-16-le"), data, key)
                    self.assertIn((value + "\0").encode("utf-16-le"), data, key)
                # VS_FIXEDFILEINFO: its signature, then file version 1.0.0.0.
                at = data.find(b"\xbd\x04\xef\xfe")
                self.assertGreater(at, 0)
                self.assertEqual(data[at + 8:at + 16], b"\x00\x00\x01\x00\x00\x00\x00\x00")

    def test_xdl_is_large_address_aware(self):
        headers = output("llvm-readobj-14", "--file-headers", os.path.join(self.sdk, "bin", "xdl.exe"))
        self.assertIn("IMAGE_FILE_LARGE_ADDRESS_AWARE", headers)

    def test_a_copy_of_xdownloader_links_with_the_import_library_alone(self):
        source = os.path.join(self.work, "copy_game.cpp")
        with open(source, "w") as f:
            f.write('#include "DownloaderX86.h"\n'
                    'extern "C" void __cdecl GameMain() {\n'
                    '    XDownloader Downloader;\n'
                    '    XDownloader Copy(Downloader);\n'
                    '    Copy = Downloader;\n'
                    '}\n')
        obj = os.path.join(self.work, "copy_game.obj")
        exe = os.path.join(self.work, "copy_game.exe")
        for convention in ("cdecl", "stdcall", "vectorcall"):
            with self.subTest(convention=convention):
                subprocess.run(["clang++-14", "--target=i686-pc-windows-msvc", "-std=c++17", "-O2", "-nostdlibinc",
                                "-ffreestanding", "-fno-exceptions", "-Xclang", "-fdefault-calling-conv=" + convention,
                                "-Werror", "-I", os.path.join(self.sdk, "include"), "-c", source, "-o", obj],
                               check=True, timeout=120)
                subprocess.run(["lld-link-14", "/nologo", "/entry:GameMain", "/subsystem:console,6.0",
                                "/nodefaultlib", "/out:" + exe, obj,
                                os.path.join(self.sdk, "lib", "DownloaderX86.lib")], check=True, timeout=120)
                imports = output("llvm-readobj-14", "--coff-imports", exe)
                self.assertIn("??0XDownloader@@QAE@ABV0@@Z", imports)
                self.assertNotIn("DuziroroV86", imports)

    def test_the_header_stands_beside_the_systems_in_either_order(self):
        windows = "#include <winsock2.h>\n#include <windows.h>\n#include <unknwn.h>\n"
        ours = '#include "DownloaderX86.h"\n'
        use = ("static_assert(sizeof(GUID) == 16, \"\");\n"
               "static_assert(sizeof(XDownloader) == 8, \"\");\n"
               "ULONG Drop(IFileReader* p) { IUnknown* q = p; return q->Release(); }\n"
               "const IID& Id() { return IID_IUnknown; }\n")
        cases = {
            "system headers first": windows + ours + use,
            "ours first": ours + windows + use,
            "ours alone": ours + use + "#ifdef CreateFile\n#error CreateFile\n#endif\n"
                                       "#ifdef interface\n#error interface\n#endif\n"
                                       "#ifdef _WINDOWS_\n#error windows.h\n#endif\n",
        }
        compilers = (["clang++-14", "--target=i686-w64-mingw32"], ["i686-w64-mingw32-g++-posix"])
        for name, text in cases.items():
            source = os.path.join(self.work, "header_%s.cpp" % name.replace(" ", "_"))
            with open(source, "w") as f:
                f.write(text)
            for compiler in compilers:
                with self.subTest(case=name, compiler=compiler[0]):
                    result = subprocess.run(compiler + ["-std=c++11", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                                        "-I", os.path.join(self.sdk, "include"), source],
                                            capture_output=True, text=True, timeout=120)
                    self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
