// xdl pack list|cat|verify over the last saved state of a package.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileMgrFixture.h"
#include "XdlRunner.h"

namespace
{
// Gives the checksum in the form the index holds it, so a test can make an entry match or
// contradict the bytes it stores. The length is passed explicitly, so NUL bytes count too.
unsigned int Crc(const std::string& strData)
{
    return QZ_CRC32(0, strData.data(), (unsigned int)strData.size());
}

// EnumFiles callback: the context must be a vector of strings, and the names are appended in the
// order they are reported.
int CollectName(const QZWCHAR* pszName, const QZWCHAR*, int, void* pvContext)
{
    ((std::vector<std::string>*)pvContext)->push_back(Narrow(pszName));
    // Non-zero lets the enumeration go on to the next file.
    return 1;
}

class XdlPackTest : public XFileMgrFixture
{
protected:
    void TearDown() override
    {
        // Null when the test never opened a package or has already released it.
        if (m_piPackage)
            m_piPackage->Release();
        m_piPackage = nullptr;
        XFileMgrFixture::TearDown();
    }

    // A package held open as a running downloader holds it.
    void OpenWriter()
    {
        // The old pointer is overwritten without a release, so a test that opens a second time
        // must first release the package and null the member. The ASSERTs leave this helper but
        // not the calling test.
        m_piPackage = CreateFilePackInterface();
        ASSERT_NE(m_piPackage, nullptr);
        ASSERT_TRUE(m_piPackage->OpenPackage(QZW("package.idx")));
    }

    // Stores a file in the open package without saving it: until SavePackage runs, a separate
    // reader of the saved state does not see it. OpenWriter must have succeeded before.
    void Write(const std::string& strName, uint64_t uStamp, const std::string& strData)
    {
        XWString strWide = Widen(strName);
        ASSERT_TRUE(m_piPackage->WriteFileData(strWide.c_str(), uStamp, strData.data(), (unsigned int)strData.size()));
    }

