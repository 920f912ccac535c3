// Files that failed for good on every path that can start them again: the
// idle lane and its batch, the completion check's entries, the game's
// misses and preloads; and the count of files present, kept as files come
// and go.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "FailedFileBackoff.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "IFileReader.h"
#include "Setting.h"
#include "XOs.h"

namespace
{
const XWString FILE_X = QZW("x.dat");
const XWString FILE_Y = QZW("y.dat");

// ------------------------------------------------------ the miss's wait

TEST(FailedFileMisses, TheFirstMissAfterAFailureGoesAtOnceThenTheWaitDoublesUpToAMinute)
{
    XFailedFileBackoff Backoff;
    const int64_t Expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};

    EXPECT_EQ(Backoff.GetMissTime(FILE_X), 0);
    for (size_t i = 0; i < sizeof(Expected) / sizeof(Expected[0]); i++)
    {
        SCOPED_TRACE(i);
        int64_t tNowMs = 7000000 + (int64_t)i * 100000;
        Backoff.OnFileFailed(FILE_X, tNowMs / 1000, tNowMs);
        EXPECT_EQ(Backoff.GetMissTime(FILE_X) - tNowMs, Expected[i]);
    }
    // A success forgets the history: the next failure starts over.
    Backoff.OnFileStored(FILE_X);
    EXPECT_EQ(Backoff.GetMissTime(FILE_X), 0);
    Backoff.OnFileFailed(FILE_X, 9000, 9000000);
    EXPECT_EQ(Backoff.GetMissTime(FILE_X), 9000000);
    EXPECT_EQ(Backoff.GetRetryTime(FILE_X), 9030);
}

TEST(FailedFileMisses, ADeferredMissIsDueAtItsTimeAndMovesWithALaterFailure)
{
    XFailedFileBackoff Backoff;
    XWString strName;

    // A file that never failed has nothing to wait for.
    Backoff.DeferMiss(FILE_Y);
    EXPECT_EQ(Backoff.GetDeferredMissCount(), 0u);

    Backoff.OnFileFailed(FILE_X, 100, 100000);
    Backoff.OnFileFailed(FILE_X, 100, 100000);  // miss time 101000
    Backoff.OnFileFailed(FILE_Y, 100, 100500);
    Backoff.OnFileFailed(FILE_Y, 100, 100500);  // 101500
    Backoff.DeferMiss(FILE_Y);
    Backoff.DeferMiss(FILE_X);
    Backoff.DeferMiss(FILE_X);  // once only
    EXPECT_EQ(Backoff.GetDeferredMissCount(), 2u);

    EXPECT_EQ(Backoff.TakeDueMiss(100999, &strName), 0);
    ASSERT_EQ(Backoff.TakeDueMiss(101000, &strName), 1);
    EXPECT_EQ(strName, FILE_X);
    EXPECT_EQ(Backoff.TakeDueMiss(101000, &strName), 0);

    // Y fails again before its time: it now waits from that failure.
    Backoff.OnFileFailed(FILE_Y, 101, 101200);  // third failure: 2000 ms
    EXPECT_EQ(Backoff.TakeDueMiss(103199, &strName), 0);
    ASSERT_EQ(Backoff.TakeDueMiss(103200, &strName), 1);
    EXPECT_EQ(strName, FILE_Y);

    // A round that starts, or a success, serves the kept miss.
    Backoff.DeferMiss(FILE_X);
    Backoff.DeferMiss(FILE_Y);
    Backoff.OnRoundStarted(FILE_X);
    Backoff.OnFileStored(FILE_Y);
    EXPECT_EQ(Backoff.GetDeferredMissCount(), 0u);
    EXPECT_EQ(Backoff.TakeDueMiss(INT64_MAX, &strName), 0);
}

// ------------------------------------------------------------ the client

class FailedFileRounds : public XDownloadTest
{
protected:
    void SetUp() override
    {
        XDownloadTest::SetUp();
        m_tStartMs = XOsTimeMilliseconds();
    }

