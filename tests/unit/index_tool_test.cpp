// xdl index build and list, run as the operator runs them.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "FileTree.h"
#include "IndexBuilder.h"
#include "LogCapture.h"
#include "TestPlatform.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;

namespace
{

// Paths in UTF-8 (bytes on POSIX).
void WriteFile(const std::string& strPath, const std::string& strContent)
{
    fs::create_directories(fs::u8path(strPath).parent_path());
    std::ofstream Out(fs::u8path(strPath), std::ios::binary);
    Out << strContent;
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(Out.good()) << strPath;
}

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// so a comparison with expected text shows the failure.
std::string ReadFile(const std::string& strPath)
{
    std::ifstream In(fs::u8path(strPath), std::ios::binary);
    std::stringstream Buffer;
    Buffer << In.rdbuf();
    return Buffer.str();
}

// xdl sits beside the test program.
std::string XdlPath()
{
    return TestProgramPath("xdl");
}

// The result of one finished run. The tests compare strOut whole but only search strErr for
// fragments, since its full wording is not fixed here.
struct XRun
{
    int nStatus;
    std::string strOut;
    std::string strErr;
};

// Runs xdl to its end with no input. The error output goes to a file in the test's own folder,
// beside the "client" folder that gets indexed and not in it, so it never turns up in a listing.
XRun RunXdl(const XTestTempDir& Dir, const std::vector<std::string>& Args)
{
    XTestChild Child(XdlPath(), Args, {}, Dir.Path("stderr"));
    Child.CloseInput();
    XRun Run;
    // Standard output is drained before Finish, so a child with much to print is not left waiting
    // for a reader. The error file is read after Finish, when the child has written all of it.
    Run.strOut = Child.ReadAll(60000);
    Run.nStatus = Child.Finish();
    Run.strErr = ReadFile(Dir.Path("stderr"));
    return Run;
}

// zlib's CRC-32 with start value 0, computed apart from the tool. Empty content gives 0, which
// Line prints as 00000000.
uint32_t Crc(const std::string& strContent)
{
    return (uint32_t)crc32(0, (const Bytef*)strContent.data(), (uInt)strContent.size());
}

// One line as "index list" prints it: number, stamp, CRC in eight small hex digits, path, with
// tabs between. Line(0, 5, 0xABCDEF01, "a.txt") gives "0\t5\tabcdef01\ta.txt\n".
std::string Line(int nFileIndex, uint32_t uStamp, uint32_t uCrc, const std::string& strPath)
{
    // The head needs at most 11 + 10 + 8 characters, three tabs and the terminator, 33 in all. The
    // path can be long, so it is appended outside this buffer.
    char szHead[64];
    snprintf(szHead, sizeof(szHead), "%d\t%u\t%08x\t", nFileIndex, uStamp, uCrc);
    return szHead + strPath + "\n";
}

TEST(XdlIndex, BuildThenListRoundTrip)
{
    ASSERT_TRUE(fs::exists(XdlPath())) << XdlPath();
    XTestTempDir Dir;
    // The table gives both the files to write and their expected order: position i is the file's
    // number. Names compare folder by folder, so a/x.bin comes before a.dat although '.' (2E) is
    // below '/' (2F) in a plain comparison of paths. The emoji (D83D) comes before U+FF01, whereas
    // their UTF-8 bytes, F0 and EF, would sort the other way.
    const std::string strRoot = Dir.Path("client");
    // Listed in the order of UTF-16 code units: "B" < "a" < "a.dat" < ...
    // < U+6587 < U+1F600 (D83D DE00) < stray byte 0xFF (DCFF) < U+FF01.
    const std::vector<std::pair<std::string, std::string> > Files = {
        {"B.txt", "upper"},
        {"a/x.bin", std::string("\0\1\2\3binary\xff", 11)},
        {"a.dat", "a.dat"},
        {"b", ""},
        {"sub/deeper/c.txt", std::string(200000, 'c')},
        {"\xE6\x96\x87\xE4\xBB\xB6.txt", "cjk"},
        {"\xF0\x9F\x98\x80.txt", "emoji"},
#if !defined(_WIN32)
        // A byte that is not UTF-8: POSIX names are bytes, Windows names
        // are UTF-16 and cannot hold it.
        {"\xff.bin", "stray"},
#endif
        {"\xEF\xBC\x81.txt", "fullwidth"},
    };
    for (const auto& File : Files)
        WriteFile(strRoot + "/" + File.first, File.second);
    // A folder without files adds no line to the expected list.
    fs::create_directories(strRoot + "/emptydir");
#if !defined(_WIN32)
    // Links are not listed. (Windows makes them only with a privilege, and
    // this run-time library not at all.)
    fs::create_symlink("B.txt", strRoot + "/link.txt");
    // If this link were followed, a/x.bin would show up a second time as linkdir/x.bin.
    fs::create_directory_symlink("a", strRoot + "/linkdir");
#endif

    XRun Build = RunXdl(Dir, {"index", "build", strRoot, "-o", Dir.Path("out.idx")});
    ASSERT_EQ(0, Build.nStatus) << Build.strErr;
    XRun List = RunXdl(Dir, {"index", "list", Dir.Path("out.idx")});
    ASSERT_EQ(0, List.nStatus) << List.strErr;

    // Without --stamp a file's stamp is the CRC of its content, so the same value stands in both
    // columns.
    std::string strExpected;
    for (size_t i = 0; i < Files.size(); ++i)
        strExpected += Line((int)i, Crc(Files[i].second), Crc(Files[i].second), Files[i].first);
    EXPECT_EQ(strExpected, List.strOut);

    // A given stamp goes to every file; rebuilding replaces the file.
    Build = RunXdl(Dir, {"index", "build", strRoot, "--stamp", "4000000000", "-o", Dir.Path("out.idx")});
    ASSERT_EQ(0, Build.nStatus) << Build.strErr;
    List = RunXdl(Dir, {"index", "list", Dir.Path("out.idx")});
    ASSERT_EQ(0, List.nStatus) << List.strErr;
    strExpected.clear();
    for (size_t i = 0; i < Files.size(); ++i)
        strExpected += Line((int)i, 4000000000u, Crc(Files[i].second), Files[i].first);
    EXPECT_EQ(strExpected, List.strOut);
    EXPECT_FALSE(fs::exists(Dir.Path("out.idx.tmp")));
}

TEST(XdlIndex, OutputInsideTheFolderIsNotListed)
{
    XTestTempDir Dir;
    WriteFile(Dir.Path("client/a.txt"), "a");
    WriteFile(Dir.Path("client/sub/package_net.idx"), "not the output");
    // The second pass matters: by then the output of the first lies inside the folder being
    // indexed. It must be left out by its place and not by its name, because sub/package_net.idx
    // has the same name and is listed.
    for (int i = 0; i < 2; ++i)
    {
        XRun Build = RunXdl(Dir, {"index", "build", Dir.Path("client"), "-o", Dir.Path("client/package_net.idx")});
        ASSERT_EQ(0, Build.nStatus) << Build.strErr;
    }
    XRun List = RunXdl(Dir, {"index", "list", Dir.Path("client/package_net.idx")});
    ASSERT_EQ(0, List.nStatus) << List.strErr;
    EXPECT_EQ(Line(0, Crc("a"), Crc("a"), "a.txt") + Line(1, Crc("not the output"), Crc("not the output"),
                                                          "sub/package_net.idx"),
              List.strOut);
}

TEST(XdlIndex, BuildRefusesNamesNoLookupReaches)
{
    struct XCase
    {
        const char* pszWhat;
        std::string strFile;
        int nStatus;
    };
    // 80 characters are 240 bytes. Two such names, and not one of 160 characters, keep each name
    // within the 255 bytes that common file systems allow, while the path still passes 255 bytes.
    std::string strCjk80;
    for (int i = 0; i < 80; ++i)
        strCjk80 += "\xE6\x96\x87";
    // Refused names stand beside close neighbours that pass, which fixes the borders: 255 code
    // units pass and 256 do not, and a blank is refused at the end of the path but not at the end
    // of a folder's name within it.
    const std::vector<XCase> Cases = {
#if !defined(_WIN32)
        // On Windows a backslash separates folders, so no name holds one.
        {"backslash in a name", "a\\b.txt", 1},
#endif
#if !defined(_WIN32)
        // Windows names hold no C0 control and lose a blank at their end.
        {"line feed in a name", "a\nb.txt", 1},
        {"tab in a name", "d/a\tb.txt", 1},
        {"blank at the end", "trail.txt ", 1},
        {"blank inside, at the end of a folder's name", "d /ok.txt", 0},
#endif
        {"blank at the start", " lead.txt", 1},
        {"delete character in a name", "d/a\x7f.txt", 1},
        {"C1 control (next line) in a name", "d/a\xC2\x85.txt", 1},
        {"blank inside a name", "d/a b.txt", 0},
        {"path of 256 code units", "d/" + std::string(254, 'n'), 1},
        {"path of 255 code units", "d/" + std::string(253, 'n'), 0},
        // 483 bytes but 163 code units: each of these characters is three
        // bytes and one code unit.
        {"long in bytes, short in code units", "d/" + strCjk80 + "/" + strCjk80, 0},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        // A fresh folder for each case, so that neither a refused name nor an output file carries
        // over to the next.
        XTestTempDir Dir;
        // This file is acceptable in every case, so a refusal shows that one bad name fails the
        // whole build and is not just skipped.
        WriteFile(Dir.Path("client/ok.txt"), "ok");
        WriteFile(Dir.Path("client/" + Case.strFile), "x");
        XRun Build = RunXdl(Dir, {"index", "build", Dir.Path("client"), "-o", Dir.Path("out.idx")});
        EXPECT_EQ(Case.nStatus, Build.nStatus) << Build.strErr;
        EXPECT_EQ(Case.nStatus == 0, fs::exists(Dir.Path("out.idx")));
        if (Case.nStatus)
        {
            // The message must hold the name byte for byte, control characters included.
            EXPECT_NE(std::string::npos, Build.strErr.find(Case.strFile)) << Build.strErr;
        }
    }
}

TEST(XdlIndex, BuildFailsClearly)
{
    XTestTempDir Dir;
    XRun Run = RunXdl(Dir, {"index", "build", Dir.Path("missing"), "-o", Dir.Path("out.idx")});
    EXPECT_EQ(1, Run.nStatus);
    EXPECT_NE(std::string::npos, Run.strErr.find("missing")) << Run.strErr;
    // The folder exists from here on, so the runs below do not fail for want of it.
    fs::create_directories(Dir.Path("client"));
    // Several of these would get through a plain strtoull, which skips leading blanks, takes a
    // sign and wraps negatives: "-18446744073709551615" would become 1. Cut to 32 bits,
    // "4294967296" would become 0.
    for (const char* pszStamp : {"-1", "4294967296", "12x", "", " 7", "7 ", "+7", "-18446744073709551615",
                                 "18446744073709551616", "0x10", "1e3"})
    {
        Run = RunXdl(Dir, {"index", "build", Dir.Path("client"), "--stamp", pszStamp, "-o", Dir.Path("out.idx")});
        EXPECT_EQ(1, Run.nStatus) << pszStamp;
    }
    // No -o: the output has no default, and leaving it out is an error.
    Run = RunXdl(Dir, {"index", "build", Dir.Path("client")});
    EXPECT_EQ(1, Run.nStatus);
    // One check serves all the runs above, since those that name an output name this one.
    EXPECT_FALSE(fs::exists(Dir.Path("out.idx")));
}

TEST(XdlIndex, StampTakesPlainDigitsUpTo32Bits)
{
    XTestTempDir Dir;
    WriteFile(Dir.Path("client/a.txt"), "a");
    // The ends of the range, 0 and 2^32 - 1, and leading zeros, which are allowed. Each pass
    // builds over the index of the pass before.
    for (const std::pair<const char*, uint32_t>& Case :
         std::vector<std::pair<const char*, uint32_t> >{{"0", 0}, {"007", 7}, {"4294967295", 4294967295u}})
    {
        XRun Run = RunXdl(Dir, {"index", "build", Dir.Path("client"), "--stamp", Case.first, "-o", Dir.Path("out.idx")});
        ASSERT_EQ(0, Run.nStatus) << Case.first << ": " << Run.strErr;
        XRun List = RunXdl(Dir, {"index", "list", Dir.Path("out.idx")});
        EXPECT_EQ(Line(0, Case.second, Crc("a"), "a.txt"), List.strOut) << Case.first;
    }
}

// Files beside the output, whatever their names, are the user's: the
// temporary file of a build never takes one of their names.
TEST(XdlIndex, BuildLeavesFilesBesideTheOutputAlone)
{
    XTestTempDir Dir;
    WriteFile(Dir.Path("client/a.txt"), "a");
    const std::vector<std::string> Beside = {"out.idx.tmp", "out.tmp", ".out.idx.tmp", "out.idx~", "out.idx.new"};
    for (const std::string& strName : Beside)
        WriteFile(Dir.Path("out/" + strName), "user's " + strName);
    // The first build creates the output and the second replaces it; both must keep clear of the
    // names above.
    for (int i = 0; i < 2; ++i)
    {
        XRun Build = RunXdl(Dir, {"index", "build", Dir.Path("client"), "-o", Dir.Path("out/out.idx")});
        ASSERT_EQ(0, Build.nStatus) << Build.strErr;
    }
    for (const std::string& strName : Beside)
        EXPECT_EQ("user's " + strName, ReadFile(Dir.Path("out/" + strName))) << strName;
    // Nothing else is left behind.
    size_t uCount = 0;
    for (const fs::directory_entry& Entry : fs::directory_iterator(fs::u8path(Dir.Path("out"))))
    {
        (void)Entry;
        ++uCount;
    }
    // The five files of the user and out.idx, six entries; a temporary left behind would make
    // seven.
    EXPECT_EQ(Beside.size() + 1, uCount);
    XRun List = RunXdl(Dir, {"index", "list", Dir.Path("out/out.idx")});
    EXPECT_EQ(Line(0, Crc("a"), Crc("a"), "a.txt"), List.strOut);

    // A folder where the output should go: nothing is written, and the
    // temporary is gone again.
    fs::create_directories(fs::u8path(Dir.Path("out/taken.idx")));
    XRun Build = RunXdl(Dir, {"index", "build", Dir.Path("client"), "-o", Dir.Path("out/taken.idx")});
    EXPECT_EQ(1, Build.nStatus);
    uCount = 0;
    for (const fs::directory_entry& Entry : fs::directory_iterator(fs::u8path(Dir.Path("out"))))
    {
        (void)Entry;
        ++uCount;
    }
    // Now seven: the five files, out.idx from before and the folder taken.idx itself.
    EXPECT_EQ(Beside.size() + 2, uCount);
}

TEST(XdlIndex, ListShowsFilesWithoutABlock)
{
    XTestTempDir Dir;
    // The index is written directly, with entries that have a path but no block. Their stamp and
    // CRC are given as 0, yet the list must show dashes, because 0 and 00000000 would look like
    // real values. INVALID_FILE_INDEX is listed as -1, and far.txt comes before gone.txt although
    // it was written after it.
    ASSERT_TRUE(WriteIndexFile(Dir.Path("raw.idx"), {{"a.txt", 5, 0xABCDEF01},
                                                     {"gone.txt", 0, 0, 1, INVALID_FILE_INDEX},
                                                     {"far.txt", 0, 0, 1, 1}}));
    XRun List = RunXdl(Dir, {"index", "list", Dir.Path("raw.idx")});
    ASSERT_EQ(0, List.nStatus) << List.strErr;
    EXPECT_EQ("0\t5\tabcdef01\ta.txt\n1\t-\t-\tfar.txt\n-1\t-\t-\tgone.txt\n", List.strOut);
}

TEST(XdlIndex, ListOfABrokenFileFailsWithTheLogLines)
{
    XTestTempDir Dir;
    // Three bytes are fewer than the index header takes, so loading stops at its first length
    // check.
    ASSERT_TRUE(WritePlainIndexFile(Dir.Path("short.idx"), std::string("\1\0\0", 3)));
    XRun List = RunXdl(Dir, {"index", "list", Dir.Path("short.idx")});
    EXPECT_EQ(1, List.nStatus);
    // Nothing goes to standard output on failure, so a script reading the list never takes part of
    // one for the whole.
    EXPECT_EQ("", List.strOut);
    // The match stops before the line number, so moving code in FileIndex.cpp does not break it.
    // The text of the condition is part of the match, though: renaming uLeftDataLen or
    // XIndexFileHeader means changing this string too.
    EXPECT_NE(std::string::npos,
              List.strErr.find("QZLOG_FAILED_JUMP(uLeftDataLen >= sizeof(XIndexFileHeader)) at FileIndex.cpp:"))
        << List.strErr;
    EXPECT_NE(std::string::npos, List.strErr.find(" in XFileIndex::Load")) << List.strErr;

    // This file was never created. The status and the empty output must be the same as for a
    // broken one; the message is left open.
    List = RunXdl(Dir, {"index", "list", Dir.Path("none.idx")});
    EXPECT_EQ(1, List.nStatus);
    EXPECT_EQ("", List.strOut);
}

}  // namespace