    // Owned by the test. Whoever releases it early must also set it to null, or TearDown releases
    // it a second time.
    IFilePackage* m_piPackage = nullptr;
};

TEST_F(XdlPackTest, ListShowsTheSavedStateInEnumerationOrder)
{
    OpenWriter();
    Write("z.dat", 7, "zz");
    // The stamp uses both halves: 3 * 4294967296 + 5 = 12884901893, so a listing cut to 32 bits
    // would show 5 and fail.
    Write("data/a.dat", (UINT64_C(3) << 32) | 5, "hello");
    // Two edge cases in one: a name that is not valid UTF-8 and a file of zero bytes.
    Write("\xB0\xA1.dat", 0, "");
    ASSERT_TRUE(m_piPackage->SavePackage());
    // Not saved yet: the tool must not see it.
    Write("late.dat", 1, "late");

    // The order is asked from the package itself instead of being written down here, so the test
    // does not depend on how the package arranges its names.
    std::vector<std::string> Order;
    m_piPackage->EnumFiles(CollectName, &Order, 0);
    std::string strExpected;
    for (const std::string& strName : Order)
    {
        // The writer may also report late.dat, which matches no branch and so adds no line to the
        // expected text.
        if (strName == "z.dat")
            strExpected += "7\t2\tz.dat\n";
        else if (strName == "data/a.dat")
            strExpected += "12884901893\t5\tdata/a.dat\n";
        else if (strName == "\xB0\xA1.dat")
            strExpected += "0\t0\t\xB0\xA1.dat\n";
    }

    XXdlResult Result = RunXdl({"pack", "list", "package.idx"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, strExpected);
    // Guards the comparison above: if the enumeration reported nothing, the expected text would be
    // empty and an empty listing would match it.
    EXPECT_EQ(std::count(Result.strOut.begin(), Result.strOut.end(), '\n'), 3);
}

TEST_F(XdlPackTest, CatWritesTheBytes)
{
    std::string strBinary;
    // The i / 256 term shifts the pattern from one 256-byte run to the next: byte 0 is 0, byte 256
    // is 1793 mod 256 = 1. A run that is lost, repeated or swapped with its neighbour therefore
    // shows. Each full run also holds all 256 byte values, line ends and NUL included.
    for (int i = 0; i < 200000; ++i)
        strBinary.push_back((char)(i * 7 + i / 256));
    OpenWriter();
    Write("big.bin", 1, strBinary);
    // The explicit length 5 keeps what follows the NUL, and the CR LF pair would show any newline
    // translation on the way out.
    Write("dir/small.txt", 1, std::string("a\0b\r\n", 5));
    ASSERT_TRUE(m_piPackage->SavePackage());

    struct XCase
    {
        // The last case, "dir", is only the folder part of a stored name; it must fail like a name
        // that is not there.
        const char* pszName;
        int nExitCode;
        std::string strOut;
    } Cases[] = {
        {"big.bin", 0, strBinary},
        {"dir/small.txt", 0, std::string("a\0b\r\n", 5)},
        {"missing.txt", 1, ""},
        {"dir", 1, ""},
    };
    for (const XCase& Case : Cases)
    {
        XXdlResult Result = RunXdl({"pack", "cat", "package.idx", Case.pszName});
        EXPECT_EQ(Result.nExitCode, Case.nExitCode) << Case.pszName;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 raw bytes.
        EXPECT_TRUE(Result.strOut == Case.strOut) << Case.pszName << ": " << Result.strOut.size() << " bytes";
    }
}

TEST_F(XdlPackTest, VerifyReportsMissingOutdatedAndCorruptFiles)
{
    // An entry with no valid file index. Its file is stored below, yet it must not be counted:
    // five entries go into the index, and the summary speaks of 4 indexed files.
    XIndexEntry Invalid;
    Invalid.strPath = "noblock.dat";
    Invalid.bRawFileIndex = 1;
    Invalid.nFileIndex = INVALID_FILE_INDEX;
    WriteIndex({{"a.dat", 1, Crc("good")},
                {"b.dat", 2, Crc("old")},
                {"c.dat", 3, Crc("right")},
                {"d.dat", 4, Crc("never")},
                Invalid});
    OpenWriter();
    Write("a.dat", 1, "good");
    // The bytes match the index and the stamp does not (9 against 2), so this is outdated, not
    // corrupt.
    Write("b.dat", 9, "old");
    // The reverse: the stamp matches and the checksum does not, which is what makes a file
    // corrupt.
    Write("c.dat", 3, "wrong");
    Write("noblock.dat", 0, "x");
    // Unknown to the index, so the report must not mention it.
    Write("stray.dat", 0, "x");
    ASSERT_TRUE(m_piPackage->SavePackage());

    XXdlResult Result = RunXdl({"pack", "verify", "package.idx", "package_net.idx"});
    EXPECT_EQ(Result.nExitCode, 1);
    char szCorrupt[128];
    snprintf(szCorrupt, sizeof(szCorrupt), "corrupt\tc.dat\tcrc %08x, index %08x\n", Crc("wrong"), Crc("right"));
    EXPECT_EQ(Result.strOut, std::string("outdated\tb.dat\tstamp 9, index 2\n") + szCorrupt +
                                 "missing\td.dat\n"
                                 "4 indexed files: 1 ok, 1 missing, 1 outdated, 1 corrupt\n");
}

// Missing and outdated files are reported but leave the exit status at 0; it takes a corrupt file
// to make it 1.
TEST_F(XdlPackTest, VerifyPassesWithoutCorruptFiles)
{
    // a.dat is stored below with stamp 4294967297, whose low 32 bits are 1 and so equal the
    // index's stamp: it counts as ok.
    WriteIndex({{"a.dat", 1, Crc("good")}, {"b.dat", 2, Crc("old")}, {"d.dat", 4, Crc("never")}});
    OpenWriter();
    // Only the low half of the stamp is compared, as the downloader does.
    Write("a.dat", (UINT64_C(1) << 32) | 1, "good");
    Write("b.dat", 9, "old");
    ASSERT_TRUE(m_piPackage->SavePackage());
    // Corrupt, but not saved: the tool checks the saved state.
    Write("a.dat", 1, "bad");

    XXdlResult Result = RunXdl({"pack", "verify", "package.idx", "package_net.idx"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut,
              "outdated\tb.dat\tstamp 9, index 2\n"
              "missing\td.dat\n"
              "3 indexed files: 1 ok, 1 missing, 1 outdated, 0 corrupt\n");
}

// Exit status 2 keeps wrong usage and files that cannot be opened apart from 1, which is an answer
// about the package's content. Nothing may go to the standard output either, so a script cannot
// take trouble for an empty result.
TEST_F(XdlPackTest, TroubleIsNotAVerdict)
{
    WriteIndex({{"a.dat", 1, 0}});
    struct XCase
    {
        std::vector<std::string> Args;
    } Cases[] = {
        {{"pack", "list", "nothere.idx"}},
        {{"pack", "cat", "nothere.idx", "a.dat"}},
        {{"pack", "verify", "nothere.idx", "package_net.idx"}},
        {{"pack"}},
        {{"pack", "list"}},
        {{"pack", "cat", "package.idx"}},
        {{"pack", "unknown", "package.idx"}},
    };
    for (const XCase& Case : Cases)
    {
        XXdlResult Result = RunXdl(Case.Args);
        EXPECT_EQ(Result.nExitCode, 2) << Case.Args.back();
        EXPECT_EQ(Result.strOut, "") << Case.Args.back();
    }
    // Opening read-only creates nothing.
    EXPECT_FALSE(XOsPathFileExists(QZW("nothere.idx")));

    // Now the package exists, so the failure below comes from the index that does not.
    OpenWriter();
    ASSERT_TRUE(m_piPackage->SavePackage());
    EXPECT_EQ(RunXdl({"pack", "verify", "package.idx", "noindex.idx"}).nExitCode, 2);
}
// ------------------------------------------------------------------ repair

class XdlRepairTest : public XdlPackTest
{
protected:
    // The index of a.dat..d.dat and a package with a.dat whole, b.dat
    // outdated, c.dat corrupt and d.dat missing, all saved.
    void MakeDamagedClient()
    {
        WriteIndex({{"a.dat", 1, Crc("good")}, {"b.dat", 2, Crc("new")}, {"c.dat", 3, Crc("right")},
                    {"d.dat", 4, Crc("never")}});
        OpenWriter();
        Write("a.dat", 1, "good");
        // The checksum differs from the index's as well ("old" against "new"), but the stamp
        // decides: the file is reported as outdated and not as corrupt.
        Write("b.dat", 9, "old");
        Write("c.dat", 3, "wrong");
        Write("stray.dat", 0, "x");
        ASSERT_TRUE(m_piPackage->SavePackage());
        // The repair cannot open a package that is still held, so the handle goes before the tool
        // runs. The null lets a test call OpenWriter again.
        m_piPackage->Release();
        m_piPackage = nullptr;
    }
    // The line verify prints for a corrupt file: strIs is the stored content, strWants the content
    // the index was made from.
    static std::string Corrupt(const char* pszName, const std::string& strIs, const std::string& strWants)
    {
        // The fixed text and the two checksums take 38 characters, which leaves room for a name of
        // 89 bytes; snprintf would cut a longer one.
        char szLine[128];
        snprintf(szLine, sizeof(szLine), "corrupt\t%s\tcrc %08x, index %08x\n", pszName, Crc(strIs), Crc(strWants));
        return szLine;
    }
    // Completion's leftovers: the marker, and the index only in the
    // integrator's copy.
    static void MarkComplete()
    {
        // The folder must exist before the rename, and the index must have been written before
        // this is called: a failed rename throws and ends the test.
        std::filesystem::create_directory("release");
        std::filesystem::rename("package_net.idx", "release/package_net.idx");
        // The stream is flushed and closed when it goes out of scope, so the marker is complete on
        // return.
        std::ofstream Marker("miniclient.ini");
        Marker << ";Keep me here.\n";
    }
    // Reads in binary mode, so the bytes are compared without newline translation. A file that
    // cannot be opened gives an empty string.
    static std::string FileBytes(const char* pszPath)
    {
        std::ifstream File(pszPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    }
};

TEST_F(XdlRepairTest, AMiniClientLosesItsBadFilesAndKeepsItsIndex)
{
    MakeDamagedClient();
    // Stored whole but never saved: the repair's open replays it, its save
    // keeps it.
    OpenWriter();
    Write("d.dat", 4, "never");
    // Released without a SavePackage, which is the state the repair has to pick up. d.dat then
    // counts as ok: 2 ok are a.dat and d.dat.
    m_piPackage->Release();
    m_piPackage = nullptr;
    // Taken before the repair, to show afterwards that the index was left byte for byte as it was.
    std::string strIndex = FileBytes("package_net.idx");

    XXdlResult Result = RunXdl({"pack", "verify", "--repair", "package_net.idx"});
    // 1 although the repair succeeded: the status tells that something had to be changed.
    EXPECT_EQ(Result.nExitCode, 1);
    EXPECT_EQ(Result.strOut, "outdated\tb.dat\tstamp 9, index 2\n" + Corrupt("c.dat", "wrong", "right") +
                                 "4 indexed files: 2 ok, 0 missing, 1 outdated, 1 corrupt\n"
                                 "removed\tb.dat\n"
                                 "removed\tc.dat\n"
                                 "repaired: 2 files removed, the package saved\n");
    EXPECT_EQ(FileBytes("package_net.idx"), strIndex);
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));

    // The saved package: the bad files are gone, the rest stays (files the
    // index does not know are the downloader's to remove).
    Result = RunXdl({"pack", "verify", "package.idx", "package_net.idx"});
    // The removed files now count as missing, which is no failure for verify, so the status is 0.
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "missing\tb.dat\nmissing\tc.dat\n4 indexed files: 2 ok, 2 missing, 0 outdated, 0 corrupt\n");
    EXPECT_NE(RunXdl({"pack", "list", "package.idx"}).strOut.find("stray.dat"), std::string::npos);

    // Once more: nothing left to repair.
    Result = RunXdl({"pack", "verify", "--repair", "package_net.idx"});
    // Missing files alone give this client nothing to repair: its index is in place, and the
    // repair does not fetch.
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "missing\tb.dat\nmissing\tc.dat\n"
                             "4 indexed files: 2 ok, 2 missing, 0 outdated, 0 corrupt\nnothing to repair\n");
}

