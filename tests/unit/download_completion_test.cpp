// The completion check, the wait before a file that failed for good is
// fetched again, and the disk error.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "MessageBoxCapture.h"
#include "QZPackageExt.h"
#include "Setting.h"

namespace
{
// Shared by the test that expects this log text and the one that expects its absence, so a changed
// wording cannot leave the second passing for nothing.
const char* const COMPLETE_TEXT = "恭喜你,你已经变成了完整客户端";

// Reads in binary mode so that the line end shows up as it is on disk. A file that cannot be
// opened gives "".
std::string ReadAll(const char* pszPath)
{
    std::ifstream File(pszPath, std::ios::binary);
    std::stringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

class DownloadCompletion : public XDownloadTest
{
protected:
    // Every file stored, every list drained.
    void SetUpComplete(const std::vector<XClientFile>& Files, const std::vector<XIndexEntry>& Raw = {})
    {
        SetUpClient(Files, Raw);
        for (const XClientFile& File : Files)
            Store(File.strPath, File.strContent, StampOf(File.strPath));
        Inside(g_pFileMgr).m_IndexFileList.clear();
        Inside(g_pFileMgr).m_PackageFileList.clear();
    }
    bool Completed()
    {
        return g_pSetting->m_bExitFlag != 0 && !XOsPathFileExists(QZW("package_net.idx")) &&
               XOsPathFileExists(QZW("miniclient.ini"));
    }
    bool NotCompleted()
    {
        return g_pSetting->m_bExitFlag == 0 && XOsPathFileExists(QZW("package_net.idx")) &&
               !XOsPathFileExists(QZW("miniclient.ini"));
    }
    std::vector<std::string> Queued()
    {
        std::vector<std::string> Names;
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        for (auto& Entry : Inside(g_pFileMgr).m_RequestFileMap)
            Names.push_back(Narrow(Entry.first));
        return Names;
    }
    // The saved package, as a later run would open it.
    bool SavedPackageHolds(const std::string& strPath)
    {
        IFilePackage* piPackage = QZ_OpenPackageReadOnly(QZW("package.idx"));
        if (!piPackage)
            return false;
        bool bFound = piPackage->FindFile(W(strPath).c_str()) != -1;
        piPackage->Release();
        return bFound;
    }
    // Fails a file for good the way the download step does: five 404s.
    void FailForGood(const std::string& strPath)
    {
        size_t uBefore = g_pErrorReporter->m_ReportList.size();
        g_pFileMgr->StartDownload(W(strPath).c_str());
        ASSERT_TRUE(ProcessUntil([&] { return Inside(g_pFileMgr).m_DownloadList.empty(); }));
        ASSERT_EQ(g_pErrorReporter->m_ReportList.size(), uBefore + 1);
    }
};

TEST_F(DownloadCompletion, EveryFilePresentCompletesTheClient)
{
    SetUpComplete({{"a.dat", "a"}, {"dir/b.dat", "b"}, {"dir/sub/c.dat", ""}});
    XLogCapture Log;

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(Completed());
    EXPECT_TRUE(Log.Contains(COMPLETE_TEXT));
    // One line, written in text mode: Windows ends it with "\r\n".
#if defined(_WIN32)
    EXPECT_EQ(ReadAll("miniclient.ini"), ";Keep me here.\r\n");
#else
    EXPECT_EQ(ReadAll("miniclient.ini"), ";Keep me here.\n");
#endif
    EXPECT_TRUE(Queued().empty());
    // What the last pass stored is on disk before the client counts as
    // complete.
    EXPECT_EQ(Inside(g_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_TRUE(SavedPackageHolds("dir/sub/c.dat"));
}

// A restart over a complete package: set-up lists every name of the index
// and of the package, all present. The walks take them at their bound per
// pass, and the pass that ends them completes the client without a request.
TEST_F(DownloadCompletion, ARestartOverACompletePackageCompletesWithinItsWalk)
{
    const int nFiles = 1000;
    std::vector<XClientFile> Files;
    for (int i = 0; i < nFiles; i++)
        Files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat", std::to_string(i)});
    SetUpComplete(Files);
    for (const XClientFile& File : Files)
    {
        Inside(g_pFileMgr).m_IndexFileList.push_back(W(File.strPath));
        Inside(g_pFileMgr).m_PackageFileList.push_back(W(File.strPath));
    }

    int nPasses = 0;
    while (nPasses < nFiles && !Completed())
    {
        Pass();
        nPasses++;
    }
    EXPECT_TRUE(Completed());
    // 256 names of each list a pass.
    EXPECT_EQ(nPasses, (nFiles + 255) / 256);
    EXPECT_TRUE(Inside(g_pFileMgr).m_IdleDownloadList.empty());
    EXPECT_TRUE(m_FileServer.Requests().empty());
}

TEST_F(DownloadCompletion, NothingIsCheckedWhileListsOrRequestsRemain)
{
    struct XCase
    {
        const char* pszWhat;
        int nWhich;
    };
    for (XCase Case : {XCase{"index list", 0}, XCase{"package list", 1}, XCase{"request map", 2}})
    {
        SCOPED_TRACE(Case.pszWhat);
        SetUpComplete({{"a.dat", "a"}});
        if (Case.nWhich == 0)
            Inside(g_pFileMgr).m_IndexFileList.push_back(W("a.dat"));
        else if (Case.nWhich == 1)
            Inside(g_pFileMgr).m_PackageFileList.push_back(W("a.dat"));
        else
            g_pFileMgr->RequestFile(W("a.dat").c_str());
        g_pFileMgr->CheckDownloadComplete();
        EXPECT_TRUE(NotCompleted());
        TearDown();
        SetUp();
    }
}

TEST_F(DownloadCompletion, AnOutdatedFileIsQueuedWithCountZeroAndHoldsCompletionBack)
{
    SetUpComplete({{"a.dat", "a"}, {"old.dat", "new content"}, {"gone.dat", "g"}});
    Store("old.dat", "old content", StampOf("old.dat") + 1);
    g_pFileMgr->DeleteCachePackageFile(W("gone.dat").c_str());

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(NotCompleted());
    EXPECT_EQ(Queued(), (std::vector<std::string>{"gone.dat", "old.dat"}));
    XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
    EXPECT_EQ(Inside(g_pFileMgr).m_RequestFileMap[W("old.dat")], 0);
    EXPECT_EQ(Inside(g_pFileMgr).m_RequestOrder.size(), 2u);
}

TEST_F(DownloadCompletion, UnsavedChangesAreSavedAtOnceBeforeCompletion)
{
    SetUpComplete({{"a.dat", "a"}});
    // The periodic save is far from due.
    Inside(g_pFileMgr).m_tNextSaveTime = XOsTimeSeconds() + 1000;
    ASSERT_EQ(Inside(g_pFileMgr).m_bCachePackageSaved, 0);

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(Completed());
    EXPECT_EQ(Inside(g_pFileMgr).m_bCachePackageSaved, 1);
    EXPECT_TRUE(SavedPackageHolds("a.dat"));
}

TEST_F(DownloadCompletion, AFailedWriteOrSaveMeansNoCompletion)
{
    // A write that failed earlier.
    SetUpComplete({{"a.dat", "a"}});
    Inside(g_pFileMgr).m_bCachePackageIOErrorFlag = 1;
    g_pFileMgr->CheckDownloadComplete();
    EXPECT_TRUE(NotCompleted());
    TearDown();
    SetUp();

    // The save that completion makes fails: the error flag goes up as for
    // any failed save, with its error number.
    SetUpComplete({{"a.dat", "a"}});
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, ENOSPC, 0);
    g_pFileMgr->CheckDownloadComplete();
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
    EXPECT_TRUE(NotCompleted());
    EXPECT_EQ(Inside(g_pFileMgr).m_bCachePackageIOErrorFlag, 1);
    EXPECT_EQ(Inside(g_pFileMgr).m_nCachePackageErrorCode, ENOSPC);
}

TEST_F(DownloadCompletion, AWalkThatStopsEarlyIsNotComplete)
{
    // A folder path so long that the walk stops inside it, before z.dat.
    std::string strDeep;
    // Each turn adds 61 characters: eight give 488, still below 520, and the ninth gives 549. Each
    // folder name has only 60 characters, so it is the length of the whole path that counts.
    while (strDeep.size() < 520)
        strDeep += std::string(60, 'd') + "/";
    XIndexEntry Deep;
    Deep.strPath = strDeep + "x.dat";
    SetUpComplete({{"a.dat", "a"}, {"z.dat", "z"}}, {Deep});
    XLogCapture Log;

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(NotCompleted());
    EXPECT_FALSE(Log.Contains(COMPLETE_TEXT));
}

TEST_F(DownloadCompletion, FilesThatCanNeverBeStoredDoNotHoldCompletionBack)
{
    SetUpComplete({{"a.dat", "a"}}, UnstorableEntries("long/" + std::string(300, 'n') + ".dat"));

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(Completed());
}

TEST_F(DownloadCompletion, AFileThatNoLookupReachesDoesNotHoldCompletionBack)
{
    // A lookup takes "\\" as a separator: this name can never be looked up,
    // fetched or stored, so a walk that queued it would queue it forever.
    XIndexEntry Unreachable;
    Unreachable.strPath = "odd\\name.dat";
    SetUpComplete({{"a.dat", "a"}}, {Unreachable});
    int nPresent = 0;
    int nTotal = 0;

    // The index lists two files but both counts are 1: the unreachable name is left out of the
    // total as well, so present and total can still meet.
    g_pFileMgr->CountFiles(&nPresent, &nTotal);
    EXPECT_EQ(nTotal, 1);
    EXPECT_EQ(nPresent, 1);

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(Completed());
}

TEST_F(DownloadCompletion, AFileThatFailedIsQueuedAgainOnlyAfterAGrowingWait)
{
    SetUpComplete({{"a.dat", "a"}, {"gone.dat", "g"}});
    g_pFileMgr->DeleteCachePackageFile(W("gone.dat").c_str());
    m_FileServer.Set(UrlOf("gone.dat"), XServedAnswer{404, "no", "", -1, false});
    g_pSetting->m_bEnableIdleDownload = 0;

    FailForGood("gone.dat");
    for (unsigned int uWait : {30u, 60u, 120u})
    {
        SCOPED_TRACE(uWait);
        AdvanceSeconds(uWait - 1);
        g_pFileMgr->CheckDownloadComplete();
        EXPECT_TRUE(Queued().empty());
        EXPECT_TRUE(NotCompleted());

        AdvanceSeconds(1);
        g_pFileMgr->CheckDownloadComplete();
        EXPECT_EQ(Queued(), (std::vector<std::string>{"gone.dat"}));

        g_pFileMgr->ProcessRequestList();
        ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
        FailForGood("gone.dat");
    }
    EXPECT_EQ(WaitForRequests(UrlOf("gone.dat"), 20), 20u);
}

TEST_F(DownloadCompletion, NoWalkBeforeTheWaitEndsButAMissStartsTheFileAtOnce)
{
    SetUpComplete({{"a.dat", "a"}, {"gone.dat", "g"}});
    g_pFileMgr->DeleteCachePackageFile(W("gone.dat").c_str());
    m_FileServer.Set(UrlOf("gone.dat"), XServedAnswer{404, "no", "", -1, false});
    g_pSetting->m_bEnableIdleDownload = 0;
    FailForGood("gone.dat");

    // a.dat goes missing: a walk would queue it, but none is due yet.
    g_pFileMgr->DeleteCachePackageFile(W("a.dat").c_str());
    AdvanceSeconds(10);
    g_pFileMgr->CheckDownloadComplete();
    EXPECT_TRUE(Queued().empty());

    // The game misses the failed file: fetched at once.
    IFileReader* piReader = g_pFileMgr->CreateRemoteFileReader(W("gone.dat").c_str());
    EXPECT_EQ(piReader, nullptr);
    g_pFileMgr->ProcessRequestList();
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);

    // Served now: it is in, and the check no longer waits for it.
    m_FileServer.SetFile(UrlOf("gone.dat"), "g");
    ASSERT_TRUE(ProcessUntil([&] { return Inside(g_pFileMgr).m_DownloadList.empty(); }));
    ASSERT_TRUE(IsStored("gone.dat"));
    g_pFileMgr->CheckDownloadComplete();
    EXPECT_EQ(Queued(), (std::vector<std::string>{"a.dat"}));
}

TEST_F(DownloadCompletion, AFileAtItsRetryTimeStillCountsAsMissingUntilItArrives)
{
    SetUpComplete({{"a.dat", "a"}, {"gone.dat", "g"}});
    g_pFileMgr->DeleteCachePackageFile(W("gone.dat").c_str());
    m_FileServer.Set(UrlOf("gone.dat"), XServedAnswer{404, "no", "", -1, false});
    g_pSetting->m_bEnableIdleDownload = 0;
    FailForGood("gone.dat");
    m_FileServer.SetFile(UrlOf("gone.dat"), "g");

    // Exactly the first wait. A check that took a file due for retry as no longer missing would
    // complete the client without it, which the saved package at the end would show.
    AdvanceSeconds(30);
    ASSERT_TRUE(PassUntil([&] { return g_pSetting->m_bExitFlag != 0; }));
    EXPECT_TRUE(Completed());
    EXPECT_TRUE(SavedPackageHolds("gone.dat"));
}

TEST_F(DownloadCompletion, AMarkerThatCannotBeWrittenIsLoggedAndTheWorkerStillStops)
{
    SetUpComplete({{"a.dat", "a"}});
    std::filesystem::create_directory("miniclient.ini");
    XLogCapture Log;

    g_pFileMgr->CheckDownloadComplete();

    EXPECT_EQ(g_pSetting->m_bExitFlag, 1);
    // Without its marker the client keeps its index: the next run completes
    // again rather than finding neither.
    EXPECT_TRUE(XOsPathFileExists(QZW("package_net.idx")));
    auto Failures = Log.Failures();
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].first, "pFile");
    EXPECT_EQ(Failures[0].second, "MarkMiniClientDownloadComplete");
}