    int64_t ElapsedMs() { return XOsTimeMilliseconds() - m_tStartMs; }
    size_t Requests(const std::string& strPath) { return m_FileServer.CountRequests(UrlOf(strPath)); }
    // Reports sent and waiting, once the one in flight has been answered.
    size_t Reports()
    {
        EXPECT_TRUE(PassUntil([] { return g_pErrorReporter->m_pHttpClient == nullptr; }));
        return m_ReportServer.Requests().size() + g_pErrorReporter->m_ReportList.size();
    }

    // One pass, then passes until every download it started has ended: the
    // network is quick next to the clock.
    void PassToQuiet()
    {
        Pass();
        ASSERT_TRUE(PassUntil([] { return Inside(g_pFileMgr).m_DownloadList.empty(); }));
    }

    // A game that asks for the file every 50 ms until it gets it or the
    // time is up; the start time of each new round, and whether it got it.
    bool Poll(const std::string& strPath, int64_t nForMs, std::vector<int64_t>* pRounds)
    {
        int64_t tEndMs = ElapsedMs() + nForMs;
        while (ElapsedMs() < tEndMs)
        {
            size_t uBefore = Requests(strPath);
            IFileReader* piReader = g_pFileMgr->CreateRemoteFileReader(W(strPath).c_str());
            if (piReader)
            {
                piReader->Release();
                return true;
            }
            PassToQuiet();
            if (Requests(strPath) != uBefore && pRounds)
                pRounds->push_back(ElapsedMs());
            XOsClockAdvance(50);
        }
        return false;
    }

    int64_t m_tStartMs = 0;
};

struct XBadFileCase
{
    const char* pszName;
    XServedAnswer Answer;
    size_t uRequestsPerRound;
};

class FailedFileRoundsTable : public FailedFileRounds, public ::testing::WithParamInterface<XBadFileCase>
{
};

