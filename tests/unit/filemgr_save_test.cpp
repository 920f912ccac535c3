// Package writes, deletes and the save rule: at most one save per 30
// seconds, only after a change, never again after a failure, and pending
// changes at tear-down.
#include <errno.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QZPackageExt.h"
#include "FileMgrFixture.h"

namespace
{
typedef std::vector<std::pair<std::string, std::string> > XFailures;

const char s_szMissing[] = "<missing>";

// What the package's last saved state holds for a name.
std::string SavedContent(const char* pszName, const QZWCHAR* pszPackage = QZW("package.idx"))
{
    IFilePackage* piView = QZ_OpenPackageReadOnly(pszPackage);
    if (!piView)
        return "<no package>";
    std::string strContent = s_szMissing;
    XWString strName = Widen(pszName);
    int nIndex = piView->FindFile(strName.c_str());
    if (nIndex != -1)
    {
        unsigned int uLength = 0;
        EXPECT_TRUE(piView->GetFileLength(&uLength, nIndex));
        strContent.assign(uLength, '\0');
        EXPECT_EQ(piView->ReadFileData(&strContent[0], uLength, nIndex, 0), uLength);
    }
    piView->Release();
    return strContent;
}

void AdvanceSeconds(int nSeconds)
{
    XOsClockAdvance((uint64_t)nSeconds * 1000);
}

class XSaveTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        WriteIndex({{"a.dat", 1, 0}, {"b.dat", 2, 0}});
        StorePackageFiles({{"old.dat", 1, "old"}});
        ASSERT_EQ(CreateFileMgr(), 1);
        m_tSetup = XOsTimeSeconds();
    }

    void TearDown() override
    {
        ClearFaults();
        XFileMgrFixture::TearDown();
    }

    static void ClearFaults()
    {
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_REMOVE, 0, 0);
    }

    int Write(const QZWCHAR* pszName, const std::string& strData, uint64_t uStamp = 1)
    {
        return m_pFileMgr->WriteCachePackageFile(pszName, uStamp, strData.data(), (unsigned int)strData.size());
    }

    // Files written into the package and never saved, as by a process
    // that was killed before its save.
    void WriteUnsaved(const std::vector<XStoredFile>& Files) { StorePackageFiles(Files, false); }

    int64_t m_tSetup = 0;
};

// The package replays at open what was written after its last save; set-up
// saves it at once, so that completion and tear-down can trust the flag.
TEST_F(XSaveTest, SetUpSavesWhatTheOpenReplayed)
{
    DestroyFileMgr();
    WriteUnsaved({{"a.dat", 1, "replayed"}});
    ASSERT_EQ(SavedContent("a.dat"), s_szMissing);

    ASSERT_EQ(CreateFileMgr(), 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(SavedContent("a.dat"), "replayed");
    EXPECT_EQ(SavedContent("old.dat"), "old");
}

TEST_F(XSaveTest, SetUpWhoseSaveFailsCountsThePackageAsUnsaved)
{
    struct XCase
    {
        const char* pszWhat;
        int nSecondsBeforeTheEnd;
        bool bPeriodic;
    };
    for (XCase Case : {XCase{"periodic save", 31, true}, XCase{"tear-down", 2, false}})
    {
        SCOPED_TRACE(Case.pszWhat);
        DestroyFileMgr();
        WriteUnsaved({{"a.dat", 1, Case.pszWhat}});
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, EIO, 0);
        {
            XLogCapture Capture;
            ASSERT_EQ(CreateFileMgr(), 1);
            EXPECT_EQ(Capture.Failures(), (XFailures{{"m_bCachePackageSaved", "XFileMgr::Setup"}}));
        }
        ClearFaults();
        EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0);
        EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
        EXPECT_NE(SavedContent("a.dat"), Case.pszWhat);

        AdvanceSeconds(Case.nSecondsBeforeTheEnd);
        if (Case.bPeriodic)
            m_pFileMgr->SaveCachePackage();
        else
            DestroyFileMgr();
        EXPECT_EQ(SavedContent("a.dat"), Case.pszWhat);
    }
}