TEST_F(XdlRepairTest, ACompleteClientWithBadFilesGetsItsIndexBack)
{
    MakeDamagedClient();
    MarkComplete();

    XXdlResult Result = RunXdl({"pack", "verify", "--repair", "release/package_net.idx"});
    EXPECT_EQ(Result.nExitCode, 1);
    // The 3 files to fetch are d.dat, missing from the start, and b.dat and c.dat, which the
    // repair has just removed.
    EXPECT_EQ(Result.strOut, "outdated\tb.dat\tstamp 9, index 2\n" + Corrupt("c.dat", "wrong", "right") +
                                 "missing\td.dat\n"
                                 "4 indexed files: 1 ok, 1 missing, 1 outdated, 1 corrupt\n"
                                 "removed\tb.dat\n"
                                 "removed\tc.dat\n"
                                 "the client was marked complete: the index is back at package_net.idx and the "
                                 "marker is gone; the next run fetches 3 files\n"
                                 "repaired: 2 files removed, the package saved\n");
    // A micro client again, whose next run fetches what is not whole.
    EXPECT_EQ(FileBytes("package_net.idx"), FileBytes("release/package_net.idx"));
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));
    // No temporary file may stay beside the restored index.
    EXPECT_FALSE(XOsPathFileExists(QZW("package_net.idx.tmp")));
    EXPECT_EQ(RunXdl({"pack", "verify", "package.idx", "package_net.idx"}).strOut,
              "missing\tb.dat\nmissing\tc.dat\nmissing\td.dat\n"
              "4 indexed files: 1 ok, 3 missing, 0 outdated, 0 corrupt\n");
}

