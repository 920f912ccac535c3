// `xdl run` and `xdl cat` in a micro-client folder against a loopback file
// server: their exit statuses and what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DownloadFixture.h"
#include "IndexBuilder.h"
#include "QZPlatform.h"
#include "XOs.h"
#include "XdlRunner.h"

namespace
{
class XdlRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pCurrentDir.reset(new XTestCurrentDir(m_Folder.Path()));
        ASSERT_TRUE(m_Server.Start());
    }
    void TearDown() override
    {
        m_Server.Stop();
        m_pCurrentDir.reset();
    }
    // The index of the files, all served; downloader.ini aims at the server.
    void MakeClient(const std::vector<std::pair<std::string, std::string>>& Files, bool bIdle)
    {
        std::vector<XIndexEntry> Entries;
        for (const auto& File : Files)
        {
            XIndexEntry Entry;
            Entry.strPath = File.first;
            Entry.uCrc = QZ_CRC32(0, File.second.data(), (unsigned int)File.second.size());
            Entry.uStamp = Entry.uCrc;
            Entries.push_back(Entry);
            m_Server.SetFile(XDownloadTest::UrlOf(File.first), File.second);
        }
        ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));
        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << m_Server.GetPort()
            << "/mini/\nReoprtUrl=http://127.0.0.1:" << m_Server.GetPort() << "/report\nEnableIdleDownload="
            << (bIdle ? 1 : 0) << "\n";
    }

    // A copy of the index outside the client's folder: completion deletes
    // the index, and the saved package is checked against it afterwards.
    std::string KeepIndex()
    {
        std::string strKept = m_Kept.Path("package_net.idx");
        std::filesystem::remove(strKept);
        std::filesystem::copy_file("package_net.idx", strKept);
        return strKept;
    }
    static std::string Verdict(size_t uFiles, size_t uOk)
    {
        return std::to_string(uFiles) + " indexed files: " + std::to_string(uOk) + " ok, " +
               std::to_string(uFiles - uOk) + " missing, 0 outdated, 0 corrupt\n";
    }
    // The last line of `xdl pack verify` over the saved package.
    static std::string VerifySaved(const std::string& strIndex)
    {
        std::string strOut = RunXdl({"pack", "verify", "package.idx", strIndex}).strOut;
        size_t uStart = strOut.rfind('\n', strOut.size() >= 2 ? strOut.size() - 2 : 0);
        return uStart == std::string::npos ? strOut : strOut.substr(uStart + 1);
    }

    XTestTempDir m_Kept{"qzdl-kept"};
    XTestTempDir m_Folder{"qzdl-run"};
    std::unique_ptr<XTestCurrentDir> m_pCurrentDir;
    XLoopbackFileServer m_Server;
};

