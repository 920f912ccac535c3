#!/usr/bin/env python3
"""Prints the names that Microsoft's C++ ABI gives the exported declarations
of a header, one a line, sorted: clang in i686-pc-windows-msvc mode (which
follows that ABI and needs no Microsoft header for ours) parses the header
and names every function that carries __declspec(dllexport).

  ms-abi-names.py [--define NAME]... [-I DIR]... HEADER

--define QZ_BUILDING_DOWNLOADER selects the downloader's exports,
--define QZ_BUILDING_PLATFORM the platform library's. Functions that are
deleted have no name to export. CLANG overrides the compiler (clang++-14)."""

import argparse
import json
import os
import subprocess
import sys

FUNCTION_KINDS = ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                  "CXXConversionDecl")


def exported_names(node, out):
    if node.get("kind") in FUNCTION_KINDS and "mangledName" in node and not node.get("explicitlyDeleted"):
        attrs = [child.get("kind") for child in node.get("inner", [])]
        if "DLLExportAttr" in attrs:
            name = node["mangledName"]
            # The dump names a destructor by its complete-object variant
            # ("??_DX@@QAEXXZ", a plain void function that exists only with
            # virtual bases); every call and export uses the destructor
            # itself, which has no return type: "??1X@@QAE@XZ".
            if node["kind"] == "CXXDestructorDecl":
                if not (name.startswith("??_D") and name.endswith("XXZ")):
                    raise SystemExit("ms-abi-names: unexpected destructor name %s" % name)
                name = "??1" + name[4:-3] + "@XZ"
            out.add(name)
    for child in node.get("inner", []):
        exported_names(child, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--define", action="append", default=[])
    parser.add_argument("-I", dest="include", action="append", default=[])
    parser.add_argument("header")
    args = parser.parse_args()
    clang = os.environ.get("CLANG", "clang++-14")
    cmd = [clang, "--target=i686-pc-windows-msvc", "-nostdlibinc", "-x", "c++", "-fsyntax-only", "-Xclang", "-ast-dump=json"]
    cmd += ["-D" + d for d in args.define] + ["-I" + i for i in args.include] + [args.header]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode("utf-8", "replace"))
        return 1
    names = set()
    exported_names(json.loads(proc.stdout), names)
    if not names:
        sys.stderr.write("ms-abi-names: %s exports nothing\n" % args.header)
        return 1
    for name in sorted(names):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
