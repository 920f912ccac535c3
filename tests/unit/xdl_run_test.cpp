// `xdl run` and `xdl cat` in a micro-client folder against a loopback file
// server: their exit statuses and what they print.
#include <gtest/gtest.h>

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
    EXPECT_EQ(RunXdl({"run", "--timeout", "5"}).nExitCode, 2);
    EXPECT_EQ(RunXdl({"cat", "a.dat"}).nExitCode, 2);
    XOsCloseHandle(hLock);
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
} // namespace