// A 404 takes five requests a round, a body with the wrong CRC one; either
// way a game that keeps asking gets rounds at the growing spacing, one
// report each, and the file within a minute once the server has it right.
TEST_P(FailedFileRoundsTable, AGamePollingABadFileBacksOffAndGetsItWithinAMinuteOfTheMend)
{
    const XBadFileCase& Case = GetParam();
    std::vector<int64_t> Rounds;

    SetUpClient({{"bad.dat", "good body"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    m_FileServer.Set(UrlOf("bad.dat"), Case.Answer);

    EXPECT_FALSE(Poll("bad.dat", 130000, &Rounds));
    EXPECT_EQ(Rounds, (std::vector<int64_t>{0, 50, 1050, 3050, 7050, 15050, 31050, 63050, 123050}));
    EXPECT_EQ(Requests("bad.dat"), Rounds.size() * Case.uRequestsPerRound);
    EXPECT_EQ(Reports(), Rounds.size());

    // Mended at 130 s: the next round, within a minute, brings it.
    m_FileServer.SetFile(UrlOf("bad.dat"), "good body");
    int64_t tMendMs = ElapsedMs();
    EXPECT_TRUE(Poll("bad.dat", 60000, &Rounds));
    EXPECT_LE(ElapsedMs() - tMendMs, 60000);
    EXPECT_EQ(Rounds.back(), 183050);

    // A success forgets the history: a file that fails later starts over.
    EXPECT_EQ(Inside(g_pFileMgr).m_FailedFiles.GetMissTime(W("bad.dat")), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedFileRoundsTable,
                         ::testing::Values(XBadFileCase{"not_found", XServedAnswer{404, "no", "", -1, false}, 5},
                                           XBadFileCase{"wrong_crc", XServedAnswer{200, "bad body", "", -1, false},
                                                        1}),
                         [](const ::testing::TestParamInfo<XBadFileCase>& Info)
                         { return std::string(Info.param.pszName); });

TEST_F(FailedFileRounds, AMissOrPreloadDuringTheWaitIsKeptAndStartedWhenItEnds)
{
    SetUpClient({{"gone.dat", "g"}, {"other.dat", "o"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    m_FileServer.Set(UrlOf("gone.dat"), XServedAnswer{404, "no", "", -1, false});

    // Two failures: the next miss waits a second after the second one.
    g_pFileMgr->RequestFile(W("gone.dat").c_str());
    PassToQuiet();
    g_pFileMgr->PreloadFile(W("gone.dat").c_str());
    PassToQuiet();
    ASSERT_EQ(Requests("gone.dat"), 10u);

    // One preload and one miss inside the second: nothing starts, and both
    // leave their lists.
    XOsClockAdvance(400);
    g_pFileMgr->PreloadFile(W("gone.dat").c_str());
    g_pFileMgr->RequestFile(W("gone.dat").c_str());
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 10u);
    EXPECT_EQ(g_pFileMgr->IsPreloadListEmpty(), 1);
    XOsClockAdvance(599);
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 10u);

    // The game asks no more, yet its miss is served once the second is over:
    // one round for both.
    XOsClockAdvance(1);
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 15u);
    XOsClockAdvance(10000);
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 15u);
    EXPECT_EQ(Reports(), 3u);

    // Long after the wait a miss starts at once; the next one is kept, and
    // dropped at its time because the game excluded the file meanwhile.
    g_pFileMgr->RequestFile(W("gone.dat").c_str());
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 20u);
    g_pFileMgr->RequestFile(W("gone.dat").c_str());
    PassToQuiet();
    g_pFileMgr->ExcludeFile(W("gone.dat").c_str());
    XOsClockAdvance(4000);
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 20u);
    EXPECT_EQ(Inside(g_pFileMgr).m_FailedFiles.GetDeferredMissCount(), 0u);
}

// Every path that holds the name of a file that then fails for good: none
// starts it before its retry time, 30 s after the failure.
struct XPathCase
{
    const char* pszName;
    // Puts "gone.dat" on the path while its first round is in flight.
    std::function<void()> Queue;
};

class FailedFilePaths : public FailedFileRounds, public ::testing::WithParamInterface<XPathCase>
{
};

TEST_P(FailedFilePaths, NoPathStartsAFailedFileBeforeItsRetryTime)
{
    SetUpClient({{"a.dat", "a"}, {"gone.dat", "g"}});
    m_FileServer.Set(UrlOf("gone.dat"), XServedAnswer{404, "no", "", -1, false});
    Store("a.dat", "a", StampOf("a.dat"));
    Inside(g_pFileMgr).m_IndexFileList.clear();
    Inside(g_pFileMgr).m_PackageFileList.clear();

    g_pFileMgr->StartDownload(W("gone.dat").c_str());
    GetParam().Queue();
    ASSERT_TRUE(ProcessUntil([] { return Inside(g_pFileMgr).m_DownloadList.empty(); }));
    ASSERT_EQ(Requests("gone.dat"), 5u);

    for (int i = 0; i < 29; i++)
    {
        PassToQuiet();
        XOsClockAdvance(1000);
    }
    EXPECT_EQ(Requests("gone.dat"), 5u);
    EXPECT_EQ(Reports(), 1u);

    // At the retry time the completion check queues it again.
    XOsClockAdvance(1000);
    PassToQuiet();
    PassToQuiet();
    EXPECT_EQ(Requests("gone.dat"), 10u);
    EXPECT_EQ(Reports(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedFilePaths,
    ::testing::Values(
        XPathCase{"idle_batch", [] { Inside(g_pFileMgr).m_IdleDownloadList.push_back(QZW("gone.dat")); }},
        XPathCase{"index_list", [] { Inside(g_pFileMgr).m_IndexFileList.push_back(QZW("gone.dat")); }},
        XPathCase{"completion_entry",
                  []
                  {
                      XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
                      Inside(g_pFileMgr).AddRequestCount(QZW("gone.dat"), 0);
                  }},
        XPathCase{"all_of_them",
                  []
                  {
                      Inside(g_pFileMgr).m_IdleDownloadList.push_back(QZW("gone.dat"));
                      Inside(g_pFileMgr).m_IndexFileList.push_back(QZW("gone.dat"));
                      XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
                      Inside(g_pFileMgr).AddRequestCount(QZW("gone.dat"), 0);
                  }}),
    [](const ::testing::TestParamInfo<XPathCase>& Info) { return std::string(Info.param.pszName); });

// Five files failing together in a background fill: one round of five
// requests and one report each, then nothing until the retry time.
TEST_F(FailedFileRounds, FilesFailingTogetherInTheFillMakeOneRoundEachUntilTheirRetryTime)
{
    std::vector<XClientFile> Files;
    for (int i = 0; i < 5; i++)
        Files.push_back({"gone" + std::to_string(i) + ".dat", "g", false});
    Files.push_back({"a.dat", "a"});
    SetUpClient(Files);
    m_FileServer.SetDefault(XServedAnswer{404, "no", "", -1, false});

    for (int i = 0; i < 29; i++)
    {
        for (int j = 0; j < 20; j++)
            PassToQuiet();
        XOsClockAdvance(1000);
    }
    ASSERT_TRUE(IsStored("a.dat"));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Requests(Files[i].strPath), 5u) << Files[i].strPath;
    EXPECT_EQ(Reports(), 5u);
}

// ------------------------------------------------------------ the counts

TEST_F(FailedFileRounds, TheCountOfFilesPresentFollowsStoresReplacementsAndRemovals)
{
    SetUpClient({{"a.dat", "a"}, {"b/c.dat", "c"}, {"d.dat", "d"}}, UnstorableEntries(std::string(300, 'n')));
    auto Expect = [&](int nPresent, const char* pszWhen)
    {
        int nCountPresent = -1, nCountTotal = -1, nWalkPresent = -1, nWalkTotal = -1;
        g_pFileMgr->CountFiles(&nCountPresent, &nCountTotal);
        g_pFileMgr->CountFilesByWalk(&nWalkPresent, &nWalkTotal);
        EXPECT_EQ(nCountPresent, nPresent) << pszWhen;
        EXPECT_EQ(nCountTotal, 3) << pszWhen;
        EXPECT_EQ(nWalkPresent, nCountPresent) << pszWhen;
        EXPECT_EQ(nWalkTotal, nCountTotal) << pszWhen;
    };

    Expect(0, "set up empty");
    Store("a.dat", "a", StampOf("a.dat"));
    Expect(1, "stored");
    Store("a.dat", "a2", StampOf("a.dat"));
    Expect(1, "replaced with the same stamp");
    Store("a.dat", "old", StampOf("a.dat") + 1);
    Expect(0, "replaced with another stamp");
    Store("a.dat", "a", StampOf("a.dat"));
    Store("b/c.dat", "c", StampOf("b/c.dat"));
    Expect(2, "both back");
    // The lookup and the package both take "\\" for "/": the same file.
    Store("b\\c.dat", "c", StampOf("b/c.dat") + 1);
    Expect(1, "replaced under its other spelling");
    Store("b\\c.dat", "c", StampOf("b/c.dat"));
    Expect(2, "back under its other spelling");
    g_pFileMgr->DeleteCachePackageFile(W("b\\c.dat").c_str());
    Expect(1, "removed");
    g_pFileMgr->DeleteCachePackageFile(W("b/c.dat").c_str());
    Expect(1, "removed twice");
    Store("stale.dat", "s", 1);
    Store("invalid.dat", "s", 1);
    Expect(1, "names that no block counts");

    // A download counts like any other store; a new set-up counts the
    // package it opens.
    g_pFileMgr->StartDownload(W("d.dat").c_str());
    ASSERT_TRUE(ProcessUntil([] { return Inside(g_pFileMgr).m_DownloadList.empty(); }));
    Expect(2, "downloaded");
    g_pFileMgr->SaveCachePackage();
    g_pFileMgr->Clear();
    delete g_pFileMgr;
    g_pFileMgr = new XFileMgr();
    ASSERT_TRUE(g_pFileMgr->Setup());
    Expect(2, "set up again");
}
} // namespace