TEST_F(XSaveTest, WriteIsSavedInTheFirstPassAfterThirtySeconds)
{
    ASSERT_EQ(Write(QZW("a.dat"), "aaa"), 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0);

    // Set-up counts as a save: passes up to 30 seconds later save nothing.
    for (int nSecond = 0; nSecond <= 30; ++nSecond)
    {
        m_pFileMgr->SaveCachePackage();
        ASSERT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0) << "second " << nSecond;
        AdvanceSeconds(1);
    }
    EXPECT_EQ(SavedContent("a.dat"), s_szMissing);

    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_tNextSaveTime, m_tSetup + 31 + 30);
    EXPECT_EQ(SavedContent("a.dat"), "aaa");
    EXPECT_EQ(SavedContent("old.dat"), "old");
}

TEST_F(XSaveTest, NextSaveWaitsThirtySecondsAfterTheLast)
{
    ASSERT_EQ(Write(QZW("a.dat"), "a"), 1);
    AdvanceSeconds(31);
    m_pFileMgr->SaveCachePackage();
    ASSERT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);

    AdvanceSeconds(5);
    ASSERT_EQ(Write(QZW("b.dat"), "b"), 1);
    AdvanceSeconds(25);  // 30 after the save
    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(SavedContent("b.dat"), s_szMissing);
    AdvanceSeconds(1);
    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(SavedContent("b.dat"), "b");
}

TEST_F(XSaveTest, QuietSpellThenTheFirstChangeIsSavedAtOnce)
{
    AdvanceSeconds(600);
    m_pFileMgr->SaveCachePackage();
    ASSERT_EQ(Write(QZW("a.dat"), "a"), 1);
    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(SavedContent("a.dat"), "a");
}

TEST_F(XSaveTest, NoChangeMeansNoSave)
{
    // Any save tried now would fail and raise the flag.
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, ENOSPC, 0);
    for (int i = 0; i < 3; ++i)
    {
        AdvanceSeconds(1000);
        m_pFileMgr->SaveCachePackage();
    }
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_tNextSaveTime, m_tSetup + 30);

    // Nor at tear-down.
    m_pFileMgr->Clear();
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
}

TEST_F(XSaveTest, DeleteIsAChangeAndAFailedDeleteIsNot)
{
    EXPECT_EQ(m_pFileMgr->DeleteCachePackageFile(QZW("nothere.dat")), 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);

    EXPECT_NE(m_pFileMgr->DeleteCachePackageFile(QZW("old.dat")), 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0);
    AdvanceSeconds(31);
    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(SavedContent("old.dat"), s_szMissing);
}

TEST_F(XSaveTest, DeleteThatFailsOnDiskRaisesNoFlag)
{
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_REMOVE, EIO, 0);
    EXPECT_EQ(m_pFileMgr->DeleteCachePackageFile(QZW("old.dat")), 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
}

TEST_F(XSaveTest, FailedSaveRaisesTheFlagAndOnlyTearDownTriesAgain)
{
    ASSERT_EQ(Write(QZW("a.dat"), "a"), 1);
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, ENOSPC, 0);
    AdvanceSeconds(31);
    {
        XLogCapture Capture;
        m_pFileMgr->SaveCachePackage();
        EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 1);
        EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0);
        EXPECT_TRUE(Capture.Failures().empty());
    }

    // The disk recovers, but the worker has given up saving for good.
    ClearFaults();
    for (int i = 0; i < 2; ++i)
    {
        XLogCapture Capture;
        AdvanceSeconds(100);
        m_pFileMgr->SaveCachePackage();
        EXPECT_EQ(Capture.Failures(), (XFailures{{"!m_bCachePackageIOErrorFlag", "XFileMgr::SaveCachePackage"}}));
    }
    EXPECT_EQ(SavedContent("a.dat"), s_szMissing);

    // Tear-down makes one last try, whatever failed before.
    DestroyFileMgr();
    EXPECT_EQ(SavedContent("a.dat"), "a");
}

TEST_F(XSaveTest, FailedWriteRaisesTheFlagAndStopsSavingUntilTearDown)
{
    ASSERT_EQ(Write(QZW("a.dat"), "a"), 1);
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, 0);
    EXPECT_EQ(Write(QZW("b.dat"), "b"), 0);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 1);
    ClearFaults();

    AdvanceSeconds(31);
    m_pFileMgr->SaveCachePackage();
    EXPECT_EQ(SavedContent("a.dat"), s_szMissing);
    DestroyFileMgr();
    // What was stored before the failed write is saved; the failed write
    // left nothing behind.
    EXPECT_EQ(SavedContent("a.dat"), "a");
    EXPECT_EQ(SavedContent("b.dat"), s_szMissing);
}