TEST_F(XdlRepairTest, ACompleteClientThatIsWholeStaysComplete)
{
    WriteIndex({{"a.dat", 1, Crc("good")}, {"b.dat", 2, Crc("also")}});
    StorePackageFiles({{"a.dat", 1, "good"}, {"b.dat", 2, "also"}});
    MarkComplete();

    XXdlResult Result = RunXdl({"pack", "verify", "--repair", "release/package_net.idx"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "2 indexed files: 2 ok, 0 missing, 0 outdated, 0 corrupt\nnothing to repair\n");
    EXPECT_TRUE(XOsPathFileExists(QZW("miniclient.ini")));
    // With no file missing or bad the client stays as completion left it, with the index in the
    // integrator's copy alone.
    EXPECT_FALSE(XOsPathFileExists(QZW("package_net.idx")));

    // A file missing, nothing to remove: the index still comes back.
    {
        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        // The removal has to be followed by a save, and the package released, before the tool
        // opens it.
        ASSERT_TRUE(piPackage->RemoveFile(QZW("b.dat")));
        ASSERT_TRUE(piPackage->SavePackage());
        piPackage->Release();
    }
    Result = RunXdl({"pack", "verify", "--repair", "release/package_net.idx"});
    // No file is removed this time, but bringing the index back and dropping the marker is a
    // change, so the status is still 1.
    EXPECT_EQ(Result.nExitCode, 1);
    EXPECT_EQ(Result.strOut, "missing\tb.dat\n"
                             "2 indexed files: 1 ok, 1 missing, 0 outdated, 0 corrupt\n"
                             "the client was marked complete: the index is back at package_net.idx and the marker "
                             "is gone; the next run fetches 1 file\n"
                             "repaired: 0 files removed, the package saved\n");
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));
    EXPECT_TRUE(XOsPathFileExists(QZW("package_net.idx")));
}