TEST_F(XdlRunTest, RunCompletesTheClientAndReadsWhatItIsAskedFor)
{
    MakeClient({{"a.dat", "alpha"}, {"dir/b c.dat", std::string(70000, 'b')}, {"地/c.dat", "gamma"}}, true);
    XXdlResult Result = RunXdl({"run", "--timeout", "60", "--read", "dir/b c.dat", "--read", "none.dat"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
    EXPECT_NE(Result.strOut.find("read dir/b c.dat: 70000 bytes after "), std::string::npos) << Result.strOut;
    EXPECT_NE(Result.strOut.find("read none.dat: not in the index"), std::string::npos) << Result.strOut;
    EXPECT_NE(Result.strOut.find("complete: 3/3 files"), std::string::npos) << Result.strOut;
    EXPECT_TRUE(XOsPathFileExists(QZW("miniclient.ini")));

    // Run again in a complete folder: nothing to do.
    Result = RunXdl({"run"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
}

TEST_F(XdlRunTest, ExitStatusTellsWhyARunEnded)
{
    // No index: set-up fails.
    XXdlResult Result = RunXdl({"run", "--timeout", "5"});
    EXPECT_EQ(Result.nExitCode, 1);
    EXPECT_EQ(RunXdl({"run", "--timeout", "soon"}).nExitCode, 1);
    EXPECT_EQ(RunXdl({"run", "--bogus", "1"}).nExitCode, 1);

    // Without idle download the client never completes: the timeout ends it.
    MakeClient({{"a.dat", "alpha"}, {"b.dat", "beta"}}, false);
    Result = RunXdl({"run", "--timeout", "1", "--read", "a.dat"});
    EXPECT_EQ(Result.nExitCode, 3) << Result.strOut;
    EXPECT_NE(Result.strOut.find("read a.dat: 5 bytes"), std::string::npos) << Result.strOut;
    EXPECT_NE(Result.strOut.find("timeout: 1/2 files"), std::string::npos) << Result.strOut;

    // Another downloader holds the lock.
    XOS_HANDLE hLock = XOsOpenLockFile(QZW("Lock"));
    ASSERT_NE(hLock, XOS_INVALID_HANDLE);
    std::string strErr;
    EXPECT_EQ(RunXdl({"run", "--timeout", "5"}, &strErr).nExitCode, 2);
    EXPECT_NE(strErr.find("xdl: another downloader holds the lock in this folder"), std::string::npos) << strErr;
    EXPECT_EQ(RunXdl({"cat", "a.dat"}).nExitCode, 2);
    XOsCloseHandle(hLock);
}

// A lock file that cannot be made is not another downloader, though the
// status is the same.
TEST_F(XdlRunTest, LockFileThatCannotBeCreatedIsReportedAsSuch)
{
    MakeClient({{"a.dat", "alpha"}}, false);
    // A folder in its place: no open makes a file of it, whoever runs.
    std::filesystem::create_directory("Lock");
    for (const char* pszCommand : {"run", "cat"})
    {
        SCOPED_TRACE(pszCommand);
        std::string strErr;
        std::vector<std::string> Args = {pszCommand, std::string(pszCommand) == "cat" ? "a.dat" : "--timeout"};
        if (Args[1] == "--timeout")
            Args.push_back("5");
        EXPECT_EQ(RunXdl(Args, &strErr).nExitCode, 2);
        EXPECT_NE(strErr.find("xdl: cannot create the lock file \"Lock\" in this folder (error "), std::string::npos)
            << strErr;
        EXPECT_EQ(strErr.find("another downloader"), std::string::npos) << strErr;
    }
    EXPECT_EQ(m_Server.CountRequests("/mini/a.dat"), 0u);
}

// A marker of an earlier complete client beside a new index: the new
// index's files are fetched, and only then is the client complete.
TEST_F(XdlRunTest, LeftOverMarkerWithANewIndexDownloads)
{
    for (bool bWithPackage : {false, true})
    {
        SCOPED_TRACE(bWithPackage ? "with a package" : "without a package");
        // A folder of its own for each round.
        XTestTempDir Round("qzdl-run");
        XTestCurrentDir InRound(Round.Path());
        if (bWithPackage)
        {
            // The package holds a.dat already.
            MakeClient({{"a.dat", "alpha"}, {"b.dat", "beta"}}, false);
            ASSERT_EQ(RunXdl({"cat", "a.dat", "--timeout", "30"}).nExitCode, 0);
            ASSERT_TRUE(XOsPathFileExists(QZW("package.idx")));
        }
        MakeClient({{"a.dat", "alpha"}, {"b.dat", "beta"}}, true);
        {
            std::ofstream Marker("miniclient.ini");
            Marker << ";Keep me here.\n";
        }
        size_t uBefore = m_Server.CountRequests("/mini/b.dat");

        XXdlResult Result = RunXdl({"run", "--timeout", "60"});
        EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
        EXPECT_NE(Result.strOut.find("complete: 2/2 files in "), std::string::npos) << Result.strOut;
        EXPECT_EQ(m_Server.CountRequests("/mini/b.dat"), uBefore + 1);
        // Completion took the index away and left the marker.
        EXPECT_FALSE(XOsPathFileExists(QZW("package_net.idx")));
        EXPECT_TRUE(XOsPathFileExists(QZW("miniclient.ini")));

        Result = RunXdl({"run"});
        EXPECT_EQ(Result.nExitCode, 0);
        EXPECT_EQ(Result.strOut, "complete: this folder is already a full client\n");
    }
}

TEST_F(XdlRunTest, CatWritesTheFileOnceItArrived)
{
    std::string strBinary;
    for (int i = 0; i < 5000; i++)
        strBinary += (char)(i * 7);
    MakeClient({{"bin/x.dat", strBinary}, {"y.dat", "why"}}, false);

    XXdlResult Result = RunXdl({"cat", "bin/x.dat", "--timeout", "30"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_TRUE(Result.strOut == strBinary);
    EXPECT_EQ(m_Server.CountRequests("/mini/bin/x.dat"), 1u);

    // Stored now: read from the package without a download.
    Result = RunXdl({"cat", "bin/x.dat"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_TRUE(Result.strOut == strBinary);
    EXPECT_EQ(m_Server.CountRequests("/mini/bin/x.dat"), 1u);

    EXPECT_EQ(RunXdl({"cat", "missing.dat"}).nExitCode, 1);
    EXPECT_EQ(RunXdl({"cat"}).nExitCode, 1);
}

// A complete client has no index and runs no downloader: cat reads what the
// package holds.
TEST_F(XdlRunTest, CatOnACompleteClientReadsThePackage)
{
    std::string strBig(200000, 'z');
    MakeClient({{"dir/b c.dat", strBig}, {"y.dat", "why"}}, true);
    ASSERT_EQ(RunXdl({"run", "--timeout", "60"}).nExitCode, 0);
    ASSERT_FALSE(XOsPathFileExists(QZW("package_net.idx")));
    size_t uRequests = m_Server.CountRequests("/mini/dir/b%20c.dat");

    struct XCase
    {
        const char* pszPath;
        int nExitCode;
        std::string strOut;
    } Cases[] = {
        {"dir/b c.dat", 0, strBig},
        {"dir\\b c.dat", 0, strBig},
        {" y.dat\t", 0, "why"},
        {"missing.dat", 1, ""},
        {"dir", 1, ""},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszPath);
        XXdlResult Result = RunXdl({"cat", Case.pszPath});
        EXPECT_EQ(Result.nExitCode, Case.nExitCode);
        EXPECT_TRUE(Result.strOut == Case.strOut) << Result.strOut.size();
    }
    EXPECT_EQ(m_Server.CountRequests("/mini/dir/b%20c.dat"), uRequests);
    // No lock is needed to read.
    XOS_HANDLE hLock = XOsOpenLockFile(QZW("Lock"));
    ASSERT_NE(hLock, XOS_INVALID_HANDLE);
    EXPECT_EQ(RunXdl({"cat", "y.dat"}).strOut, "why");
    XOsCloseHandle(hLock);
}
// ---------------------------------------------------------------- restarts
// Each run below ends before the periodic save: what it stored is on disk
// only as the package's unsaved tail, which the next open replays.

TEST_F(XdlRunTest, KilledAfterItsDownloadsTheNextRunCompletesOverASavedPackage)
{
    const std::vector<std::pair<std::string, std::string>> Files = {
        {"a.dat", "alpha"}, {"dir/b.dat", std::string(90000, 'b')}, {"c.dat", "gamma"}};
    MakeClient(Files, false);
    std::string strIndex = KeepIndex();
    {
        std::vector<std::string> Args = {"run", "--timeout", "60"};
        for (const auto& File : Files)
        {
            Args.push_back("--read");
            Args.push_back(File.first);
        }
        XTestChild Run(XdlPath(), Args, {}, TestNullDevice());
        ASSERT_TRUE(Run.Started());
        for (size_t i = 0; i < Files.size(); ++i)
        {
            std::string strLine = Run.ReadLine(30000);
            ASSERT_EQ(strLine.find("read " + Files[i].first + ": " + std::to_string(Files[i].second.size()) +
                                   " bytes after "),
                      0u)
                << strLine;
        }
        Run.Kill();
        EXPECT_EQ(Run.Finish(), -1);
    }
    ASSERT_EQ(VerifySaved(strIndex), Verdict(3, 0));

    MakeClient(Files, true);
    XXdlResult Result = RunXdl({"run", "--timeout", "60"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
    EXPECT_NE(Result.strOut.find("complete: 3/3 files"), std::string::npos) << Result.strOut;
    EXPECT_TRUE(XOsPathFileExists(QZW("miniclient.ini")));
    EXPECT_EQ(VerifySaved(strIndex), Verdict(3, 3));
    for (const auto& File : Files)
        EXPECT_EQ(m_Server.CountRequests(XDownloadTest::UrlOf(File.first)), 1u) << File.first;
}

TEST_F(XdlRunTest, AfterAFailedSaveACleanRestartCompletesOverASavedPackage)
{
    const std::vector<std::pair<std::string, std::string>> Files = {{"a.dat", "alpha"},
                                                                    {"dir/b.dat", std::string(90000, 'b')}};
    MakeClient(Files, true);
    std::string strIndex = KeepIndex();

    // Every save fails: the one before completion, and the last one at exit.
    std::string strErr;
    XXdlResult Result = RunXdl({"run", "--timeout", "60"}, &strErr, {"QZ_PACKAGE_FAULT=save:28"});
    EXPECT_EQ(Result.nExitCode, 4) << Result.strOut;
    EXPECT_NE(Result.strOut.find("stopped: "), std::string::npos) << Result.strOut;
    EXPECT_NE(strErr.find("你的磁盘不足"), std::string::npos) << strErr;
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));
    ASSERT_TRUE(XOsPathFileExists(QZW("package_net.idx")));
    ASSERT_EQ(VerifySaved(strIndex), Verdict(2, 0));

    Result = RunXdl({"run", "--timeout", "60"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
    EXPECT_NE(Result.strOut.find("complete: 2/2 files"), std::string::npos) << Result.strOut;
    EXPECT_EQ(VerifySaved(strIndex), Verdict(2, 2));
    for (const auto& File : Files)
        EXPECT_EQ(m_Server.CountRequests(XDownloadTest::UrlOf(File.first)), 1u) << File.first;
}
// The installation checked and repaired as a launcher's "verify files"
// does: bytes that rot inside a stored file are not noticed by the
// downloader (a stored file counts by its stamp), but the repair finds them
// and gives the client its index back, and the next run fetches the file.
TEST_F(XdlRunTest, ARottenFileOfACompleteClientIsRepairedAndFetchedAgain)
{
    const std::string strRotten = "rotten" + std::string(4000, 'r');
    const std::vector<std::pair<std::string, std::string>> Files = {{"a.dat", "alpha"}, {"dir/r.dat", strRotten}};
    MakeClient(Files, true);
    std::string strIndex = KeepIndex();
    ASSERT_EQ(RunXdl({"run", "--timeout", "60"}).nExitCode, 0);
    ASSERT_EQ(VerifySaved(strIndex), Verdict(2, 2));

    // One byte of the stored body flips on the disk.
    int nFlipped = 0;
    for (const auto& Entry : std::filesystem::directory_iterator("."))
    {
        std::string strName = Entry.path().filename().string();
        if (strName.compare(0, 12, "package.idx.") != 0 || strName.size() < 16 ||
            strName.compare(strName.size() - 4, 4, ".dat") != 0)
            continue;
        std::fstream Data(Entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string strBytes((std::istreambuf_iterator<char>(Data)), std::istreambuf_iterator<char>());
        size_t uAt = strBytes.find(strRotten);
        if (uAt == std::string::npos)
            continue;
        Data.seekp((std::streamoff)(uAt + 100));
        Data.put('R');
        nFlipped++;
    }
    ASSERT_EQ(nFlipped, 1);
    XXdlResult Result = RunXdl({"pack", "verify", "package.idx", strIndex});
    EXPECT_EQ(Result.nExitCode, 1);
    EXPECT_NE(Result.strOut.find("corrupt\tdir/r.dat\t"), std::string::npos) << Result.strOut;
    EXPECT_EQ(RunXdl({"run"}).strOut, "complete: this folder is already a full client\n");

    Result = RunXdl({"pack", "verify", "--repair", strIndex});
    EXPECT_EQ(Result.nExitCode, 1) << Result.strOut;
    EXPECT_NE(Result.strOut.find("removed\tdir/r.dat\n"), std::string::npos) << Result.strOut;
    EXPECT_TRUE(XOsPathFileExists(QZW("package_net.idx")));
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));

    Result = RunXdl({"run", "--timeout", "60"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut;
    EXPECT_NE(Result.strOut.find("complete: 2/2 files"), std::string::npos) << Result.strOut;
    EXPECT_EQ(VerifySaved(strIndex), Verdict(2, 2));
    EXPECT_EQ(m_Server.CountRequests(XDownloadTest::UrlOf("dir/r.dat")), 2u);
    EXPECT_EQ(m_Server.CountRequests(XDownloadTest::UrlOf("a.dat")), 1u);
}
} // namespace
