// Set-up and tear-down of the file manager.
#include <errno.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpClient.h"
#include "FileMgrFixture.h"
#include "LogCapture.h"
#include "QZPackageExt.h"

namespace
{
// Full paths in the order they were reported; the tests compare this order as well as the
// contents.
typedef std::vector<std::string> XNames;
// Each pair is the expression that failed and the function that logged it, in log order.
typedef std::vector<std::pair<std::string, std::string> > XFailures;

// Callback for EnumFiles(). pvContext must point to the XNames that receives the paths; the bare
// name and the file index are not used. It returns 1 for every file, and the enumeration goes on
// to the next one.
int CollectNames(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    ((XNames*)pvContext)->push_back(Narrow(pszFullPath));
    return 1;
}

// The package's own enumeration order, read beside the file manager.
XNames PackageOrder()
{
    XNames Names;
    IFilePackage* piPackage = CreateFilePackInterface();
    // EXPECT is used because an ASSERT returns without a value and so cannot stand in a function
    // that returns one. The explicit test below ends the function instead, with an empty list that
    // the caller's size check then reports.
    EXPECT_NE(piPackage, nullptr);
    if (!piPackage)
        return Names;
    EXPECT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
    piPackage->EnumFiles(CollectNames, &Names, 0);
    // The package is given back before the caller creates the manager, so the two do not have it
    // open at the same time.
    piPackage->Release();
    return Names;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class XFileMgrSetupTest : public XFileMgrFixture
{
};

TEST_F(XFileMgrSetupTest, ListsIndexAndPackage)
{
    WriteIndex({{"z.dat", 1, 0}, {"data/sub/b.dat", 2, 0}, {"data/a.dat", 3, 0}, {"A.dat", 4, 0}});
    StorePackageFiles({{"old/gone.dat", 1, "g"}, {"data/a.dat", 3, "a"}, {"stray.txt", 5, "s"}});
    XNames PackageNames = PackageOrder();
    ASSERT_EQ(PackageNames.size(), 3u);

    int nStartups = XOsNetStartupCount();
    ASSERT_EQ(CreateFileMgr(), 1);

    EXPECT_EQ(Narrow(Inside(m_pFileMgr).m_IndexFileList), (XNames{"A.dat", "data/a.dat", "data/sub/b.dat", "z.dat"}));
    EXPECT_EQ(Narrow(Inside(m_pFileMgr).m_PackageFileList), PackageNames);
    EXPECT_NE(Inside(m_pFileMgr).m_piCachePackage, nullptr);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_tNextSaveTime, XOsTimeSeconds() + 30);
    EXPECT_EQ(XOsNetStartupCount(), nStartups + 1);
    {
        XOsLockGuard Guard(&Inside(m_pFileMgr).m_RequestLock);
        EXPECT_TRUE(Inside(m_pFileMgr).m_RequestFileMap.empty());
    }
    EXPECT_TRUE(Inside(m_pFileMgr).m_DownloadList.empty());

    DestroyFileMgr();
    EXPECT_EQ(XOsNetStartupCount(), nStartups);
}

TEST_F(XFileMgrSetupTest, EmptyIndexAndEmptyPackage)
{
    WriteIndex({});
    ASSERT_EQ(CreateFileMgr(), 1);
    EXPECT_TRUE(Inside(m_pFileMgr).m_IndexFileList.empty());
    EXPECT_TRUE(Inside(m_pFileMgr).m_PackageFileList.empty());
}

TEST_F(XFileMgrSetupTest, SettingsNameTheFiles)
{
    // The folder has to exist first: set-up does not succeed with a cache index in a folder that
    // is not there, as PackageThatDoesNotOpen shows.
    std::filesystem::create_directories("cfg");
    ASSERT_TRUE(WriteIndexFile("cfg/other.idx", {{"x.dat", 1, 0}}));
    m_pSetting->m_strIndexFile = QZW("cfg/other.idx");
    m_pSetting->m_strCacheIndexFile = QZW("cfg/cache.idx");
    ASSERT_EQ(CreateFileMgr(), 1);
    // Gives the package something to store, so that a file under the configured name can be looked
    // for once the manager has ended.
    ASSERT_TRUE(m_pFileMgr->WriteCachePackageFile(QZW("x.dat"), 1, "x", 1));
    DestroyFileMgr();
    EXPECT_TRUE(XOsPathFileExists(QZW("cfg/cache.idx")));
    // The default name must stay unused when the setting names another file.
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx")));
}

// Set-ups that fail: set-up logs its own failure line, and the end of the
// manager neither saves nor stops sockets that set-up never started.
class XFailedSetupTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        // Taken before any manager exists, so it is the count to which every failed set-up must
        // return.
        m_nStartups = XOsNetStartupCount();
    }

    void TearDown() override
    {
        // The fault set by ExpectQuietEnd() outlasts that call. It is cleared before the base
        // class tears down, so that it reaches neither that step nor the next test.
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
        XFileMgrFixture::TearDown();
    }

    void ExpectSetupFails()
    {
        // The capture covers set-up alone, and the comparison is exact: one failure line and no
        // other, so a second line logged by a deeper step would fail the test.
        XLogCapture Capture;
        EXPECT_EQ(CreateFileMgr(), 0);
        EXPECT_EQ(Capture.Failures(), (XFailures{{"nRetCode", "XFileMgr::Setup"}}));
    }

    // fnEnd ends the manager: without a line in the log although every save
    // would fail, and with the sockets as they were before set-up.
    void ExpectQuietEnd(const std::function<void()>& fnEnd)
    {
        // A save that fnEnd tried would now fail and leave a line, so the empty log below shows
        // that none was tried.
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, EIO, 0);
        XLogCapture Capture;
        fnEnd();
        EXPECT_EQ(XOsNetStartupCount(), m_nStartups);
        EXPECT_EQ(Capture.Count(), 0u);
    }

    int m_nStartups = 0;
};