// The disk stays full to the end: tear-down logs its failed save, and what
// was stored stays in the package unsaved, for the next set-up to save.
TEST_F(XSaveTest, TearDownSaveThatFailsLeavesTheChangesForTheNextSetUp)
{
    ASSERT_EQ(Write(QZW("a.dat"), "a"), 1);
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, ENOSPC, 0);
    {
        XLogCapture Capture;
        DestroyFileMgr();
        EXPECT_EQ(Capture.Failures(), (XFailures{{"nRetCode", "XFileMgr::Clear"}}));
    }
    ClearFaults();
    EXPECT_EQ(SavedContent("a.dat"), s_szMissing);

    ASSERT_EQ(CreateFileMgr(), 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(SavedContent("a.dat"), "a");
}

// The game's calls do not wait for a compaction's copy: it is written while
// another thread holds the package lock, and only the switch waits for it.
TEST_F(XSaveTest, CompactionCopiesWithoutThePackageLock)
{
    ASSERT_TRUE(Write(QZW("a.dat"), "a"));
    ASSERT_TRUE(Write(QZW("b.dat"), std::string(1536 * 1024, 'b')));
    ASSERT_TRUE(m_pFileMgr->DeleteCachePackageFile(QZW("b.dat")));
    AdvanceSeconds(31);
    std::thread Saver;
    {
        // As a game's thread inside a package call.
        XOsLockGuard Guard(&Inside(m_pFileMgr).m_CachePackageLock);
        Saver = std::thread([this] { m_pFileMgr->SaveCachePackage(); });
        auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!XOsPathFileExists(QZW("package.idx.tmp")) && std::chrono::steady_clock::now() < tGiveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(XOsPathFileExists(QZW("package.idx.tmp")));
        EXPECT_TRUE(XOsPathFileExists(QZW("package.idx.2.dat")));
        EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 0);
    }
    Saver.join();
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx.tmp")));
    EXPECT_EQ(SavedContent("a.dat"), "a");
    EXPECT_EQ(SavedContent("b.dat"), s_szMissing);
    EXPECT_EQ(SavedContent("old.dat"), "old");
    // The old data file goes outside the lock too: at the next save's first
    // step, or at the latest when the package is released.
    DestroyFileMgr();
    EXPECT_FALSE(XOsPathFileExists(QZW("package.idx.1.dat")));
}

TEST_F(XSaveTest, TearDownSavesPendingChanges)
{
    ASSERT_EQ(Write(QZW("a.dat"), "first"), 1);
    AdvanceSeconds(31);
    m_pFileMgr->SaveCachePackage();
    ASSERT_EQ(SavedContent("a.dat"), "first");

    // Stored right before the game exits, well inside the interval.
    AdvanceSeconds(2);
    ASSERT_EQ(Write(QZW("a.dat"), "second"), 1);
    ASSERT_EQ(Write(QZW("b.dat"), "b"), 1);
    ASSERT_NE(m_pFileMgr->DeleteCachePackageFile(QZW("old.dat")), 0);
    DestroyFileMgr();

    EXPECT_EQ(SavedContent("a.dat"), "second");
    EXPECT_EQ(SavedContent("b.dat"), "b");
    EXPECT_EQ(SavedContent("old.dat"), s_szMissing);
}

TEST_F(XSaveTest, WriterStoresTheGivenStamp)
{
    ASSERT_EQ(Write(QZW("a.dat"), "a", 1), 1);
    DestroyFileMgr();
    IFilePackage* piView = QZ_OpenPackageReadOnly(QZW("package.idx"));
    ASSERT_NE(piView, nullptr);
    int nIndex = piView->FindFile(QZW("a.dat"));
    ASSERT_NE(nIndex, -1);
    EXPECT_EQ(piView->GetFileStamp(nIndex), UINT64_C(1));
    piView->Release();
}

}  // namespace