// A completion cut short between its marker and the index's removal (as
// before the marker came first) leaves neither: the set-up says so, and the
// repair puts the index back whatever the package holds.
TEST_F(XdlRepairTest, AFolderWithNeitherIndexNorMarkerIsToldAndGetsItsIndexBack)
{
    struct XCase
    {
        const char* pszWhat;
        // Whether b.dat is stored too. It decides the count of files to fetch, not whether the
        // index comes back.
        bool bWhole;
        std::string strOut;
    } Cases[] = {
        {"every file whole", true,
         "2 indexed files: 2 ok, 0 missing, 0 outdated, 0 corrupt\n"
         "neither the index nor the marker was there: the index is back at package_net.idx; the next run fetches 0 "
         "files\n"
         "repaired: 0 files removed, the package saved\n"},
        {"a file missing", false,
         "missing\tb.dat\n2 indexed files: 1 ok, 1 missing, 0 outdated, 0 corrupt\n"
         "neither the index nor the marker was there: the index is back at package_net.idx; the next run fetches 1 "
         "file\n"
         "repaired: 0 files removed, the package saved\n"},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        // MarkComplete makes this folder anew in each round and moves the freshly written index
        // into it.
        std::filesystem::remove_all("release");
        WriteIndex({{"a.dat", 1, Crc("good")}, {"b.dat", 2, Crc("also")}});
        OpenWriter();
        Write("a.dat", 1, "good");
        if (Case.bWhole)
            Write("b.dat", 2, "also");
        ASSERT_TRUE(m_piPackage->SavePackage());
        m_piPackage->Release();
        m_piPackage = nullptr;
        MarkComplete();
        // MarkComplete has moved the index away; without the marker too, the folder is in the
        // state under test.
        std::filesystem::remove("miniclient.ini");

        std::string strErr;
        // cat needs the set-up that the pack commands do without, so it is the one to report the
        // state of the folder.
        EXPECT_EQ(RunXdl({"cat", "a.dat"}, &strErr).nExitCode, 1);
        EXPECT_NE(strErr.find("xdl: set-up failed: neither the index \"package_net.idx\" nor the marker "
                              "\"miniclient.ini\" is beside the cache package \"package.idx\""),
                  std::string::npos)
            << strErr;

        XXdlResult Result = RunXdl({"pack", "verify", "--repair", "release/package_net.idx"});
        // 1 even when every file is whole, because putting the index back is itself a repair.
        EXPECT_EQ(Result.nExitCode, 1);
        EXPECT_EQ(Result.strOut, Case.strOut);
        EXPECT_EQ(FileBytes("package_net.idx"), FileBytes("release/package_net.idx"));
        EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));
        std::filesystem::remove("package_net.idx");
        std::filesystem::rename("release/package_net.idx", "package_net.idx");
        // The next round must start from an empty package: a b.dat left over from the first case
        // would count as ok in the second, which expects it missing.
        for (const char* pszName : {"package.idx", "package.idx.journal", "package.idx.1.dat"})
            std::filesystem::remove(pszName);
    }
}