TEST_F(XFailedSetupTest, MissingIndexFailsFirstAndLeavesNothingToUndo)
{
    ExpectSetupFails();
    EXPECT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
    EXPECT_EQ(XOsNetStartupCount(), m_nStartups);

    ExpectQuietEnd([this] { DestroyFileMgr(); });
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx")));
}

TEST_F(XFailedSetupTest, PackageThatDoesNotOpen)
{
    WriteIndex({{"a.dat", 1, 0}});
    m_pSetting->m_strCacheIndexFile = QZW("nofolder/package.idx");
    ExpectSetupFails();
    EXPECT_NE(Inside(m_pFileMgr).m_piCachePackage, nullptr);

    ExpectQuietEnd([this] { m_pFileMgr->Clear(); });
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
}

TEST_F(XFileMgrSetupTest, DamagedIndexFailsSetup)
{
    ASSERT_TRUE(WriteBytesFile("package_net.idx", std::string("\x02\x01\x02\x03\x04\x05\x06\x07", 8)));
    XLogCapture Capture;
    EXPECT_EQ(CreateFileMgr(), 0);
    XFailures Failures = Capture.Failures();
    ASSERT_FALSE(Failures.empty());
    EXPECT_EQ(Failures.back(), std::make_pair(std::string("nRetCode"), std::string("XFileMgr::Setup")));
    EXPECT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
}

TEST_F(XFileMgrSetupTest, DamagedPackageIsSetAsideAndEveryFileCountsAsMissing)
{
    WriteIndex({{"a.dat", 1, 0}});
    StorePackageFiles({{"a.dat", 1, "a"}});
    std::string strManifest;
    {
        std::ifstream File("package.idx", std::ios::binary);
        strManifest.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(strManifest.size(), 12u);
    strManifest[12] ^= 1;  // the entry count, under the manifest's CRC
    ASSERT_TRUE(WriteBytesFile("package.idx", strManifest));

    XLogCapture Capture;
    ASSERT_EQ(CreateFileMgr(), 1);
    EXPECT_TRUE(Capture.Failures().empty());
    EXPECT_TRUE(Inside(m_pFileMgr).m_PackageFileList.empty());
    EXPECT_EQ(m_pFileMgr->IsFileAvailable(QZW("a.dat")), 0);
    EXPECT_TRUE(XOsPathFileExists(QZW("package.idx.damaged.1")));
}

TEST_F(XFileMgrSetupTest, HostCallsAfterAHalfLoadedIndexDoNotCrash)
{
    // A good record, then a record cut off inside its name: the tree keeps
    // the first file, and set-up fails before the package exists.
    std::string strBytes = BuildIndexBytes({{"a.dat", 1, 0}});
    std::string strPlain;
    for (size_t i = 0; i < strBytes.size(); ++i)
        strPlain += (char)(strBytes[i] ^ (char)(i % 256));
    strPlain += std::string("\x00\x00\x00\x00\x00" "cut", 8);
    std::string strScrambled;
    for (size_t i = 0; i < strPlain.size(); ++i)
        strScrambled += (char)(strPlain[i] ^ (char)(i % 256));
    ASSERT_TRUE(WriteBytesFile("package_net.idx", strScrambled));

    EXPECT_EQ(CreateFileMgr(), 0);
    ASSERT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
    ASSERT_NE(Inside(m_pFileMgr).m_FileIndex.m_RootFolder.GetFileNode(QZW("a.dat")), nullptr);
    EXPECT_EQ(m_pFileMgr->IsFileAvailable(QZW("a.dat")), 0);
    EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(QZW("a.dat")), nullptr);
}

TEST_F(XFileMgrSetupTest, ClearDestroysDownloadsInFlight)
{
    // A manager whose set-up failed before the package was created.
    EXPECT_EQ(CreateFileMgr(), 0);
    Inside(m_pFileMgr).m_DownloadList.push_back(new XHttpClient(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat")));
    Inside(m_pFileMgr).m_DownloadList.push_back(new XHttpClient(QZW("127.0.0.1"), QZW("/mini/"), QZW("b.dat")));
    m_pFileMgr->Clear();
    EXPECT_TRUE(Inside(m_pFileMgr).m_DownloadList.empty());
    EXPECT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
    EXPECT_EQ(Inside(m_pFileMgr).m_tNextSaveTime, 0);
}

TEST_F(XFileMgrSetupTest, ClearReleasesThePackage)
{
    WriteIndex({{"a.dat", 1, 0}});
    ASSERT_EQ(CreateFileMgr(), 1);
    Inside(m_pFileMgr).m_DownloadList.push_back(new XHttpClient(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat")));
    m_pFileMgr->Clear();
    EXPECT_EQ(Inside(m_pFileMgr).m_piCachePackage, nullptr);
    EXPECT_TRUE(Inside(m_pFileMgr).m_DownloadList.empty());
    EXPECT_EQ(Inside(m_pFileMgr).m_tNextSaveTime, 0);
}
}  // namespace