// ---------------------------------------------------------------- disk error

TEST_F(DownloadCompletion, TheDiskErrorShowsTheErrorNumberOfTheFailedWrite)
{
    struct XCase
    {
        int nFault;
        int nErrnoAtReport;
        const char* pszText;
    };
    const XCase Cases[] = {
        {ENOSPC, 0, "你的磁盘不足,请清理磁盘空间并重新启动游戏！"},
        {EIO, 0, "写入磁盘出错，错误码:5,请检查磁盘并重新启动游戏"},
        // errno changes between the failure and the message.
        {EIO, ENOSPC, "写入磁盘出错，错误码:5,请检查磁盘并重新启动游戏"},
        {ENOSPC, EIO, "你的磁盘不足,请清理磁盘空间并重新启动游戏！"},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszText);
        SetUpClient({{"a.dat", "a"}});
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, Case.nFault, 0);
        EXPECT_FALSE(g_pFileMgr->WriteCachePackageFile(QZW("a.dat"), 1, "a", 1));
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
        ASSERT_EQ(Inside(g_pFileMgr).m_bCachePackageIOErrorFlag, 1);

        XMessageBoxCapture Boxes;
        errno = Case.nErrnoAtReport;
        ReportDiskError();

        ASSERT_EQ(Boxes.Texts().size(), 1u);
        EXPECT_EQ(Boxes.Texts()[0], Case.pszText);
        EXPECT_EQ(Boxes.Captions()[0], "错误");
        EXPECT_EQ(g_pSetting->m_bExitFlag, 1);
        TearDown();
        SetUp();
    }
}

TEST_F(DownloadCompletion, AFailedWriteInAPassShowsTheDiskErrorAndStops)
{
    SetUpClient({{"a.dat", "a"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pFileMgr->RequestFile(QZW("a.dat"));
    XMessageBoxCapture Boxes;
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, 0);
    // Kept in a variable and asserted only after the fault is cleared: an assertion here would
    // leave the test with the fault still set for the tests that follow.
    bool bStopped = PassUntil([&] { return g_pSetting->m_bExitFlag != 0; });
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
    ASSERT_TRUE(bStopped);
    // One box only, however many passes ran before the exit flag was seen.
    ASSERT_EQ(Boxes.Texts().size(), 1u);
    EXPECT_EQ(Boxes.Texts()[0], "你的磁盘不足,请清理磁盘空间并重新启动游戏！");
    EXPECT_FALSE(XOsPathFileExists(QZW("miniclient.ini")));
}
} // namespace
