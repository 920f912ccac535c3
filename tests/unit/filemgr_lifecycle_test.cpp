// The file manager inside the downloader's own set-up and tear-down.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "FileMgrFixture.h"

namespace
{
// A condition text and the function that logged it, in log order.
typedef std::vector<std::pair<std::string, std::string> > XFailures;

class XFileMgrLifecycleTest : public XFileMgrFixture
{
protected:
    // The base class runs first, since the lines after it write to m_pSetting.
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        // Nothing may leave loopback, and nothing is fetched on its own.
        m_pSetting->m_strFileHost = QZW("127.0.0.1");
        m_pSetting->m_strReportHost = QZW("127.0.0.1");
        m_pSetting->m_bEnableIdleDownload = 0;
    }

    // Opening the lock file is the probe: it must succeed once the downloader is cleared. The
    // handle is closed at once, or the probe would go on holding the lock itself.
    static void ExpectLockFree()
    {
        XOS_HANDLE hLock = XOsOpenLockFile(QZW("Lock"));
        EXPECT_NE(hLock, XOS_INVALID_HANDLE);
        if (hLock != XOS_INVALID_HANDLE)
            XOsCloseHandle(hLock);
    }
};

TEST_F(XFileMgrLifecycleTest, MissingIndexFailsSetupAndClearReleasesEverything)
{
    // The count is taken before Setup and compared afterwards, so the test does not depend on what
    // the process had already started.
    int nStartups = XOsNetStartupCount();
    XDownloader Downloader;
    {
        XLogCapture Capture;
        // No index was written, so the file manager fails first and the downloader reports that
        // failure in a second line. The capture ends with this block and does not cover Clear.
        EXPECT_EQ(Downloader.Setup(), 0);
        EXPECT_EQ(Capture.Failures(),
                  (XFailures{{"nRetCode", "XFileMgr::Setup"}, {"bRetCode", "XDownloader::Setup"}}));
    }
    // Half set up: both objects wait for Clear.
    ASSERT_NE(g_pFileMgr, nullptr);
    EXPECT_NE(g_pErrorReporter, nullptr);
    // Setup gave up before a cache package was opened, which fits the check below that no
    // package.idx appeared.
    EXPECT_EQ(Inside(g_pFileMgr).m_piCachePackage, nullptr);

    // Clear is required after a failed Setup as well: it is what frees both objects, the network
    // start and the lock.
    Downloader.Clear();
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
    EXPECT_EQ(XOsNetStartupCount(), nStartups);
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx")));
    ExpectLockFree();
}