// An open that sets a damaged package aside changes the package: the repair
// says so and exits 1, also when nothing else is left to do.
TEST_F(XdlRepairTest, ASetAsideIsARepair)
{
    MakeDamagedClient();
    // One byte short is enough for the next open to take the package for damaged.
    std::filesystem::resize_file("package.idx", std::filesystem::file_size("package.idx") - 1);

    XXdlResult Result = RunXdl({"pack", "verify", "--repair", "package_net.idx"});
    EXPECT_EQ(Result.nExitCode, 1);
    // What the tool checks is the package that replaced the damaged one. It is empty, so even
    // a.dat, which was whole, is missing.
    EXPECT_EQ(Result.strOut, "missing\ta.dat\nmissing\tb.dat\nmissing\tc.dat\nmissing\td.dat\n"
                             "4 indexed files: 0 ok, 4 missing, 0 outdated, 0 corrupt\n"
                             "the package was damaged and has been set aside; the next run fetches 4 files\n"
                             "repaired: 0 files removed, the package saved\n");
    // The damaged file is kept under a new name and not deleted.
    EXPECT_TRUE(XOsPathFileExists(QZW("package.idx.damaged.1")));

    // Once more: the package is whole now, and there is nothing to do.
    Result = RunXdl({"pack", "verify", "--repair", "package_net.idx"});
    // The four files are still missing, but that is left to the next run, so the status is 0.
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_NE(Result.strOut.find("nothing to repair"), std::string::npos) << Result.strOut;
}

TEST_F(XdlRepairTest, TroubleChangesNothing)
{
    struct XCase
    {
        const char* pszWhat;
        std::vector<std::string> Args;
        // The test keeps its own handle on the package open while the tool runs.
        bool bHoldPackage;
        const char* pszErr;
    } Cases[] = {
        {"an index that does not load", {"pack", "verify", "--repair", "nothere.idx"}, false,
         "xdl pack: cannot load the index file 'nothere.idx'"},
        {"a downloader holds the package", {"pack", "verify", "--repair", "release/package_net.idx"}, true,
         "xdl pack: cannot open the package 'package.idx' for repair: "},
        {"too many arguments", {"pack", "verify", "--repair", "release/package_net.idx", "x"}, false, "usage: "},
    };
    MakeDamagedClient();
    MarkComplete();
    // The listing before any failed repair; each case must leave it unchanged.
    std::string strSaved = RunXdl({"pack", "list", "package.idx"}).strOut;
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        if (Case.bHoldPackage)
            OpenWriter();
        std::string strErr;
        XXdlResult Result = RunXdl(Case.Args, &strErr);
        EXPECT_EQ(Result.nExitCode, 2);
        // Searched for as a part of the error text, since the message may go on, as with the
        // reason after "for repair: ".
        EXPECT_NE(strErr.find(Case.pszErr), std::string::npos) << strErr;
        if (Case.bHoldPackage)
        {
            // Released inside the loop, so that the next case does not find the package held.
            m_piPackage->Release();
            m_piPackage = nullptr;
        }
        EXPECT_TRUE(XOsPathFileExists(QZW("miniclient.ini")));
        EXPECT_FALSE(XOsPathFileExists(QZW("package_net.idx")));
        EXPECT_EQ(RunXdl({"pack", "list", "package.idx"}).strOut, strSaved);
    }

    // No package in this folder: none is made.
    std::filesystem::create_directory("elsewhere");
    // Relative paths now start in the new folder: the index is reached through "..", and the last
    // check looks for a package here, not beside the damaged client.
    XTestCurrentDir Elsewhere("elsewhere");
    std::string strErr;
    EXPECT_EQ(RunXdl({"pack", "verify", "--repair", "../release/package_net.idx"}, &strErr).nExitCode, 2);
    EXPECT_NE(strErr.find("xdl pack: no cache package 'package.idx' in this folder"), std::string::npos) << strErr;
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx")));
}
}  // namespace