TEST_F(XFileMgrLifecycleTest, RunningDownloaderServesAndClears)
{
    // Both files are in the index but only data/a.dat is stored, with the same stamp of 4. It can
    // be read locally, while data/b.dat is there just to be listed.
    WriteIndex({{"data/a.dat", 4, 0}, {"data/b.dat", 5, 0}});
    StorePackageFiles({{"data/a.dat", 4, "hello"}});
    int nStartups = XOsNetStartupCount();

    XDownloader Downloader;
    ASSERT_EQ(Downloader.Setup(), 1);
    EXPECT_EQ(XOsNetStartupCount(), nStartups + 1);

    // The backslash is intended: the index has the path with a forward slash, and both forms must
    // find it.
    IFileReader* piReader = ::CreateRemoteFileReader(QZW("data\\a.dat"));
    ASSERT_NE(piReader, nullptr);
    // The zeros behind the 5 bytes read terminate the string for the comparison.
    char szBuffer[8] = {0};
    EXPECT_EQ(piReader->Read(szBuffer, sizeof(szBuffer)), 5u);
    EXPECT_STREQ(szBuffer, "hello");
    EXPECT_EQ(piReader->Release(), 0u);

    // Files are listed from the loaded index while the worker runs.
    std::vector<std::string> Paths;
    ::TraverseRemoteDir(
        QZW("data"),
        [](const QZWCHAR* pszFullPath, const QZWCHAR*, void* pvContext) {
            ((std::vector<std::string>*)pvContext)->push_back(Narrow(pszFullPath));
            return 1;
        },
        &Paths, 0);
    // Paths are reported with forward slashes and in name order.
    EXPECT_EQ(Paths, (std::vector<std::string>{"data/a.dat", "data/b.dat"}));

    Downloader.Clear();
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
    EXPECT_EQ(XOsNetStartupCount(), nStartups);
    ExpectLockFree();
}
// Outside the calling order: a reader kept past XDownloader::Clear answers
// as a failed read, also once another downloader is set up, and its
// reference count still works.
TEST_F(XFileMgrLifecycleTest, ReaderKeptPastClearAnswersAsAFailedRead)
{
    WriteIndex({{"data/a.dat", 4, 0}, {"data/b.dat", 5, 0}});
    StorePackageFiles({{"data/a.dat", 4, "hello"}});
    IFileReader* piReader = nullptr;
    {
        XDownloader Downloader;
        ASSERT_EQ(Downloader.Setup(), 1);
        piReader = ::CreateRemoteFileReader(QZW("data/a.dat"));
        ASSERT_NE(piReader, nullptr);
        char szBuffer[2] = {0};
        // Reading 2 of the 5 bytes leaves the position at 2, a value that the checks after Clear
        // can recognise.
        ASSERT_EQ(piReader->Read(szBuffer, 2), 2u);
        // A second reference, so that the releases at the end can show the count going to 1 and
        // then to 0.
        EXPECT_EQ(piReader->AddRef(), 2u);
        Downloader.Clear();
        // Put back to 0 after each Clear, so that the next Setup does not start with the exit flag
        // raised.
        m_pSetting->m_bExitFlag = 0;
    }
    ASSERT_EQ(g_pFileMgr, nullptr);

    // In the next session the package numbers its files afresh: the reader's
    // index now names data/b.dat.
    {
        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_NE(piPackage, nullptr);
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        ASSERT_TRUE(piPackage->RemoveFile(QZW("data/a.dat")));
        // "other" has the length of "hello" but other letters, so a read that went through the old
        // index would be seen in the buffer.
        ASSERT_TRUE(piPackage->WriteFileData(QZW("data/b.dat"), 5, "other", 5));
        ASSERT_TRUE(piPackage->SavePackage());
        // The package is let go before the loop, where another downloader sets itself up in the
        // same directory.
        piPackage->Release();
    }
    for (int bAnotherDownloader = 0; bAnotherDownloader <= 1; ++bAnotherDownloader)
    {
        SCOPED_TRACE(bAnotherDownloader ? "another downloader set up" : "no downloader");
        XDownloader Another;
        if (bAnotherDownloader)
        {
            ASSERT_EQ(Another.Setup(), 1);
            // Shows that the new downloader does serve readers, so the failures of the old one
            // below are not due to a dead session.
            IFileReader* piOther = ::CreateRemoteFileReader(QZW("data/b.dat"));
            ASSERT_NE(piOther, nullptr);
            EXPECT_EQ(piOther->Release(), 0u);
        }
        // The filler proves that a failed read leaves the caller's buffer alone; 12345 does the
        // same for the size.
        char szBuffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        EXPECT_EQ(piReader->Read(szBuffer, sizeof(szBuffer)), 0u);
        EXPECT_EQ(std::string(szBuffer, sizeof(szBuffer)), std::string(8, '#'));
        unsigned int uSize = 12345;
        EXPECT_EQ(piReader->GetSize(&uSize), 0);
        EXPECT_EQ(uSize, 12345u);
        EXPECT_EQ(piReader->Seek(0), 0);
        EXPECT_EQ(piReader->GetStamp(), UINT64_C(0));
        // Still 2: the Seek to 0 above had no effect, and the position is kept in the reader
        // itself.
        EXPECT_EQ(piReader->GetPosition(), 2u);
        // In the first pass this clears a downloader that was never set up.
        Another.Clear();
        m_pSetting->m_bExitFlag = 0;
    }
    EXPECT_EQ(piReader->Release(), 1u);
    EXPECT_EQ(piReader->Release(), 0u);
}
}  // namespace
